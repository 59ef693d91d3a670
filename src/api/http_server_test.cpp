#include "api/http_server.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "api/testing/raw_exchange.h"

namespace wrenmoor::api {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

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

}  // namespace
}  // namespace wrenmoor::api
