// Proxy, STUN and HTTP/2 peers of the probe tests on loopback: dante as a
// SOCKS5 hop with UDP, coturn as a STUN server, nghttpd as an HTTP/2-only
// web server (dnsmasq is engine::testing::Dnsmasq).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/test_ca.h"

#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::testing {

// dante-server (SOCKS5 without authentication, CONNECT and UDP ASSOCIATE)
// on 127.0.0.1, its configuration written into `dir`.
class Dante {
 public:
  bool Start(const std::filesystem::path& dir, std::string* error);
  std::uint16_t port() const { return port_; }

 private:
  engine::testing::Peer peer_;
  std::uint16_t port_ = 0;
};

// coturn's turnserver as a STUN server on 127.0.0.1 and 127.0.0.2, each on
// a primary and an alternate port (UDP only), its configuration and user
// database in `dir`.
class Coturn {
 public:
  enum class Mode {
    kBehaviorDiscovery,  // answers change requests and names its OTHER-ADDRESS
    kPlain,              // RFC 5780 switched off: no OTHER-ADDRESS
    kAuthenticated,      // answers unauthenticated Binding requests with 401
  };
  bool Start(const std::filesystem::path& dir, Mode mode, std::string* error);
  // "127.0.0.1:<primary port>"
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  engine::testing::Peer peer_;
  std::uint16_t port_ = 0;
  std::uint16_t alt_port_ = 0;
};

// nghttpd on 127.0.0.1, speaking only HTTP/2 over TLS with the test CA's
// server certificate, serving the files of `dir`/htdocs (the query of a
// request is ignored) and echoing the bodies of POST requests.
class Nghttpd {
 public:
  bool Start(const std::filesystem::path& dir, const base::testing::TestCertificates& certificates, std::string* error);
  // Writes a file below htdocs.
  void Serve(std::string_view path, std::string_view content) const;
  std::string Url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  void Stop() { peer_.Stop(); }

 private:
  engine::testing::Peer peer_;
  std::filesystem::path htdocs_;
  std::uint16_t port_ = 0;
};

}  // namespace wrenmoor::proxy::testing
