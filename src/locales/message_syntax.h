// The message syntax of the catalogs: literal text, simple arguments
// "{name}", and plural arguments "{n, plural, one {# item} other {# items}}"
// whose case texts may hold "#" for the number. Apostrophes follow the ICU
// rule: "''" is one apostrophe, an apostrophe before "{" or "}" (or before
// "#" inside a plural case) quotes literal text up to the next single
// apostrophe, and any other apostrophe is itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace wrenmoor::locales {

struct MessagePart;
using MessageParts = std::vector<MessagePart>;

struct PluralCase {
  std::string selector;  // a plural category such as "one", or "=N"
  MessageParts parts;
};

struct MessagePart {
  enum class Kind { kText, kArgument, kPlural, kNumberSign };
  Kind kind = Kind::kText;
  std::string text;  // the literal text, or the argument's name
  std::vector<PluralCase> cases;
};

// Parses a message text; a text outside the syntax gives an error that
// names the position.
base::Result<MessageParts> ParseMessage(std::string_view text);

// Argument names in the order of their first appearance, plural arguments
// and the arguments inside plural cases included.
std::vector<std::string> ArgumentNames(const MessageParts& parts);

// The plural arguments, each with its case selectors; `nested` when it
// stands inside a case of another plural argument.
struct PluralUse {
  std::string name;
  std::vector<std::string> selectors;
  bool nested = false;
};
std::vector<PluralUse> PluralUses(const MessageParts& parts);

}  // namespace wrenmoor::locales
