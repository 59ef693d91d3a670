// Big-endian (network order) integers in byte strings, as wire formats
// write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wrenmoor::base {

inline void PutUint16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

inline void PutUint32(std::string& out, std::uint32_t v) {
  PutUint16(out, static_cast<std::uint16_t>(v >> 16));
  PutUint16(out, static_cast<std::uint16_t>(v & 0xffff));
}

// The caller checks that the bytes are there.
inline std::uint16_t Uint16At(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
}

inline std::uint32_t Uint32At(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(Uint16At(b, at)) << 16) | Uint16At(b, at + 2);
}

}  // namespace wrenmoor::base
