// The domain a client names in its first bytes: the Host of an HTTP request
// or the server name of a TLS ClientHello.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wrenmoor::proxy::engine::route {

enum class SniffResult { kFound, kNeedMore, kNotThisProtocol };

SniffResult SniffHttpHost(std::string_view bytes, std::string& domain);
SniffResult SniffTlsServerName(std::string_view bytes, std::string& domain);

}  // namespace wrenmoor::proxy::engine::route
