#include "db/node_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wrenmoor::db {
namespace {

SubscriptionNode Node(std::string key, std::string protocol, std::string name) {
  SubscriptionNode n;
  n.NodeKey = std::move(key);
  n.Proxy.Protocol = std::move(protocol);
  n.Proxy.Name = std::move(name);
  return n;
}

// -1: a new node; otherwise the stored index, with 'k' (by key) or 'p' (by pair).
struct Want {
  int stored;
  char how;
};

struct MatchCase {
  const char* name;
  std::vector<SubscriptionNode> stored;
  std::vector<SubscriptionNode> fresh;
  std::vector<Want> want;
};

TEST(MatchSubscriptionNodes, Table) {
  const std::vector<MatchCase> cases = {
      {"same keys in another order keep every node",
       {Node("a", "vless", "A"), Node("b", "vmess", "B"), Node("c", "trojan", "C")},
       {Node("c", "trojan", "C"), Node("a", "vless", "A"), Node("b", "vmess", "B")},
       {{2, 'k'}, {0, 'k'}, {1, 'k'}}},
      {"changed key with a pair unique on both sides continues the node",
       {Node("a", "vless", "A"), Node("b", "vmess", "B")},
       {Node("a2", "vless", "A"), Node("b", "vmess", "B")},
       {{0, 'p'}, {1, 'k'}}},
      {"key match wins over the pair of another node",
       {Node("a", "vless", "A"), Node("b", "vless", "B")},
       {Node("x", "vless", "B"), Node("b", "vless", "Z")},
       {{-1, 0}, {1, 'k'}}},
      {"two stored nodes share the pair: no pair match",
       {Node("a", "vless", "Same"), Node("b", "vless", "Same")},
       {Node("c", "vless", "Same")},
       {{-1, 0}}},
      {"two fresh nodes share the pair: no pair match",
       {Node("a", "vless", "Same")},
       {Node("c", "vless", "Same"), Node("d", "vless", "Same")},
       {{-1, 0}, {-1, 0}}},
      {"pair compares protocol and name as separate parts",
       {Node("a", "vless", "A")},
       {Node("b", "vmess", "A")},
       {{-1, 0}}},
      {"new, missing and re-appearing nodes",
       {Node("gone", "ssh", "G"), Node("back", "http", "R")},
       {Node("new", "socks5", "N"), Node("back", "http", "R")},
       {{-1, 0}, {1, 'k'}}},
      {"empty fresh list", {Node("a", "vless", "A")}, {}, {}},
      {"empty stored list", {}, {Node("a", "vless", "A")}, {{-1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = MatchSubscriptionNodes(c.stored, c.fresh);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      if (c.want[i].stored < 0) {
        EXPECT_FALSE((*got)[i].stored.has_value());
      } else {
        ASSERT_TRUE((*got)[i].stored.has_value());
        EXPECT_EQ(*(*got)[i].stored, size_t(c.want[i].stored));
        EXPECT_EQ((*got)[i].by_key, c.want[i].how == 'k');
      }
    }
  }
}

TEST(MatchSubscriptionNodes, RefusesRepeatedKey) {
  const std::vector<std::vector<SubscriptionNode>> stored_sets = {
      {Node("k", "vless", "A")},  // the key exists: both would update one row
      {},                         // a new key: the second would collide on insert
  };
  for (const auto& stored : stored_sets) {
    std::vector<SubscriptionNode> fresh = {Node("k", "vless", "A"), Node("j", "ssh", "J"), Node("k", "vless", "B")};
    auto got = MatchSubscriptionNodes(stored, fresh);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "duplicate subscription node key \"k\"");
  }
}

}  // namespace
}  // namespace wrenmoor::db
