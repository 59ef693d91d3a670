#include "base/blake3.h"

#include <algorithm>
#include <cstring>

namespace wrenmoor::base {
namespace {

constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::size_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr std::size_t kChunkLength = 1024;

constexpr std::uint32_t kChunkStart = 1 << 0;
constexpr std::uint32_t kChunkEnd = 1 << 1;
constexpr std::uint32_t kParent = 1 << 2;
constexpr std::uint32_t kRoot = 1 << 3;
constexpr std::uint32_t kKeyedHash = 1 << 4;
constexpr std::uint32_t kDeriveKeyContext = 1 << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1 << 6;

using Block = std::array<std::uint32_t, 16>;

std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void G(Block& s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

Block Compress(const std::array<std::uint32_t, 8>& cv, const Block& block, std::uint64_t counter,
               std::uint32_t block_length, std::uint32_t flags) {
  Block s = {cv[0],
             cv[1],
             cv[2],
             cv[3],
             cv[4],
             cv[5],
             cv[6],
             cv[7],
             kIv[0],
             kIv[1],
             kIv[2],
             kIv[3],
             static_cast<std::uint32_t>(counter),
             static_cast<std::uint32_t>(counter >> 32),
             block_length,
             flags};
  Block m = block;
  for (int round = 0; round < 7; ++round) {
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    Block permuted;
    for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
    m = permuted;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

std::uint32_t LoadLe(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

Block BlockWords(const std::uint8_t* bytes) {
  Block words;
  for (std::size_t i = 0; i < 16; ++i) words[i] = LoadLe(bytes + 4 * i);
  return words;
}

std::array<std::uint32_t, 8> First8(const Block& block) {
  std::array<std::uint32_t, 8> out;
  std::copy_n(block.begin(), 8, out.begin());
  return out;
}

}  // namespace

struct Blake3::Output {
  Words cv;
  Block block;
  std::uint64_t counter;
  std::uint32_t block_length;
  std::uint32_t flags;

  Words ChainingValue() const { return First8(Compress(cv, block, counter, block_length, flags)); }
};

namespace {

Blake3::Words ParentChainingValue(const Blake3::Words& left, const Blake3::Words& right, const Blake3::Words& key,
                                  std::uint32_t flags) {
  Block block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return First8(Compress(key, block, 0, 64, flags | kParent));
}

}  // namespace

Blake3::Blake3() : Blake3(Words{kIv[0], kIv[1], kIv[2], kIv[3], kIv[4], kIv[5], kIv[6], kIv[7]}, 0) {}

Blake3::Blake3(const Words& key, std::uint32_t flags) : key_(key), flags_(flags) { chunk_.cv = key; }

Blake3 Blake3::Keyed(std::string_view key) {
  std::uint8_t bytes[32] = {};
  std::memcpy(bytes, key.data(), std::min<std::size_t>(key.size(), 32));
  Words words;
  for (std::size_t i = 0; i < 8; ++i) words[i] = LoadLe(bytes + 4 * i);
  return Blake3(words, kKeyedHash);
}

Blake3 Blake3::DeriveKey(std::string_view context) {
  Blake3 context_hasher(Blake3().key_, kDeriveKeyContext);
  context_hasher.Update(context);
  std::string context_key = context_hasher.Finalize(32);
  Words words;
  for (std::size_t i = 0; i < 8; ++i)
    words[i] = LoadLe(reinterpret_cast<const std::uint8_t*>(context_key.data()) + 4 * i);
  return Blake3(words, kDeriveKeyMaterial);
}

void Blake3::PushChunk(const Words& cv, std::uint64_t total_chunks) {
  Words merged = cv;
  // A completed subtree for each trailing zero bit of the chunk count.
  while ((total_chunks & 1) == 0) {
    merged = ParentChainingValue(stack_[--stack_size_], merged, key_, flags_);
    total_chunks >>= 1;
  }
  stack_[stack_size_++] = merged;
}

void Blake3::Update(std::string_view data) {
  auto* in = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t left = data.size();
  while (left > 0) {
    if (chunk_.Length() == kChunkLength) {
      Words cv = ChunkOutput().ChainingValue();
      std::uint64_t total = chunk_.counter + 1;
      PushChunk(cv, total);
      chunk_ = Chunk{};
      chunk_.cv = key_;
      chunk_.counter = total;
    }
    if (chunk_.block_length == 64) {
      std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      chunk_.cv = First8(Compress(chunk_.cv, BlockWords(chunk_.block.data()), chunk_.counter, 64, flags_ | start));
      ++chunk_.blocks_compressed;
      chunk_.block.fill(0);
      chunk_.block_length = 0;
    }
    std::size_t take = std::min({left, 64 - chunk_.block_length, kChunkLength - chunk_.Length()});
    std::memcpy(chunk_.block.data() + chunk_.block_length, in, take);
    chunk_.block_length += take;
    in += take;
    left -= take;
  }
}

Blake3::Output Blake3::ChunkOutput() const {
  std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
  return Output{chunk_.cv, BlockWords(chunk_.block.data()), chunk_.counter,
                static_cast<std::uint32_t>(chunk_.block_length), flags_ | start | kChunkEnd};
}

std::string Blake3::Finalize(std::size_t length) const {
  Output output = ChunkOutput();
  for (std::size_t i = stack_size_; i > 0; --i) {
    Words right = output.ChainingValue();
    Block block;
    std::copy(stack_[i - 1].begin(), stack_[i - 1].end(), block.begin());
    std::copy(right.begin(), right.end(), block.begin() + 8);
    output = Output{key_, block, 0, 64, flags_ | kParent};
  }
  std::string out;
  out.reserve(length + 64);
  for (std::uint64_t counter = 0; out.size() < length; ++counter) {
    Block words = Compress(output.cv, output.block, counter, output.block_length, output.flags | kRoot);
    for (std::uint32_t word : words) {
      for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((word >> shift) & 0xff));
    }
  }
  out.resize(length);
  return out;
}

std::string Blake3DeriveKey(std::string_view context, std::string_view material, std::size_t length) {
  Blake3 hasher = Blake3::DeriveKey(context);
  hasher.Update(material);
  return hasher.Finalize(length);
}

}  // namespace wrenmoor::base
