// TLS with the ClientHello of a browser (`tls.utls`), on our own TLS 1.3
// handshake.
#pragma once

#include <memory>
#include <optional>

#include "proxy/engine/net/stream.h"
#include "proxy/engine/net/tls.h"
#include "proxy/engine/tls13/client.h"
#include "proxy/engine/tls13/hello.h"

namespace wrenmoor::proxy::engine::tls13 {

// The shape of the options' fingerprint when our handshake can make the
// connection they describe: TLS 1.3 allowed, no client certificate.
// Otherwise OpenSSL makes it, with the browser's cipher and group orders
// only.
std::optional<HelloShape> BrowserShapeFor(const net::TlsClientOptions& options);

// Handshakes over `inner` with `shape`'s hello. A server that answers with
// TLS 1.2 fails it with ErrServerBelowTls13: the browsers offer TLS 1.2
// too, and the caller goes on with OpenSSL's TLS 1.2 on a new connection.
net::Task<base::Result<std::unique_ptr<net::Stream>>> BrowserHandshake(std::unique_ptr<net::Stream> inner,
                                                                       const net::TlsClientOptions& tls,
                                                                       HelloShape shape);

}  // namespace wrenmoor::proxy::engine::tls13
