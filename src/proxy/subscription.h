// Subscription bodies as nodes: share-link lists, their Base64 form, Surge
// configurations, our engine's JSON configuration and Clash YAML, detected,
// read entry by entry (a bad entry becomes a numbered warning), cleared of
// providers' account pseudo-nodes and duplicates. Also the policy-path
// sources of a Surge configuration. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "jsonutil/fields.h"
#include "proxy/node.h"

namespace wrenmoor::proxy {

// Our engine's name: the format label of its JSON configuration, named in
// the unrecognised-format message, and the start of the User-Agent that
// subscription downloads send.
inline constexpr std::string_view kEngineName = "wrenproxy";
inline constexpr std::string_view kEngineVersion = "1.0";

// The longest subscription body read.
inline constexpr std::size_t kMaxSubscriptionBytes = 8u << 20;

struct SubscriptionContent {
  std::vector<Node> Nodes;           // usable nodes in body order, duplicates removed
  std::vector<Node> ReferenceNodes;  // every candidate but metadata entries; never serialised
  std::vector<std::string> Warnings;
  std::int64_t Skipped = 0;    // built-in policies, metadata entries and duplicates
  std::string Format = "uri";  // "uri", "base64", "surge", "clash" or kEngineName

  // The stored key of a node: its Key, or for Surge bodies the SHA-256 of
  // "surge", NUL, the name, NUL and the Key, so that the name counts.
  std::string NodeKey(const Node& node) const;
};

constexpr auto JsonFields(jsonutil::Tag<SubscriptionContent>) {
  return std::tuple{jsonutil::Field("nodes", &SubscriptionContent::Nodes),
                    jsonutil::Field("warnings", &SubscriptionContent::Warnings),
                    jsonutil::Field("skipped", &SubscriptionContent::Skipped),
                    jsonutil::Field("format", &SubscriptionContent::Format)};
}

// Reads one downloaded body. `external_nodes` (the nodes of the body's
// policy-path sources) serve only as underlying proxies of Surge lines.
// When no node is usable the content comes back together with the error
// "订阅中没有可解析的代理节点，原有列表未变更"; on every other error there is
// no content.
struct ParsedSubscription {
  std::optional<SubscriptionContent> content;
  base::Error error;
};
ParsedSubscription ParseSubscriptionWithExternalNodes(std::string_view body, const std::vector<Node>& external_nodes);

// One policy-path source of a Surge configuration.
struct SurgePolicySource {
  std::string Name;
  std::string URL;
  std::int64_t RefreshIntervalMinutes = 0;
};

constexpr auto JsonFields(jsonutil::Tag<SurgePolicySource>) {
  return std::tuple{jsonutil::Field("name", &SurgePolicySource::Name), jsonutil::Field("url", &SurgePolicySource::URL),
                    jsonutil::Field("refresh_interval_minutes", &SurgePolicySource::RefreshIntervalMinutes)};
}

// The distinct policy-path sources of the "[Proxy Group]" lines (or of bare
// group lines), plain or Base64, at most 100, with numbered warnings for bad
// lines. On error both lists are empty.
struct SurgePolicySources {
  std::vector<SurgePolicySource> sources;
  std::vector<std::string> warnings;
};
base::Result<SurgePolicySources> ParseSurgePolicySources(std::string_view body);

}  // namespace wrenmoor::proxy
