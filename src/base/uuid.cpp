#include "base/uuid.h"

#include "base/hex.h"
#include "base/strings.h"

namespace wrenmoor::base {
namespace {

// 32 hex digits, with hyphens at the canonical places when `hyphens`.
std::optional<UUID> ParseDigits(std::string_view s, bool hyphens) {
  UUID out{};
  std::size_t at = 0;
  for (std::size_t byte = 0; byte < out.size(); ++byte) {
    if (hyphens && (byte == 4 || byte == 6 || byte == 8 || byte == 10)) {
      if (s[at++] != '-') return std::nullopt;
    }
    const int hi = HexDigitValue(s[at]);
    const int lo = HexDigitValue(s[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[byte] = static_cast<std::uint8_t>(hi << 4 | lo);
    at += 2;
  }
  return out;
}

}  // namespace

std::optional<UUID> ParseUUID(std::string_view text) {
  constexpr std::string_view kURN = "urn:uuid:";
  switch (text.size()) {
    case 36:
      return ParseDigits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return ParseDigits(text.substr(1, 36), true);
    case 45:
      if (!EqualFold(text.substr(0, kURN.size()), kURN)) return std::nullopt;
      return ParseDigits(text.substr(kURN.size()), true);
    case 32:
      return ParseDigits(text, false);
    default:
      return std::nullopt;
  }
}

}  // namespace wrenmoor::base
