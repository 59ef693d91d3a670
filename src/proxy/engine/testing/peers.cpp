#include "proxy/engine/testing/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <utility>

namespace wrenmoor::proxy::engine::testing {
sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

namespace {

std::string RecvAll(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

namespace {

// The kernel hands out local ports for outgoing connections (and bind to
// port 0) from this range. A port picked inside it can be taken by any
// connection made before the peer binds it, and a readiness probe to it can
// even connect to itself, so test ports come from below it.
std::pair<int, int> EphemeralRange() {
  int low = 32768;
  int high = 60999;
  if (FILE* file = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(file, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(file);
  }
  return {low, high};
}

bool Bindable(int type, std::uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto address = Loopback(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::uint16_t FreePort() {
  constexpr int kLowest = 10000;
  static std::mutex mu;
  static std::set<std::uint16_t> handed_out;
  static std::mt19937 random(static_cast<unsigned>(::getpid()) ^
                             static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  auto [low, high] = EphemeralRange();
  std::lock_guard lock(mu);
  if (low - kLowest >= 1000) {
    std::uniform_int_distribution<int> pick(kLowest, low - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      auto port = static_cast<std::uint16_t>(pick(random));
      if (handed_out.contains(port) || !Bindable(SOCK_STREAM, port) || !Bindable(SOCK_DGRAM, port)) continue;
      handed_out.insert(port);
      return port;
    }
  }
  std::uint16_t port = 0;
  ::close(ListenLoopback(port));
  return port;
}

int ListenLoopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto address = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 1024);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

int AcceptLoopback(int listener) {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int ConnectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

int BindUdpLoopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto address = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

bool SendToLoopback(int fd, std::uint16_t port, std::string_view payload) {
  auto to = Loopback(port);
  return ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(payload.size());
}

LoopbackServer::LoopbackServer(std::function<void(int fd)> serve) {
  listener_ = ListenLoopback(port_);
  thread_ = std::thread([this, serve = std::move(serve)] {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = AcceptLoopback(listener_);
      if (fd >= 0) serve(fd);
    }
  });
}

LoopbackServer::~LoopbackServer() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RecvExactly(int fd, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::string UdpExchange(std::uint16_t port, const std::string& query) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string answer(65535, '\0');
  ssize_t n = -1;
  if (SendToLoopback(fd, port, query)) n = ::recv(fd, answer.data(), answer.size(), 0);
  ::close(fd);
  answer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return answer;
}

TempDir::TempDir() {
  std::random_device random;
  path_ = std::filesystem::temp_directory_path() /
          ("wrenmoor-test-" + std::to_string(random()) + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Peer::~Peer() { Stop(); }

bool Peer::Start(std::vector<std::string> argv, std::uint16_t port, std::string* error) {
  return Start(
      std::move(argv),
      [port] {
        int fd = ConnectLoopback(port);
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      error);
}

bool Peer::Start(std::vector<std::string> argv, const std::function<bool()>& ready, std::string* error,
                 std::chrono::seconds timeout) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // It goes with the process that started it, even one killed before it
    // could stop it (a test or benchmark ended by a timeout); SIGTERM lets
    // it end the helpers it started itself. One that died before this
    // took effect is not waited for.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGTERM, SIG_DFL);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    // A daemon outliving a killed test must not keep the test's files, sockets
    // or locks open.
    ::close_range(3, ~0U, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = argv[0] + " exited during start";
      return false;
    }
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *error = argv[0] + " did not become ready in time";
  Stop();
  return false;
}

bool Peer::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Peer::Stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool Dnsmasq::Start(const std::multimap<std::string, std::string>& records, const std::vector<std::string>& nxdomain,
                    std::string* error, const std::vector<std::string>& raw_records) {
  // It needs the port for UDP and TCP both; another program may hold the
  // UDP port of a free TCP port, or take the port in between.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    std::vector<std::string> argv = {"dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--bind-interfaces",
                                     "--pid-file=",
                                     "--listen-address=127.0.0.1",
                                     "--port=" + std::to_string(port_),
                                     "--log-facility=/dev/null"};
    for (const auto& [name, address] : records) argv.push_back("--address=/" + name + "/" + address);
    for (const auto& name : nxdomain) argv.push_back("--address=/" + name + "/");
    for (const auto& record : raw_records) argv.push_back("--dns-rr=" + record);
    if (answer_ttl_ > 0) argv.push_back("--local-ttl=" + std::to_string(answer_ttl_));
    // As root it would switch to an unprivileged user.
    if (::geteuid() == 0) argv.push_back("--user=root");
    if (peer_.Start(std::move(argv), port_, error)) return true;
  }
  return false;
}

HttpServer::HttpServer()
    : server_([](int fd) {
        std::thread([fd] {
          timeval timeout{10, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
          std::string head;
          char buffer[4096];
          while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
          }
          // A request that never came whole gets no answer: a reply to
          // nothing would pass for the answer to a request still on its way.
          if (head.find("\r\n\r\n") == std::string::npos) {
            ::close(fd);
            return;
          }
          std::string body = "hello";
          if (head.rfind("GET /size/", 0) == 0) body.assign(std::stoul(head.substr(10)), 'x');
          std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body;
          SendAll(fd, response);
          ::shutdown(fd, SHUT_WR);
          while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
          }
          ::close(fd);
        }).detach();
      }) {}

EchoAtEndServer::EchoAtEndServer()
    : server_([counts = counts_](int fd) {
        std::thread([fd, counts] {
          timeval timeout{10, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
          std::string received;
          char buffer[65536];
          ssize_t n = 0;
          while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
            counts->received += static_cast<std::uint64_t>(n);
          }
          if (n == 0) {
            ++counts->ended;
            SendAll(fd, received);
          }
          ::close(fd);
        }).detach();
      }) {}

namespace {

bool Socks5Handshake(int fd, const std::string& host, std::uint16_t port) {
  char reply[10];
  std::string connect("\x05\x01\x00\x03", 4);
  connect.push_back(static_cast<char>(host.size()));
  connect += host;
  connect.push_back(static_cast<char>(port >> 8));
  connect.push_back(static_cast<char>(port & 0xff));
  return SendAll(fd, std::string("\x05\x01\x00", 3)) && RecvExactly(fd, reply, 2) && SendAll(fd, connect) &&
         RecvExactly(fd, reply, 10) && reply[1] == 0;
}

}  // namespace

int Socks5Open(std::uint16_t proxy_port, const std::string& host, std::uint16_t port) {
  int fd = ConnectLoopback(proxy_port);
  if (fd >= 0 && !Socks5Handshake(fd, host, port)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Socks5Fetch(std::uint16_t proxy_port, const std::string& host, std::uint16_t port,
                        const std::string& request) {
  int fd = ConnectLoopback(proxy_port);
  if (fd < 0) return "connect failed";
  if (!Socks5Handshake(fd, host, port)) {
    ::close(fd);
    return "socks handshake failed";
  }
  SendAll(fd, request);
  std::string out = RecvAll(fd);
  ::close(fd);
  return out;
}

std::string Socks5HalfCloseFetch(std::uint16_t proxy_port, const std::string& host, std::uint16_t port,
                                 const std::string& request, const std::function<void()>& before_end) {
  int fd = Socks5Open(proxy_port, host, port);
  if (fd < 0) return "socks connection failed";
  SendAll(fd, request);
  if (before_end) before_end();
  ::shutdown(fd, SHUT_WR);
  std::string out = RecvAll(fd);
  ::close(fd);
  return out;
}

std::string TcpFetch(std::uint16_t port, const std::string& request) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "connect failed";
  SendAll(fd, request);
  std::string out = RecvAll(fd);
  ::close(fd);
  return out;
}

}  // namespace wrenmoor::proxy::engine::testing
