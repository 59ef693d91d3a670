// A loopback HTTP/1.1 server for the probe tests, plain or with TLS from
// the test CA: kept-alive or closing answers, generated bodies, stalled
// bodies, answers sent before the request body is read, and a listener
// that never answers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/test_ca.h"

namespace wrenmoor::proxy::testing {

struct Request {
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::int64_t body_bytes = 0;  // bytes of request body read
  std::string Header(std::string_view name) const;
  // The value of a query key, empty when absent.
  std::string QueryValue(std::string_view key) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::int64_t generated_bytes = -1;  // when >= 0: that many 'x' bytes instead of `body`
  bool close = false;                 // "Connection: close", then the connection ends
  bool stall = false;                 // after the head and `body`, hold until the server stops
  std::int64_t declared_length = -1;  // when >= 0: the Content-Length sent instead of the body's
};

struct RouteOptions {
  // False: answer right after the head and read nothing more, holding the
  // connection until the client ends it.
  bool read_body = true;
};

class TestHttpServer {
 public:
  struct Options {
    const base::testing::TestCertificates* tls = nullptr;  // HTTPS with these; plain HTTP without
    int receive_buffer = 0;                                // other than 0: keeps the clients' send windows that small
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free one
  };
  explicit TestHttpServer(Options options);
  explicit TestHttpServer(const base::testing::TestCertificates* tls = nullptr) : TestHttpServer(Options{tls}) {}
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Exact path (without query); 404 elsewhere.
  void Handle(std::string path, std::function<Reply(const Request&)> handler, RouteOptions options = {});

  std::uint16_t port() const { return port_; }
  std::string Url(std::string_view path_and_query) const;
  std::size_t Connections() const { return connections_.load(); }
  std::vector<Request> Requests() const;
  void Stop();

 private:
  struct Route {
    std::function<Reply(const Request&)> handler;
    RouteOptions options;
  };
  void Accept();
  void Serve(int fd);

  std::string address_;
  bool tls_ = false;
  void* ssl_ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<Request> requests_;
  std::list<int> open_fds_;
  std::list<std::thread> workers_;
  std::thread acceptor_;
};

// `path` on a loopback port whose server has already stopped: nothing
// listens there.
std::string ClosedLoopbackURL(std::string_view path);

// A loopback server named as the environment's proxy in `variables` for
// the object's life (they are removed after): a client that must go direct
// leaves it without connections.
class EnvironmentProxyTrap {
 public:
  explicit EnvironmentProxyTrap(std::vector<std::string> variables);
  ~EnvironmentProxyTrap();
  EnvironmentProxyTrap(const EnvironmentProxyTrap&) = delete;
  EnvironmentProxyTrap& operator=(const EnvironmentProxyTrap&) = delete;
  std::size_t Connections() const { return server_.Connections(); }

 private:
  TestHttpServer server_;
  std::vector<std::string> variables_;
};

// A TCP listener on 127.0.0.1 that accepts nothing (connections complete in
// the kernel and then stay silent).
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A UDP socket on 127.0.0.1 that reads and never answers.
class SilentUdp {
 public:
  SilentUdp();
  ~SilentUdp();
  SilentUdp(const SilentUdp&) = delete;
  SilentUdp& operator=(const SilentUdp&) = delete;
  // "127.0.0.1:<port>"
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace wrenmoor::proxy::testing
