// Single entries of subscription documents as validated nodes: a Clash
// proxy entry and an outbound of our engine's JSON configuration, with the
// DNS context that ties an outbound to the document's own DNS servers.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/result.h"
#include "proxy/node.h"
#include "proxy/options.h"

namespace wrenmoor::proxy {

// A "proxies" entry of a Clash configuration (its values already JSON).
base::Result<Node> NodeFromClash(const Json& entry);

// One outbound object as a node: "tag", "type", "server", "server_port",
// "username", "password", "uuid", "user" and "psk" are node fields, every
// other member an option.
base::Result<Node> NodeFromOutbound(const Json& outbound);

// The DNS servers of an engine document, counted by tag (an untagged server
// by its position, "0", "1", ...), and its default domain resolver.
class SubscriptionDNS {
 public:
  explicit SubscriptionDNS(const Json& document);

  // A copy of the outbound whose "domain_resolver" (or, without one, the
  // default resolver) went through NormalizeResolver; none when both are
  // absent, null or empty.
  base::Result<Json> NormalizeOutbound(const Json& outbound) const;

  // A resolver text or object pointed at our bootstrap server, after its
  // tag was found exactly once among the document's servers.
  base::Result<Json> NormalizeResolver(const Json& resolver) const;

 private:
  std::map<std::string, int, std::less<>> tag_counts_;
  std::optional<Json> default_resolver_;
};

// The outbounds of a document by their non-empty tags.
using OutboundTags = std::map<std::string, const Json*, std::less<>>;

// An outbound normalised through the DNS context; a Shadowsocks outbound
// whose detour is a ShadowTLS outbound becomes one ShadowTLS node.
base::Result<Node> NodeFromSubscriptionOutbound(const Json& outbound, const OutboundTags& tags,
                                                const SubscriptionDNS& dns);

}  // namespace wrenmoor::proxy
