// Share links and node URLs: writing a node as the link its protocol's
// clients exchange, and reading links of every supported scheme (and the
// internal node URL) back into validated nodes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "proxy/node.h"

namespace wrenmoor::proxy {

// The node as one share link, its complete options under "wren-options" (or
// nested in the VMess JSON). Never validates and never fails.
std::string ShareURI(const Node& node);

// "protocol://user:password@host:port": the user information only with a
// user name, the password part only when not empty, the host bracketed when
// it holds a colon; escaped as URLs are.
std::string FormatLine(std::string_view protocol, std::string_view host, std::int64_t port, std::string_view username,
                       std::string_view password);

// Every backslash doubled and every ";" and "=" preceded by a backslash.
std::string EscapePluginValue(std::string_view value);

// One link (not trimmed) as a node that passed validation, or the link's
// own refusal, or the node's validation failure.
base::Result<Node> ParseNodeURL(std::string_view text);

}  // namespace wrenmoor::proxy
