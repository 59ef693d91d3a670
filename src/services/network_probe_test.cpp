/*
 * Drives ProbeProfileLaunchNetwork through a local probe server whose trace answer a test can
 * replace, both directly and through a SOCKS server, and checks the two launch predicates on plain
 * values. The fixture also puts a trap proxy into the environment and fails a test that connected
 * to it. Location details appear after a GeoLite database is installed in the data directory, so
 * the tests probe before and after that step.
 */
#include "services/network_probe.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "proxy/testing/http_server.h"
#include "proxy/testing/peers.h"
#include "services/probe_testutil.h"

namespace wrenmoor::services {
namespace {

namespace c = chromium;
namespace fs = std::filesystem;
using proxy::testing::Reply;
using proxy::testing::Request;

// The member order matters: the mutex and the answer are declared before the server whose handler
// uses them, so they exist before its first request and outlive it.
class NetworkProbeTest : public ::testing::Test {
 protected:
  NetworkProbeTest() {
    auto opened = db::DB::Open(dir_.path());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
  }
  ~NetworkProbeTest() override {
    // The direct probe must not take the environment's proxy.
    EXPECT_EQ(proxy_trap_.Connections(), 0u) << "the proxy was used";
    (void)db_->Close();
  }

  void Answer(Reply reply) {
    // The server's handler reads the answer under the same lock, so a request sees either the old
    // answer or the new one in full.
    std::lock_guard lock(mu_);
    trace_ = std::move(reply);
  }
  base::Result<db::ProxyGeo> Probe(const std::optional<c::ProxyEndpoint>& endpoint) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), kLaunchProbeTimeout);
    return ProbeProfileLaunchNetwork(ctx, *db_, dir_.path(), endpoint);
  }

  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  proxy::testing::EnvironmentProxyTrap proxy_trap_{{"http_proxy", "HTTP_PROXY"}};
  std::mutex mu_;
  // The default answer names a country as well, which lets the tests show which road makes use of
  // it.
  Reply trace_{.body = "fl=1\nh=www\nip=81.2.69.160\nloc=GB\n"};
  testing::ProbeServer server_{[this](const Request&) {
    std::lock_guard lock(mu_);
    return trace_;
  }};
};

TEST_F(NetworkProbeTest, Direct) {
  auto plain = Probe(std::nullopt);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  // Without a GeoLite database the direct road knows the IP alone: the "loc=GB" of the trace page
  // is not taken over.
  EXPECT_EQ(*plain, (db::ProxyGeo{.IP = "81.2.69.160"}));
  const auto requests = server_.Requests();
  // back() on an empty list would be undefined, so the test must stop here if no request arrived.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().Header("User-Agent"), "Wrenmoor/1.0");

  testing::InstallLondonGeoLite(dir_.path());
  // The scheme "direct" takes the same road as no endpoint at all, and naming the channel
  // "geolite2" is accepted. The server's answer has not changed; the extra fields come from the
  // installed database.
  auto located = Probe(c::ProxyEndpoint{.scheme = "direct", .ip_channel = "geolite2"});
  ASSERT_TRUE(located.has_value()) << located.error().message();
  EXPECT_EQ(*located, (db::ProxyGeo{.IP = "81.2.69.160",
                                    .CountryCode = "GB",
                                    .Country = "United Kingdom",
                                    .Region = "England",
                                    .City = "London",
                                    .Latitude = 51.5142,
                                    .Longitude = -0.0931,
                                    .TimeZone = "Europe/London",
                                    .HasLatitude = true,
                                    .HasLongitude = true}));
}

TEST_F(NetworkProbeTest, Refusals) {
  // These two are refused from the settings themselves, one for its channel and one for its
  // scheme.
  EXPECT_EQ(Probe(c::ProxyEndpoint{.scheme = "direct", .ip_channel = "ipinfo"}).error().message(),
            "当前 IP 查询渠道尚未接入，请选择 GeoLite2");
  EXPECT_EQ(Probe(c::ProxyEndpoint{.scheme = "gopher", .host = "h", .port = 1}).error().message(), "不支持的代理协议");
  // The third answer holds a valid address after a space and is still refused; the fourth holds a
  // valid line, but its status decides first.
  const std::pair<Reply, std::string> answers[] = {
      {Reply{.body = "fl=1\nh=www\n"}, "ip not found"},
      {Reply{.body = "ip=not-an-ip\n"}, "网络服务未返回有效出口 IP"},
      {Reply{.body = "ip= 81.2.69.160\n"}, "网络服务未返回有效出口 IP"},
      {Reply{.status = 502, .body = "ip=81.2.69.160\n"}, "HTTP 502"},
  };
  for (const auto& [reply, message] : answers) {
    Answer(reply);
    EXPECT_EQ(Probe(std::nullopt).error().message(), message);
  }
  auto cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled->Cancel();
  // The cancelled context must still be recognisable by its error value after passing through the
  // direct request and the probe.
  EXPECT_TRUE(ProbeProfileLaunchNetwork(cancelled, *db_, dir_.path(), std::nullopt).error().Is(base::ErrCanceled));
  EXPECT_EQ(ProxyNodesFromEndpoint(std::nullopt).error().message(), "此环境使用直连，没有可检测的代理");
}

// Sends the probe through a SOCKS5 server on this machine, so the proxy road is covered from the
// endpoint to the location.
TEST_F(NetworkProbeTest, ThroughDante) {
  proxy::testing::Dante dante;
  std::string error;
  ASSERT_TRUE(dante.Start(dir_.path(), &error)) << error;
  const c::ProxyEndpoint endpoint{.scheme = "socks5", .host = "127.0.0.1", .port = dante.port()};
  auto found = Probe(endpoint);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  // Still without a GeoLite database, but here the country is known, because the proxy test
  // reports it along with the IP.
  EXPECT_EQ(*found, (db::ProxyGeo{.IP = "81.2.69.160", .CountryCode = "GB"}));
  testing::InstallLondonGeoLite(dir_.path());
  found = Probe(endpoint);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->City, "London");
  EXPECT_EQ(found->TimeZone, "Europe/London");
  Answer(Reply{.body = "ip=bogus\n"});
  // An answer without a valid address fails even though the GeoLite database is now installed.
  EXPECT_FALSE(Probe(endpoint).has_value());
}

TEST(LaunchCheckNeeds, IPAndChain) {
  c::Fingerprint fp;
  EXPECT_FALSE(LaunchCheckNeedsIP(fp));
  // The unary plus turns each lambda into a plain function pointer, which gives the braced list a
  // single element type to loop over.
  for (auto edit :
       {+[](c::Fingerprint& f) { f.timezone.mode = "ip"; }, +[](c::Fingerprint& f) { f.locale.mode = "ip"; },
        +[](c::Fingerprint& f) { f.geo.mode = "ip"; }, +[](c::Fingerprint& f) { f.webrtc.mode = "proxy"; },
        +[](c::Fingerprint& f) { f.webrtc.mode = "forward"; }}) {
    // A new fingerprint for each edit shows that each of these modes is enough by itself.
    c::Fingerprint changed;
    edit(changed);
    EXPECT_TRUE(LaunchCheckNeedsIP(changed));
  }
  c::LaunchSettings settings;
  EXPECT_FALSE(LaunchCheckUsesProxyChain(std::nullopt, settings));
  settings.proxy_chain = {c::ProxyEndpoint{.scheme = "socks5", .host = "h", .port = 1}};
  EXPECT_TRUE(LaunchCheckUsesProxyChain(std::nullopt, settings));
  // An endpoint with all fields empty counts as none, so the chain is used.
  EXPECT_TRUE(LaunchCheckUsesProxyChain(c::ProxyEndpoint{}, settings));
  EXPECT_FALSE(LaunchCheckUsesProxyChain(c::ProxyEndpoint{.scheme = "direct"}, settings));
  // A host without a scheme is not an empty endpoint, so the chain must not take its place.
  EXPECT_FALSE(LaunchCheckUsesProxyChain(c::ProxyEndpoint{.host = "h"}, settings));
}

}  // namespace
}  // namespace wrenmoor::services
