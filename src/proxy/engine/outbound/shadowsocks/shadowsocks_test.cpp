/*
 * Runs the shadowsocks outbound end to end, then checks its refusals and its ciphers. The traffic
 * tests start a server, load a single-outbound configuration into a TestEngine and send an HTTP
 * fetch or a UDP echo through the engine's SOCKS port, so a pass needs both directions to work.
 * ShadowsocksPeer drives an external ss-server process, while the UDP-over-TCP and 2022 tests use
 * in-process test servers. Refusal tests expect Start to fail and search its message; cipher tests
 * call the cipher code directly.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "proxy/engine/outbound/shadowsocks/cipher.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/engine/testing/ss2022_server.h"

namespace wrenmoor::proxy::engine::outbound {
namespace {

namespace t = engine::testing;

// `extra` is pasted unquoted right after the password, so it must be empty or start with a comma
// and hold valid JSON members: ,"network":"tcp" gives ..."password":"pw","network":"tcp"}]. Method
// and password are quoted by %q.
std::string Outbound(std::uint16_t port, std::string_view method, std::string_view password,
                     std::string_view extra = "") {
  return base::Sprintf(
      R"([{"type":"shadowsocks","tag":"ss","server":"127.0.0.1","server_port":%d,"method":%q,"password":%q%s}])", port,
      method, password, extra);
}

class ShadowsocksPeer : public ::testing::Test {
 protected:
  // Takes a new free port on each call, so the engine's configuration has to be built after it
  // from port_. The password is fixed to s3cret, -u turns on UDP relay, and plugin arguments go at
  // the end of the command line.
  void StartServer(std::string_view method, std::vector<std::string> plugin = {}) {
    port_ = t::FreePort();
    std::vector<std::string> argv = {"ss-server",           "-s", "127.0.0.1", "-p",
                                     std::to_string(port_), "-k", "s3cret",    "-m",
                                     std::string(method),   "-u", "-t",        "5"};
    argv.insert(argv.end(), plugin.begin(), plugin.end());
    std::string error;
    ASSERT_TRUE(server_.Start(argv, port_, &error)) << error;
  }

  // Members are destroyed in reverse order, so server_ goes before the directory that holds its
  // certificate files.
  t::TempDir dir_;
  t::HttpServer web_;
  t::UdpEchoServer echo_;
  t::Peer server_;
  std::uint16_t port_ = 0;
};

TEST_F(ShadowsocksPeer, EveryMethodCarriesTcpAndUdp) {
  // ss-server has no "none"; the UDP-over-TCP test server below speaks it.
  for (std::string_view method :
       {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    StartServer(method);
    t::TestEngine engine;
    // Start returns an error that tests true on failure, so ASSERT_FALSE means the engine came up.
    ASSERT_FALSE(engine.Start(Outbound(port_, method, "s3cret"), "ss"));
    EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
    EXPECT_EQ(t::Socks5UdpExchange(engine.socks_port(), echo_.port(), "ping over udp"), "ping over udp");
    // The fixture has one server_, which has to stop before the next method can start it again.
    server_.Stop();
  }
}

TEST_F(ShadowsocksPeer, WrongPasswordCarriesNothing) {
  StartServer("aes-256-gcm");
  t::TestEngine engine;
  ASSERT_FALSE(engine.Start(Outbound(port_, "aes-256-gcm", "wrong"), "ss"));
  // The dial still succeeds, since the outbound sends the address without waiting for an answer.
  // The wrong key therefore shows as an empty body and not as a failed SOCKS handshake.
  EXPECT_EQ(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k), "");
}

TEST_F(ShadowsocksPeer, NetworkOptionRefusesTheOtherKind) {
  StartServer("aes-128-gcm");
  t::TestEngine tcp_only;
  ASSERT_FALSE(tcp_only.Start(Outbound(port_, "aes-128-gcm", "s3cret", R"(,"network":"tcp")"), "ss"));
  EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(tcp_only.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
  EXPECT_EQ(t::Socks5UdpExchange(tcp_only.socks_port(), echo_.port(), "ping"), "");
  t::TestEngine udp_only;
  ASSERT_FALSE(udp_only.Start(Outbound(port_, "aes-128-gcm", "s3cret", R"(,"network":"udp")"), "ss"));
  // Here Dial itself refuses TCP, so the client already sees the failure in the SOCKS handshake.
  // In the opposite case above, the refused UDP shows as no reply.
  EXPECT_EQ(t::Socks5Fetch(udp_only.socks_port(), "127.0.0.1", web_.port(), t::kGet100k), "socks handshake failed");
  EXPECT_EQ(t::Socks5UdpExchange(udp_only.socks_port(), echo_.port(), "ping"), "ping");
}

TEST_F(ShadowsocksPeer, ObfsLocalHttpAndTls) {
  for (std::string mode : {"http", "tls"}) {
    SCOPED_TRACE(mode);
    // The server side runs obfs-server in the same mode as the client; http and tls wrap the first
    // bytes differently and do not understand each other.
    StartServer("chacha20-ietf-poly1305", {"--plugin", "obfs-server", "--plugin-opts", "obfs=" + mode});
    t::TestEngine engine;
    std::string plugin =
        base::Sprintf(R"(,"plugin":"obfs-local","plugin_opts":"obfs=%s;obfs-host=www.example.com")", mode);
    ASSERT_FALSE(engine.Start(Outbound(port_, "chacha20-ietf-poly1305", "s3cret", plugin), "ss"));
    EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
    // A second fetch needs a second dial, and so new codecs that must send their opening request
    // or hello again.
    EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
    server_.Stop();
  }
}

TEST_F(ShadowsocksPeer, V2rayPluginWebsocketWithAndWithoutTls) {
  auto certs = t::MakeTestCertificates(dir_.path());
  ASSERT_FALSE(certs.ca_pem.empty());
  struct Case {
    std::string server_opts;
    // The first case is a plain websocket on a path. The second adds TLS and an explicit mux=1,
    // and its certRaw value stays open until the CA body is appended below.
    std::string client_opts;
  } cases[] = {
      {"server;path=/ws;host=localhost", "path=/ws;host=localhost"},
      {"server;tls;host=localhost;cert=" + certs.cert_file.string() + ";key=" + certs.key_file.string(),
       "tls;host=localhost;mux=1;certRaw="},
  };
  // certRaw carries the CA's Base64 body without its armour.
  std::string body;
  // Leaves out empty lines and the BEGIN and END lines, and joins the rest without line breaks,
  // because the option is a single line of text.
  for (const auto& line : base::Split(certs.ca_pem, "\n")) {
    if (!line.empty() && line.rfind("-----", 0) != 0) body += line;
  }
  cases[1].client_opts += body;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_opts);
    StartServer("aes-128-gcm", {"--plugin", "ss-v2ray-plugin", "--plugin-opts", c.server_opts});
    t::TestEngine engine;
    ASSERT_FALSE(engine.Start(Outbound(port_, "aes-128-gcm", "s3cret",
                                       base::Sprintf(R"(,"plugin":"v2ray-plugin","plugin_opts":%q)", c.client_opts)),
                              "ss"));
    EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
    server_.Stop();
  }
}

// No peer here speaks UDP over TCP: a test server written from its public
// description stands in.
TEST(Shadowsocks, UdpOverTcpVersion2) {
  t::UotServer server;
  t::UdpEchoServer echo;
  // The option may be a bare true or an object that names the version; both must give the same
  // result. The empty password is accepted because "none" needs no key.
  for (std::string_view uot : {R"(,"udp_over_tcp":true)", R"(,"udp_over_tcp":{"enabled":true,"version":2})"}) {
    SCOPED_TRACE(uot);
    t::TestEngine engine;
    ASSERT_FALSE(engine.Start(Outbound(server.port(), "none", "", uot), "ss"));
    EXPECT_EQ(t::Socks5UdpExchange(engine.socks_port(), echo.port(), "ping over tcp"), "ping over tcp");
  }
}

TEST(Shadowsocks, RefusedOptions) {
  struct Case {
    std::string extra;
    std::string error;
  } cases[] = {
      // A file named by a plugin option is never opened.
      {R"(,"plugin":"v2ray-plugin","plugin_opts":"tls;cert=/etc/passwd")", "cert names a local file"},
      {R"(,"plugin":"simple-obfs","plugin_opts":"obfs=http")", "unknown plugin"},
      {R"(,"network":"sctp")", "unknown network"},
      {R"(,"udp_over_tcp":{"enabled":true,"version":1})", "only version 2"},
      {R"(,"multiplex":{"enabled":true,"brutal":{"enabled":true}})", "multiplex.brutal is not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    t::TestEngine engine;
    // No server is running: the error has to come from Start itself, before anything is dialed.
    auto err = engine.Start(Outbound(1, "aes-128-gcm", "pw", c.extra), "ss");
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
  }
}

// `size` counts raw key bytes, not characters of the Base64 text, because the key check measures
// the decoded length.
std::string RandomKey(std::size_t size) {
  std::string key(size, '\0');
  base::RandomBytes(key.data(), key.size());
  return base::EncodeBase64(key, base::Base64Alphabet::kStandard, true);
}

// Debian's ss-server predates the 2022 methods: a test server written from
// their public description stands in.
TEST(Shadowsocks2022, EveryMethodCarriesTcpAndUdp) {
  t::HttpServer web;
  t::UdpEchoServer echo;
  // Each method is paired with its key length in bytes; a key of another length would be refused
  // when the options are read.
  for (auto [method, size] : {std::pair{"2022-blake3-aes-128-gcm", 16}, std::pair{"2022-blake3-aes-256-gcm", 32},
                              std::pair{"2022-blake3-chacha20-poly1305", 32}}) {
    SCOPED_TRACE(method);
    std::string key = RandomKey(size);
    t::Shadowsocks2022Server server(method, key);
    t::TestEngine engine;
    ASSERT_FALSE(engine.Start(Outbound(server.port(), method, key), "ss"));
    EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web.port(), t::kGet100k)));
    EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web.port(), t::kGet100k)));
    EXPECT_EQ(t::Socks5UdpExchange(engine.socks_port(), echo.port(), "ping over udp"), "ping over udp");
    EXPECT_EQ(t::Socks5UdpExchange(engine.socks_port(), echo.port(), "again"), "again");
    // The repeated fetch and exchange would expose state carried over wrongly from the first ones;
    // a count of zero shows that the server turned nothing away in between.
    EXPECT_EQ(server.refused(), 0);
  }
}

TEST(Shadowsocks2022, WrongKeyCarriesNothing) {
  t::HttpServer web;
  t::Shadowsocks2022Server server("2022-blake3-aes-256-gcm", RandomKey(32));
  t::TestEngine engine;
  // Both keys have the right length but are drawn separately, so the options pass and the mismatch
  // first shows at the server, which counts one refusal for the one fetch.
  ASSERT_FALSE(engine.Start(Outbound(server.port(), "2022-blake3-aes-256-gcm", RandomKey(32)), "ss"));
  EXPECT_EQ(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web.port(), t::kGet100k), "");
  EXPECT_EQ(server.refused(), 1);
}

// Covers keys too long and too short, text that is not Base64, an empty password and two keys
// joined by a colon. The empty one is reported as a length of 0, not as "required", because the
// 2022 branch decodes it like any other key.
TEST(Shadowsocks2022, KeysAreCheckedWhenRead) {
  struct Case {
    std::string method;
    std::string password;
    std::string error;
  } cases[] = {
      {"2022-blake3-aes-128-gcm", RandomKey(32), "must be 16 bytes, not 32"},
      {"2022-blake3-chacha20-poly1305", RandomKey(16), "must be 32 bytes, not 16"},
      {"2022-blake3-aes-256-gcm", "not base64!", "not Base64"},
      {"2022-blake3-aes-256-gcm", "", "must be 32 bytes, not 0"},
      {"2022-blake3-aes-128-gcm", RandomKey(16) + ":" + RandomKey(16), "several keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.password);
    t::TestEngine engine;
    auto err = engine.Start(Outbound(1, c.method, c.password), "ss");
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
  }
}

TEST(ShadowsocksCipher, ChunksRoundTripAndRefuseTampering) {
  auto method = *shadowsocks::FindMethod("xchacha20-ietf-poly1305");
  std::string key = shadowsocks::PasswordKey("pw", method.key_size);
  shadowsocks::ChunkEncoder encoder(method, key);
  std::string wire;
  // A chunk holds at most 16383 bytes of payload, so 40000 bytes need at least three.
  std::string big(40000, 'a');
  encoder.Encode(big, wire);
  encoder.Encode("tail", wire);
  shadowsocks::ChunkDecoder decoder(method, key);
  std::string plain;
  // Pieces of 1000 bytes ignore chunk borders, so the decoder has to keep partial lengths, data
  // and tags between calls.
  for (std::size_t i = 0; i < wire.size(); i += 1000) {
    ASSERT_TRUE(decoder.Feed(std::string_view(wire).substr(i, 1000), plain));
  }
  EXPECT_EQ(plain, big + "tail");
  // The salt fills bytes 0 to 31, the sealed length 32 and 33, and its tag 34 to 49. Byte 40 is
  // thus inside the first tag, and decoding must fail before any payload comes out.
  wire[40] ^= 1;
  shadowsocks::ChunkDecoder tampered(method, key);
  std::string none;
  EXPECT_FALSE(tampered.Feed(wire, none));
  // A failed decoder has to stay failed, whatever is fed to it afterwards.
  EXPECT_FALSE(tampered.Feed("more", none));
}

TEST(ShadowsocksCipher, PasswordKeyIsOpenSSLBytesToKey) {
  // EVP_BytesToKey(MD5, no salt) of "foobar" for a 32-byte key.
  std::string key = shadowsocks::PasswordKey("foobar", 32);
  std::string hex;
  // Going through unsigned char keeps bytes above 0x7f from being sign-extended: 0xf6 prints as
  // f6.
  for (unsigned char c : key) hex += base::Sprintf("%02x", c);
  // MD5 gives 16 bytes, so a 32-byte key takes two rounds: the MD5 of the password, then the MD5
  // of that digest followed by the password.
  EXPECT_EQ(hex, "3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf");
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::outbound
