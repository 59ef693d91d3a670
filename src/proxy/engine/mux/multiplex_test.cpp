#include "proxy/engine/mux/multiplex.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/mux_server.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::engine::mux {
namespace {

namespace t = engine::testing;

// A shadowsocks outbound of the method "none" with `multiplex` members.
std::string Outbound(std::uint16_t port, std::string_view multiplex) {
  // `multiplex` is pasted straight after "enabled":true, so it must be empty or begin with a
  // comma: ,"protocol":"smux" gives {"enabled":true,"protocol":"smux"}.
  return base::Sprintf(R"([{"type":"shadowsocks","tag":"ss","server":"127.0.0.1","server_port":%d,"method":"none",)"
                       R"("multiplex":{"enabled":true%s}}])",
                       port, multiplex);
}

// The servers outlive all six cases, while each case starts its own engine, so no session is
// carried over from one protocol to the next.
TEST(Multiplex, CarriesTcpAndUdpOverEveryProtocolWithAndWithoutPadding) {
  t::MuxServer server;
  t::HttpServer web;
  t::UdpEchoServer echo;
  for (std::string_view members : {R"(,"protocol":"smux")", R"(,"protocol":"yamux")", R"(,"protocol":"h2mux")",
                                   R"(,"protocol":"smux","padding":true)", R"(,"protocol":"yamux","padding":true)",
                                   R"(,"protocol":"h2mux","padding":true)"}) {
    SCOPED_TRACE(members);
    t::TestEngine engine;
    ASSERT_FALSE(engine.Start(Outbound(server.port(), members), "ss"));
    EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web.port(), t::kGet100k)));
    // 3,000,000 bytes are more than eleven times yamux's 256 KiB window, so the body arrives whole
    // only if the reading side keeps granting window to the sender.
    std::string big = "GET /size/3000000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_NE(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web.port(), big).find(std::string(3000000, 'x')),
              std::string::npos);
    EXPECT_EQ(t::Socks5UdpExchange(engine.socks_port(), echo.port(), "ping over mux"), "ping over mux");
  }
}

TEST(Multiplex, HundredStreamsShareBoundedConnections) {
  struct Case {
    std::string members;
    // The upper bound checked against the server's connection count. A limit on streams alone sets
    // no limit on connections, so that case allows one for each of the 100 fetches.
    int most_connections;
  } cases[] = {
      {R"(,"protocol":"smux","max_connections":2)", 2},
      {R"(,"protocol":"yamux","max_connections":3,"min_streams":4)", 3},
      {R"(,"protocol":"yamux","max_streams":50)", 100},
      {R"(,"protocol":"h2mux","max_connections":2)", 2},
      {R"(,"max_connections":3,"min_streams":4,"padding":true)", 3},
  };
  t::HttpServer web;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    // A new server for each case starts the counters afresh; a shared one would add up the
    // connections of earlier cases.
    t::MuxServer server;
    t::TestEngine engine;
    ASSERT_FALSE(engine.Start(Outbound(server.port(), c.members), "ss"));
    std::atomic<int> carried{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 100; ++i) {
      clients.emplace_back([&] {
        if (t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web.port(), t::kGet100k))) ++carried;
      });
    }
    // The threads hold references to the engine and the counter, so they must end before either
    // goes out of scope and before the totals are read.
    for (auto& client : clients) client.join();
    EXPECT_EQ(carried.load(), 100);
    EXPECT_GE(server.counters().streams.load(), 100);
    EXPECT_GE(server.counters().connections.load(), 1);
    EXPECT_LE(server.counters().connections.load(), c.most_connections);
  }
}

TEST(Multiplex, RefusedStreamEndsAtOnce) {
  t::MuxServer server;
  for (std::string_view members : {R"(,"protocol":"smux")", R"(,"protocol":"h2mux")"}) {
    SCOPED_TRACE(members);
    t::TestEngine engine;
    ASSERT_FALSE(engine.Start(Outbound(server.port(), members), "ss"));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", t::FreePort(), t::kGet100k), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9))
        << "a refusal, not the fetch's own 10 s time-out";
  }
}

// Peers that are no h2mux server: one answers as HTTP/1.1 would and keeps
// the connection open, one closes at once.
TEST(Multiplex, H2muxWrongPeerFailsAtOnce) {
  t::HttpServer web;
  struct Case {
    std::string name;
    std::function<void(int)> serve;
  } cases[] = {
      {"http/1.1",
       [](int fd) {
         char buffer[4096];
         if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
         t::SendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
         while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
         }
       }},
      {"closes", [](int) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t::ConcurrentLoopbackServer peer(c.serve);
    t::TestEngine engine;
    ASSERT_FALSE(engine.Start(Outbound(peer.port(), R"(,"protocol":"h2mux")"), "ss"));
    auto start = std::chrono::steady_clock::now();
    // Refused in the SOCKS handshake, or the stream ends, as the session
    // fails before or after it opens.
    EXPECT_FALSE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web.port(), t::kGet100k)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9))
        << "a refusal, not the fetch's own 10 s time-out";
  }
}

TEST(Multiplex, Options) {
  struct Case {
    std::string members;
    // A part of the expected message, so the words around it may change without breaking the test.
    std::string error;  // "" when the outbound is created
  } cases[] = {
      {R"(,"protocol":"smux","max_connections":4,"min_streams":4,"padding":false)", ""},
      {R"(,"protocol":"yamux","brutal":{"enabled":false,"up_mbps":10,"down_mbps":10})", ""},
      {"", ""},
      {R"(,"protocol":"h2mux","max_streams":16,"padding":true)", ""},
      {R"(,"protocol":"smux","brutal":{"enabled":true,"up_mbps":10,"down_mbps":10})",
       "multiplex.brutal is not available"},
      {R"(,"protocol":"quic")", "unknown protocol \"quic\""},
      {R"(,"protocol":"smux","max_streams":4,"max_connections":2)", "max_streams conflicts"},
      {R"(,"protocol":"smux","max_connections":-1)", "max_connections: out of range"},
      {R"(,"protocol":"smux","brutal":{"speed":1})", "speed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    t::TestEngine engine;
    // Nothing needs to listen on port 1: the cases judge whether the configuration is accepted,
    // not whether traffic flows.
    auto err = engine.Start(Outbound(1, c.members), "ss");
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    }
  }
  // Outbounds without multiplexing refuse it when it is enabled.
  t::TestEngine engine;
  auto err = engine.Start(
      R"([{"type":"http","tag":"h","server":"127.0.0.1","server_port":1,"multiplex":{"enabled":true}}])", "h");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("multiplex is not available"), std::string::npos) << err.message();
}

// Pins the exact bytes of the requests. The lengths are passed explicitly because a string built
// from a bare literal would stop at its first zero byte.
TEST(Multiplex, Requests) {
  MultiplexOptions smux{.protocol = "smux"};
  EXPECT_EQ(SessionRequest(smux, 0), std::string("\x00\x00", 2));
  MultiplexOptions padded{.protocol = "yamux", .padding = true};
  // The padding length 3 appears as big-endian 00 03 and is followed by three zero bytes: 3 + 2 +
  // 3 = 8 bytes.
  EXPECT_EQ(SessionRequest(padded, 3), std::string("\x01\x01\x01\x00\x03\x00\x00\x00", 8));
  EXPECT_EQ(StreamRequest(false, {"127.0.0.1", 80}), std::string("\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 9));
  // Address type 3, the name's length 3, the name, then port 53 as 00 35. The literal is split
  // before "a.b" because 'a' is a hex digit and would otherwise be read as part of the \x03
  // escape.
  EXPECT_EQ(StreamRequest(true, {"a.b", 53}), std::string("\x00\x03\x03\x03"
                                                          "a.b\x00\x35",
                                                          9));
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::mux
