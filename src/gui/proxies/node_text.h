// The endpoint text and display name of a proxy record, as the diagnostics
// dialog and the subscription nodes show them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/proxy.h"

namespace wrenmoor::gui::proxies {

// "host:port", the host bracketed when it holds ":" and is not bracketed
// yet; the host alone for a port of 0 or less; "—" for an empty host.
std::string NodeEndpoint(std::string_view host, std::int64_t port);

// The first non-blank of the name, the exit IP and the endpoint.
std::string NodeDisplayName(const db::Proxy& proxy);

}  // namespace wrenmoor::gui::proxies
