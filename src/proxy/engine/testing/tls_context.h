// TLS server contexts of the loopback test servers that speak TLS
// themselves.
#pragma once

#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace wrenmoor::proxy::engine::testing {

// A server context with the certificate and key (PEM texts); the process
// aborts when they don't load. Freed with its last holder.
std::shared_ptr<SSL_CTX> TlsServerContext(const std::string& cert_pem, const std::string& key_pem);

// Keeps SIGPIPE from ending the process when OpenSSL writes to a socket
// whose peer has gone, for the rest of the calling thread's life.
void BlockSigpipe();

}  // namespace wrenmoor::proxy::engine::testing
