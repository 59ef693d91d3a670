#include "proxy/engine/transport/http2/http2.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/gun_bridge.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::engine::transport {
namespace {

namespace t = engine::testing;

constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string Vless(std::uint16_t port, std::string_view layers) {
  return base::Sprintf(R"([{"type":"vless","tag":"vless","server":"127.0.0.1","server_port":%d,"uuid":%q%s}])", port,
                       kUuid, layers);
}

// v2ray 4.34 has no grpc: the gun bridge (a test server) carries the
// stream to v2ray's plain vless inbound, and stunnel puts TLS in front of
// the bridge.
TEST(Grpc, VlessThroughAGunBridgeWithAndWithoutTls) {
  t::TempDir dir;
  auto certs = t::MakeTestCertificates(dir.path());
  ASSERT_FALSE(certs.ca_pem.empty());
  t::HttpServer web;
  std::uint16_t v2ray_port = t::FreePort();
  t::Peer v2ray;
  std::string error;
  ASSERT_TRUE(t::StartV2ray(
      v2ray, dir.path(), v2ray_port,
      base::Sprintf(R"({"protocol":"vless","settings":{"clients":[{"id":%q}],"decryption":"none"}})", kUuid), &error))
      << error;
  t::GunBridge bridge("tunnel", v2ray_port);
  std::uint16_t tls_port = t::FreePort();
  auto conf = dir.path() / "stunnel.conf";
  std::ofstream(conf) << "foreground = quiet\npid =\noutput = " << (dir.path() / "stunnel.log").string()
                      << "\n[gun]\naccept = 127.0.0.1:" << tls_port << "\nconnect = 127.0.0.1:" << bridge.port()
                      << "\ncert = " << certs.cert_file.string() << "\nkey = " << certs.key_file.string() << "\n";
  t::Peer stunnel;
  ASSERT_TRUE(stunnel.Start({"stunnel4", conf.string()}, tls_port, &error)) << error;

  std::string tls =
      base::Sprintf(R"(,"tls":{"enabled":true,"server_name":"localhost","certificate":%q})", certs.ca_pem);
  struct Case {
    std::uint16_t port;
    std::string layers;
  } cases[] = {
      {bridge.port(), R"(,"transport":{"type":"grpc","service_name":"tunnel"})"},
      {tls_port, tls + R"(,"transport":{"type":"grpc","service_name":"tunnel"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layers);
    t::TestEngine engine;
    auto started = engine.Start(Vless(c.port, c.layers), "vless");
    ASSERT_FALSE(started) << started.message();
    EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web.port(), t::kGet100k)));
    // More than the stream's window: the window must open again as the
    // reader takes the bytes.
    std::string big = t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web.port(),
                                     "GET /size/12000000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_GT(big.size(), 12000000u);
  }
  t::TestEngine wrong_service;
  ASSERT_FALSE(
      wrong_service.Start(Vless(bridge.port(), R"(,"transport":{"type":"grpc","service_name":"other"})"), "vless"));
  EXPECT_EQ(t::Socks5Fetch(wrong_service.socks_port(), "127.0.0.1", web.port(), t::kGet100k), "");
  EXPECT_EQ(bridge.wrong_paths(), 1);
}

TEST(Http2, LargeBodiesBothWaysOverV2ray) {
  t::TempDir dir;
  auto certs = t::MakeTestCertificates(dir.path());
  ASSERT_FALSE(certs.ca_pem.empty());
  t::HttpServer web;
  std::uint16_t port = t::FreePort();
  t::Peer v2ray;
  std::string error;
  ASSERT_TRUE(
      t::StartV2ray(v2ray, dir.path(), port,
                    base::Sprintf(R"({"protocol":"vless","settings":{"clients":[{"id":%q}],"decryption":"none"},%s})",
                                  kUuid, t::V2rayStreamSettings("http", true, certs)),
                    &error))
      << error;
  t::TestEngine engine;
  ASSERT_FALSE(engine.Start(Vless(port, t::EngineLayers("http", true, certs)), "vless"));
  std::string big = t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web.port(),
                                   "GET /size/12000000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_GT(big.size(), 12000000u);
  // The server answers only its own host.
  t::TestEngine wrong_host;
  ASSERT_FALSE(wrong_host.Start(
      Vless(port, base::Sprintf(R"(,"tls":{"enabled":true,"server_name":"localhost","certificate":%q})", certs.ca_pem) +
                      R"(,"transport":{"type":"http","path":"/h2","host":["elsewhere"]})"),
      "vless"));
  EXPECT_EQ(t::Socks5Fetch(wrong_host.socks_port(), "127.0.0.1", web.port(), t::kGet100k), "");
}

// A TCP relay on loopback in front of a server that counts what the client
// sends, and that can stop passing on what the server answers.
class WireTap {
 public:
  explicit WireTap(std::uint16_t backend_port)
      : server_([this, backend_port](int client) {
          int backend = t::ConnectLoopback(backend_port);
          if (backend < 0) return;
          char buffer[16384];
          for (;;) {
            pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
            if (::poll(fds, 2, 100) < 0) break;
            if (stop_) break;
            if (fds[0].revents) {
              ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
              if (n <= 0) break;
              sent_ += static_cast<std::size_t>(n);
              if (!t::SendAll(backend, std::string_view(buffer, static_cast<std::size_t>(n)))) break;
            }
            if (fds[1].revents) {
              ssize_t n = ::recv(backend, buffer, sizeof buffer, 0);
              if (n <= 0) break;
              if (!deaf_ && !t::SendAll(client, std::string_view(buffer, static_cast<std::size_t>(n)))) break;
            }
          }
          ::close(backend);
        }) {}
  ~WireTap() { stop_ = true; }
  std::uint16_t port() const { return server_.port(); }
  std::size_t sent() const { return sent_; }
  // The server's answers go nowhere from now on.
  void Deafen() { deaf_ = true; }

 private:
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> deaf_{false};
  std::atomic<bool> stop_{false};
  t::LoopbackServer server_;
};

// A TCP server on loopback that echoes what it reads.
class EchoServer {
 public:
  std::uint16_t port() const { return server_.port(); }

 private:
  t::LoopbackServer server_{[](int fd) {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      if (!t::SendAll(fd, std::string_view(buffer, static_cast<std::size_t>(n)))) break;
    }
  }};
};

// `idle_timeout` sends PINGs on an idle connection (seen as bytes the
// client sends while nothing else moves), the server's answers keep it
// open, and a server that stops answering has the connection closed once
// `ping_timeout` has passed; without `idle_timeout` an idle connection
// stays silent. HTTP/2 over TLS to v2ray, grpc to the gun bridge.
TEST(Http2, IdleConnectionsArePingedAndClosedWhenPingsGoUnanswered) {
  t::TempDir dir;
  auto certs = t::MakeTestCertificates(dir.path());
  ASSERT_FALSE(certs.ca_pem.empty());
  EchoServer echo;
  std::uint16_t h2_port = t::FreePort();
  std::uint16_t plain_port = t::FreePort();
  t::Peer h2_v2ray;
  t::Peer plain_v2ray;
  std::string error;
  std::string vless =
      base::Sprintf(R"({"protocol":"vless","settings":{"clients":[{"id":%q}],"decryption":"none"})", kUuid);
  ASSERT_TRUE(t::StartV2ray(h2_v2ray, dir.path(), h2_port,
                            vless + "," + t::V2rayStreamSettings("http", true, certs) + "}", &error))
      << error;
  ASSERT_TRUE(t::StartV2ray(plain_v2ray, dir.path(), plain_port, vless + "}", &error)) << error;
  t::GunBridge bridge("tunnel", plain_port);
  std::string tls =
      base::Sprintf(R"(,"tls":{"enabled":true,"server_name":"localhost","certificate":%q})", certs.ca_pem);
  struct Case {
    std::string name;
    std::uint16_t port;
    std::string layers;  // the transport object without its closing brace
  } cases[] = {
      {"http", h2_port, tls + R"(,"transport":{"type":"http","path":"/h2","host":["localhost"])"},
      {"grpc", bridge.port(), R"(,"transport":{"type":"grpc","service_name":"tunnel")"},
  };
  for (const auto& c : cases) {
    for (bool pinging : {true, false}) {
      SCOPED_TRACE(c.name + (pinging ? " pinging" : " silent"));
      WireTap tap(c.port);
      t::TestEngine engine;
      std::string keepalive = pinging ? R"(,"idle_timeout":"200ms","ping_timeout":"400ms")" : "";
      ASSERT_FALSE(engine.Start(Vless(tap.port(), c.layers + keepalive + "}"), "vless"));
      int fd = t::Socks5Open(engine.socks_port(), "127.0.0.1", echo.port());
      ASSERT_GE(fd, 0);
      char answer[4] = {};
      ASSERT_TRUE(t::SendAll(fd, "ping"));
      ASSERT_TRUE(t::RecvExactly(fd, answer, 4));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::size_t before = tap.sent();
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      std::size_t idle_bytes = tap.sent() - before;
      // Still open: the answered PINGs kept it.
      ASSERT_TRUE(t::SendAll(fd, "pong"));
      ASSERT_TRUE(t::RecvExactly(fd, answer, 4));
      EXPECT_EQ(std::string(answer, 4), "pong");
      if (!pinging) {
        EXPECT_EQ(idle_bytes, 0u);
        ::close(fd);
        continue;
      }
      // At least three PINGs (a frame of 17 bytes each) in 1.2 s.
      EXPECT_GE(idle_bytes, 3 * 17u);
      tap.Deafen();
      auto deafened = std::chrono::steady_clock::now();
      char byte = 0;
      ssize_t read = ::recv(fd, &byte, 1, 0);  // the socket gives up after 10 s
      auto waited = std::chrono::steady_clock::now() - deafened;
      EXPECT_EQ(read, 0);
      EXPECT_LT(waited, std::chrono::seconds(5));
      ::close(fd);
    }
  }
}

TEST(Gun, MessagesReadInPiecesAndGarbageRefused) {
  std::string wire;
  std::string big(300, 'b');
  http2::EncodeGun("hello", wire);
  http2::EncodeGun(big, wire);
  http2::EncodeGun("", wire);
  http2::GunDecoder decoder;
  std::string plain;
  for (char c : wire) ASSERT_TRUE(decoder.Feed(std::string_view(&c, 1), plain));
  EXPECT_EQ(plain, "hello" + big);

  struct Case {
    std::string wire;
    bool ok;
  } cases[] = {
      {std::string("\x01\x00\x00\x00\x02\x0a\x00", 7), false},           // compressed
      {std::string("\x00\x00\x00\x00\x02\x0a\x05", 7), false},           // field longer than its message
      {std::string("\x00\x00\x00\x00\x03\x0a\x01x", 8), true},           // one byte
      {std::string("\x00\x00\x00\x00\x05\x10\x07\x0a\x01y", 10), true},  // another field first
      {std::string("\x00\x00\x00\x00\x02\x0b\x00", 7), false},           // an unknown wire type
      {std::string("\x00\x7f\xff\xff\xff", 5), false},                   // too large
  };
  for (const auto& c : cases) {
    http2::GunDecoder d;
    std::string out;
    EXPECT_EQ(d.Feed(c.wire, out), c.ok) << base::Quote(c.wire);
  }
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::transport
