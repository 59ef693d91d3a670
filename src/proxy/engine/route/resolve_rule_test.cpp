#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::engine::route {
namespace {

namespace t = engine::testing;

// A name the rule's server knows is dialled at its address; one it does
// not know fails the client's connect, every time, and the engine serves on.
TEST(ResolveRule, KnownNamesAreDialledAndUnknownOnesRefused) {
  t::Dnsmasq dns;
  std::string error;
  ASSERT_TRUE(dns.Start(&error)) << error;
  t::HttpServer web;
  t::TestEngine engine;
  std::string servers =
      base::Sprintf(R"([{"type":"udp","tag":"lab","server":"127.0.0.1","server_port":%d}])", dns.port());
  ASSERT_FALSE(engine.Start(R"([{"type":"direct","tag":"direct"}])", "direct",
                            R"([{"action":"resolve","server":"lab"}])", servers));
  EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "web.test", web.port(), t::kGet100k)));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(t::Socks5Fetch(engine.socks_port(), "nowhere.invalid", web.port(), t::kGet100k),
              "socks handshake failed");
  }
  EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "web.test", web.port(), t::kGet100k)));
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::route
