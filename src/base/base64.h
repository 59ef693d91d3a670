// Base64 (RFC 4648): the strict standard form for inline data, and the
// standard and URL-safe alphabets with and without padding as links use them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wrenmoor::base {

// Strict decoding: padding required, no stray bits in the last group,
// nothing after the padding. CR and LF are skipped wherever they appear.
std::optional<std::vector<std::uint8_t>> DecodeBase64Strict(std::string_view text);

std::string EncodeBase64(std::span<const std::uint8_t> bytes);

enum class Base64Alphabet {
  kStandard,  // "+" and "/" (section 4)
  kURLSafe,   // "-" and "_" (section 5)
};

// Decoding as Go's encodings do: CR and LF are skipped wherever they appear;
// with `padded` the padding is required, without it "=" is refused; bits of
// the last group that carry no byte are ignored.
std::optional<std::string> DecodeBase64(std::string_view text, Base64Alphabet alphabet, bool padded);

std::string EncodeBase64(std::string_view bytes, Base64Alphabet alphabet, bool padded);

}  // namespace wrenmoor::base
