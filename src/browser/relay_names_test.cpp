// Where the relay child resolves site names, and its datagrams, with real
// resolvers and proxies on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/sprintf.h"
#include "browser/testing/relay_child.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/node.h"

namespace wrenmoor::browser {
namespace {

namespace peers = proxy::engine::testing;

// Answers every connection to one port of 127.0.0.1, 127.0.0.2 and
// 127.0.0.3 with the name of the address it came in on, once the request
// head has arrived: which resolver gave the address is then in the answer.
class AddressNamingServer {
 public:
  AddressNamingServer() {
    for (int attempt = 0; attempt < 20 && listeners_.empty(); ++attempt) {
      port_ = peers::FreePort();
      for (const char* address : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port_);
        ::inet_pton(AF_INET, address, &at.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0) {
          ::close(fd);
          for (const auto& [listener, name] : listeners_) ::close(listener);
          listeners_.clear();
          break;
        }
        listeners_.emplace_back(fd, address);
      }
    }
    for (const auto& [fd, name] : listeners_) {
      threads_.emplace_back([this, fd, name] {
        for (;;) {
          int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (client < 0 || stop_) {
            if (client >= 0) ::close(client);
            return;
          }
          timeval timeout{10, 0};
          ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
          std::string head;
          char buffer[1024];
          while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
          }
          if (head.find("\r\n\r\n") != std::string::npos) peers::SendAll(client, name);
          ::close(client);
        }
      });
    }
  }
  ~AddressNamingServer() {
    stop_ = true;
    for (const auto& [fd, name] : listeners_) ::shutdown(fd, SHUT_RDWR);
    for (auto& thread : threads_) thread.join();
    for (const auto& [fd, name] : listeners_) ::close(fd);
  }
  bool ok() const { return listeners_.size() == 3; }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  std::vector<std::pair<int, std::string>> listeners_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

const std::string kRequest = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";

// The system resolver knows localhost as 127.0.0.1; the bootstrap server
// answers 127.0.0.2 for it, and the resolver at the far end of the chain
// (v2ray's, a dnsmasq of its own reached only by v2ray) 127.0.0.3. The
// chain is one HTTP proxy hop on 127.0.0.2: it carries TCP alone, so a
// name it resolves went through it as the name in its request.
class RelayNames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    std::string error;
    ASSERT_TRUE(bootstrap_.Start({{"localhost", "127.0.0.2"}}, {}, &error)) << error;
    ASSERT_TRUE(far_dns_.Start({{"localhost", "127.0.0.3"}}, {}, &error)) << error;
    v2ray_port_ = peers::FreePort();
    const auto config = dir_.path() / "v2ray.json";
    std::ofstream(config) << base::Sprintf(
        R"({"log":{"loglevel":"none"},"dns":{"servers":[{"address":"127.0.0.1","port":%d}]},)"
        R"("inbounds":[{"listen":"127.0.0.2","port":%d,"protocol":"http"}],)"
        R"("outbounds":[{"protocol":"freedom","settings":{"domainStrategy":"UseIPv4"}}]})",
        far_dns_.port(), v2ray_port_);
    ASSERT_TRUE(v2ray_.Start(
        {"v2ray", "-config", config.string()}, [this] { return Accepts("127.0.0.2", v2ray_port_); }, &error))
        << error;
  }

  static bool Accepts(const char* address, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    ::close(fd);
    return connected;
  }

  std::vector<std::string> Chain(const std::string& hop_host = "127.0.0.2") const {
    return {proxy::InternalURL(proxy::Node{"", "http", hop_host, v2ray_port_, "", "", ""})};
  }

  AddressNamingServer server_;
  peers::TempDir dir_;
  peers::Dnsmasq bootstrap_, far_dns_;
  peers::Peer v2ray_;
  std::uint16_t v2ray_port_ = 0;
};

TEST_F(RelayNames, SiteNamesGoToTheSystemDirectlyAndThroughTheChainOtherwise) {
  struct Case {
    std::string name;
    bool chain;
    std::string strategy;
    std::string answered_by;
  };
  const Case cases[] = {
      {"direct, prefer_ipv4", false, "prefer_ipv4", "127.0.0.1"},
      {"direct, ipv4_only", false, "ipv4_only", "127.0.0.1"},
      {"chain, prefer_ipv4", true, "prefer_ipv4", "127.0.0.3"},
      {"chain, prefer_ipv6", true, "prefer_ipv6", "127.0.0.3"},
      {"chain, ipv4_only", true, "ipv4_only", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RelayChild relay;
    ASSERT_FALSE(relay.Start(c.chain ? Chain() : std::vector<std::string>{},
                             testing::SystemDnsPolicy(bootstrap_.address(), c.strategy)));
    EXPECT_EQ(peers::Socks5Fetch(relay.proxy_port(), "localhost", server_.port(), kRequest), c.answered_by);
  }
}

// A proxy server's own name is the bootstrap server's to resolve: the hop
// named localhost is reached on 127.0.0.2.
TEST_F(RelayNames, ProxyServerNamesGoToTheBootstrapServer) {
  testing::RelayChild relay;
  ASSERT_FALSE(relay.Start(Chain("localhost"), testing::SystemDnsPolicy(bootstrap_.address(), "prefer_ipv4")));
  EXPECT_EQ(peers::Socks5Fetch(relay.proxy_port(), "localhost", server_.port(), kRequest), "127.0.0.3");
}

// A DNS query a client sends to port 53 of a direct profile is answered by
// the system resolver as well, not by the bootstrap server.
TEST_F(RelayNames, DirectDnsQueriesAreAnsweredByTheSystem) {
  // "localhost", type A, class IN, recursion desired.
  const std::string query("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x09localhost\x00\x00\x01\x00\x01", 27);
  testing::RelayChild relay;
  ASSERT_FALSE(relay.Start({}, testing::SystemDnsPolicy(bootstrap_.address(), "prefer_ipv4")));
  peers::Socks5UdpAssociation association(relay.proxy_port());
  ASSERT_TRUE(association.ok());
  const std::string answer = association.Exchange("127.0.0.1", 53, query);
  ASSERT_GE(answer.size(), query.size() + 16);
  EXPECT_EQ(answer.substr(0, 2), "\x12\x34");
  EXPECT_EQ(answer.substr(answer.size() - 4), std::string("\x7f\x00\x00\x01", 4));
}

// Datagrams of a SOCKS5 UDP association, straight out and through one
// shadowsocks hop, to a name the system resolves and to an address.
TEST(RelayDatagrams, TwoEachWayDirectAndThroughOneHop) {
  peers::UdpEchoServer echo;
  peers::Dnsmasq bootstrap;
  std::string error;
  ASSERT_TRUE(bootstrap.Start({{"localhost", "127.0.0.2"}}, {}, &error)) << error;
  peers::Peer ss_server;
  const std::uint16_t ss_port = peers::FreePort();
  ASSERT_TRUE(ss_server.Start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", "s3cret", "-m",
                               "aes-256-gcm", "-u", "-t", "5"},
                              ss_port, &error))
      << error;
  const std::vector<std::string> hop = {proxy::InternalURL(
      proxy::Node{"", "shadowsocks", "127.0.0.1", ss_port, "", "s3cret", R"({"method":"aes-256-gcm"})"})};
  struct Case {
    std::string name;
    std::vector<std::string> upstreams;
    std::string host;
  };
  const Case cases[] = {
      {"no hop, address", {}, "127.0.0.1"},
      {"no hop, name", {}, "localhost"},
      {"one hop, address", hop, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RelayChild relay;
    ASSERT_FALSE(relay.Start(c.upstreams, testing::SystemDnsPolicy(bootstrap.address(), "prefer_ipv4")));
    peers::Socks5UdpAssociation association(relay.proxy_port());
    ASSERT_TRUE(association.ok());
    std::uint16_t from_port = 0;
    EXPECT_EQ(association.Exchange(c.host, echo.port(), "first datagram", &from_port), "first datagram");
    EXPECT_EQ(from_port, echo.port());
    EXPECT_EQ(association.Exchange(c.host, echo.port(), "second datagram"), "second datagram");
  }
}

}  // namespace
}  // namespace wrenmoor::browser
