// Which browser origins may call the REST API: in local mode only the
// loopback names, in remote mode any well-formed http or https origin.
#pragma once

#include <string_view>

namespace wrenmoor::api {

bool IsAllowedOrigin(std::string_view origin, bool remote_mode);

// The host of an origin: a bracketed IPv6 address without zone, or a name
// that IDNA lookup (UTS #46) turns into a valid DNS name.
bool ValidOriginHost(std::string_view host_port, std::string_view hostname);

}  // namespace wrenmoor::api
