/*
 * Loads a certificate and key into an OpenSSL server context and runs one session on a connected
 * socket, blocking in the calling thread until `serve` returns.
 */
#include "proxy/engine/testing/tls_context.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>

namespace wrenmoor::proxy::engine::testing {

std::shared_ptr<SSL_CTX> TlsServerContext(const std::string& cert_pem, const std::string& key_pem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The BIO reads the string's own memory without copying, so the text must outlive it.
  BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  if (!ctx || !cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    std::abort();
  }
  // The context holds its own references, so these can go.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  return std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
}

void BlockSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

void ServeTls(SSL_CTX* ctx, int fd, const std::function<void(SSL*)>& serve) {
  BlockSigpipe();  // the thread ends with the connection
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // After a failed handshake `serve` is not called, but the session is still freed.
  if (SSL_accept(ssl) == 1) serve(ssl);
  SSL_free(ssl);
  // OpenSSL's error queue belongs to the thread, and leftovers would confuse its next session.
  ERR_clear_error();
}

}  // namespace wrenmoor::proxy::engine::testing
