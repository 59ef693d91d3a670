// Looking at eight bytes of a text at once for the first of a few bytes that
// need attention. Each mask has a byte's high bit set where that byte may
// match: the lowest byte flagged is exact (a borrow only reaches the bytes
// after a real match), so masks combine with | and FirstFlagged finds the
// first match.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace wrenmoor::jsonutil::bytes {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

inline std::uint64_t Load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Bytes below `limit` (limit at most 0x80).
constexpr std::uint64_t Below(std::uint64_t w, unsigned char limit) { return (w - kOnes * limit) & ~w & kHighBits; }

constexpr std::uint64_t Equal(std::uint64_t w, unsigned char c) { return Below(w ^ (kOnes * c), 1); }

// Bytes at or above 0x80.
constexpr std::uint64_t High(std::uint64_t w) { return w & kHighBits; }

static_assert(std::endian::native == std::endian::little, "the first byte in memory is the lowest of a word");

// The index of the first flagged byte of a non-zero mask.
constexpr int FirstFlagged(std::uint64_t mask) { return std::countr_zero(mask) / 8; }

}  // namespace wrenmoor::jsonutil::bytes
