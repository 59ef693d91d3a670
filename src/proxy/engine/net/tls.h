// A TLS client over any engine stream (OpenSSL through a memory BIO pair,
// so TLS works on top of other hops too).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "proxy/engine/net/stream.h"

namespace wrenmoor::proxy::engine::net {

struct TlsClientOptions {
  std::string server_name;  // SNI and the name the certificate must carry
  bool disable_sni = false;
  bool insecure = false;        // no certificate check at all
  std::string certificate_pem;  // trusted roots instead of the system's, when set
  std::vector<std::string> alpn;
  std::string min_version;  // "1.0" .. "1.3", empty: the library's default
  std::string max_version;
};

// Handshakes as a client over `inner`; the result owns `inner`.
Task<base::Result<std::unique_ptr<Stream>>> TlsHandshake(std::unique_ptr<Stream> inner, TlsClientOptions options);

}  // namespace wrenmoor::proxy::engine::net
