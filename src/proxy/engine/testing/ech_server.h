// A loopback TLS server with an encrypted ClientHello configuration, for
// tests, from the ECH description: it publishes one configuration (version
// 0xfe0d, DHKEM(X25519), HKDF-SHA256 with AES-128-GCM) and, for an outer
// hello whose encrypted_client_hello opens with its key (HPKE base mode,
// info "tls ech", a zero byte and the configuration; the outer hello with
// the payload zeroed as additional data), takes the inner hello (its session
// id the outer's, its padding dropped), confirms it in the last 8 bytes of
// the server random and answers as the inner server name with the test
// certificate; the application data then goes, in plain, to the forward
// port. Any other hello is answered as the public name, unconfirmed, with
// the retry configurations set. Set so, it first sends HelloRetryRequests
// for the hello it takes (the inner one in its encrypted_client_hello
// confirmed) and opens the second outer hello's with the first's context.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/outer_tls.h"
#include "proxy/engine/testing/session_server.h"
#include "proxy/engine/testing/tls13_server.h"
#include "proxy/engine/tls13/hpke.h"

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
  struct Retry {
    std::uint16_t group = 0;  // 0: none asked for
    std::string cookie;
    int times = 1;  // more than once is a fault clients refuse
  };
  void SetRetry(std::optional<Retry> retry);
  // The body of the encrypted_client_hello of the EncryptedExtensions of a
  // handshake with the public name (an ECHConfigList, or anything); empty:
  // none.
  void SetRetryConfigs(std::string configs);
  int accepted() const { return accepted_; }
  int rejected() const { return rejected_; }
  // The server names of the last outer hello, and of the last inner hello
  // taken.
  std::string LastOuterName();
  std::string LastInnerName();

 private:
  void Serve(int fd);
  // The inner hello of `outer`'s encrypted_client_hello when it opens: with
  // a fresh context for the first hello, with `context` for the second.
  std::optional<ClientHelloInfo> OpenInner(const ClientHelloInfo& outer,
                                           std::shared_ptr<tls13::hpke::Context>& context);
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
  std::optional<Retry> retry_;
  std::string retry_configs_;
  ConcurrentLoopbackServer server_;
};

}  // namespace wrenmoor::proxy::engine::testing
