// Reading UUIDs in the forms other programs write them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace wrenmoor::base {

using UUID = std::array<std::uint8_t, 16>;

// The 36-character hyphenated form, optionally in braces or after a
// "urn:uuid:" prefix (any letter case), or the 32 hexadecimal digits without
// hyphens. Hex digits of either case.
std::optional<UUID> ParseUUID(std::string_view text);

}  // namespace wrenmoor::base
