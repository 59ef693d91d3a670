// The options object of a node: reading it, the value readings the rules and
// the links share, and the validation of a node with its upstream tree.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "jsonutil/json.h"
#include "proxy/engine/plugin_options.h"
#include "proxy/node.h"

namespace wrenmoor::proxy {

using jsonutil::Json;

// The longest options text a node or a link may carry.
inline constexpr std::size_t kMaxOptionsBytes = 64 * 1024;

// Reads an options document (options, upstream entries, VMess link JSON):
// one JSON value whose numbers are all doubles, so an integer beyond 2^53
// reads as the nearest double, as the node key expects.
base::Result<Json> ParseOptionDocument(std::string_view text);

// The compact JSON of an object without its member `key`.
std::string CompactWithout(const Json& object, std::string_view key);

// "%w: <detail>" around ErrInvalidNodeConfig.
base::Error InvalidNode(std::string_view detail);

// The member `key` of an object, or null when absent or not an object.
const Json* Member(const Json& object, std::string_view key);
// The member as text when it is a JSON text, else empty.
std::string_view TextMember(const Json& object, std::string_view key);
// True when the member is the JSON boolean `value`.
bool BoolMemberIs(const Json& object, std::string_view key, bool value);

// A value written as plain text: a text unchanged, a number in its shortest
// decimal form (4.0 is "4"), true and false, an object or array as its
// compact JSON, and an absent value (nullptr) or null as "<nil>".
std::string PlainText(const Json* value);

// The member's plain text read as a base-10 integer with optional sign;
// 0 when that fails.
std::int64_t IntegerField(const Json& options, std::string_view key);

// SIP003 plugin options, read as the engine reads them.
using engine::FindPluginOption;
using engine::ParsePluginOptions;
using engine::PluginOption;

// The state of one validation run: the hops seen and their identity texts.
class NodeChainValidation {
 public:
  // Counts the node as one more hop (at most 8) and refuses a hop already
  // seen anywhere in the tree, whatever its name or position.
  base::Error Add(const Node& node, const Json& options);

 private:
  int hops_ = 0;
  std::unordered_set<std::string> identities_;
};

// The full check of one node inside a run: endpoint, options and upstream
// tree, protocol rules. Nodes built elsewhere are checked with a fresh run.
base::Error ValidateWithChain(const Node& node, NodeChainValidation& run);

// Parses and checks the options, adds the node to the run, validates the
// upstream entries and returns the options object, `upstreams` included.
base::Result<Json> OptionsWithChain(const Node& node, NodeChainValidation& run);

// OptionsWithChain with a fresh run.
base::Result<Json> Options(const Node& node);

// The options of a node and of every node of its upstream tree, as one
// validation run reads them.
struct OptionsTree {
  Json options;
  std::vector<Node> upstream_nodes;    // the `upstreams` entries, in order
  std::vector<OptionsTree> upstreams;  // their options trees
};

// Options with a fresh run, keeping what the run read of the upstream tree.
base::Result<OptionsTree> ReadOptionsTree(const Node& node);

// The member `key`, when present, must be an object whose member names are
// all in `allowed`.
base::Error ValidateOptionKeys(const Json& options, std::string_view key, std::span<const std::string_view> allowed);

// The `domain_resolver` rule: the bootstrap server, a known strategy and
// members of the engine's types.
base::Error ValidateNodeDomainResolver(const Json& options);

// The `upstreams` entries as nodes: none when absent, at most 7.
base::Result<std::vector<Node>> NodeUpstreams(const Json& options);

}  // namespace wrenmoor::proxy
