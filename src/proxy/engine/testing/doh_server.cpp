#include "proxy/engine/testing/doh_server.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "proxy/engine/testing/peers.h"
#include "proxy/engine/testing/tls_context.h"

namespace wrenmoor::proxy::engine::testing {
DohServer::DohServer(const std::string& cert_pem, const std::string& key_pem, std::uint16_t dns_port)
    : ctx_(TlsServerContext(cert_pem, key_pem)), dns_port_(dns_port), server_([this](int fd) { Serve(fd); }) {}

std::string DohServer::last_target() const {
  std::lock_guard lock(mutex_);
  return last_target_;
}

void DohServer::Serve(int fd) {
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  SSL* ssl = SSL_new(ctx_.get());
  SSL_set_fd(ssl, fd);
  std::string request;
  if (SSL_accept(ssl) == 1) {
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
      if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
        auto at = request.find("Content-Length:");
        if (at == std::string::npos) at = request.find("content-length:");
        length = at < head_end ? std::strtoul(request.c_str() + at + 15, nullptr, 10) : 0;
      }
      if (head_end != std::string::npos && request.size() >= head_end + 4 + length) break;
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    if (head_end != std::string::npos && request.size() >= head_end + 4 + length) {
      std::string answer = UdpExchange(dns_port_, request.substr(head_end + 4, length));
      std::string response = answer.empty() ? "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"
                                            : "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\n"
                                              "Content-Length: " +
                                                  std::to_string(answer.size()) + "\r\n\r\n" + answer;
      SSL_write(ssl, response.data(), static_cast<int>(response.size()));
      {
        std::lock_guard lock(mutex_);
        auto space = request.find(' ');
        last_target_ = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
      }
      if (!answer.empty()) ++answered_;
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace wrenmoor::proxy::engine::testing
