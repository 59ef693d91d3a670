// Translation of the back end's messages into English ("en") or Simplified
// Chinese ("zh-cn"), by dictionary lookup, fixed leading phrases, lists of
// labels, patterns built from the dictionary entries with placeholders, and
// splitting into sentences. Every function returns its input unchanged when
// nothing applies, and a text that the rules cover only in part keeps the
// other parts as they are. The dictionaries are built once, on first use,
// and then read from any thread without locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "i18n/message.h"

namespace wrenmoor::i18n {

inline constexpr std::string_view kEnglish = "en";
inline constexpr std::string_view kChinese = "zh-cn";

// "en" or "zh-cn" from an Accept-Language style value or a locale tag.
std::string Language(std::string_view value);

// The text in the language that Language picks from `value`.
std::string Translate(std::string_view text, std::string_view value);

// The text with both translations; none for the empty text.
std::optional<Message> Describe(std::string_view text);

}  // namespace wrenmoor::i18n
