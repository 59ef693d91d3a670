// Which browser origins may call the REST API: in local mode only the
// loopback names, in remote mode any well-formed http or https origin.
#pragma once

#include <string_view>

namespace wrenmoor::api {

bool IsAllowedOrigin(std::string_view origin, bool remote_mode);

// Whether a request's Host header names this server: in local mode
// "localhost", an address of 127.0.0.0/8 or [::1], with or without a port;
// in remote mode any name or address a client on the network may use for
// it (the host rules of remote-mode origins).
bool IsAllowedHost(std::string_view host, bool remote_mode);

// The host of an origin: a bracketed IPv6 address without zone, or a name
// that IDNA lookup (UTS #46) turns into a valid DNS name.
bool ValidOriginHost(std::string_view host_port, std::string_view hostname);

}  // namespace wrenmoor::api
