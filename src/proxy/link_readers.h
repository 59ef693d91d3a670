// The small readers that share links and subscription bodies have in common.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "proxy/options.h"
#include "proxy/url.h"

namespace wrenmoor::proxy {

// The bytes of the first decoding that succeeds: standard with padding,
// standard without, URL-safe with, URL-safe without; line breaks ignored.
// Else "Base64 内容无效".
base::Result<std::string> DecodeNodeBase64(std::string_view text);

// Writes the options as the node's compact options text and validates the
// node with a fresh run.
base::Result<Node> NodeWithOptions(Node node, const Json& options);

// The link's "wren-options", when given, replaces the options built from
// the link; then NodeWithOptions.
base::Result<Node> NodeWithURIOptions(Node node, const Json& options, const QueryValues& query);

// A query flag: "1", or "true" in any letter case.
bool QueryFlag(const QueryValues& query, std::string_view key);

// Sets `transport` for a link's transport type ("", "tcp", "ws", "http",
// "h2", "httpupgrade", "grpc"); other types are refused.
base::Error SetNodeTransport(Json& options, std::string_view type, std::string_view path, std::string_view host,
                             std::string_view service_name);

// A Hysteria2 port list ("20000-30000,443") as `server_ports` entries
// ("20000:30000", "443").
base::Result<std::vector<std::string>> HoppingPorts(std::string_view text);

// A value for SIP003 plugin options: backslashes and ";" escaped.
std::string PluginOptionValue(std::string_view value);

// A subscription text without a leading byte-order mark, then trimmed.
std::string_view SubscriptionText(std::string_view text);

// The text without any white space, so that wrapped Base64 decodes.
std::string WithoutWhiteSpace(std::string_view text);

// A VMess link's decoded JSON object as a node.
base::Result<Node> NodeFromVMess(const Json& object);

}  // namespace wrenmoor::proxy
