// UTF-8 decoding and encoding with the conventions the rest of the program
// relies on: an invalid or truncated sequence decodes as U+FFFD with a width
// of one byte, so callers always make progress.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wrenmoor::base::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;
  std::size_t size;  // bytes consumed; 0 only for empty input
};

// Decodes the first rune of `s`. Overlong forms, surrogates and values above
// U+10FFFF are invalid and give {kRuneError, 1}.
Decoded DecodeRune(std::string_view s) noexcept;

// Appends the UTF-8 form of `r`; invalid runes (surrogates, > U+10FFFF) are
// written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// True when every byte of `s` belongs to a valid UTF-8 sequence.
bool Valid(std::string_view s) noexcept;

// `s` with every invalid byte replaced by U+FFFD.
std::string ToValid(std::string_view s);

}  // namespace wrenmoor::base::utf8
