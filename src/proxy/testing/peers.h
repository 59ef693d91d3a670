// Proxy and DNS peers of the probe tests on loopback: dnsmasq with fixed
// answers, dante as a SOCKS5 hop with UDP.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::testing {

class Dnsmasq {
 public:
  // `records` maps a name (and the names below it) to an IPv4 address;
  // names below each of `nxdomain` get NXDOMAIN.
  bool Start(const std::map<std::string, std::string>& records, const std::vector<std::string>& nxdomain,
             std::string* error, const std::string& listen = "127.0.0.1");
  std::uint16_t port() const { return port_; }
  std::string address() const { return listen_ + ":" + std::to_string(port_); }

 private:
  engine::testing::Peer peer_;
  std::string listen_;
  std::uint16_t port_ = 0;
};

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

}  // namespace wrenmoor::proxy::testing
