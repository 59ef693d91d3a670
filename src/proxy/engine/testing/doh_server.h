// A loopback DNS-over-HTTPS server for tests: answers POST requests of
// DNS messages by asking a plain DNS server over UDP, one request per
// connection, one connection at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "proxy/engine/testing/peers.h"
#include "proxy/engine/testing/tls_context.h"

namespace wrenmoor::proxy::engine::testing {

class DohServer {
 public:
  // Serves TLS with the certificate and key (PEM) on a free port of
  // 127.0.0.1 and forwards to the DNS server on 127.0.0.1:dns_port.
  DohServer(const std::string& cert_pem, const std::string& key_pem, std::uint16_t dns_port);
  DohServer(const DohServer&) = delete;
  DohServer& operator=(const DohServer&) = delete;

  std::uint16_t port() const { return server_.port(); }
  // Requests answered so far, and the request target of the last one.
  int answered() const { return answered_; }
  std::string last_target() const;

 private:
  void Serve(int fd);

  std::shared_ptr<SSL_CTX> ctx_;
  std::uint16_t dns_port_ = 0;
  std::atomic<int> answered_{0};
  mutable std::mutex mutex_;
  std::string last_target_;
  LoopbackServer server_;  // last: stops before the rest goes
};

}  // namespace wrenmoor::proxy::engine::testing
