// A validated node as the proxy engine's outbound objects, and the node's
// canonical form behind its key.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "proxy/options.h"

namespace wrenmoor::proxy {

// The one outbound object of the node, tagged `tag` and dialling through
// `detour` when it is not empty; upstreams are not expanded.
base::Result<Json> Outbound(const Node& node, std::string_view tag, std::string_view detour);

// The outbounds of the node and its whole upstream tree, first hop first:
// hops tagged "<tag>-upstream-<i>", each dialling through the one before,
// the first through `detour`, the node itself tagged `tag`. A shadowtls hop
// is two outbounds: the ShadowTLS one "<hop tag>-shadowtls" and the inner
// Shadowsocks one carrying the hop tag.
base::Result<std::vector<Json>> Outbounds(const Node& node, std::string_view tag, std::string_view detour);

// The nodes' trees flattened into hops, depth first, each hop without
// `upstreams`: for N with upstreams [U1, U2] where U1 has [V], V U1 U2 N.
base::Result<std::vector<Node>> ExpandNodeChains(std::span<const Node> nodes);

// The form the key hashes: no name, the identity host, compact options with
// canonical upstreams, port 0 for hysteria2 with port hopping. A node whose
// options do not read keeps its raw options text.
Node CanonicalKeyNode(const Node& node);

}  // namespace wrenmoor::proxy
