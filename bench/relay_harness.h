// Pieces for benchmarks of relays on loopback: a reader that discards what
// it receives, senders that push a number of bytes over parallel streams
// (straight or through a SOCKS5 endpoint), a one-byte echo server, and
// the resident memory of a process. Peer programs are started with
// proxy/engine/testing/peers.h. Rows of one run are meant to be compared side by side.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proxy/engine/testing/peers.h"

namespace wrenmoor::bench::relay {

namespace peers = proxy::engine::testing;

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// The bytes a transfer row moves: the environment variable `name` when set,
// else `fallback`.
inline std::uint64_t TransferBytes(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

inline sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

inline int ConnectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// SOCKS5 without authentication on an open connection: CONNECT to
// 127.0.0.1:port.
inline bool Socks5Connect(int fd, std::uint16_t port) {
  char reply[10];
  const char hello[] = {5, 1, 0};
  const char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  return peers::SendAll(fd, {hello, sizeof hello}) && peers::RecvExactly(fd, reply, 2) && reply[1] == 0 &&
         peers::SendAll(fd, {request, sizeof request}) && peers::RecvExactly(fd, reply, 10) && reply[1] == 0;
}

// A connection to 127.0.0.1:target, through the SOCKS5 endpoint on
// 127.0.0.1:socks_port unless that is 0; -1 on failure. Its reads and
// writes fail after 30 s without progress, so that a relay that holds a
// connection without carrying it fails the row instead of hanging it.
inline int Open(std::uint16_t socks_port, std::uint16_t target) {
  int fd = ConnectLoopback(socks_port ? socks_port : target);
  if (fd >= 0) {
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }
  if (fd >= 0 && socks_port && !Socks5Connect(fd, target)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts connections on a free port of 127.0.0.1 and serves each on a
// thread of its own; at destruction shuts the ones still open and waits
// for them.
class Server {
 public:
  explicit Server(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    listener_ = peers::ListenLoopback(port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
          std::lock_guard lock(mutex_);
          open_.push_back(fd);
        }
        std::thread([this, fd] {
          serve_(fd);
          std::lock_guard lock(mutex_);
          std::erase(open_, fd);
          ::close(fd);
          if (open_.empty()) idle_.notify_all();
        }).detach();
      }
    });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
    std::unique_lock lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    idle_.wait(lock, [&] { return open_.empty(); });
    ::close(listener_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<int> open_;
  std::thread thread_;
};

// Reads everything its connections send, counting the bytes.
class Sink {
 public:
  std::uint16_t port() const { return server_.port(); }
  std::uint64_t received() const { return received_; }
  // Waits until `total` bytes in all have arrived since the start, or
  // `given_up` (when not null) is set and Wake called.
  void WaitFor(std::uint64_t total, const std::atomic<bool>* given_up = nullptr) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return received_.load() >= total || (given_up && given_up->load()); });
  }
  void Wake() {
    std::lock_guard lock(mutex_);
    arrived_.notify_all();
  }

 private:
  void Drain(int fd) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      received_ += static_cast<std::uint64_t>(n);
      // Told as the bytes come: a connection may stay open past the last.
      std::lock_guard lock(mutex_);
      arrived_.notify_all();
    }
  }

  std::atomic<std::uint64_t> received_{0};
  std::mutex mutex_;
  std::condition_variable arrived_;
  Server server_{[this](int fd) { Drain(fd); }};
};

// Sends `total` bytes to the sink over `streams` parallel connections
// (through the SOCKS5 endpoint unless socks_port is 0) and returns the
// seconds from the first connect until the sink has read the last byte.
// Each sender ends its writing side and reads to the end, or, without
// `half_close` (for protocols whose end of writing never reaches the
// sink), closes once the sink has everything. A connection that fails
// ends the program, or, with `error`, the transfer: it returns -1 with
// the reason there.
inline double Transfer(Sink& sink, std::uint16_t socks_port, std::uint64_t total, int streams, bool half_close = true,
                       std::string* error = nullptr) {
  std::uint64_t start_count = sink.received();
  std::uint64_t share = total / static_cast<std::uint64_t>(streams);
  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  auto fail = [&](const char* what) {
    if (!error) Die(what);
    {
      std::lock_guard lock(failure_mutex);
      if (!failed) *error = what;
    }
    failed = true;
    sink.Wake();
  };
  auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int i = 0; i < streams; ++i) {
    senders.emplace_back([&, share] {
      int fd = Open(socks_port, sink.port());
      if (fd < 0) return fail("sender: connect failed");
      std::vector<char> buffer(1 << 20, 'x');
      for (std::uint64_t left = share; left > 0 && !failed;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        if (!peers::SendAll(fd, {buffer.data(), n})) {
          ::close(fd);
          return fail("sender: send failed");
        }
        left -= n;
      }
      if (half_close) {
        ::shutdown(fd, SHUT_WR);
        char byte;
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
      } else {
        sink.WaitFor(start_count + share * static_cast<std::uint64_t>(streams), &failed);
      }
      ::close(fd);
    });
  }
  sink.WaitFor(start_count + share * static_cast<std::uint64_t>(streams), &failed);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& sender : senders) sender.join();
  return failed ? -1 : seconds;
}

// Sends each connection the number of bytes it asks for (an 8-byte
// big-endian count first), then reads until the connection ends.
class Source {
 public:
  std::uint16_t port() const { return server_.port(); }

 private:
  Server server_{[](int fd) {
    unsigned char count[8];
    if (!peers::RecvExactly(fd, reinterpret_cast<char*>(count), sizeof count)) return;
    std::uint64_t left = 0;
    for (unsigned char byte : count) left = left << 8 | byte;
    std::vector<char> buffer(1 << 20, 'y');
    while (left > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      if (!peers::SendAll(fd, {buffer.data(), n})) return;
      left -= n;
    }
    char byte;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
  }};
};

// Receives `total` bytes from the source over `streams` parallel
// connections (through the SOCKS5 endpoint unless socks_port is 0) and
// returns the seconds from the first connect until the last byte arrived;
// -1 when a connection failed, with the reason in `error`.
inline double Download(const Source& source, std::uint16_t socks_port, std::uint64_t total, int streams,
                       std::string* error) {
  std::uint64_t share = total / static_cast<std::uint64_t>(streams);
  std::mutex failure_mutex;
  bool failed = false;
  auto fail = [&](const char* what) {
    std::lock_guard lock(failure_mutex);
    if (!failed) *error = what;
    failed = true;
  };
  auto start = Clock::now();
  std::vector<std::thread> receivers;
  for (int i = 0; i < streams; ++i) {
    receivers.emplace_back([&, share] {
      int fd = Open(socks_port, source.port());
      if (fd < 0) return fail("receiver: connect failed");
      char count[8];
      for (int b = 0; b < 8; ++b) count[b] = static_cast<char>(share >> (56 - 8 * b));
      std::vector<char> buffer(1 << 20);
      std::uint64_t left = share;
      if (!peers::SendAll(fd, {count, sizeof count})) left = 0, fail("receiver: send failed");
      while (left > 0) {
        ssize_t n =
            ::recv(fd, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())), 0);
        if (n <= 0) {
          fail("receiver: the download ended early");
          break;
        }
        left -= static_cast<std::uint64_t>(n);
      }
      ::close(fd);
    });
  }
  for (auto& receiver : receivers) receiver.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return failed ? -1 : seconds;
}

// The median of some values (the upper one of an even count).
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Samples of two contenders taken in pairs, one of each, the one that goes
// first alternating from pair to pair, so that both meet the same load on
// a busy machine: the ratio of each pair says more than the ratio of two
// medians taken minutes apart.
struct Paired {
  std::vector<double> ours;
  std::vector<double> standard;

  template <typename Ours, typename Standard>
  void Take(int pairs, Ours&& take_ours, Standard&& take_standard) {
    for (int i = 0; i < pairs; ++i) {
      if (i % 2 == 0) {
        ours.push_back(take_ours());
        standard.push_back(take_standard());
      } else {
        standard.push_back(take_standard());
        ours.push_back(take_ours());
      }
    }
  }
  // Ours over the standard one for each pair (of rates: bigger is better).
  std::vector<double> Ratios() const {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size() && i < standard.size(); ++i) {
      if (standard[i] > 0) ratios.push_back(ours[i] / standard[i]);
    }
    return ratios;
  }
};

// Answers every byte it reads with the same byte, all its connections on
// one thread that waits in poll: a new connection costs it no thread of its
// own, whose start on a busy machine would weigh on the times it serves.
class Echo {
 public:
  Echo() {
    listener_ = peers::ListenLoopback(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  Echo(const Echo&) = delete;
  Echo& operator=(const Echo&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  void Serve() {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = fds.size(); i-- > 1;) {
        if (!fds[i].revents) continue;
        char buffer[4096];
        ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0 && peers::SendAll(fds[i].fd, {buffer, static_cast<std::size_t>(n)})) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<long>(i));
      }
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          fds.push_back({fd, POLLIN, 0});
        }
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One new connection (through the SOCKS5 endpoint unless 0) that carries
// one byte to the echo server and back.
// False when it failed.
inline bool TryEchoOnce(std::uint16_t socks_port, std::uint16_t echo_port) {
  int fd = Open(socks_port, echo_port);
  if (fd < 0) return false;
  char byte = 'x';
  bool echoed = peers::SendAll(fd, {&byte, 1}) && peers::RecvExactly(fd, &byte, 1);
  ::close(fd);
  return echoed;
}

inline void EchoOnce(std::uint16_t socks_port, std::uint16_t echo_port) {
  if (!TryEchoOnce(socks_port, echo_port)) Die("echo through the relay failed");
}

// Writes `text` to `path`.
inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) Die("cannot write " + path);
}

// The CPU seconds (user and system) in a stat file of /proc: a process's
// or one of its threads'; 0 when it cannot be read.
inline double StatCpuSeconds(const std::string& path) {
  std::ifstream stat(path);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the program's name, which may hold spaces, start at
  // the last ')': state is the 3rd field, utime and stime the 14th and 15th.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU seconds a process has used so far.
inline double CpuSeconds(int pid) { return StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat"); }

// The CPU seconds each thread of a process has used so far, by thread id.
inline std::map<std::string, double> ThreadCpuSeconds(int pid) {
  std::map<std::string, double> threads;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    threads[task.path().filename().string()] = StatCpuSeconds((task.path() / "stat").string());
  }
  return threads;
}

// The largest CPU time one thread used between two readings of
// ThreadCpuSeconds (a thread that began in between counts from 0).
inline double BusiestThreadSeconds(const std::map<std::string, double>& before,
                                   const std::map<std::string, double>& after) {
  double busiest = 0;
  for (const auto& [thread, seconds] : after) {
    auto it = before.find(thread);
    busiest = std::max(busiest, seconds - (it == before.end() ? 0 : it->second));
  }
  return busiest;
}

// Whether the process `pid` holds a socket listening on TCP port `port`
// (of any address): a server started beside others on one port with
// SO_REUSEPORT, where a connection may reach any of them.
inline bool ListensOn(int pid, std::uint16_t port) {
  std::vector<std::string> inodes;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream lines("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, skip, inode;
      fields >> slot >> local >> remote >> state >> skip >> skip >> skip >> skip >> skip >> inode;
      std::size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) inodes.push_back("socket:[" + inode + "]");
    }
  }
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
  }
  return false;
}

// VmRSS of a process in KiB.
inline long ResidentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace wrenmoor::bench::relay
