// Merging a freshly fetched subscription list into the stored nodes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "db/subscription.h"

namespace wrenmoor::db {

// What one fresh node of a refresh becomes.
struct NodeMatch {
  // Index into the stored nodes of the node it continues; none: a new node.
  std::optional<size_t> stored;
  // Matched by its key (keeps its test history) rather than by the pair of
  // protocol and name (its key changed).
  bool by_key = false;
};

// Matches each fresh node, in list order, to a stored node: by key first;
// otherwise by protocol and name, when exactly one stored and exactly one
// fresh node have that pair and no fresh node claims the stored one by key.
// Keys are unique within a subscription, so a list that repeats a key is
// refused instead of letting one node overwrite another.
base::Result<std::vector<NodeMatch>> MatchSubscriptionNodes(std::span<const SubscriptionNode> stored,
                                                            std::span<const SubscriptionNode> fresh);

}  // namespace wrenmoor::db
