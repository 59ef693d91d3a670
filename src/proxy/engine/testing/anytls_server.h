// A loopback AnyTLS server from the protocol's public description, behind
// stunnel for its TLS: the password's SHA-256 and a padding, then frames
// (command, stream id, length). It refuses a stream opened before the
// client's settings, answers settings of version 2 with its own and a
// stream's opening with SYNACK, and sends its padding scheme to clients
// that report another. Streams start with their destination (reached on
// 127.0.0.1); "sp.v2.udp-over-tcp.arpa" carries UDP over TCP version 2.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "proxy/engine/testing/peers.h"
#include "proxy/engine/testing/session_server.h"

namespace wrenmoor::proxy::engine::testing {

class AnyTlsServer {
 public:
  // `padding_scheme` empty: the protocol's default scheme.
  AnyTlsServer(std::string password, std::string padding_scheme = "");
  // Starts stunnel on a free port in front of the server with the given
  // certificate and key; false with the reason when it did not start.
  bool StartTls(const std::filesystem::path& dir, const std::filesystem::path& cert, const std::filesystem::path& key,
                std::string* error);
  std::uint16_t tls_port() const { return tls_port_; }
  std::uint16_t plain_port() const { return server_.port(); }
  const SessionCounters& counters() const { return counters_; }
  // Sessions whose settings named the server's padding scheme.
  int sessions_with_server_scheme() const { return matching_scheme_; }
  int refused_logins() const { return refused_; }

 private:
  void Serve(int fd);
  std::string password_;
  std::string scheme_;
  SessionCounters counters_;
  std::atomic<int> matching_scheme_{0};
  std::atomic<int> refused_{0};
  Peer stunnel_;
  std::uint16_t tls_port_ = 0;
  ConcurrentLoopbackServer server_;
};

}  // namespace wrenmoor::proxy::engine::testing
