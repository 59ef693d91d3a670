// TLS server contexts of the loopback test servers that speak TLS
// themselves.
#pragma once

#include <functional>
#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace wrenmoor::proxy::engine::testing {

// A server context with the certificate and key (PEM texts); the process
// aborts when they don't load. Freed with its last holder.
std::shared_ptr<SSL_CTX> TlsServerContext(const std::string& cert_pem, const std::string& key_pem);

// Keeps SIGPIPE from ending the process when OpenSSL writes to a socket
// whose peer has gone, for the rest of the calling thread's life.
void BlockSigpipe();

// Accepts TLS from the client on `fd` (SIGPIPE blocked, reads timing out
// after 10 s) and hands the session to `serve`; frees it after.
void ServeTls(SSL_CTX* ctx, int fd, const std::function<void(SSL*)>& serve);

}  // namespace wrenmoor::proxy::engine::testing
