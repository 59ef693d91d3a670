// A gRPC tunnel server for tests ("gun": POST /<service>/Tun, each message
// a protocol-buffer whose field 1 holds bytes), written from its public
// description since v2ray 4.34 has no grpc transport: HTTP/2 without TLS
// (prior knowledge), one stream per connection, the stream's bytes relayed
// to a TCP backend on 127.0.0.1, for example a real proxy server.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wrenmoor::proxy::engine::testing {

class GunBridge {
 public:
  GunBridge(std::string service_name, std::uint16_t backend_port);
  ~GunBridge();
  std::uint16_t port() const { return port_; }
  // Streams that asked for another path and got 404.
  int wrong_paths() const { return wrong_paths_; }

 private:
  void Serve(int fd);

  std::string path_;
  std::uint16_t backend_port_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> wrong_paths_{0};
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace wrenmoor::proxy::engine::testing
