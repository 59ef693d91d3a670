#include "db/node_match.h"

#include "base/sprintf.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace wrenmoor::db {

namespace {

std::string PairOf(const SubscriptionNode& n) {
  std::string pair = n.Proxy.Protocol;
  pair.push_back('\0');
  pair += n.Proxy.Name;
  return pair;
}

}  // namespace

base::Result<std::vector<NodeMatch>> MatchSubscriptionNodes(std::span<const SubscriptionNode> stored,
                                                            std::span<const SubscriptionNode> fresh) {
  std::unordered_map<std::string_view, size_t> stored_by_key;
  std::unordered_map<std::string, size_t> stored_per_pair;
  std::unordered_map<std::string, size_t> stored_by_pair;
  for (size_t i = 0; i < stored.size(); ++i) {
    stored_by_key.emplace(stored[i].NodeKey, i);
    auto pair = PairOf(stored[i]);
    ++stored_per_pair[pair];
    stored_by_pair[pair] = i;
  }

  std::unordered_map<std::string, size_t> fresh_per_pair;
  std::unordered_set<size_t> claimed_by_key;
  std::unordered_set<std::string_view> fresh_keys;
  for (const auto& n : fresh) {
    if (!fresh_keys.insert(n.NodeKey).second) {
      return base::Fail(base::Errorf("duplicate subscription node key %q", n.NodeKey));
    }
    ++fresh_per_pair[PairOf(n)];
    if (auto it = stored_by_key.find(n.NodeKey); it != stored_by_key.end()) {
      claimed_by_key.insert(it->second);
    }
  }

  std::vector<NodeMatch> matches;
  matches.reserve(fresh.size());
  std::unordered_set<size_t> used;
  for (const auto& n : fresh) {
    NodeMatch m;
    if (auto it = stored_by_key.find(n.NodeKey); it != stored_by_key.end()) {
      m.stored = it->second;
      m.by_key = true;
    } else {
      auto pair = PairOf(n);
      if (stored_per_pair[pair] == 1 && fresh_per_pair[pair] == 1) {
        size_t candidate = stored_by_pair[pair];
        if (!used.contains(candidate) && !claimed_by_key.contains(candidate)) m.stored = candidate;
      }
    }
    if (m.stored) used.insert(*m.stored);
    matches.push_back(m);
  }
  return matches;
}

}  // namespace wrenmoor::db
