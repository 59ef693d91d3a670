// A set of names kept in one arena with open addressing: far fewer
// allocations and cache misses than a node-based set, which matters for
// filter lists of a million names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wrenmoor::proxy::engine::route {

class NameSet {
 public:
  NameSet() = default;

  // Room for `count` names without growing.
  void Reserve(std::size_t count);
  // False when the name was there already.
  bool Insert(std::string_view name);
  bool Contains(std::string_view name) const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  // Each slot keeps its name's hash so that growing never reads the names again.
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t length = 0;
    std::uint64_t offset = kEmpty;
  };
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  static std::uint32_t Hash(std::string_view name);
  // The slot that holds the name or the empty one where it would go.
  std::size_t Find(std::string_view name, std::uint32_t hash) const;
  void Grow(std::size_t slots);

  std::vector<Slot> slots_;
  std::string arena_;
  std::size_t size_ = 0;
};

}  // namespace wrenmoor::proxy::engine::route
