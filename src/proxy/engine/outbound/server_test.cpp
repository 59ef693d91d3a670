#include "proxy/engine/outbound/server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <re2/re2.h>

#include <mutex>
#include <vector>

#include "base/sprintf.h"
#include "proxy/engine/log.h"
#include "proxy/engine/registry.h"
#include "proxy/engine/testing/anytls_server.h"
#include "proxy/engine/testing/ech_server.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/engine/testing/reality_server.h"

namespace wrenmoor::proxy::engine::outbound {
namespace {

namespace t = engine::testing;

// REALITY and ECH on the outbounds over a TLS stream that carry no v2ray
// transport: anytls to our loopback AnyTLS server, http to our engine's own
// HTTP proxy, each behind the loopback REALITY and ECH servers.
TEST(OwnHandshake, AnyTlsAndHttpRideOnRealityAndEch) {
  t::TempDir dir;
  auto certs = t::MakeTestCertificates(dir.path());
  ASSERT_FALSE(certs.ca_pem.empty());
  t::HttpServer web;
  t::Peer stunnel;
  std::uint16_t tls_port = 0;
  std::string error;
  ASSERT_TRUE(t::StartStunnel(stunnel, dir.path(), web.port(), certs, tls_port, &error)) << error;
  t::AnyTlsServer anytls("s3cret");
  t::TestEngine http_proxy;
  ASSERT_FALSE(http_proxy.Start(R"([{"type":"direct","tag":"direct"}])", "direct"));
  const std::string private_key(32, '\x2a');
  const std::string short_id("\x5e\xed\0\0\0\0\0\0", 8);

  struct Case {
    std::string protocol;
    std::string members;
    std::uint16_t forward_port;
  } protocols[] = {
      {"anytls", R"("type":"anytls","password":"s3cret")", anytls.plain_port()},
      {"http", R"("type":"http")", http_proxy.socks_port()},
  };
  for (const auto& p : protocols) {
    SCOPED_TRACE(p.protocol);
    t::RealityServer reality(t::RealityServer::Options{private_key, {short_id}, "localhost", p.forward_port, tls_port});
    t::EchServer ech(certs, "public.test", p.forward_port);
    struct Layer {
      std::string name;
      std::uint16_t port;
      std::string tls;
      std::function<int()> handshakes;
    } layers[] = {
        {"reality", reality.port(),
         base::Sprintf(R"("reality":{"enabled":true,"public_key":%q,"short_id":"5eed"})",
                       t::RealityServer::PublicKeyText(private_key)),
         [&] { return reality.authenticated(); }},
        {"ech", ech.port(),
         base::Sprintf(R"("certificate":%q,"ech":{"enabled":true,"config":%q})", certs.ca_pem, ech.ConfigPem()),
         [&] { return ech.accepted(); }},
    };
    for (const auto& layer : layers) {
      SCOPED_TRACE(layer.name);
      t::TestEngine engine;
      ASSERT_FALSE(engine.Start(base::Sprintf(R"([{"tag":"out","server":"127.0.0.1","server_port":%d,%s,)"
                                              R"("tls":{"enabled":true,"server_name":"localhost",%s}}])",
                                              layer.port, p.members, layer.tls),
                                "out"));
      EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web.port(), t::kGet100k)));
      EXPECT_EQ(layer.handshakes(), 1);
    }
    EXPECT_EQ(reality.relayed(), 0);
    EXPECT_EQ(ech.rejected(), 0);
  }
}

// Keeps the lines the engine logs.
class CapturingSink final : public LogSink {
 public:
  void WriteMessage(LogLevel, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(message);
  }
  bool DisableColors() override { return true; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// With `log.timestamp` every line starts with its local time (UTC offset
// first) and its level; without, the message alone.
TEST(EngineLog, LinesCarryTheirTimeWhenTheDocumentAsksForIt) {
  static const Registry registry = [] {
    Registry r;
    RegisterBuiltins(r);
    return r;
  }();
  for (bool timestamp : {true, false}) {
    SCOPED_TRACE(timestamp);
    std::uint16_t socks_port = t::FreePort();
    std::string document = base::Sprintf(
        R"({"log":{"level":"warn","timestamp":%t},"dns":{"servers":[{"type":"local","tag":"bootstrap"}]},)"
        R"("inbounds":[{"type":"mixed","tag":"in","listen":"127.0.0.1","listen_port":%d}],)"
        R"("outbounds":[{"type":"direct","tag":"out"}],"route":{"final":"out"}})",
        timestamp, socks_port);
    auto options = ReadOptions(document, registry);
    ASSERT_TRUE(options) << options.error().message();
    CapturingSink sink;
    auto engine = Engine::Create(*options, registry, &sink);
    ASSERT_TRUE(engine) << engine.error().message();
    ASSERT_FALSE((*engine)->Start());
    // A closed port: the direct outbound's refusal is an error line.
    EXPECT_EQ(t::Socks5Open(socks_port, "127.0.0.1", t::FreePort()), -1);
    (*engine)->Close();
    auto lines = sink.lines();
    ASSERT_FALSE(lines.empty());
    const std::string& line = lines.front();
    const char* stamped = R"(^[+-]\d{4} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d ERROR outbound/direct\[out\]: .*refused)";
    EXPECT_EQ(RE2::PartialMatch(line, stamped), timestamp) << line;
    EXPECT_EQ(line.rfind("outbound/direct[out]: ", 0) == 0, !timestamp) << line;
  }
}

// `tls.engine`: "go", the vocabulary's own TLS, is ours; the system TLS of
// Apple's platforms and of Windows is refused with its reason, and other
// names as unknown.
TEST(TlsEngine, OursStandsForGoAndTheSystemEnginesAreRefusedWithTheirReason) {
  struct Case {
    std::string engine;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", ""},
      {"go", ""},
      {"apple", "tls.engine \"apple\" (the system TLS of Apple's systems) is not available"},
      {"windows", "tls.engine \"windows\" (the system TLS of Windows) is not available"},
      {"boring", "unknown TLS engine \"boring\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    t::TestEngine engine;
    auto err = engine.Start(base::Sprintf(R"([{"type":"trojan","tag":"out","server":"127.0.0.1","server_port":1,)"
                                          R"("password":"p","tls":{"enabled":true,"engine":%q}}])",
                                          c.engine),
                            "out");
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    }
  }
}

// Whether the TCP options of the SYN that `accepted` began with carry a
// Fast Open option (kind 34, or the experimental kind 254 with its magic).
// The listener saved the SYN (TCP_SAVE_SYN).
bool SynAsksForFastOpen(int accepted) {
  unsigned char syn[512];
  socklen_t length = sizeof syn;
  if (::getsockopt(accepted, IPPROTO_TCP, TCP_SAVED_SYN, syn, &length) != 0 || length < 40) return false;
  std::size_t ip_header = (syn[0] & 0x0f) * 4u;
  std::size_t tcp_end = ip_header + (syn[ip_header + 12] >> 4) * 4u;
  for (std::size_t at = ip_header + 20; at < tcp_end && at < length;) {
    unsigned char kind = syn[at];
    if (kind == 0) break;
    if (kind == 1) {
      ++at;
      continue;
    }
    if (at + 1 >= length || syn[at + 1] < 2) break;
    if (kind == 34) return true;
    if (kind == 254 && at + 3 < length && syn[at + 2] == 0xf9 && syn[at + 3] == 0x89) return true;
    at += syn[at + 1];
  }
  return false;
}

// `tcp_fast_open` makes an outbound's own socket ask for TCP Fast Open: the
// SYN that reaches a loopback server carries the option (a cookie request
// while the server has given none), and without it the SYN has none.
TEST(TcpFastOpen, DialledSocketsAskForItWhereTheOptionSaysSo) {
  std::uint16_t port = 0;
  int listener = t::ListenLoopback(port);
  ASSERT_GE(listener, 0);
  int on = 1;
  ASSERT_EQ(::setsockopt(listener, IPPROTO_TCP, TCP_SAVE_SYN, &on, sizeof on), 0);
  struct Case {
    std::string outbound;
    bool fast_open;
  } cases[] = {
      {R"({"type":"direct","tag":"out"})", false},
      {R"({"type":"direct","tag":"out","tcp_fast_open":true})", true},
      {base::Sprintf(R"({"type":"socks","tag":"out","server":"127.0.0.1","server_port":%d,"tcp_fast_open":true})",
                     port),
       true},
      {base::Sprintf(R"({"type":"shadowsocks","tag":"out","server":"127.0.0.1","server_port":%d,)"
                     R"("method":"aes-128-gcm","password":"s3cret","tcp_fast_open":true})",
                     port),
       true},
      {base::Sprintf(R"({"type":"trojan","tag":"out","server":"127.0.0.1","server_port":%d,"password":"s3cret",)"
                     R"("tcp_fast_open":false})",
                     port),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outbound);
    t::TestEngine engine;
    auto started = engine.Start("[" + c.outbound + "]", "out");
    ASSERT_FALSE(started) << started.message();
    std::thread client([&] {
      int fd = t::Socks5Open(engine.socks_port(), "127.0.0.1", port);
      if (fd >= 0) {
        t::SendAll(fd, "hello");
        ::close(fd);
      }
    });
    pollfd ready{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    int accepted = t::AcceptLoopback(listener);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(SynAsksForFastOpen(accepted), c.fast_open);
    ::close(accepted);
    client.join();
  }
  ::close(listener);
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::outbound
