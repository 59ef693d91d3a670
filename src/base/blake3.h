// BLAKE3 (hash, keyed hash and key derivation, with extendable output),
// a compact portable form of the algorithm.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wrenmoor::base {

class Blake3 {
 public:
  using Words = std::array<std::uint32_t, 8>;

  // The plain hash.
  Blake3();
  // The keyed hash; `key` holds exactly 32 bytes.
  static Blake3 Keyed(std::string_view key);
  // Key derivation: the context string first, then the key material goes
  // through Update.
  static Blake3 DeriveKey(std::string_view context);

  void Update(std::string_view data);
  // `length` bytes of output of everything so far; the hasher stays usable.
  std::string Finalize(std::size_t length = 32) const;

 private:
  struct Chunk {
    Words cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::size_t block_length = 0;
    std::size_t blocks_compressed = 0;
    std::size_t Length() const { return 64 * blocks_compressed + block_length; }
  };
  struct Output;

  Blake3(const Words& key, std::uint32_t flags);
  Output ChunkOutput() const;
  void PushChunk(const Words& cv, std::uint64_t total_chunks);

  Words key_;
  std::uint32_t flags_;
  Chunk chunk_;
  std::array<Words, 54> stack_{};
  std::size_t stack_size_ = 0;
};

// `length` bytes derived from `material` under the context string.
std::string Blake3DeriveKey(std::string_view context, std::string_view material, std::size_t length);

}  // namespace wrenmoor::base
