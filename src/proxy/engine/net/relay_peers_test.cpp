// How relays end through real servers: the chains whose last hop can tell
// the server that the client has ended (a TCP shutdown, a protocol's own
// end) and those whose hop cannot (TLS without half-close, websocket).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/sock_diag.h"
#include "base/sprintf.h"
#include "proxy/engine/net/stream.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/engine/testing/session_server.h"

namespace wrenmoor::proxy::engine::net {
namespace {

namespace t = engine::testing;
using namespace std::chrono_literals;

constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr int kConnections = 20;
// An answer this late after the client's end still arrives.
constexpr auto kAnswerDelay = 1s;
// v2ray ends a connection whose one direction has ended once the other
// has been quiet this long (its default, a second, would cut the late
// answer short).
constexpr char kV2rayPolicy[] = R"("policy":{"levels":{"0":{"uplinkOnly":3,"downlinkOnly":3}}})";
// What the servers' own timers and the machine's load add to the relay's.
constexpr auto kMargin = 10s;

// Echoes what each connection brings, each piece after `delay`, and counts
// the connections that ended.
class EchoPeer {
 public:
  explicit EchoPeer(std::chrono::milliseconds delay)
      : server_([this, delay](int fd) {
          char buffer[4096];
          ssize_t n = 0;
          while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            std::this_thread::sleep_for(delay);
            if (!t::SendAll(fd, std::string_view(buffer, static_cast<std::size_t>(n)))) break;
          }
          ++ended_;
        }) {}
  std::uint16_t port() const { return server_.port(); }
  int ended() const { return ended_; }

 private:
  std::atomic<int> ended_{0};
  t::ConcurrentLoopbackServer server_;
};

std::set<std::uint32_t> OwnSocketInodes() {
  std::set<std::uint32_t> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || !target.starts_with("socket:[")) continue;
    inodes.insert(static_cast<std::uint32_t>(std::stoul(target.substr(8))));
  }
  return inodes;
}

// This process's TCP connections accepted on `inbound_port` or made to
// `server_port`; -1 when the kernel did not answer.
int HeldConnections(std::uint16_t inbound_port, std::uint16_t server_port) {
  base::TcpSocketQuery query;
  query.family = AF_INET;
  query.states = ~(1u << 10);  // all but listeners
  auto sockets = base::QueryTcpSockets(query);
  if (!sockets) return -1;
  auto own = OwnSocketInodes();
  int held = 0;
  for (const auto& socket : *sockets) {
    if (!own.contains(socket.inode)) continue;
    if (socket.local.port == inbound_port || socket.remote.port == server_port) ++held;
  }
  return held;
}

struct Chain {
  const char* name;
  enum Server { kV2ray, kTrojan } server;
  // v2ray's inbound ("port" filled in) or nothing.
  std::string inbound;
  // The engine's outbound, "%d" for the server's port.
  std::string outbound;
};

class RelayThroughPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = t::MakeTestCertificates(dir_.path());
    ASSERT_FALSE(certs_.ca_pem.empty());
  }

  std::vector<Chain> Chains() const {
    auto v2ray_tls = [&](const std::string& network) { return t::V2rayStreamSettings(network, true, certs_); };
    auto engine_tls = [&](const std::string& network) { return t::EngineLayers(network, true, certs_); };
    auto vmess = [&](const std::string& network) {
      return Chain{"", Chain::kV2ray,
                   base::Sprintf(R"({"protocol":"vmess","settings":{"clients":[{"id":%q,"alterId":0}]},%s})", kUuid,
                                 v2ray_tls(network)),
                   base::Sprintf(R"({"type":"vmess","tag":"out","server":"127.0.0.1","server_port":%%d,"uuid":%q,)"
                                 R"("security":"aes-128-gcm","alter_id":0%s})",
                                 kUuid, engine_tls(network))};
    };
    auto vless = [&](const std::string& network) {
      return Chain{"", Chain::kV2ray,
                   base::Sprintf(R"({"protocol":"vless","settings":{"clients":[{"id":%q}],"decryption":"none"},%s})",
                                 kUuid, v2ray_tls(network)),
                   base::Sprintf(R"({"type":"vless","tag":"out","server":"127.0.0.1","server_port":%%d,"uuid":%q%s})",
                                 kUuid, engine_tls(network))};
    };
    auto named = [](const char* name, Chain chain) {
      chain.name = name;
      return chain;
    };
    return {
        named("vmess over websocket and TLS", vmess("ws")),
        named("vmess over TLS", vmess("tcp")),
        named("vless over websocket and TLS", vless("ws")),
        named("vless over TLS", vless("tcp")),
        {"trojan over TLS", Chain::kTrojan, "",
         base::Sprintf(R"({"type":"trojan","tag":"out","server":"127.0.0.1","server_port":%%d,"password":"s3cret",)"
                       R"("tls":{"enabled":true,"server_name":"localhost","certificate":%q}})",
                       certs_.ca_pem)},
        {"shadowsocks over TCP", Chain::kV2ray,
         R"({"protocol":"shadowsocks","settings":{"method":"aes-128-gcm","password":"s3cret","network":"tcp"}})",
         R"({"type":"shadowsocks","tag":"out","server":"127.0.0.1","server_port":%d,"method":"aes-128-gcm",)"
         R"("password":"s3cret"})"},
    };
  }

  // The chain's server on a free port.
  void StartServer(const Chain& chain, t::Peer& peer, std::uint16_t port) {
    std::string error;
    if (chain.server == Chain::kV2ray) {
      ASSERT_TRUE(t::StartV2ray(peer, dir_.path(), port, chain.inbound, &error, kV2rayPolicy))
          << chain.name << ": " << error;
      return;
    }
    auto config = dir_.path() / ("trojan-" + std::to_string(port) + ".json");
    std::ofstream(config) << base::Sprintf(
        R"({"run_type":"server","local_addr":"127.0.0.1","local_port":%d,"remote_addr":"127.0.0.1",)"
        R"("remote_port":%d,"password":["s3cret"],"log_level":5,)"
        R"("ssl":{"cert":%q,"key":%q,"alpn":["http/1.1"]}})",
        port, t::FreePort(), certs_.cert_file.string(), certs_.key_file.string());
    ASSERT_TRUE(peer.Start({"trojan", "-c", config.string()}, port, &error)) << chain.name << ": " << error;
  }

  t::TempDir dir_;
  t::TestCertificates certs_;
};

// Clients that send, read the echo and close: once the relay's quiet time
// has passed, the engine holds no connection from them or to the server,
// whether or not the chain could carry the client's end, and the echo peer
// behind the server saw every connection end. A client that half-closes
// after its request still gets an answer that comes a while after its end.
TEST_F(RelayThroughPeers, NoConnectionOutlivesItsClient) {
  struct Running {
    const Chain* chain;
    std::uint16_t server_port = t::FreePort();
    t::Peer server;
    t::TestEngine engine;
    EchoPeer echo{0ms};
    EchoPeer late_echo{kAnswerDelay};
    std::vector<std::thread> half_closers;
    std::atomic<int> answered{0};
  };
  const auto chains = Chains();
  std::vector<std::unique_ptr<Running>> running;
  for (const auto& chain : chains) {
    auto& run = *running.emplace_back(std::make_unique<Running>());
    run.chain = &chain;
    StartServer(chain, run.server, run.server_port);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(run.engine.Start("[" + base::Sprintf(chain.outbound, run.server_port) + "]", "out")) << chain.name;
  }
  for (auto& run : running) {
    SCOPED_TRACE(run->chain->name);
    for (int i = 0; i < kConnections; ++i) {
      int fd = t::Socks5Open(run->engine.socks_port(), "127.0.0.1", run->echo.port());
      ASSERT_GE(fd, 0);
      char echoed = 0;
      EXPECT_TRUE(t::SendAll(fd, "x") && t::RecvExactly(fd, &echoed, 1) && echoed == 'x');
      ::close(fd);
    }
    run->half_closers.emplace_back([&run = *run] {
      if (t::Socks5HalfCloseFetch(run.engine.socks_port(), "127.0.0.1", run.late_echo.port(), "request") == "request") {
        ++run.answered;
      }
    });
  }
  for (auto& run : running) {
    for (auto& thread : run->half_closers) thread.join();
  }
  auto deadline = std::chrono::steady_clock::now() + kRelayQuietAfterUncarriedEnd + kMargin;
  for (auto& run : running) {
    SCOPED_TRACE(run->chain->name);
    EXPECT_EQ(run->answered, 1);
    int held = 0;
    while ((held = HeldConnections(run->engine.socks_port(), run->server_port)) != 0 ||
           run->echo.ended() < kConnections || run->late_echo.ended() < 1) {
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(held, 0);
    EXPECT_EQ(run->echo.ended(), kConnections);
    EXPECT_EQ(run->late_echo.ended(), 1);
  }
}

// A destination that speaks first (a mail or SSH server) greets a client
// that only reads: the protocol's request reaches the server without
// waiting for the client's first bytes.
TEST_F(RelayThroughPeers, ADestinationThatSpeaksFirstGreetsAClientThatOnlyReads) {
  constexpr std::string_view kGreeting = "220 ready\r\n";
  t::ConcurrentLoopbackServer greeter([kGreeting](int fd) {
    if (!t::SendAll(fd, kGreeting)) return;
    char byte;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
  });
  for (const auto& chain : Chains()) {
    SCOPED_TRACE(chain.name);
    std::uint16_t server_port = t::FreePort();
    t::Peer server;
    StartServer(chain, server, server_port);
    if (HasFatalFailure()) return;
    t::TestEngine engine;
    ASSERT_FALSE(engine.Start("[" + base::Sprintf(chain.outbound, server_port) + "]", "out"));
    for (int i = 0; i < 5; ++i) {
      int fd = t::Socks5Open(engine.socks_port(), "127.0.0.1", greeter.port());
      ASSERT_GE(fd, 0);
      timeval timeout{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::string greeting(kGreeting.size(), '\0');
      EXPECT_TRUE(t::RecvExactly(fd, greeting.data(), greeting.size()));
      EXPECT_EQ(greeting, kGreeting);
      ::close(fd);
    }
  }
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::net
