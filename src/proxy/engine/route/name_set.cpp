/*
 * Stores names back to back in one string and finds them through a table of slots probed linearly
 * from the hash. The table size stays a power of two, so a mask replaces the division. Inserting
 * grows the table before it searches, which keeps it at most half full.
 */
#include "proxy/engine/route/name_set.h"

#include <algorithm>
#include <bit>
#include <functional>

namespace wrenmoor::proxy::engine::route {

std::uint32_t NameSet::Hash(std::string_view name) {
  const std::uint64_t hash = std::hash<std::string_view>{}(name);
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

// 3 names still get 16 slots; 5000 names need 10000, rounded up to 16384.
void NameSet::Reserve(std::size_t count) {
  // At most half full.
  std::size_t wanted = std::bit_ceil(std::max<std::size_t>(16, count * 2));
  if (wanted > slots_.size()) Grow(wanted);
}

// The probe ends because a free slot always exists; the table must not be empty here.
std::size_t NameSet::Find(std::string_view name, std::uint32_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.offset == kEmpty) return i;
    if (slot.hash == hash && slot.length == name.size() &&
        std::string_view(arena_.data() + slot.offset, slot.length) == name) {
      return i;
    }
  }
}

void NameSet::Grow(std::size_t slots) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slots, Slot{});
  const std::size_t mask = slots - 1;
  for (const Slot& slot : old) {
    if (slot.offset == kEmpty) continue;
    // Stored names are distinct, so the first free slot will do without comparing.
    std::size_t i = slot.hash & mask;
    while (slots_[i].offset != kEmpty) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

bool NameSet::Insert(std::string_view name) {
  if ((size_ + 1) * 2 > slots_.size()) Grow(std::max<std::size_t>(16, slots_.size() * 2));
  const std::uint32_t hash = Hash(name);
  std::size_t index = Find(name, hash);
  if (slots_[index].offset != kEmpty) return false;
  slots_[index] = Slot{hash, static_cast<std::uint32_t>(name.size()), arena_.size()};
  arena_.append(name);
  ++size_;
  return true;
}

bool NameSet::Contains(std::string_view name) const {
  if (size_ == 0) return false;
  return slots_[Find(name, Hash(name))].offset != kEmpty;
}

}  // namespace wrenmoor::proxy::engine::route
