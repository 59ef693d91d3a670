// A TLS web server on loopback (OpenSSL, a test certificate, TLS 1.3 with
// session tickets) that answers every request with a short page, then
// closes with close_notify; it keeps each request's head and whether the
// client ended with a close_notify of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/engine/testing/session_server.h"
#include "proxy/engine/testing/tls_context.h"

namespace wrenmoor::proxy::engine::testing {

class RecordingTlsServer {
 public:
  RecordingTlsServer(const std::string& cert_pem, const std::string& key_pem);
  std::uint16_t port() const { return server_.port(); }
  std::vector<std::string> requests() const;
  int close_notifies() const { return close_notifies_; }

 private:
  void Serve(int fd);
  std::shared_ptr<SSL_CTX> ctx_;  // freed after the connections end
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::atomic<int> close_notifies_{0};
  ConcurrentLoopbackServer server_;
};

}  // namespace wrenmoor::proxy::engine::testing
