#include "proxy/outbound.h"

#include "base/sprintf.h"
#include "base/strings.h"

namespace wrenmoor::proxy {
namespace {

void DefaultTLS(Json& outbound, const Node& node) {
  if (!outbound.contains("tls")) outbound["tls"] = Json{{"enabled", true}, {"server_name", node.Host}};
}

// The password member of protocols where a password needs a user name.
std::string PasswordWithUser(const Node& node) { return node.Username.empty() ? std::string() : node.Password; }

void ApplyProtocolRow(Json& o, const Node& node) {
  const std::string& p = node.Protocol;
  if (p == "http" || p == "https") {
    o["type"] = "http";
    o["username"] = node.Username;
    o["password"] = PasswordWithUser(node);
    if (p == "https") DefaultTLS(o, node);
  } else if (p == "socks4") {
    o["type"] = "socks";
    o["version"] = "4a";
    o["username"] = node.Username;
    o["password"] = "";
  } else if (p == "socks5" || p == "socks5h") {
    o["type"] = "socks";
    o["version"] = "5";
    o["username"] = node.Username;
    o["password"] = PasswordWithUser(node);
  } else if (p == "vless") {
    o["uuid"] = node.Username;
  } else if (p == "vmess") {
    o["uuid"] = node.Username;
    if (TextMember(o, "security").empty()) o["security"] = "auto";
  } else if (p == "snell") {
    o["psk"] = node.Password;
    if (!o.contains("version")) o["version"] = 4;
  } else if (p == "trojan" || p == "anytls" || p == "hysteria2") {
    o["password"] = node.Password;
    DefaultTLS(o, node);
  } else if (p == "shadowtls") {
    o["password"] = node.Password;
    o.erase("shadowsocks");
    if (!o.contains("version")) o["version"] = 3;
    DefaultTLS(o, node);
  } else if (p == "shadowsocks") {
    o["password"] = node.Password;
  } else if (p == "ssh") {
    o["user"] = node.Username;
    o["password"] = node.Password;
  }
}

// One hop as its one or two outbounds.
base::Error AppendHopOutbounds(std::vector<Json>& out, const Node& hop, const std::string& tag,
                               std::string_view detour) {
  auto outbound = Outbound(hop, tag, detour);
  if (!outbound) return outbound.error();
  if (hop.Protocol != "shadowtls") {
    out.push_back(std::move(*outbound));
    return {};
  }
  auto options = Options(hop);
  if (!options) return options.error();
  const Json& inner = (*options)["shadowsocks"];
  const std::string shadowtls_tag = tag + "-shadowtls";
  (*outbound)["tag"] = shadowtls_tag;
  Json shadowsocks = {{"type", "shadowsocks"},
                      {"tag", tag},
                      {"server", hop.Host},
                      {"server_port", hop.Port},
                      {"detour", shadowtls_tag}};
  const Json* method = Member(inner, "method");
  const Json* password = Member(inner, "password");
  shadowsocks["method"] = method != nullptr ? *method : Json();
  shadowsocks["password"] = password != nullptr ? *password : Json();
  const Json* uot = Member(inner, "udp_over_tcp");
  if (uot != nullptr && BoolMemberIs(*uot, "enabled", true)) {
    shadowsocks["udp_over_tcp"] = *uot;
  } else {
    shadowsocks["network"] = "tcp";
  }
  out.push_back(std::move(*outbound));
  out.push_back(std::move(shadowsocks));
  return {};
}

base::Error AppendExpandedNode(std::vector<Node>& hops, const Node& node) {
  auto options = Options(node);
  if (!options) return options.error();
  auto upstreams = NodeUpstreams(*options);
  if (!upstreams) return upstreams.error();
  for (const Node& upstream : *upstreams) WRENMOOR_RETURN_IF_ERROR(AppendExpandedNode(hops, upstream));
  Node hop = node;
  hop.ConfigJSON = CompactWithout(*options, "upstreams");
  hops.push_back(std::move(hop));
  return {};
}

// The name emptied, the host lower-cased with one trailing dot removed.
Node CanonicalBasics(const Node& node) {
  Node canonical = node;
  canonical.Name.clear();
  canonical.Host = base::ToLower(node.Host);
  if (!canonical.Host.empty() && canonical.Host.back() == '.') canonical.Host.pop_back();
  return canonical;
}

// The canonical form of a node whose options (and upstream tree) read.
// Every entry of a tree that validates also validates on its own, so the
// entries' options are those the tree read.
Node CanonicalFromTree(const Node& node, const OptionsTree& tree) {
  Node canonical = CanonicalBasics(node);
  const Json& options = tree.options;
  if (node.Protocol == "hysteria2") {
    const Json* ports = Member(options, "server_ports");
    if (ports != nullptr && ((ports->is_array() && !ports->empty()) ||
                             (ports->is_string() && !base::TrimSpace(ports->get_ref<const std::string&>()).empty()))) {
      canonical.Port = 0;
    }
  }
  jsonutil::Writer w;
  w.BeginObject();
  for (const auto& [name, value] : options.items()) {
    w.Key(name);
    if (name != "upstreams" || tree.upstreams.empty()) {
      jsonutil::WriteValue(w, value);
      continue;
    }
    // The canonical entries in their JSON form, members in field order.
    std::string entries = "[";
    for (std::size_t i = 0; i < tree.upstreams.size(); ++i) {
      if (i > 0) entries.push_back(',');
      entries += NodeJSON(CanonicalFromTree(tree.upstream_nodes[i], tree.upstreams[i]));
    }
    entries.push_back(']');
    w.Raw(entries);
  }
  w.EndObject();
  canonical.ConfigJSON = w.Take();
  return canonical;
}

}  // namespace

base::Result<Json> Outbound(const Node& node, std::string_view tag, std::string_view detour) {
  if (auto err = Validate(node)) return base::Fail(err);
  WRENMOOR_ASSIGN_OR_RETURN(auto options, Options(node));
  Json o = std::move(options);
  o.erase("upstreams");
  o["tag"] = tag;
  o["server"] = node.Host;
  o["server_port"] = node.Port;
  o["type"] = node.Protocol;
  ApplyProtocolRow(o, node);
  if (!detour.empty()) {
    o["detour"] = detour;
    o.erase("domain_resolver");
  }
  return o;
}

base::Result<std::vector<Json>> Outbounds(const Node& node, std::string_view tag, std::string_view detour) {
  WRENMOOR_ASSIGN_OR_RETURN(auto hops, ExpandNodeChains(std::span<const Node>(&node, 1)));
  std::vector<Json> out;
  std::string previous(detour);
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const std::string hop_tag = i + 1 < hops.size() ? base::Sprintf("%s-upstream-%d", tag, i) : std::string(tag);
    if (auto err = AppendHopOutbounds(out, (hops)[i], hop_tag, previous)) return base::Fail(err);
    previous = hop_tag;
  }
  return out;
}

base::Result<std::vector<Node>> ExpandNodeChains(std::span<const Node> nodes) {
  std::vector<Node> hops;
  for (const Node& node : nodes) {
    if (auto err = Validate(node)) return base::Fail(err);
    if (auto err = AppendExpandedNode(hops, node)) return base::Fail(err);
  }
  return hops;
}

Node CanonicalKeyNode(const Node& node) {
  auto tree = ReadOptionsTree(node);
  if (!tree) return CanonicalBasics(node);
  return CanonicalFromTree(node, *tree);
}

}  // namespace wrenmoor::proxy
