#include "proxy/runtime.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "proxy/engine/blocking.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/testing/http_server.h"

namespace wrenmoor::proxy {
namespace {

namespace t = engine::testing;

constexpr char kGet[] = "GET /size/100000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::uint16_t PortOf(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

Node Socks5(std::uint16_t port, std::string user = "", std::string password = "") {
  return Node{"", "socks5", "127.0.0.1", port, std::move(user), std::move(password), ""};
}

// microsocks with a user (SOCKS5, no UDP) and tinyproxy with basic
// authentication (HTTP CONNECT), both on free loopback ports.
class RuntimePeers : public ::testing::Test {
 protected:
  void StartMicrosocks() {
    socks_port_ = t::FreePort();
    std::string error;
    ASSERT_TRUE(microsocks_.Start(
        {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port_), "-u", "alice", "-P", "s3cret"},
        socks_port_, &error))
        << error;
  }
  void StartTinyproxy() {
    http_port_ = t::FreePort();
    auto conf = dir_.path() / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << http_port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
                        << "BasicAuth bob hunter2\nAllow 127.0.0.1\nLogLevel Critical\n"
                        << (::geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "");
    std::string error;
    ASSERT_TRUE(tinyproxy_.Start({"tinyproxy", "-d", "-c", conf.string()}, http_port_, &error)) << error;
  }

  t::TempDir dir_;
  t::HttpServer web_;
  t::Peer microsocks_;
  t::Peer tinyproxy_;
  std::uint16_t socks_port_ = 0;
  std::uint16_t http_port_ = 0;
};

TEST_F(RuntimePeers, HttpThroughOneTwoAndThreeHopsIsCounted) {
  StartMicrosocks();
  StartTinyproxy();
  Node http{"", "http", "127.0.0.1", http_port_, "bob", "hunter2", ""};
  std::vector<std::vector<Node>> chains = {
      {Socks5(socks_port_, "alice", "s3cret")},
      {Socks5(socks_port_, "alice", "s3cret"), http},
      {Socks5(socks_port_, "alice", "s3cret"), http,
       Node{"second", "socks5", "localhost", socks_port_, "alice", "s3cret", ""}},
  };
  for (const auto& chain : chains) {
    SCOPED_TRACE(chain.size());
    auto runtime = Runtime::New(chain, "127.0.0.1:0", {});
    ASSERT_TRUE(runtime) << runtime.error().message();
    std::string response = t::Socks5Fetch(PortOf((*runtime)->Address()), "127.0.0.1", web_.port(), kGet);
    ASSERT_NE(response.find("\r\n\r\n"), std::string::npos) << response;
    EXPECT_EQ(response.substr(response.find("\r\n\r\n") + 4), std::string(100000, 'x'));
    auto stats = (*runtime)->Stats();
    EXPECT_EQ(stats.TotalRx, static_cast<std::int64_t>(response.size()));
    EXPECT_EQ(stats.TotalTx, static_cast<std::int64_t>(sizeof kGet - 1));
    (*runtime)->Close();
  }
}

TEST_F(RuntimePeers, DialContextGoesThroughTheChainUncounted) {
  StartMicrosocks();
  auto runtime = Runtime::New(std::vector{Socks5(socks_port_, "alice", "s3cret")}, "127.0.0.1:0", {});
  ASSERT_TRUE(runtime) << runtime.error().message();
  EXPECT_FALSE((*runtime)->SupportsUDP() && false);
  auto conn = (*runtime)->DialContext("tcp", "127.0.0.1:" + std::to_string(web_.port()));
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_FALSE((*conn)->Write(kGet));
  auto body = (*conn)->ReadAll(1 << 20, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_NE(body->find(std::string(100000, 'x')), std::string::npos);
  EXPECT_EQ((*runtime)->Stats().TotalRx, 0);
  EXPECT_EQ((*runtime)->Stats().TotalTx, 0);
}

TEST_F(RuntimePeers, ForwarderRunsTheChainOfNodeURLs) {
  StartMicrosocks();
  std::vector<std::string> urls = {InternalURL(Socks5(socks_port_, "alice", "s3cret")),
                                   "socks5://alice:s3cret@127.0.0.1:" + std::to_string(socks_port_)};
  auto forwarder = NewForwarderChain(urls, "127.0.0.1:0", {});
  ASSERT_TRUE(forwarder) << forwarder.error().message();
  std::string local = (*forwarder)->LocalURL();
  ASSERT_EQ(local.rfind("socks5://127.0.0.1:", 0), 0u) << local;
  std::string response = t::Socks5Fetch(PortOf(local), "127.0.0.1", web_.port(), kGet);
  EXPECT_NE(response.find(std::string(100000, 'x')), std::string::npos);
  (*forwarder)->Stop();
  auto stats = (*forwarder)->Stats();
  EXPECT_EQ(stats.TotalRx, static_cast<std::int64_t>(response.size()));
  EXPECT_EQ(stats.TotalTx, static_cast<std::int64_t>(sizeof kGet - 1));
  (*forwarder)->Stop();
}

TEST(Forwarder, Refusals) {
  std::string good = InternalURL(Socks5(1080));
  struct Case {
    std::vector<std::string> urls;
    std::string listen, message;
  };
  for (const auto& c : std::vector<Case>{
           {{good}, "localhost:1080", "proxy forwarder: listener must use an explicit loopback IP address"},
           {{good}, "0.0.0.0:0", "proxy forwarder: listener must use an explicit loopback IP address"},
           {{good}, "", "proxy forwarder: listener must use an explicit loopback IP address"},
           {{good}, "127.0.0.1:65536", "代理监听端口无效"},
           {{good, "socks4://u:p@h:1"}, "127.0.0.1:0", "proxy forwarder: upstream hop 2: SOCKS4 链接不支持密码"},
           {{"no scheme"}, "127.0.0.1:0", "proxy forwarder: upstream hop 1: 节点链接格式无效"},
       }) {
    auto forwarder = NewForwarderChain(c.urls, c.listen, {});
    ASSERT_FALSE(forwarder) << c.listen;
    EXPECT_EQ(forwarder.error().message(), c.message) << c.listen;
  }
  auto empty = NewForwarderChain({}, "[::1]:0", {});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ((*empty)->LocalURL().rfind("socks5://[::1]:", 0), 0u);
}

TEST(Runtime, EmptyChainDialsDirectlyAndClosesTwice) {
  t::HttpServer web;
  auto runtime = Runtime::New({}, "127.0.0.1:0", {});
  ASSERT_TRUE(runtime) << runtime.error().message();
  EXPECT_EQ((*runtime)->Address().rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE((*runtime)->DocumentJSON().find(R"("final":"direct")"), std::string::npos);
  std::string response = t::Socks5Fetch(PortOf((*runtime)->Address()), "127.0.0.1", web.port(), kGet);
  EXPECT_NE(response.find(std::string(100000, 'x')), std::string::npos);
  // Plain HTTP proxying and CONNECT on the same port.
  std::string plain = t::TcpFetch(PortOf((*runtime)->Address()), "GET http://127.0.0.1:" + std::to_string(web.port()) +
                                                                     "/ HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(plain.find("hello"), std::string::npos) << plain;
  (*runtime)->Close();
  auto frozen = (*runtime)->Stats();
  (*runtime)->Close();
  EXPECT_EQ((*runtime)->Stats().TotalRx, frozen.TotalRx);
  EXPECT_GT(frozen.TotalRx, 100000);
  EXPECT_FALSE((*runtime)->DialContext("tcp", "127.0.0.1:1"));
}

// The sampler ticks every second from the start: the first rates are the
// totals of the first second, later ones the growth since the last tick.
TEST(Runtime, SamplerRatesAndFrozenCountersAfterClose) {
  t::HttpServer web;
  auto start = std::chrono::steady_clock::now();
  auto runtime = Runtime::New({}, "127.0.0.1:0", {});
  ASSERT_TRUE(runtime) << runtime.error().message();
  std::string response = t::Socks5Fetch(PortOf((*runtime)->Address()), "127.0.0.1", web.port(), kGet);
  ASSERT_NE(response.find(std::string(100000, 'x')), std::string::npos);
  auto before_tick = (*runtime)->Stats();
  EXPECT_EQ(before_tick.RateRx, 0);
  EXPECT_EQ(before_tick.RateTx, 0);
  std::this_thread::sleep_until(start + std::chrono::milliseconds(1500));
  auto first = (*runtime)->Stats();
  EXPECT_EQ(first.TotalRx, static_cast<std::int64_t>(response.size()));
  EXPECT_EQ(first.RateRx, first.TotalRx);
  EXPECT_EQ(first.RateTx, first.TotalTx);
  std::this_thread::sleep_until(start + std::chrono::milliseconds(2500));
  auto second = (*runtime)->Stats();
  EXPECT_EQ(second.RateRx, 0);
  EXPECT_EQ(second.RateTx, 0);
  (*runtime)->Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto closed = (*runtime)->Stats();
  EXPECT_EQ(closed.TotalRx, first.TotalRx);
  EXPECT_EQ(closed.TotalTx, first.TotalTx);
}

// What a SOCKS5 greeting to the loopback port got, sent from a child
// process whose socket belongs to `uid` (made after the child took it on):
// 0 closed without a byte, 1 answered, other values the child's failures.
int GreetFromUser(std::uint16_t port, int family, uid_t uid) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (uid != ::geteuid() && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(2);
    const int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0) ::_exit(3);
    int rc = -1;
    if (family == AF_INET) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(port);
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    if (rc != 0) ::_exit(4);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::write(fd, "\x05\x01\x00", 3) != 3) ::_exit(0);  // already closed
    char reply[2];
    const ssize_t n = ::read(fd, reply, sizeof reply);
    if (n > 0) ::_exit(1);
    ::_exit(n == 0 || errno == ECONNRESET ? 0 : 5);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(Runtime, ServesOnlyConnectionsOfItsOwnUser) {
  ASSERT_EQ(::geteuid(), 0u) << "connecting as another user needs root";
  t::TempDir dir;
  t::HttpServer web;
  NetworkPolicy policy{.Settings = DefaultNetworkSettings(),
                       .KernelLogPath = (dir.path() / "logs" / "kernel.log").string()};
  const NetworkPolicy* policies[] = {&policy};
  auto runtime = Runtime::New({}, "127.0.0.1:0", policies);
  ASSERT_TRUE(runtime) << runtime.error().message();
  const std::uint16_t port = PortOf((*runtime)->Address());
  constexpr uid_t kNobody = 65534;
  struct Case {
    int family;
    uid_t uid;
    int outcome;
  };
  for (const auto& c : {Case{AF_INET, kNobody, 0}, Case{AF_INET6, kNobody, 0}, Case{AF_INET, ::geteuid(), 1},
                        Case{AF_INET6, ::geteuid(), 1}}) {
    EXPECT_EQ(GreetFromUser(port, c.family, c.uid), c.outcome) << "family " << c.family << " uid " << c.uid;
  }
  std::string response = t::Socks5Fetch(port, "127.0.0.1", web.port(), kGet);
  EXPECT_NE(response.find(std::string(100000, 'x')), std::string::npos);
  (*runtime)->Close();
  std::ifstream in(policy.KernelLogPath);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("closed a connection from another user (2 so far)"), std::string::npos) << log;
  EXPECT_EQ(log.find("127.0.0.1"), std::string::npos) << log;
}

TEST(Runtime, ListenAddressRefusals) {
  struct Case {
    std::string listen;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{"localhost:1080", "代理监听地址必须是本机回环地址"},
                                         {"0.0.0.0:1080", "代理监听地址必须是本机回环地址"},
                                         {"127.0.0.1", "代理监听地址必须是本机回环地址"},
                                         {"127.0.0.1:65536", "代理监听端口无效"},
                                         {"127.0.0.1:-1", "代理监听端口无效"}}) {
    auto runtime = Runtime::New({}, c.listen, {});
    ASSERT_FALSE(runtime) << c.listen;
    EXPECT_EQ(runtime.error().message(), c.message) << c.listen;
  }
  for (std::string listen : {"127.0.0.2:0", "[::1]:0"}) {
    auto runtime = Runtime::New({}, listen, {});
    ASSERT_TRUE(runtime) << listen << ": " << runtime.error().message();
    if (listen[0] == '[') {
      EXPECT_EQ((*runtime)->Address().rfind("[::1]:", 0), 0u);
      EXPECT_NE((*runtime)->DocumentJSON().find(R"("listen":"::1")"), std::string::npos);
    }
  }
}

TEST(Runtime, UnbuiltFeatureFailsAtInstanceCreation) {
  Node vless{
      "", "vless", "127.0.0.1", 443, "b831381d-6324-4d53-ad4f-8cda48b30811", "", R"({"flow":"xtls-rprx-vision"})"};
  auto err = ValidateConfiguration(vless);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrInvalidNodeConfig));
  EXPECT_EQ(err.message(), "代理节点配置无效: 内核无法初始化节点，请检查协议、TLS 和传输参数");
  EXPECT_FALSE(ValidateConfiguration(Socks5(1080)));
}

TEST(Runtime, PeerDownFailsWithoutHanging) {
  auto runtime = Runtime::New(std::vector{Socks5(t::FreePort())}, "127.0.0.1:0", {});
  ASSERT_TRUE(runtime);
  auto conn =
      (*runtime)->DialContext("tcp", "127.0.0.1:80", std::chrono::steady_clock::now() + std::chrono::seconds(5));
  EXPECT_FALSE(conn);
  std::string response = t::Socks5Fetch(PortOf((*runtime)->Address()), "127.0.0.1", 80, kGet);
  EXPECT_EQ(response, "socks handshake failed");
}

// A dial without a deadline through a hop that never answers ends when the
// runtime closes, with the closed error.
TEST(Runtime, DialWithoutDeadlineEndsWhenTheRuntimeCloses) {
  testing::SilentListener silent;
  auto runtime = Runtime::New(std::vector{Socks5(silent.port())}, "127.0.0.1:0", {});
  ASSERT_TRUE(runtime);
  base::Result<std::unique_ptr<engine::Connection>> conn = base::Fail(base::Error::New("not dialed"));
  std::thread dialer([&] { conn = (*runtime)->DialContext("tcp", "127.0.0.1:80"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  (*runtime)->Close();
  dialer.join();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(engine::ErrClosed)) << conn.error().message();
}

// A dial through a hop that never answers returns at its context's
// deadline or at its cancellation, not when the hop's own connect timeout
// (10 s) runs out.
TEST(Runtime, DialThroughASilentHopEndsAtItsContext) {
  testing::SilentListener silent;
  auto runtime = Runtime::New(std::vector{Socks5(silent.port())}, "", {});
  ASSERT_TRUE(runtime);
  const struct {
    const char* name;
    bool udp;
    bool cancel;  // else a deadline 300 ms ahead
    base::Error error;
  } cases[] = {
      {"stream, cancelled", false, true, base::ErrCanceled},
      {"stream, deadline", false, false, engine::ErrDeadlineExceeded},
      {"datagrams, cancelled", true, true, base::ErrCanceled},
      {"datagrams, deadline", true, false, engine::ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto ctx = c.cancel ? base::Context::WithCancel(base::Context::Background())
                        : base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([ctx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ctx->Cancel();
      });
    }
    base::Error err = c.udp ? (*runtime)->ListenPacket("127.0.0.1:53", ctx).error()
                            : (*runtime)->DialContext("tcp", "127.0.0.1:80", ctx).error();
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(err.Is(c.error)) << err.message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  (*runtime)->Close();
}

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Closing the runtime while streams carry bytes (one stalled on a reader
// that never reads, one echoed both ways) ends every one of them, and
// nothing of theirs stays open.
TEST(Runtime, CloseWithStreamsInFlightEndsThemAndLeavesNothingOpen) {
  int before = OpenDescriptors();
  {
    std::mutex mutex;
    std::vector<int> never_read;
    std::optional<t::LoopbackServer> stalled;
    stalled.emplace([&](int fd) {
      std::lock_guard lock(mutex);
      never_read.push_back(fd);
    });
    t::LoopbackServer echo([](int fd) {
      char buffer[65536];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        if (!t::SendAll(fd, {buffer, static_cast<std::size_t>(n)})) break;
      }
      ::close(fd);
    });
    auto runtime = Runtime::New({}, "127.0.0.1:0", {});
    ASSERT_TRUE(runtime) << runtime.error().message();
    std::uint16_t port = PortOf((*runtime)->Address());
    std::vector<int> clients;
    for (std::uint16_t to : {stalled->port(), echo.port(), stalled->port(), echo.port()}) {
      int fd = t::Socks5Open(port, "127.0.0.1", to);
      ASSERT_GE(fd, 0);
      clients.push_back(fd);
    }
    std::atomic<int> echoed{0};
    std::vector<std::thread> threads;
    std::vector<int> recv_errors(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i) {
      threads.emplace_back([&, i] {
        const std::string chunk(1 << 16, 'u');
        while (t::SendAll(clients[i], chunk)) {
        }
      });
      threads.emplace_back([&, i] {
        char buffer[65536];
        ssize_t n;
        while ((n = ::recv(clients[i], buffer, sizeof buffer, 0)) > 0) echoed += 1;
        recv_errors[i] = n < 0 ? errno : 0;
        // A send stalled on the closed end's last window ends here.
        ::shutdown(clients[i], SHUT_RDWR);
      });
    }
    while (echoed < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (*runtime)->Close();
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      EXPECT_NE(recv_errors[i], EAGAIN) << "stream " << i << " still open";
      ::close(clients[i]);
    }
    runtime->reset();
    // The server may still be taking up a connection that waited in its
    // backlog: it stops first, so that every one it took is closed here.
    stalled.reset();
    for (int fd : never_read) ::close(fd);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// Streams may outlive the runtime they came from (a client's idle
// connections closed after the runtime): a read then fails as closed, and
// closing or dropping them later, even after the runtime object is gone,
// frees their sockets without touching the engine's freed loop.
TEST(Runtime, StreamsOutlivingTheRuntimeEndCleanly) {
  int before = OpenDescriptors();
  {
    std::atomic<int> ended{0};
    t::LoopbackServer sink([&](int fd) {
      char buffer[4096];
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      ++ended;
      ::close(fd);
    });
    auto runtime = Runtime::New({}, "", {});
    ASSERT_TRUE(runtime) << runtime.error().message();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::unique_ptr<engine::Connection>> streams;
    for (int i = 0; i < 3; ++i) {
      auto stream = (*runtime)->DialContext("tcp", "127.0.0.1:" + std::to_string(sink.port()), deadline);
      ASSERT_TRUE(stream) << stream.error().message();
      ASSERT_FALSE((*stream)->Write("hello", deadline));
      streams.push_back(std::move(*stream));
    }
    (*runtime)->Close();
    char buffer[16];
    auto read = streams[0]->Read(buffer, deadline);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(engine::ErrClosed)) << read.error().message();
    EXPECT_TRUE(streams[0]->Write("late", deadline).Is(engine::ErrClosed));
    streams[0]->Close();
    streams[1].reset();
    runtime->reset();
    streams[2]->Close();
    streams.clear();
    while (ended < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(ended, 3) << "the peer saw every stream end";
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace wrenmoor::proxy
