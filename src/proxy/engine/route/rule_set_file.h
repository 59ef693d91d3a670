// Domain rule sets in the engine's binary form: the rules, their versioned
// encoding, the matcher compiled from them and the loader of local files
// that the route's "rule_set" entries name.
//
// Encoding (version 2): the magic "WRNS", one version byte, then a rule
// list. A rule list is a count and the rules; a rule is a kind byte (0 a
// domain rule, 1 a logical rule). A domain rule holds four text lists
// (exact names, suffixes, RE2 expressions, AdGuard patterns) and an invert
// byte; a logical rule holds a mode byte (0 "and", 1 "or"), a rule list and
// an invert byte. Counts and lengths are unsigned LEB128 numbers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "proxy/engine/options.h"
#include "proxy/engine/rule_set.h"

namespace wrenmoor::proxy::engine::route {

inline constexpr std::uint8_t kRuleSetVersion = 2;

struct DomainRule {
  std::vector<std::string> domain;         // exactly these names
  std::vector<std::string> domain_suffix;  // these names and every name below them
  std::vector<std::string> domain_regex;   // RE2 expressions found anywhere in the name
  // AdGuard patterns: "*" any run of characters, a leading "||" the start
  // of the name or of one of its labels, a leading "|" the start, a
  // trailing "^" or "|" the end.
  std::vector<std::string> adguard_domain;
};

struct Rule {
  enum class Kind : std::uint8_t { kDomain = 0, kLogical = 1 };
  enum class Mode : std::uint8_t { kAnd = 0, kOr = 1 };
  Kind kind = Kind::kDomain;
  DomainRule domain;        // kDomain
  Mode mode = Mode::kAnd;   // kLogical
  std::vector<Rule> rules;  // kLogical
  bool invert = false;
};

struct RuleSet {
  std::vector<Rule> rules;  // a name matches when one rule matches
};

// The encoded rule set; `version` must be one this engine reads.
base::Result<std::string> WriteRuleSet(const RuleSet& set, std::uint8_t version = kRuleSetVersion);
// Decodes an encoded rule set; refuses other magic, versions, truncation,
// trailing bytes and nesting deeper than 32.
base::Result<RuleSet> ReadRuleSet(std::string_view bytes);

// The matcher of a rule set; an expression RE2 refuses is an error. Names
// are matched in lower case without a final dot.
base::Result<std::shared_ptr<const RuleSetMatcher>> CompileRuleSet(const RuleSet& set);

// An AdGuard pattern without its anchors.
struct AdGuardAnchors {
  bool label_start = false;  // "||"
  bool start = false;        // "|"
  bool end = false;          // a trailing "^", "|" or "^|"
  std::string_view body;
};
AdGuardAnchors SplitAdGuardAnchors(std::string_view pattern);

// The RE2 expression of one AdGuard pattern.
std::string AdGuardPatternRegex(std::string_view pattern);

// The loader for RuleSetLoader: a "local" set of format "binary" read from
// its path (a symbolic link in the last place is refused).
base::Result<std::shared_ptr<const RuleSetMatcher>> LoadRuleSetFile(const RuleSetOptions& options);

}  // namespace wrenmoor::proxy::engine::route
