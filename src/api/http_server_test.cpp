#include "api/http_server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "api/testing/raw_exchange.h"

namespace wrenmoor::api {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A blocking connection to 127.0.0.1:`port` whose reads give up after
// `timeout`; -1 when it cannot be made.
int Connect(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Whether the server closed `fd` (a read ends) rather than keeping it open
// until the read gave up.
bool ClosedByServer(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

int OwnDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A server on a free loopback port running `handler` with short limits.
class HttpServerTest : public ::testing::Test {
 protected:
  void Start(Handler handler, HttpServerOptions options = {}) {
    auto l = Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    listener_ = std::move(*l);
    server_ = std::make_unique<HttpServer>(std::move(handler), options);
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(*listener_); });
  }
  void TearDown() override {
    if (server_) server_->Close();
    if (serve_.valid()) {
      EXPECT_TRUE(serve_.get().Is(ErrServerClosed));
    }
    server_.reset();
  }

  // Sends raw bytes and reads until the server closes (or 5 s pass).
  std::string Exchange(const std::string& bytes, bool half_close = false) {
    return testing::RawExchange(listener_->port(), bytes, half_close, 5);
  }

  static void Hello(Request&, Response& res) {
    res.headers().Set("Content-Type", "text/plain");
    res.Write("hello");
  }

  std::unique_ptr<Listener> listener_;
  std::unique_ptr<HttpServer> server_;
  std::future<base::Error> serve_;
};

TEST_F(HttpServerTest, MalformedAndOversizedRequests) {
  HttpServerOptions o;
  o.max_header_bytes = 2048;
  Start(Hello, o);
  EXPECT_EQ(Exchange("GARBAGE\r\n\r\n").rfind("HTTP/1.1 400 ", 0), 0u);
  EXPECT_EQ(
      Exchange("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n").rfind("HTTP/1.1 431 ", 0),
      0u);
}

TEST_F(HttpServerTest, KeepAliveCarriesSeveralRequests) {
  Start(Hello);
  const std::string two = "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string out = Exchange(two);
  EXPECT_EQ(out.find("HTTP/1.1 200 OK"), 0u);
  EXPECT_NE(out.find("HTTP/1.1 200 OK", 10), std::string::npos);
}

TEST_F(HttpServerTest, SlowHeadersAreCutOff) {
  HttpServerOptions o;
  o.header_timeout = std::chrono::milliseconds(200);
  Start(Hello, o);
  const auto start = Clock::now();
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\nHost: x\r\n"), "");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST_F(HttpServerTest, ShutdownLetsARunningRequestFinish) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  Start([&, released](Request& req, Response& res) {
    if (req.path == "/slow") {
      entered.set_value();
      released.wait();
    }
    Hello(req, res);
  });
  auto slow = std::async(std::launch::async, [&] { return Exchange("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"); });
  entered.get_future().wait();
  auto shutdown =
      std::async(std::launch::async, [&] { return server_->Shutdown(Clock::now() + std::chrono::seconds(10)); });
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_FALSE(shutdown.get());
  EXPECT_EQ(slow.get().rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST_F(HttpServerTest, ShutdownDeadlineClosesEverything) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  Start([&, released](Request&, Response& res) {
    entered.set_value();
    released.wait();
    res.Write("late");
  });
  auto slow = std::async(std::launch::async, [&] { return Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n"); });
  entered.get_future().wait();
  EXPECT_EQ(server_->Shutdown(Clock::now() + std::chrono::milliseconds(100)), ErrShutdownDeadline);
  EXPECT_EQ(slow.get(), "");  // the connection was closed under the handler
  release.set_value();
}

// Every connection costs the server its socket and nothing else; past the
// bound a client that waits makes the connection idle longest close.
TEST_F(HttpServerTest, PastItsBoundTheLongestIdleConnectionMakesRoom) {
  HttpServerOptions o;
  o.max_connections = 4;
  Start(Hello, o);
  const int before = OwnDescriptors();
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    // A client that has begun a request: its connection has a thread.
    idle.push_back(Connect(listener_->port()));
    ASSERT_GE(idle.back(), 0);
    ASSERT_EQ(::send(idle.back(), "G", 1, MSG_NOSIGNAL), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The four client ends and the four the server holds.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline && OwnDescriptors() < before + 8) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(OwnDescriptors(), before + 8);

  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_TRUE(ClosedByServer(idle[0]));
  for (int i = 1; i < 4; ++i) {
    timeval tv{0, 200000};
    ::setsockopt(idle[static_cast<std::size_t>(i)], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_FALSE(ClosedByServer(idle[static_cast<std::size_t>(i)])) << i;
  }
  for (int fd : idle) ::close(fd);
}

// With every connection inside a handler, a new client is not accepted
// until one of them is done, and then it is answered.
TEST_F(HttpServerTest, WhileEveryConnectionIsBusyANewClientWaitsItsTurn) {
  HttpServerOptions o;
  o.max_connections = 2;
  std::atomic<int> entered{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  Start(
      [&, released](Request& req, Response& res) {
        if (req.path == "/slow") {
          ++entered;
          released.wait();
        }
        Hello(req, res);
      },
      o);
  const std::string slow = "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto first = std::async(std::launch::async, [&] { return Exchange(slow); });
  auto second = std::async(std::launch::async, [&] { return Exchange(slow); });
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline && entered.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(entered.load(), 2);
  auto third = std::async(std::launch::async,
                          [&] { return Exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"); });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(first.get().rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(second.get().rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(third.get().rfind("HTTP/1.1 200 OK", 0), 0u);
}

}  // namespace
}  // namespace wrenmoor::api
