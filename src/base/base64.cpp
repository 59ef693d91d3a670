#include "base/base64.h"

#include <array>

namespace wrenmoor::base {
namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::optional<std::vector<std::uint8_t>> DecodeBase64Strict(std::string_view text) {
  static const auto kValues = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) values[std::uint8_t(kBase64Alphabet[i])] = std::int8_t(i);
    return values;
  }();
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t at = 0; at < clean.size(); at += 4) {
    const bool last = at + 4 == clean.size();
    int pad = 0;
    std::uint32_t group = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = clean[at + i];
      if (c == '=') {
        // Only the last one or two places of the final group may be padding.
        if (!last || i < 2) return std::nullopt;
        ++pad;
        group <<= 6;
        continue;
      }
      if (pad > 0) return std::nullopt;
      const std::int8_t v = kValues[std::uint8_t(c)];
      if (v < 0) return std::nullopt;
      group = (group << 6) | std::uint32_t(v);
    }
    // Bits of the last group that carry no byte must be zero.
    if ((pad == 1 && (group & 0xff) != 0) || (pad == 2 && (group & 0xffff) != 0)) return std::nullopt;
    out.push_back(std::uint8_t(group >> 16));
    if (pad < 2) out.push_back(std::uint8_t(group >> 8));
    if (pad < 1) out.push_back(std::uint8_t(group));
  }
  return out;
}

std::string EncodeBase64(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t g = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kBase64Alphabet[(g >> shift) & 63]);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t g = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) g |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kBase64Alphabet[(g >> 18) & 63]);
    out.push_back(kBase64Alphabet[(g >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(g >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace wrenmoor::base
