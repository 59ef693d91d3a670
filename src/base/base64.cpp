#include "base/base64.h"

#include <array>

namespace wrenmoor::base {
namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLSafeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using ValueTable = std::array<std::int8_t, 256>;

ValueTable MakeValues(std::string_view alphabet) {
  ValueTable values{};
  values.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) values[std::uint8_t(alphabet[i])] = std::int8_t(i);
  return values;
}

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

std::optional<std::string> DecodeBase64(std::string_view text, Base64Alphabet alphabet, bool padded) {
  static const ValueTable kStandardValues = MakeValues(kBase64Alphabet);
  static const ValueTable kURLSafeValues = MakeValues(kURLSafeAlphabet);
  const ValueTable& values = alphabet == Base64Alphabet::kStandard ? kStandardValues : kURLSafeValues;
  std::string data;
  data.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') data.push_back(c);
  }
  if (padded) {
    if (data.size() % 4 != 0) return std::nullopt;
    std::size_t pads = 0;
    while (pads < 2 && !data.empty() && data.back() == '=') {
      data.pop_back();
      ++pads;
    }
    if (pads > 0 && data.size() % 4 != 4 - pads) return std::nullopt;
  }
  if (data.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(data.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int count = 0;
  for (char c : data) {
    const std::int8_t v = values[std::uint8_t(c)];
    if (v < 0) return std::nullopt;
    group = (group << 6) | std::uint32_t(v);
    if (++count == 4) {
      out.push_back(char(group >> 16));
      out.push_back(char(group >> 8));
      out.push_back(char(group));
      group = 0;
      count = 0;
    }
  }
  if (count == 2) {
    out.push_back(char(group >> 4));
  } else if (count == 3) {
    out.push_back(char(group >> 10));
    out.push_back(char(group >> 2));
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes, Base64Alphabet alphabet, bool padded) {
  const std::string_view table = alphabet == Base64Alphabet::kStandard ? kBase64Alphabet : kURLSafeAlphabet;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t g = (std::uint32_t{std::uint8_t(bytes[i])} << 16) |
                            (std::uint32_t{std::uint8_t(bytes[i + 1])} << 8) | std::uint8_t(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(table[(g >> shift) & 63]);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t g = std::uint32_t{std::uint8_t(bytes[i])} << 16;
    if (rest == 2) g |= std::uint32_t{std::uint8_t(bytes[i + 1])} << 8;
    out.push_back(table[(g >> 18) & 63]);
    out.push_back(table[(g >> 12) & 63]);
    if (rest == 2) out.push_back(table[(g >> 6) & 63]);
    if (padded) out.append(rest == 2 ? "=" : "==");
  }
  return out;
}

}  // namespace wrenmoor::base
