// Unicode-aware text helpers with the semantics of Go's strings package:
// white space is Unicode white space, case mapping is the simple (one rune to
// one rune) mapping, and invalid UTF-8 never stops a walk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wrenmoor::base {

// Unicode white space: \t \n \v \f \r, blank, U+0085, U+00A0 and the
// space separators (Zs), U+2028, U+2029.
bool IsSpace(char32_t r) noexcept;

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s) noexcept;

// Every rune mapped to its lower (upper) case; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Equality under simple Unicode case folding ("Straße" != "STRASSE", but
// "K" (Kelvin sign) == "k").
bool EqualFold(std::string_view a, std::string_view b) noexcept;

// `s` split around every occurrence of `sep`; an empty `sep` splits after
// each UTF-8 sequence. Splitting "" gives one empty element.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// The runs of non-white-space text in `s`.
std::vector<std::string> Fields(std::string_view s);

std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// The lexical clean form of a slash-separated path, as Go's path.Clean:
// repeated slashes collapsed, "." elements and each element followed by
// ".." removed, no trailing slash; "" becomes ".".
std::string CleanSlashPath(std::string_view path);

// Appends s to out with every byte other than an ASCII letter or digit or
// one of `keep` written as '%' and two upper-case hexadecimal digits.
void AppendPercentEncoded(std::string& out, std::string_view s, std::string_view keep);

}  // namespace wrenmoor::base
