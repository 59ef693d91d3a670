// Test peers on loopback: free ports, real proxy programs started with
// their own configuration and always stopped, and a small HTTP server.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wrenmoor::proxy::engine::testing {

// 127.0.0.1 on `port`.
sockaddr_in Loopback(std::uint16_t port);

// A port on 127.0.0.1, free for TCP and UDP a moment ago, outside the range
// the kernel picks local ports from; never the same one twice in a process.
std::uint16_t FreePort();

// A listening TCP socket on a free port of 127.0.0.1, its port in `port`.
int ListenLoopback(std::uint16_t& port);

// The next connection on `listener` (-1 on failure), with Nagle's
// algorithm off as in the servers the test servers stand for: a reply
// written in two parts (a multiplex stream's acceptance, then its data)
// would otherwise wait for the peer's delayed acknowledgement.
int AcceptLoopback(int listener);

// A blocking TCP connection to 127.0.0.1:port that gives up a read after
// 10 s; -1 when refused.
int ConnectLoopback(std::uint16_t port);

// A UDP socket on a free port of 127.0.0.1, its port in `port`.
int BindUdpLoopback(std::uint16_t& port);
// One datagram to 127.0.0.1:port.
bool SendToLoopback(int fd, std::uint16_t port, std::string_view payload);

// Accepts TCP connections on a free port of 127.0.0.1 on its own thread
// and hands each to `serve` there, which closes it; stops at destruction.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> serve);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Blocking socket helpers: false when the connection failed or ended.
bool SendAll(int fd, std::string_view data);
bool RecvExactly(int fd, char* out, std::size_t n);

// Asks the DNS server on 127.0.0.1:port over UDP; empty on no answer
// within 5 s.
std::string UdpExchange(std::uint16_t port, const std::string& query);

// A temporary directory removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A program started in its own process group; Start waits until it accepts
// TCP connections on the port. Stopped (SIGTERM, then SIGKILL) at
// destruction, and sent SIGTERM when the thread that started it ends (so
// also when the process is killed): start it on a thread that outlives it.
class Peer {
 public:
  Peer() = default;
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // False (with the reason in `error`) when the program did not come up.
  bool Start(std::vector<std::string> argv, std::uint16_t port, std::string* error);
  // The same, waiting until `ready` holds instead, for `timeout` at most.
  bool Start(std::vector<std::string> argv, const std::function<bool()>& ready, std::string* error,
             std::chrono::seconds timeout = std::chrono::seconds(10));
  // False once the program has exited (for example when another program
  // held its port and answered Start's probe).
  bool Running();
  void Stop();
  // The program's process id; -1 when it is not running.
  int pid() const noexcept { return pid_; }

 private:
  int pid_ = -1;
};

// dnsmasq on a free port of 127.0.0.1 (UDP and TCP) with fixed answers
// only: `records` maps a name (and the names below it) to its addresses, at
// most one IPv4 and one IPv6 each; names below each of `nxdomain` get
// NXDOMAIN; `raw_records` are "name,type,hex data" records of any type.
class Dnsmasq {
 public:
  bool Start(const std::multimap<std::string, std::string>& records, const std::vector<std::string>& nxdomain,
             std::string* error, const std::vector<std::string>& raw_records = {});
  // Every name under "test" is 127.0.0.1.
  bool Start(std::string* error) { return Start({{"test", "127.0.0.1"}}, {}, error); }
  // The TTL of its fixed answers (0 unless set), before Start.
  void SetAnswerTtl(int seconds) { answer_ttl_ = seconds; }
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:port".
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  Peer peer_;
  std::uint16_t port_ = 0;
  int answer_ttl_ = 0;
};

// One-request-per-connection HTTP/1.1 server: "GET /size/N" answers N bytes
// of 'x'; anything else answers "hello". A connection whose request head
// doesn't arrive within 10 s is closed unanswered.
class HttpServer {
 public:
  HttpServer();
  std::uint16_t port() const { return server_.port(); }

 private:
  LoopbackServer server_;
};

// Reads each connection to its end, then sends back what it read and closes:
// an answer that only a half-close brings. A connection that doesn't end
// within 10 s is closed unanswered.
class EchoAtEndServer {
 public:
  EchoAtEndServer();
  std::uint16_t port() const { return server_.port(); }
  // Bytes received and connections read to their end so far.
  std::uint64_t received() const { return counts_->received; }
  int ended() const { return counts_->ended; }

 private:
  struct Counts {
    std::atomic<std::uint64_t> received{0};
    std::atomic<int> ended{0};
  };
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  LoopbackServer server_;
};

// A blocking SOCKS5 connection (no authentication) through `proxy_port` on
// 127.0.0.1 to host:port; -1 when refused or the handshake failed.
int Socks5Open(std::uint16_t proxy_port, const std::string& host, std::uint16_t port);

// A blocking SOCKS5 client (no authentication) to `proxy_port` on
// 127.0.0.1: CONNECT to host:port, then sends `request` and reads to the end.
std::string Socks5Fetch(std::uint16_t proxy_port, const std::string& host, std::uint16_t port,
                        const std::string& request);

// The same, ending the sending direction once `request` is sent and
// `before_end` (when given) returned.
std::string Socks5HalfCloseFetch(std::uint16_t proxy_port, const std::string& host, std::uint16_t port,
                                 const std::string& request, const std::function<void()>& before_end = {});

// A plain TCP connection to 127.0.0.1:port sending `request`, reading to the end.
std::string TcpFetch(std::uint16_t port, const std::string& request);

}  // namespace wrenmoor::proxy::engine::testing
