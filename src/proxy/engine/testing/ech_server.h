// A loopback TLS server with an encrypted ClientHello configuration, for
// tests, from the ECH description: it publishes one configuration (version
// 0xfe0d, DHKEM(X25519), HKDF-SHA256 with AES-128-GCM) and, for an outer
// hello whose encrypted_client_hello opens with its key (HPKE base mode,
// info "tls ech", a zero byte and the configuration; the outer hello with
// the payload zeroed as additional data), takes the inner hello (its session
// id the outer's, its padding dropped), confirms it in the last 8 bytes of
// the server random and answers as the inner server name with the test
// certificate; the application data then goes, in plain, to the forward
// port. Any other hello is answered as the public name, unconfirmed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/outer_tls.h"
#include "proxy/engine/testing/session_server.h"

namespace wrenmoor::proxy::engine::testing {

class EchServer {
 public:
  // `serve`, when set, serves the application data in place of the
  // forward port.
  EchServer(const TestCertificates& certs, std::string public_name, std::uint16_t forward_port,
            std::function<void(OuterTls&)> serve = {});
  ~EchServer();
  std::uint16_t port() const { return server_.port(); }
  // The ECHConfigList (wire format) it serves.
  const std::string& ConfigList() const { return config_list_; }
  // The same as the option takes it: a PEM "ECH CONFIGS" block.
  std::string ConfigPem() const;
  int accepted() const { return accepted_; }
  int rejected() const { return rejected_; }
  // The server names of the last outer hello, and of the last inner hello
  // taken.
  std::string LastOuterName();
  std::string LastInnerName();

 private:
  void Serve(int fd);
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string public_name_;
  std::uint16_t forward_port_;
  std::function<void(OuterTls&)> serve_;
  std::string config_;       // the ECHConfig
  std::string config_list_;  // the list of that one
  std::atomic<int> accepted_{0};
  std::atomic<int> rejected_{0};
  std::mutex mutex_;
  std::string last_outer_name_;
  std::string last_inner_name_;
  ConcurrentLoopbackServer server_;
};

}  // namespace wrenmoor::proxy::engine::testing
