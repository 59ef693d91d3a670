#include "proxy/engine/outbound/hysteria2/hysteria2.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "base/sprintf.h"
#include "base/strings.h"
#include "proxy/engine/crypto/blake2b.h"
#include "proxy/engine/quic/quic.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/hysteria2_server.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::engine::outbound {
namespace {

namespace t = engine::testing;
using Clock = std::chrono::steady_clock;

// Reading each byte as unsigned keeps values above 0x7f from turning negative before they are
// formatted.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += base::Sprintf("%02x", c);
  return out;
}

TEST(Blake2b, PublishedVectors) {
  // RFC 7693, appendix A, and the reference implementation's empty input.
  EXPECT_EQ(Hex(crypto::Blake2b("abc", 64)),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  EXPECT_EQ(Hex(crypto::Blake2b("", 32)), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  // The output length is itself an input to BLAKE2b, so this is not the first 32 bytes of the
  // 64-byte hash of "abc" above.
  EXPECT_EQ(Hex(crypto::Blake2b("abc", 32)), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
  // More than one block, and exactly one.
  EXPECT_EQ(crypto::Blake2b(std::string(200, 'a'), 32).size(), 32u);
  // BLAKE2b works on 128-byte blocks, so these inputs sit on either side of a block boundary. Only
  // their difference is checked, not a known value.
  EXPECT_NE(crypto::Blake2b(std::string(128, 'a'), 32), crypto::Blake2b(std::string(129, 'a'), 32));
}

TEST(Hysteria2Frames, VarintsMessagesAndPorts) {
  // The values sit at the edges of the 1, 2, 4 and 8-byte forms, which end at 63, 16383, 2^30 - 1
  // and 2^62 - 1.
  for (std::uint64_t v : {0ull, 63ull, 64ull, 16383ull, 16384ull, (1ull << 30) - 1, 1ull << 30, (1ull << 62) - 1}) {
    std::string out;
    hysteria2::AppendVarint(out, v);
    auto back = hysteria2::ReadVarint(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, v);
    EXPECT_EQ(back->second, out.size());
    // One byte less must give nothing; for the one-byte values this is the empty input.
    EXPECT_FALSE(hysteria2::ReadVarint(std::string_view(out).substr(0, out.size() - 1)));
  }
  // RFC 9000, appendix A.1.
  EXPECT_EQ(hysteria2::ReadVarint("\xc2\x19\x7c\x5e\xff\x14\xe8\x8c")->first, 151288809941952652ull);
  // 37 would fit in one byte, but the longer two-byte form has to be read as well.
  EXPECT_EQ(hysteria2::ReadVarint("\x40\x25")->first, 37u);
  // The expected bytes are the two-byte varint of 0x401, the address length 3, "a:1" itself and a
  // padding length of zero.
  EXPECT_EQ(Hex(hysteria2::TcpRequest("a:1", 0)),
            "4401"
            "03"
            "613a31"
            "00");

  // The header takes 4 + 2 + 1 + 1 bytes, one for the address length and 12 for the address, 21 in
  // all. That leaves 1179 of 1200 bytes for payload, so 3000 bytes need three fragments.
  hysteria2::UdpMessage message{7, 9, 0, 1, "127.0.0.1:53", std::string(3000, 'u')};
  auto pieces = hysteria2::Fragment(message, 1200);
  ASSERT_EQ(pieces.size(), 3u);
  std::string joined;
  // Each piece must parse by itself and carry the same session, packet and address; only the
  // fragment index moves, and joining the payloads in that order restores the message.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_LE(pieces[i].size(), 1200u);
    auto parsed = hysteria2::ParseUdpMessage(pieces[i]);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->session, 7u);
    EXPECT_EQ(parsed->packet, 9u);
    EXPECT_EQ(parsed->fragment, i);
    EXPECT_EQ(parsed->fragments, 3u);
    EXPECT_EQ(parsed->address, "127.0.0.1:53");
    joined += parsed->payload;
  }
  EXPECT_EQ(joined, message.payload);
  EXPECT_EQ(hysteria2::Fragment({1, 0, 0, 1, "h:1", "small"}, 1200).size(), 1u);
  // Even without headers, 255 fragments of 1200 bytes hold 306,000 bytes, fewer than the 400,000
  // asked for.
  EXPECT_TRUE(hysteria2::Fragment({1, 0, 0, 1, "h:1", std::string(400000, 'x')}, 1200).empty());
  EXPECT_FALSE(hysteria2::ParseUdpMessage("\0\0\0\1\0\0\1\1\x05h:1"));  // fragment beyond the count

  auto ports = hysteria2::ParsePortRanges({"443", "20000:30000", "5000-6000"});
  ASSERT_TRUE(ports);
  EXPECT_EQ(*ports, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{443, 443}, {20000, 30000}, {5000, 6000}}));
  // In turn: no digits, the reserved zero, one past 16 bits, a reversed range, no numbers, and a
  // second separator left over after the first cut.
  for (const char* bad : {"", "0", "65536", "3:2", "a:b", "1:2:3"}) {
    EXPECT_FALSE(hysteria2::ParsePortRanges({bad})) << bad;
  }
}

TEST(Hysteria2Frames, SalamanderIsTheSaltedHashXored) {
  std::string key = "cry me a r1ver";
  std::string salt = "\x01\x02\x03\x04\x05\x06\x07\x08";
  std::string packet(100, '\0');
  std::string wire = hysteria2::Obfuscate(key, salt, packet);
  // The salt's 8 bytes travel in front of the 100-byte packet, whose length does not change.
  ASSERT_EQ(wire.size(), 108u);
  EXPECT_EQ(wire.substr(0, 8), salt);
  // XOR with zeros shows the key stream: the hash repeated every 32 bytes.
  std::string hash = crypto::Blake2b(key + salt, 32);
  EXPECT_EQ(wire.substr(8, 32), hash);
  EXPECT_EQ(wire.substr(40, 32), hash);
  EXPECT_EQ(hysteria2::Deobfuscate(key, wire), packet);
  // The format has no checksum, so a wrong key shows up as different bytes and not as an error of
  // its own.
  EXPECT_NE(hysteria2::Deobfuscate("another key", wire), packet);
  // Eight bytes are a full salt with no packet behind it, and that is refused too.
  EXPECT_FALSE(hysteria2::Deobfuscate(key, "12345678"));
}

// A TCP server on 127.0.0.1 that echoes each connection and counts the
// bytes it has been sent.
class EchoServer {
 public:
  // The thread starts in the body, after all members are initialized, since it uses the listener,
  // the flags and the worker list straight away.
  EchoServer() {
    listener_ = t::ListenLoopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listener_, nullptr, nullptr);
        // A connection accepted after the stop flag was set is closed here, because no worker will
        // take it over.
        if (fd < 0 || stop_) {
          if (fd >= 0) ::close(fd);
          return;
        }
        workers_.emplace_back([this, fd] {
          char buffer[65536];
          for (;;) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // Zero means the other end closed and a negative value means an error; both end this
            // worker.
            if (n <= 0) break;
            received_ += static_cast<std::uint64_t>(n);
            if (echo_ && !t::SendAll(fd, {buffer, static_cast<std::size_t>(n)})) break;
          }
          ::close(fd);
        });
      }
    });
  }
  // The flag is set before the shutdown so that the woken accept loop returns. The accept thread
  // is joined before the workers because it is the one that adds to their list. Each worker runs
  // until its connection ends, so tests close their client socket before this runs.
  ~EchoServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  std::uint16_t port() const { return port_; }
  void set_echo(bool echo) { echo_ = echo; }
  std::uint64_t received() const { return received_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the test's thread and the server's threads use these at the same time.
  std::atomic<bool> stop_{false};
  std::atomic<bool> echo_{true};
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// A SOCKS5 CONNECT through the engine's inbound to 127.0.0.1:port; -1 on failure.
int Socks5Connect(std::uint16_t proxy_port, std::uint16_t port) {
  // On success the caller owns the descriptor and must close it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(proxy_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A reply that does not come fails the test after 20 seconds and does not hang it.
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char reply[10];
  const char hello[] = {5, 1, 0};
  // Version 5, CONNECT, a reserved zero, then address type 1 with four IPv4 bytes and the port
  // high byte first. Port 8080 is 0x1f90 and goes out as 0x1f, 0x90.
  const char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  // The steps run left to right and stop at the first failure, so reply[1] is read only after the
  // 10-byte answer has overwritten the greeting's; there it is the status, with 0 for success.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !t::SendAll(fd, {hello, sizeof hello}) || !t::RecvExactly(fd, reply, 2) ||
      !t::SendAll(fd, {request, sizeof request}) || !t::RecvExactly(fd, reply, 10) || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Hysteria2Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = t::MakeTestCertificates(dir_.path());
    ASSERT_FALSE(certs_.ca_pem.empty());
  }
  // Fills in the password only when the test gave none, but replaces the certificate paths
  // whatever the test passed.
  void StartServer(t::Hysteria2Server::Config config = {}) {
    if (config.password.empty()) config.password = "s3cret";
    config.cert_file = certs_.cert_file;
    config.key_file = certs_.key_file;
    std::string error;
    ASSERT_TRUE(server_.Start(std::move(config), &error)) << error;
  }
  // The text in extra goes in just before the closing brace, so it must be empty or begin with a
  // comma. Only the server's first port is used, and %q quotes the certificate's line breaks for
  // JSON.
  std::string Outbound(std::string_view password, std::string_view extra = "", std::string_view tag = "hy") {
    return base::Sprintf(R"({"type":"hysteria2","tag":%q,"server":"127.0.0.1","server_port":%d,"password":%q,)"
                         R"("tls":{"enabled":true,"server_name":"localhost","certificate":%q}%s})",
                         tag, server_.ports()[0], password, certs_.ca_pem, extra);
  }

  // Declared first and so destroyed last: the directory object outlives the server, which is given
  // paths to the certificate files made from it.
  t::TempDir dir_;
  t::TestCertificates certs_;
  t::HttpServer web_;
  t::UdpEchoServer echo_;
  t::Hysteria2Server server_;
};

TEST_F(Hysteria2Peer, CarriesTcpAndUdp) {
  StartServer();
  t::TestEngine engine;
  // Start returns an error that tests false on success, so ASSERT_FALSE here means the engine is
  // up. OpenThrough is read the same way below.
  ASSERT_FALSE(engine.Start("[" + Outbound("s3cret") + "]", "hy"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
  }
  EXPECT_EQ(t::Socks5UdpExchange(engine.socks_port(), echo_.port(), "ping over udp"), "ping over udp");
  // Larger than one QUIC datagram: sent in fragments.
  std::string big(3000, 'b');
  EXPECT_EQ(t::Socks5UdpExchange(engine.socks_port(), echo_.port(), big), big);
  // Every request went over the one authenticated connection.
  EXPECT_EQ(server_.Authentications(), 1);
}

TEST_F(Hysteria2Peer, WrongPasswordFailsClearlyAndFast) {
  StartServer();
  t::TestEngine engine;
  ASSERT_FALSE(engine.Start("[" + Outbound("wrong") + "]", "hy"));
  auto started = Clock::now();
  auto err = engine.OpenThrough("hy", web_.port());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("authentication failed (the server answered HTTP status 404)"), std::string::npos)
      << err.message();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(8));
  // The same refusal seen by an application: its SOCKS5 handshake fails.
  EXPECT_EQ(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k), "socks handshake failed");
  // At least one, because this does not fix whether the second request authenticates again.
  EXPECT_GE(server_.Refusals(), 1);
}

// A server that lets one stream be open at a time: a dial waiting for its
// credit gives up with the dial's connect timeout, and once the open stream
// ends the next dial gets the credit back and carries its request.
TEST_F(Hysteria2Peer, DialWaitsForStreamCreditOnlyUntilItsTimeout) {
  StartServer({.max_streams = 1});
  t::TestEngine engine;
  ASSERT_FALSE(engine.Start("[" + Outbound("s3cret", R"(,"connect_timeout":"2s")") + "]", "hy"));
  EchoServer echo;
  // This connection takes the only stream the server allows and is kept open on purpose.
  int held = Socks5Connect(engine.socks_port(), echo.port());
  ASSERT_GE(held, 0);
  std::string ping = "ping";
  std::string back(ping.size(), '\0');
  // The echoed bytes prove that the stream is open all the way through before the second dial
  // competes for it.
  ASSERT_TRUE(t::SendAll(held, ping));
  ASSERT_TRUE(t::RecvExactly(held, back.data(), back.size()));
  auto started = Clock::now();
  auto err = engine.OpenThrough("hy", web_.port());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("hysteria2: quic: the server allowed no new stream in time"), std::string::npos)
      << err.message();
  // The dial's timeout is 2 seconds; the rest is slack for a slow machine.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(6));
  ::close(held);
  EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
  // Still one, so the dial that timed out did not cost the shared connection.
  EXPECT_EQ(server_.Authentications(), 1);
}

// An engine closed while its thread is busy still ends the outbound's
// connection and timers before it lets the io_context go.
TEST_F(Hysteria2Peer, EngineClosedWhileBusyEndsTheConnectionFirst) {
  StartServer();
  // Held by pointer so that the test chooses the moment of destruction.
  auto engine = std::make_unique<t::TestEngine>();
  ASSERT_FALSE(engine->Start("[" + Outbound("s3cret") + "]", "hy"));
  EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine->socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
  engine->BusyFor(std::chrono::milliseconds(2500));
  // Destroyed right after the busy period is asked for. Nothing is checked afterwards: the test
  // passes when this returns without a crash or a hang.
  engine.reset();
}

TEST_F(Hysteria2Peer, UntrustedCertificateAndSilentServerFailClearly) {
  StartServer();
  std::filesystem::create_directories(dir_.path() / "other");
  // A second set of certificates that the running server does not use, so trusting its CA must
  // make the handshake fail.
  auto other = t::MakeTestCertificates(dir_.path() / "other");
  t::TestEngine engine;
  std::string untrusted =
      base::Sprintf(R"([{"type":"hysteria2","tag":"hy","server":"127.0.0.1","server_port":%d,"password":"s3cret",)"
                    R"("tls":{"enabled":true,"server_name":"localhost","certificate":%q}},)"
                    R"({"type":"hysteria2","tag":"silent","server":"127.0.0.1","server_port":%d,"password":"s3cret",)"
                    R"("connect_timeout":"1s","tls":{"enabled":true,"server_name":"localhost","certificate":%q}}])",
                    server_.ports()[0], other.ca_pem, t::FreePort(), certs_.ca_pem);
  // Starting succeeds although neither outbound can reach a working server; the errors appear when
  // a connection is opened.
  ASSERT_FALSE(engine.Start(untrusted, "hy"));
  auto err = engine.OpenThrough("hy", web_.port());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("hysteria2: quic"), std::string::npos) << err.message();
  auto started = Clock::now();
  // This outbound points at a port picked as free, so no handshake answer is expected and its
  // 1-second timeout has to end the dial.
  err = engine.OpenThrough("silent", web_.port());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("handshake timed out"), std::string::npos) << err.message();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

TEST_F(Hysteria2Peer, SalamanderObfuscation) {
  StartServer({.salamander = "cry me a r1ver"});
  t::TestEngine engine;
  // Two outbounds to the same server, one with the key and one without; the short timeout keeps
  // the expected failure of the second quick.
  ASSERT_FALSE(engine.Start("[" + Outbound("s3cret", R"(,"obfs":{"type":"salamander","password":"cry me a r1ver"})") +
                                "," + Outbound("s3cret", R"(,"connect_timeout":"1s")", "plain") + "]",
                            "hy"));
  EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
  EXPECT_EQ(t::Socks5UdpExchange(engine.socks_port(), echo_.port(), "ping over udp"), "ping over udp");
  // Without the obfuscation the server sees nothing it can read.
  auto err = engine.OpenThrough("plain", web_.port());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("handshake timed out"), std::string::npos) << err.message();
}

TEST_F(Hysteria2Peer, ServerWithoutUdpRefusesDatagrams) {
  StartServer({.udp = false});
  t::TestEngine engine;
  ASSERT_FALSE(engine.Start("[" + Outbound("s3cret") + "]", "hy"));
  // The last argument asks for UDP. Only that is refused, as the TCP fetch below shows.
  auto err = engine.OpenThrough("hy", echo_.port(), true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "hysteria2: the server does not relay UDP");
  EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
}

TEST_F(Hysteria2Peer, PortHoppingKeepsAStreamAcrossPorts) {
  StartServer({.ports = 3});
  const auto& ports = server_.ports();
  // The middle entry is a range of a single port, so both ways of writing a port are used.
  std::string hopping = base::Sprintf(R"(,"server_ports":["%d","%d:%d","%d"],"hop_interval":"150ms")", ports[0],
                                      ports[1], ports[1], ports[2]);
  t::TestEngine engine;
  ASSERT_FALSE(engine.Start("[" + Outbound("s3cret", hopping) + "]", "hy"));
  EchoServer echo;
  int fd = Socks5Connect(engine.socks_port(), echo.port());
  ASSERT_GE(fd, 0);
  // One stream kept open while the client moves between ports.
  std::string chunk(20000, 'h');
  std::string back(chunk.size(), '\0');
  // Counts the ports that have received at least one packet.
  auto moved = [&] {
    auto counts = server_.PacketsPerPort();
    return std::count_if(counts.begin(), counts.end(), [](std::uint64_t n) { return n > 0; });
  };
  auto deadline = Clock::now() + std::chrono::seconds(20);
  int rounds = 0;
  // Runs until all three ports were seen and ten rounds are done, or the deadline passes. Ten
  // rounds with 50 ms pauses last at least 500 ms, longer than three hop intervals of 150 ms.
  while ((moved() < 3 || rounds < 10) && Clock::now() < deadline) {
    ASSERT_TRUE(t::SendAll(fd, chunk));
    // Getting every chunk back in full and unchanged shows that no hop lost or reordered the
    // stream's bytes.
    ASSERT_TRUE(t::RecvExactly(fd, back.data(), back.size())) << "round " << rounds;
    ASSERT_EQ(back, chunk);
    ++rounds;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(fd);
  EXPECT_EQ(moved(), 3);
  // One authentication means the client moved the same connection between ports and did not open a
  // new one.
  EXPECT_EQ(server_.Authentications(), 1);
  EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
}

TEST_F(Hysteria2Peer, SendRateIsTheSmallerOfOursAndTheServers) {
  struct Case {
    std::string up_mbps;
    std::string server_rx;
    // True when the 2 MB/s limit must show in the transfer time; the other case only has to
    // deliver all the bytes.
    bool capped;
  } cases[] = {
      {R"(,"up_mbps":16)", "0", true},          // 2 MB/s of our own
      {"", "2000000", true},                    // the server's 2 MB/s
      {R"(,"up_mbps":16)", "auto", false},      // congestion control decides
      {R"(,"up_mbps":16000)", "2000000", true}  // the server's is smaller
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.up_mbps + " " + c.server_rx);
    // A server for each case, because the rate it announces is set when it starts.
    t::Hysteria2Server server;
    std::string error;
    ASSERT_TRUE(server.Start(
        {.password = "s3cret", .cert_file = certs_.cert_file, .key_file = certs_.key_file, .rx = c.server_rx}, &error))
        << error;
    std::string outbound =
        base::Sprintf(R"([{"type":"hysteria2","tag":"hy","server":"127.0.0.1","server_port":%d,"password":"s3cret",)"
                      R"("tls":{"enabled":true,"server_name":"localhost","certificate":%q}%s}])",
                      server.ports()[0], certs_.ca_pem, c.up_mbps);
    t::TestEngine engine;
    ASSERT_FALSE(engine.Start(outbound, "hy"));
    EchoServer sink;
    // With echoing off, only the sending direction carries data and is timed.
    sink.set_echo(false);
    int fd = Socks5Connect(engine.socks_port(), sink.port());
    ASSERT_GE(fd, 0);
    constexpr std::uint64_t kTotal = 3'000'000;
    auto started = Clock::now();
    std::string block(100000, 'r');
    for (std::uint64_t sent = 0; sent < kTotal; sent += block.size()) ASSERT_TRUE(t::SendAll(fd, block));
    // Waits for the bytes to reach the far end, since a finished send only means that they were
    // taken locally.
    while (sink.received() < kTotal && Clock::now() - started < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ::close(fd);
    ASSERT_EQ(sink.received(), kTotal);
    // 3 MB at 2 MB/s, less the first burst.
    if (c.capped) {
      // 3,000,000 bytes at 2,000,000 per second take 1.5 seconds; the lower bound leaves 0.3
      // seconds, or 600,000 bytes, for the burst.
      EXPECT_GT(seconds, 1.2);
    }
  }
}

TEST_F(Hysteria2Peer, BehindSocks5HopWithoutUdpIsRefused) {
  StartServer();
  std::uint16_t socks_port = t::FreePort();
  t::Peer microsocks;
  std::string error;
  ASSERT_TRUE(microsocks.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)}, socks_port, &error))
      << error;
  t::TestEngine engine;
  // The outbound names the SOCKS hop as its detour, so its QUIC packets would have to pass through
  // a proxy that relays no UDP.
  ASSERT_FALSE(engine.Start(
      base::Sprintf(R"([{"type":"socks","tag":"hop","server":"127.0.0.1","server_port":%d},)", socks_port) +
          Outbound("s3cret", R"(,"detour":"hop")") + "]",
      "hy"));
  auto started = Clock::now();
  auto err = engine.OpenThrough("hy", web_.port());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("hysteria2: QUIC needs UDP through the detour \"hop\""), std::string::npos)
      << err.message();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(8));
}

// Each case adds one bad member to an otherwise complete outbound, and starting the engine must
// fail with the matching text. The cases that test other options still enable TLS, which is
// required.
TEST(Hysteria2, RefusedOptions) {
  struct Case {
    std::string member;
    std::string error;
  } cases[] = {
      {R"("tls":{"enabled":false})", "TLS must be enabled"},
      {R"("tls":{"enabled":true},"server_ports":["3:2"])", "invalid port range"},
      {R"("tls":{"enabled":true},"obfs":{"type":"gecko","password":"abcd"})", "unknown obfuscation"},
      {R"("tls":{"enabled":true},"obfs":{"type":"salamander","password":"abc"})", "at least 4 bytes"},
      {R"("tls":{"enabled":true},"hop_interval":"0s")", "hop_interval: must be positive"},
      {R"("tls":{"enabled":true},"up_mbps":-1)", "cannot be negative"},
      {R"("tls":{"enabled":true,"reality":{"enabled":true}})", "tls.reality is not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    t::TestEngine engine;
    auto err = engine.Start(
        R"([{"type":"hysteria2","tag":"hy","server":"127.0.0.1","server_port":1,"password":"pw",)" + c.member + "}]",
        "hy");
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
  }
}

// A path that takes a given number of datagrams and then no more.
class CountingPath final : public quic::DatagramPath {
 public:
  explicit CountingPath(std::size_t room) : room_(room) {}
  bool Send(std::span<const std::uint8_t> datagram) override {
    // A refused datagram is not recorded, so the sizes list exactly what was taken, in order.
    if (sizes.size() == room_) return false;
    sizes.push_back(datagram.size());
    return true;
  }
  net::Task<void> WaitWritable() override { co_return; }
  void Start(std::function<void(std::span<const std::uint8_t>)>) override {}
  void Close() override {}
  std::vector<std::size_t> sizes;

 private:
  std::size_t room_;
};

TEST(QuicPath, SegmentsGoAsTheirOwnDatagrams) {
  // Three full segments of 100 bytes and a short last one of 40.
  std::vector<std::uint8_t> data(3 * 100 + 40, 7);
  struct Case {
    std::size_t room;
    std::size_t taken;
    std::vector<std::size_t> sizes;
  } cases[] = {{10, 340, {100, 100, 100, 40}}, {2, 200, {100, 100}}, {0, 0, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    CountingPath path(c.room);
    // The result counts bytes, not datagrams: with room for two it is 200, and with no room it is
    // 0.
    EXPECT_EQ(path.SendSegments(data, 100), c.taken);
    EXPECT_EQ(path.sizes, c.sizes);
  }

  // Through a UDP socket the kernel cuts them apart (or the path does, one
  // by one, where the kernel cannot).
  boost::asio::io_context io;
  std::uint16_t port = 0;
  // The port is passed by reference and holds the bound one afterwards.
  int receiver = t::BindUdpLoopback(port);
  ASSERT_GE(receiver, 0);
  auto socket = quic::UdpSocketPath(io.get_executor(), boost::asio::ip::make_address("127.0.0.1"), port);
  ASSERT_TRUE(socket);
  EXPECT_EQ((*socket)->SendSegments(data, 100), data.size());
  timeval timeout{5, 0};
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::vector<std::size_t> received;
  char buffer[2048];
  // Each recv returns one datagram, so the sizes show where the data was cut.
  for (int i = 0; i < 4; ++i) {
    ssize_t n = ::recv(receiver, buffer, sizeof buffer, 0);
    if (n < 0) break;
    received.push_back(static_cast<std::size_t>(n));
  }
  EXPECT_EQ(received, (std::vector<std::size_t>{100, 100, 100, 40}));

  // To a loopback address the path knows it takes datagrams as large as
  // the loopback device does, and they arrive whole.
  std::size_t largest = (*socket)->KnownMaxDatagram();
  EXPECT_GT(largest, 1452u);
  // Asks for a 1 MiB receive buffer, so that the one large datagram has room to arrive.
  int size = 1 << 20;
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  std::vector<std::uint8_t> large(largest, 9);
  EXPECT_TRUE((*socket)->Send(large));
  // One byte more than expected, so a longer datagram would show in the returned size.
  std::vector<char> whole(largest + 1);
  EXPECT_EQ(::recv(receiver, whole.data(), whole.size(), 0), static_cast<ssize_t>(largest));
  (*socket)->Close();
  ::close(receiver);
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::outbound
