// A shadowsocks 2022 server ("2022-blake3-*" methods, one key) for tests,
// written from the edition's public description, since no peer here speaks
// it. TCP and UDP on the same loopback port; every destination is taken as
// 127.0.0.1 on its port. Salts seen once are refused again.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace wrenmoor::proxy::engine::testing {

class Shadowsocks2022Server {
 public:
  // `key_base64` as the client's password.
  Shadowsocks2022Server(std::string method, const std::string& key_base64);
  ~Shadowsocks2022Server();
  std::uint16_t port() const { return port_; }
  // Connections whose headers did not open or were refused.
  int refused() const { return refused_; }

 private:
  void ServeTcp(int fd);
  void ServeUdp();

  std::string method_;
  std::string key_;
  int listener_ = -1;
  int udp_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  std::mutex mutex_;
  std::set<std::string> salts_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
  std::thread udp_thread_;
};

}  // namespace wrenmoor::proxy::engine::testing
