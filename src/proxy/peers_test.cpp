// Runtimes against real peers on loopback: dante (SOCKS4, SOCKS5 with UDP),
// stunnel in front of tinyproxy (the "https" protocol), dnsmasq reached by
// every DNS transport (stunnel in front of its TCP port for DNS over TLS, a
// DNS-over-HTTPS server in front of it), directly or through the chain.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "base/testing/test_ca.h"
#include "proxy/engine/dns/message.h"
#include "proxy/engine/testing/doh_server.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/runtime.h"
#include "proxy/testing/peers.h"

namespace wrenmoor::proxy {
namespace {

namespace t = engine::testing;
using Clock = std::chrono::steady_clock;

constexpr char kGet[] = "GET /size/100000 HTTP/1.1\r\nHost: web.test\r\n\r\n";
constexpr std::int64_t kGetSize = sizeof kGet - 1;

std::uint16_t PortOf(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// Whether the response carries the 100,000 bytes of kGet as its body.
::testing::AssertionResult FullBody(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  if (at != std::string::npos && response.substr(at + 4) == std::string(100000, 'x')) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << response.size() << " bytes: " << response.substr(0, 200);
}

class Peers : public ::testing::Test {
 protected:
  void StartDnsmasq() {
    std::string error;
    ASSERT_TRUE(dnsmasq_.Start(&error)) << error;
  }

  void StartDante() {
    std::string error;
    ASSERT_TRUE(dante_.Start(dir_.path(), &error)) << error;
  }

  // A test CA that the engine's TLS clients trust (through SSL_CERT_FILE)
  // and the server certificate for 127.0.0.1 it signed, in files.
  void MakeCertificates() {
    certificates_ = base::testing::MakeTestCertificates(dir_.path());
    std::ofstream(dir_.path() / "server.pem") << certificates_.server_cert_pem;
    std::ofstream(dir_.path() / "server.key") << certificates_.server_key_pem;
    ::setenv("SSL_CERT_FILE", certificates_.ca_file.c_str(), 1);
  }

  // stunnel accepting TLS on a free port in front of 127.0.0.1:port.
  void StartStunnel(t::Peer& peer, const std::string& name, std::uint16_t port, std::uint16_t& tls_port) {
    tls_port = t::FreePort();
    auto conf = dir_.path() / (name + ".conf");
    std::ofstream(conf) << "foreground = quiet\npid =\noutput = " << (dir_.path() / (name + ".log")).string() << "\n["
                        << name << "]\naccept = 127.0.0.1:" << tls_port << "\nconnect = 127.0.0.1:" << port
                        << "\ncert = " << (dir_.path() / "server.pem").string()
                        << "\nkey = " << (dir_.path() / "server.key").string() << "\n";
    std::string error;
    ASSERT_TRUE(peer.Start({"stunnel4", conf.string()}, tls_port, &error)) << error;
  }

  void StartTinyproxy() {
    tinyproxy_port_ = t::FreePort();
    auto conf = dir_.path() / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << tinyproxy_port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
                        << "BasicAuth bob hunter2\nAllow 127.0.0.1\nLogLevel Critical\n"
                        << (::geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "");
    std::string error;
    ASSERT_TRUE(tinyproxy_.Start({"tinyproxy", "-d", "-c", conf.string()}, tinyproxy_port_, &error)) << error;
  }

  static std::unique_ptr<Runtime> NewRuntime(std::vector<Node> chain, const NetworkPolicy* policy = nullptr) {
    const NetworkPolicy* policies[] = {policy};
    auto runtime = Runtime::New(chain, "127.0.0.1:0", policies);
    EXPECT_TRUE(runtime) << runtime.error().message();
    return runtime ? std::move(*runtime) : nullptr;
  }

  static Node Socks5(std::uint16_t port) { return Node{"", "socks5", "127.0.0.1", port, "", "", ""}; }

  t::TempDir dir_;
  t::HttpServer web_;
  t::Dnsmasq dnsmasq_;
  testing::Dante dante_;
  t::Peer tinyproxy_;
  t::Peer stunnel_dot_;
  t::Peer stunnel_https_;
  base::testing::TestCertificates certificates_;
  std::uint16_t tinyproxy_port_ = 0;
};

// Over SOCKS5 dante resolves names itself (it takes no SOCKS4a names).
TEST_F(Peers, DanteSocks4AndSocks5) {
  StartDante();
  struct Case {
    std::string protocol, host;
  };
  for (const auto& c : std::vector<Case>{{"socks4", "127.0.0.1"}, {"socks5", "127.0.0.1"}, {"socks5", "localhost"}}) {
    SCOPED_TRACE(c.protocol + " to " + c.host);
    auto runtime = NewRuntime({Node{"", c.protocol, "127.0.0.1", dante_.port(), "", "", ""}});
    ASSERT_TRUE(runtime);
    std::string response = t::Socks5Fetch(PortOf(runtime->Address()), c.host, web_.port(), kGet);
    EXPECT_TRUE(FullBody(response));
    EXPECT_EQ(runtime->Stats().TotalRx, static_cast<std::int64_t>(response.size()));
    EXPECT_EQ(runtime->SupportsUDP(), c.protocol == "socks5");
  }
}

TEST_F(Peers, UdpThroughDante) {
  StartDante();
  StartDnsmasq();
  auto runtime = NewRuntime({Socks5(dante_.port())});
  ASSERT_TRUE(runtime);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  auto conn = runtime->ListenPacket("127.0.0.1:" + std::to_string(dnsmasq_.port()), deadline);
  ASSERT_TRUE(conn) << conn.error().message();
  std::string query = engine::dns::BuildQuery(7, "web.test", engine::dns::kTypeA);
  ASSERT_FALSE((*conn)->SendTo(query, "127.0.0.1:" + std::to_string(dnsmasq_.port()), deadline));
  auto answer = (*conn)->ReceiveFrom(deadline);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->second, "127.0.0.1:" + std::to_string(dnsmasq_.port()));
  auto parsed = engine::dns::ParseAnswer(answer->first);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->addresses.size(), 1u);
  EXPECT_EQ(parsed->addresses.front().to_string(), "127.0.0.1");
}

TEST_F(Peers, HttpsProxyIsStunnelInFrontOfTinyproxy) {
  MakeCertificates();
  StartTinyproxy();
  std::uint16_t tls_port = 0;
  StartStunnel(stunnel_https_, "https", tinyproxy_port_, tls_port);
  auto runtime = NewRuntime({Node{"", "https", "127.0.0.1", tls_port, "bob", "hunter2", ""}});
  ASSERT_TRUE(runtime);
  std::string response = t::Socks5Fetch(PortOf(runtime->Address()), "127.0.0.1", web_.port(), kGet);
  EXPECT_TRUE(FullBody(response));
  auto wrong = NewRuntime({Node{"", "https", "127.0.0.1", tls_port, "bob", "wrong", ""}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(t::Socks5Fetch(PortOf(wrong->Address()), "127.0.0.1", web_.port(), kGet), "socks handshake failed");
}

NetworkPolicy Policy(std::string mode, std::string address, bool dns_proxy) {
  NetworkPolicy policy;
  policy.Settings.DNSMode = std::move(mode);
  policy.Settings.DNSAddress = std::move(address);
  policy.Settings.DNSStrategy = "ipv4_only";
  policy.Settings.DNSProxy = dns_proxy;
  policy.Settings.AdBlockURL = "https://filters.example/list.txt";
  return policy;
}

// Names are resolved before routing (the resolve rule) by the configured
// server: "web.test" is known to dnsmasq alone. The chain's one hop is a
// runtime of ours whose counters show whether the DNS traffic went through
// it.
TEST_F(Peers, DnsByEveryTransportThroughTheChainWhereDnsProxySays) {
  MakeCertificates();
  StartDnsmasq();
  std::uint16_t dot_port = 0;
  StartStunnel(stunnel_dot_, "dot", dnsmasq_.port(), dot_port);
  t::DohServer doh(certificates_.server_cert_pem, certificates_.server_key_pem, dnsmasq_.port());
  std::string dns = std::to_string(dnsmasq_.port());
  struct Case {
    std::string mode, address, host;
  };
  const Case cases[] = {
      {"udp", "127.0.0.1:" + dns, "web.test"},
      {"tcp", "tcp://127.0.0.1:" + dns, "web.test"},
      {"tls", "127.0.0.1:" + std::to_string(dot_port), "web.test"},
      {"https", "https://127.0.0.1:" + std::to_string(doh.port()) + "/dns-query", "web.test"},
      {"system", "", "localhost"},
  };
  for (const auto& c : cases) {
    for (bool dns_proxy : {false, true}) {
      SCOPED_TRACE(c.mode + (dns_proxy ? " through the chain" : " beside the chain"));
      auto hop = NewRuntime({});
      ASSERT_TRUE(hop);
      NetworkPolicy policy = Policy(c.mode, c.address, dns_proxy);
      auto runtime = NewRuntime({Socks5(PortOf(hop->Address()))}, &policy);
      ASSERT_TRUE(runtime);
      int doh_before = doh.answered();
      std::string response = t::Socks5Fetch(PortOf(runtime->Address()), c.host, web_.port(), kGet);
      EXPECT_TRUE(FullBody(response));
      bool through = dns_proxy && c.mode != "system";
      if (through) {
        EXPECT_GT(hop->Stats().TotalTx, kGetSize);
      } else {
        EXPECT_EQ(hop->Stats().TotalTx, kGetSize);
      }
      if (c.mode == "https") {
        EXPECT_GT(doh.answered(), doh_before);
        EXPECT_EQ(doh.last_target(), "/dns-query");
      }
    }
  }
}

TEST_F(Peers, UdpDnsBehindMicrosocksIsAnsweredOverTcp) {
  StartDnsmasq();
  std::uint16_t socks_port = t::FreePort();
  t::Peer microsocks;
  std::string error;
  ASSERT_TRUE(microsocks.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)}, socks_port, &error))
      << error;
  NetworkPolicy policy = Policy("udp", "127.0.0.1:" + std::to_string(dnsmasq_.port()), true);
  auto runtime = NewRuntime({Socks5(socks_port)}, &policy);
  ASSERT_TRUE(runtime);
  std::string response = t::Socks5Fetch(PortOf(runtime->Address()), "web.test", web_.port(), kGet);
  EXPECT_TRUE(FullBody(response));
}

}  // namespace
}  // namespace wrenmoor::proxy
