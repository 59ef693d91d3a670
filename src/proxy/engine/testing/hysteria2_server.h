// A hysteria2 server for tests, written from the protocol's public
// description: QUIC (ngtcp2 with GnuTLS) on one or more UDP ports of
// 127.0.0.1 that serve the same connections, as a port range forwarded to
// one port does; the HTTP/3 authentication request (nghttp3); TCP requests
// relayed to their destination; UDP messages relayed from one socket per
// session; optionally the "salamander" obfuscation. Datagrams the kernel
// joins on their way in (UDP GRO) are taken apart again. Runs on its own
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace wrenmoor::proxy::engine::testing {

class Hysteria2Server {
 public:
  struct Config {
    std::string password;
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
    int ports = 1;           // UDP ports serving the same connections
    std::string salamander;  // the obfuscation key; empty: off
    bool udp = true;         // the "Hysteria-UDP" answer
    std::string rx = "0";    // the "Hysteria-CC-RX" answer
    // Bidirectional streams a client may have open at once, the
    // authentication request's among them; each one closed gives one back.
    int max_streams = 1000;
  };

  Hysteria2Server();
  ~Hysteria2Server();
  Hysteria2Server(const Hysteria2Server&) = delete;
  Hysteria2Server& operator=(const Hysteria2Server&) = delete;

  // False with the reason when the sockets or the credentials fail.
  bool Start(Config config, std::string* error);
  void Stop();
  const std::vector<std::uint16_t>& ports() const { return ports_; }
  // QUIC packets received on each port so far.
  std::vector<std::uint64_t> PacketsPerPort() const;
  // Authentication requests answered, and how many were refused.
  int Authentications() const { return authentications_; }
  int Refusals() const { return refusals_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::vector<std::uint16_t> ports_;
  std::atomic<int> authentications_{0};
  std::atomic<int> refusals_{0};
  std::thread thread_;
};

}  // namespace wrenmoor::proxy::engine::testing
