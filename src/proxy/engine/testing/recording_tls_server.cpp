#include "proxy/engine/testing/recording_tls_server.h"

#include <openssl/ssl.h>

#include "proxy/engine/testing/tls_context.h"

namespace wrenmoor::proxy::engine::testing {
RecordingTlsServer::RecordingTlsServer(const std::string& cert_pem, const std::string& key_pem)
    : ctx_(TlsServerContext(cert_pem, key_pem)), server_([this](int fd) { Serve(fd); }) {}

std::vector<std::string> RecordingTlsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RecordingTlsServer::Serve(int fd) {
  ServeTls(ctx_.get(), fd, [this](SSL* ssl) {
    std::string head;
    char buffer[4096];
    int got = 0;
    while (head.find("\r\n\r\n") == std::string::npos && (got = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
      head.append(buffer, static_cast<std::size_t>(got));
    }
    if (head.find("\r\n\r\n") == std::string::npos) return;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head.substr(0, head.find("\r\n\r\n")));
    }
    std::string page = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
    SSL_write(ssl, page.data(), static_cast<int>(page.size()));
    SSL_shutdown(ssl);
    while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
    }
    if (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) ++close_notifies_;
  });
}

}  // namespace wrenmoor::proxy::engine::testing
