// Standard Base64 (RFC 4648, padded).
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

}  // namespace wrenmoor::base
