#include "proxy/engine/outbound/anytls/anytls.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/sprintf.h"
#include "proxy/engine/testing/anytls_server.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::engine::outbound {
namespace {

namespace t = engine::testing;
using namespace std::chrono_literals;

class AnyTlsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = t::MakeTestCertificates(dir_.path());
    ASSERT_FALSE(certs_.ca_pem.empty());
  }
  void Start(t::AnyTlsServer& server) {
    std::string error;
    ASSERT_TRUE(server.StartTls(dir_.path(), certs_.cert_file, certs_.key_file, &error)) << error;
  }
  std::string Outbound(const t::AnyTlsServer& server, std::string_view password, std::string_view extra = "") {
    return base::Sprintf(R"({"type":"anytls","tag":"any","server":"127.0.0.1","server_port":%d,"password":%q,)"
                         R"("tls":{"enabled":true,"server_name":"localhost","certificate":%q}%s})",
                         server.tls_port(), password, certs_.ca_pem, extra);
  }
  std::string Fetch(const t::TestEngine& engine) {
    return t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k);
  }

  t::TempDir dir_;
  t::TestCertificates certs_;
  t::HttpServer web_;
  t::UdpEchoServer echo_;
};

TEST_F(AnyTlsPeer, CarriesTcpAndUdpOnOneReusedSession) {
  t::AnyTlsServer server("s3cret");
  Start(server);
  t::TestEngine engine;
  ASSERT_FALSE(engine.Start("[" + Outbound(server, "s3cret") + "]", "any"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(t::CarriedBody(Fetch(engine)));
  EXPECT_EQ(t::Socks5UdpExchange(engine.socks_port(), echo_.port(), "ping over anytls"), "ping over anytls");
  // Streams one after another ride on the idle session.
  EXPECT_EQ(server.counters().connections.load(), 1);
  EXPECT_GE(server.counters().streams.load(), 4);
  EXPECT_EQ(server.sessions_with_server_scheme(), 1);
}

TEST_F(AnyTlsPeer, WrongPasswordFailsAtOnce) {
  t::AnyTlsServer server("s3cret");
  Start(server);
  t::TestEngine engine;
  ASSERT_FALSE(engine.Start("[" + Outbound(server, "wrong") + "]", "any"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Fetch(engine), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(server.refused_logins(), 1);
}

TEST_F(AnyTlsPeer, IdleSessionsCloseAfterTheTimeoutAndTakeTheServersScheme) {
  struct Case {
    std::string members;
    int connections;
  } cases[] = {
      {R"(,"idle_session_check_interval":"100ms","idle_session_timeout":"200ms")", 2},
      {R"(,"idle_session_check_interval":"100ms","idle_session_timeout":"200ms","min_idle_session":1)", 1},
      {R"(,"idle_session_check_interval":"100ms","idle_session_timeout":"1h")", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    t::AnyTlsServer server("s3cret", "stop=3\n0=10-20\n1=50-60,c,70-80\n2=100-200");
    Start(server);
    t::TestEngine engine;
    ASSERT_FALSE(engine.Start("[" + Outbound(server, "s3cret", c.members) + "]", "any"));
    EXPECT_TRUE(t::CarriedBody(Fetch(engine)));
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(t::CarriedBody(Fetch(engine)));
    EXPECT_EQ(server.counters().connections.load(), c.connections);
    // The first session reported the default scheme and was sent the
    // server's; a later session reports that one.
    EXPECT_EQ(server.sessions_with_server_scheme(), c.connections - 1);
  }
}

TEST_F(AnyTlsPeer, BehindShadowsocks) {
  t::AnyTlsServer server("s3cret");
  Start(server);
  t::Peer ss;
  std::uint16_t ss_port = t::FreePort();
  std::string error;
  ASSERT_TRUE(ss.Start(
      {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", "pw", "-m", "aes-128-gcm", "-t", "5"},
      ss_port, &error))
      << error;
  std::string hop =
      base::Sprintf(R"({"type":"shadowsocks","tag":"ss","server":"127.0.0.1","server_port":%d,"method":"aes-128-gcm",)"
                    R"("password":"pw"})",
                    ss_port);
  std::string anytls = Outbound(server, "s3cret", R"(,"detour":"ss")");
  t::TestEngine engine;
  ASSERT_FALSE(engine.Start("[" + hop + "," + anytls + "]", "any"));
  EXPECT_TRUE(t::CarriedBody(Fetch(engine)));
  EXPECT_EQ(server.counters().connections.load(), 1);
}

TEST(AnyTls, RefusedOptions) {
  struct Case {
    std::string members;
    std::string error;
  } cases[] = {
      {R"("password":"pw")", "anytls needs TLS enabled"},
      {R"("password":"pw","tls":{"enabled":false})", "anytls needs TLS enabled"},
      {R"("tls":{"enabled":true})", "password: required"},
      {R"("password":"pw","tls":{"enabled":true},"idle_session_timeout":"0s")", "must be positive"},
      {R"("password":"pw","tls":{"enabled":true},"min_idle_session":-1)", "must not be negative"},
      {R"("password":"pw","tls":{"enabled":true},"transport":{"type":"ws"})", "unknown member \"transport\""},
      {R"("password":"pw","tls":{"enabled":true,"reality":{"enabled":true}})",
       "tls.reality: public_key \"\" is not 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    t::TestEngine engine;
    auto err =
        engine.Start(R"([{"type":"anytls","tag":"a","server":"127.0.0.1","server_port":1,)" + c.members + "}]", "a");
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
  }
  t::TestEngine engine;
  EXPECT_FALSE(engine.Start(
      R"([{"type":"anytls","tag":"a","server":"127.0.0.1","server_port":1,"password":"pw","tls":{"enabled":true},)"
      R"("min_idle_session":"2","idle_session_timeout":"1m"}])",
      "a"));
}

TEST(AnyTlsPadding, SchemeSplitsAndPadsTheFirstPackets) {
  auto scheme = anytls::ParsePaddingScheme(anytls::kDefaultPaddingScheme);
  ASSERT_TRUE(scheme);
  EXPECT_EQ(scheme->stop, 8u);
  ASSERT_EQ(scheme->packets.size(), 8u);
  EXPECT_EQ(scheme->packets[2].size(), 9u);
  EXPECT_TRUE(scheme->packets[2][1].check);

  // A short payload in packet 2: one write of 400 to 500 bytes, the rest a
  // waste frame; the check stops it there.
  auto short_writes = anytls::PadPacket(*scheme, 2, std::string(100, 'p'));
  ASSERT_EQ(short_writes.size(), 1u);
  EXPECT_GE(short_writes[0].size(), 400u);
  EXPECT_LE(short_writes[0].size(), 500u);
  EXPECT_EQ(short_writes[0].substr(0, 100), std::string(100, 'p'));
  EXPECT_EQ(short_writes[0].substr(100, 5), std::string("\x00\x00\x00\x00\x00", 5));
  EXPECT_EQ(short_writes[0].size() - 107, std::size_t(static_cast<unsigned char>(short_writes[0][105]) << 8 |
                                                      static_cast<unsigned char>(short_writes[0][106])));

  // A long payload is split in the scheme's sizes and kept whole.
  std::string payload(5000, 'q');
  auto long_writes = anytls::PadPacket(*scheme, 2, payload);
  ASSERT_EQ(long_writes.size(), 6u);
  std::string joined;
  for (const auto& write : long_writes) joined += write;
  EXPECT_EQ(joined, payload);

  // Packet 3 with nothing left after its first size pads a whole frame.
  auto padded = anytls::PadPacket(*scheme, 3, "abcdefghi");
  ASSERT_EQ(padded.size(), 2u);
  EXPECT_EQ(padded[0], "abcdefghi");
  EXPECT_EQ(padded[1][0], '\0');
  EXPECT_GE(padded[1].size(), 507u);

  // From the stop on, writes pass unchanged.
  EXPECT_EQ(anytls::PadPacket(*scheme, 8, "tail"), std::vector<std::string>{"tail"});

  for (std::string_view bad : {"stop=x", "1=5-3", "1=a-b", "1=100", "nonsense"}) {
    EXPECT_FALSE(anytls::ParsePaddingScheme(bad)) << bad;
  }
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::outbound
