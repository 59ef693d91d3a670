// A loopback REALITY server for tests, from the protocol's public
// description. It reads the ClientHello; when its SNI is the served name
// and its session id opens (AES-256-GCM under HKDF-SHA256 of the X25519
// secret of the server key and the client's key share, salted with the
// first 20 bytes of the client random, info "REALITY"; nonce the last 12
// bytes of the random; the hello with its session id zeroed as additional
// data) to a version, a time within two minutes and a known short id, it
// makes the TLS 1.3 handshake itself with a temporary Ed25519 certificate
// whose signature field is HMAC-SHA512 of that key over the certificate's
// public key, and then relays the application data, in plain, to the
// forward port. Any other client is relayed, bytes as they are, to the
// real TLS server on the fallback port.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proxy/engine/testing/outer_tls.h"
#include "proxy/engine/testing/session_server.h"

namespace wrenmoor::proxy::engine::testing {

class RealityServer {
 public:
  struct Options {
    std::string private_key;             // X25519, 32 bytes
    std::vector<std::string> short_ids;  // 8 bytes each, zero-padded
    std::string server_name;
    std::uint16_t forward_port = 0;
    std::uint16_t fallback_port = 0;
  };
  // `serve`, when set, serves the application data in place of the
  // forward port.
  explicit RealityServer(Options options, std::function<void(OuterTls&)> serve = {});
  ~RealityServer();
  std::uint16_t port() const { return server_.port(); }
  int authenticated() const { return authenticated_; }
  int relayed() const { return relayed_; }

  // The unpadded URL-safe Base64 of the public key of `private_key`.
  static std::string PublicKeyText(const std::string& private_key);

  // The temporary certificate, made once and re-signed per connection.
  struct Certificate;

 private:
  void Serve(int fd);
  Options options_;
  std::function<void(OuterTls&)> serve_;
  std::unique_ptr<Certificate> certificate_;
  std::atomic<int> authenticated_{0};
  std::atomic<int> relayed_{0};
  ConcurrentLoopbackServer server_;
};

}  // namespace wrenmoor::proxy::engine::testing
