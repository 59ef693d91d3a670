// A proxy node: one connection of one of the fourteen protocols, with an
// options object in the engine's vocabulary held as JSON text. This header
// is the light surface (no JSON library); the options, outbounds, links and
// bulk lists have their own headers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "jsonutil/fields.h"

namespace wrenmoor::proxy {

struct Node {
  std::string Name;  // display name; never part of the node's identity
  std::string Protocol;
  std::string Host;  // an IPv6 address without brackets
  std::int64_t Port = 0;
  std::string Username;    // the UUID for vless and vmess
  std::string Password;    // the pre-shared key for snell, the ShadowTLS password for shadowtls
  std::string ConfigJSON;  // a JSON object as text; empty: no options

  friend bool operator==(const Node&, const Node&) = default;
};

// The node's JSON form: these seven members in this order, all written.
constexpr auto JsonFields(jsonutil::Tag<Node>) {
  return std::tuple{jsonutil::Field("name", &Node::Name),
                    jsonutil::Field("protocol", &Node::Protocol),
                    jsonutil::Field("host", &Node::Host),
                    jsonutil::Field("port", &Node::Port),
                    jsonutil::Field("username", &Node::Username),
                    jsonutil::Field("password", &Node::Password),
                    jsonutil::Field("config_json", &Node::ConfigJSON)};
}

// The supported protocols, in the order the refusal message lists them.
inline constexpr std::array<std::string_view, 14> kProtocols = {
    "http",  "https",  "socks4",      "socks5", "socks5h", "hysteria2", "vless",
    "vmess", "trojan", "shadowsocks", "anytls", "snell",   "shadowtls", "ssh"};

// "代理节点配置无效": every refusal of the options, the upstream chain and the
// protocol rules wraps it as "代理节点配置无效: <detail>".
extern const base::Error ErrInvalidNodeConfig;

// The compact JSON form of the node.
std::string NodeJSON(const Node& node);

// The endpoint check: protocol (letter case folded), host and port. Its
// refusals are plain English errors without the sentinel.
base::Error ValidateProxy(std::string_view protocol, std::string_view host, std::int64_t port);

// Validates the node and its whole upstream tree; the first failure.
base::Error Validate(const Node& node);

// The node's identity: 64 lower-case hexadecimal digits of the SHA-256 of its
// canonical form, which ignores the name, the host's letter case and one
// trailing dot, the order and formatting of the options and, for hysteria2
// with port hopping, the port, through the whole upstream tree. Never fails.
std::string Key(const Node& node);

// "wrenproxy://" and the unpadded URL-safe Base64 of the node's JSON form,
// name included, unvalidated. Read back by ParseNodeURL.
std::string InternalURL(const Node& node);

// "host:port", the host in square brackets when it contains a colon.
std::string NodeEndpoint(const Node& node);

}  // namespace wrenmoor::proxy
