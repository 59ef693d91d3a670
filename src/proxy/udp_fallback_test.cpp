#include "proxy/udp_fallback.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/engine/blocking.h"
#include "proxy/engine/dns/message.h"
#include "proxy/engine/dns/transport.h"
#include "proxy/engine/net/tcp.h"
#include "proxy/engine/services.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy {
namespace {

namespace asio = boost::asio;
namespace net = engine::net;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

TEST(UdpFallback, AttemptBudget) {
  auto now = Clock::now();
  struct Case {
    Clock::time_point deadline;
    Clock::duration budget;
  } cases[] = {
      {now + seconds(10), seconds(2)}, {now + seconds(1), milliseconds(500)},  {now + seconds(3), milliseconds(1500)},
      {now + seconds(4), seconds(2)},  {Clock::time_point::max(), seconds(2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UdpAttemptBudget(c.deadline, now), c.budget)
        << std::chrono::duration_cast<milliseconds>(c.deadline - now).count();
  }
}

// Takes every datagram and never answers.
class SilentPacketConn final : public net::PacketConn {
 public:
  explicit SilentPacketConn(net::Executor executor) : timer_(executor, Clock::time_point::max()) {}
  net::Executor GetExecutor() override { return timer_.get_executor(); }
  net::Task<net::IoResult> SendTo(asio::const_buffer payload, const net::Destination&) override {
    co_return net::IoResult{{}, payload.size()};
  }
  net::Task<net::IoResult> ReceiveFrom(asio::mutable_buffer, net::Destination&) override {
    co_await timer_.async_wait(kTuple);
    co_return net::IoResult{asio::error::operation_aborted, 0};
  }
  void Close() override { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// A proxy that connects streams straight to IP destinations and drops UDP.
class DropsUdp final : public net::Outbound {
 public:
  explicit DropsUdp(net::Executor executor) : executor_(executor) {}
  const std::string& Tag() const override { return tag_; }
  const std::string& Type() const override { return tag_; }
  std::vector<std::string> Networks() const override { return {"tcp", "udp"}; }
  net::Task<base::Result<std::unique_ptr<net::Stream>>> Dial(net::Destination destination) override {
    ++dials;
    std::vector<asio::ip::address> addresses = {asio::ip::make_address(destination.host)};
    auto connected = co_await net::ConnectTCP(executor_, addresses, destination.port, seconds(5));
    if (!connected) co_return base::Fail(connected.error());
    co_return std::unique_ptr<net::Stream>(std::move(*connected));
  }
  net::Task<base::Result<std::unique_ptr<net::PacketConn>>> ListenPacket(net::Destination) override {
    ++datagram_sessions;
    co_return std::unique_ptr<net::PacketConn>(std::make_unique<SilentPacketConn>(executor_));
  }
  int dials = 0;
  int datagram_sessions = 0;

 private:
  net::Executor executor_;
  std::string tag_ = "drops-udp";
};

class FakeServices final : public engine::Services {
 public:
  net::Executor Executor() override { return io.get_executor(); }
  net::Outbound* FindOutbound(std::string_view tag) override { return tag == proxy.Tag() ? &proxy : nullptr; }
  net::Task<base::Result<std::vector<asio::ip::address>>> Lookup(std::string host,
                                                                 engine::DomainResolverOptions) override {
    co_return std::vector<asio::ip::address>{asio::ip::make_address(host)};
  }
  net::Task<void> RouteConnection(std::shared_ptr<net::Stream>, engine::InboundMetadata, engine::DialReply) override {
    co_return;
  }
  net::Task<void> RoutePacketConnection(std::shared_ptr<net::PacketConn>, engine::InboundMetadata) override {
    co_return;
  }
  void Log(engine::LogLevel, std::string_view) override {}

  asio::io_context io;
  DropsUdp proxy{io.get_executor()};
};

class UdpFallbackPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(dnsmasq_.Start(&error)) << error;
    engine::RegisterBuiltins(registry_);
    RegisterUdpFallbackTransport(registry_);
  }

  std::shared_ptr<engine::dns::Transport> Transport(std::string detour) {
    engine::DnsServerOptions options;
    options.type = "udp";
    options.tag = "browser-dns";
    options.detour = std::move(detour);
    options.server = "127.0.0.1";
    options.server_port = dnsmasq_.port();
    auto transport = registry_.FindDnsTransport("udp")->create(services_, options);
    EXPECT_TRUE(transport) << transport.error().message();
    return transport ? *transport : nullptr;
  }

  // One exchange for web.test on the services' loop: the answer and how
  // long it took.
  std::pair<base::Result<std::string>, Clock::duration> Exchange(engine::dns::Transport& transport,
                                                                 Clock::time_point deadline) {
    base::Result<std::string> answer = base::Fail(base::Error::New("not run"));
    auto start = Clock::now();
    asio::co_spawn(
        services_.io,
        [&]() -> net::Task<void> {
          std::string query = engine::dns::BuildQuery(0x4242, "web.test", engine::dns::kTypeA);
          answer = co_await transport.Exchange(std::move(query), deadline);
        },
        asio::detached);
    services_.io.run();
    services_.io.restart();
    return {std::move(answer), Clock::now() - start};
  }

  static void ExpectLoopbackAnswer(const base::Result<std::string>& answer) {
    ASSERT_TRUE(answer) << answer.error().message();
    auto parsed = engine::dns::ParseAnswer(*answer);
    ASSERT_TRUE(parsed) << parsed.error().message();
    ASSERT_EQ(parsed->addresses.size(), 1u);
    EXPECT_EQ(parsed->addresses.front().to_string(), "127.0.0.1");
    EXPECT_EQ(engine::dns::MessageId(*answer), 0x4242);
  }

  engine::testing::Dnsmasq dnsmasq_;
  engine::Registry registry_;
  FakeServices services_;
};

TEST_F(UdpFallbackPeer, UnansweredUdpThroughAProxyIsAskedAgainOverTcpWithinTheBudget) {
  auto transport = Transport(services_.proxy.Tag());
  ASSERT_TRUE(transport);
  struct Case {
    Clock::duration left, budget;
  } cases[] = {{seconds(10), seconds(2)}, {seconds(3), milliseconds(1500)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<milliseconds>(c.left).count());
    services_.proxy.dials = 0;
    auto [answer, took] = Exchange(*transport, Clock::now() + c.left);
    ExpectLoopbackAnswer(answer);
    EXPECT_EQ(services_.proxy.dials, 1);
    EXPECT_GE(took, c.budget);
    EXPECT_LT(took, c.left);
  }
  EXPECT_EQ(services_.proxy.datagram_sessions, 2);

  auto [late, took] = Exchange(*transport, Clock::now() - milliseconds(1));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(engine::ErrDeadlineExceeded));
  EXPECT_EQ(services_.proxy.datagram_sessions, 2);
}

// The caller's query buffer may change at once; the answer comes to the
// callback on the engine's executor.
TEST_F(UdpFallbackPeer, AsyncExchangeWorksOnItsOwnCopyOfTheQuery) {
  auto transport = std::dynamic_pointer_cast<UdpFallbackTransport>(Transport(services_.proxy.Tag()));
  ASSERT_TRUE(transport);
  std::string query = engine::dns::BuildQuery(0x4242, "web.test", engine::dns::kTypeA);
  base::Result<std::string> answer = base::Fail(base::Error::New("not called"));
  bool on_executor = false;
  transport->ExchangeAsync(query, Clock::now() + seconds(10), [&](base::Result<std::string> got) {
    on_executor = services_.io.get_executor().running_in_this_thread();
    answer = std::move(got);
  });
  query.assign(query.size(), '\0');
  services_.io.run();
  services_.io.restart();
  ExpectLoopbackAnswer(answer);
  EXPECT_TRUE(on_executor);
  EXPECT_EQ(services_.proxy.dials, 1);
}

TEST_F(UdpFallbackPeer, ServerWithoutDetourIsAskedOverUdpAlone) {
  auto transport = Transport("");
  ASSERT_TRUE(transport);
  auto [answer, took] = Exchange(*transport, Clock::now() + seconds(10));
  ExpectLoopbackAnswer(answer);
  EXPECT_EQ(services_.proxy.dials, 0);
  EXPECT_EQ(services_.proxy.datagram_sessions, 0);
}

}  // namespace
}  // namespace wrenmoor::proxy
