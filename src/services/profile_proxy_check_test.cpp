// The proxy test of a profile through real proxies on loopback (dante as a
// SOCKS5 hop, tinyproxy as an HTTP proxy with basic authentication) against
// a loopback trace page, located with a GeoLite test database.
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>

#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "db/profiles.h"
#include "db/proxies.h"
#include "jsonutil/record.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/probe.h"
#include "proxy/testing/http_server.h"
#include "proxy/testing/peers.h"
#include "services/browser_service.h"
#include "services/probe_testutil.h"
#include "services/proxy_test_result.h"
#include "services/services_testutil.h"

namespace wrenmoor::services {
namespace {

namespace fs = std::filesystem;
using proxy::testing::Reply;
using proxy::testing::Request;

class ProfileProxyCheckTest : public testing::ServiceTest {
 protected:
  ~ProfileProxyCheckTest() override { Release(); }

  db::Proxy Saved(db::Proxy proxy) {
    EXPECT_TRUE(db::Proxies(*db_).CreateProxy(proxy).ok());
    return proxy;
  }
  db::Profile Created(db::Profile profile) {
    profile.kernel_family = "larkspire";
    EXPECT_TRUE(db::Profiles(*db_).CreateProfile(profile).ok());
    return profile;
  }
  db::Proxy Stored(const std::string& id) { return *db::Proxies(*db_).GetProxy(id).value(); }
  void StartTinyproxy() {
    tinyproxy_port_ = proxy::engine::testing::FreePort();
    const fs::path conf = root_ / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << tinyproxy_port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
                        << "BasicAuth bob hunter2\nAllow 127.0.0.1\nLogLevel Critical\n"
                        << (::geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "");
    std::string error;
    ASSERT_TRUE(tinyproxy_.Start({"tinyproxy", "-d", "-c", conf.string()}, tinyproxy_port_, &error)) << error;
  }
  void Answer(Reply reply) {
    std::lock_guard lock(mu_);
    trace_ = std::move(reply);
  }
  void Stall() {
    std::lock_guard lock(mu_);
    stall_ = true;
  }
  void WaitStalled() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return stalled_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    stall_ = false;
    changed_.notify_all();
  }
  // The trace answer, held back while the test stalls it.
  Reply Trace() {
    std::unique_lock lock(mu_);
    if (stall_) {
      stalled_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !stall_; });
    }
    return trace_;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool stall_ = false;
  bool stalled_ = false;
  Reply trace_{.body = "fl=1\nh=www\nip=81.2.69.160\nloc=GB\n"};
  testing::ProbeServer server_{[this](const Request&) { return Trace(); }};
  proxy::engine::testing::Peer tinyproxy_;
  std::uint16_t tinyproxy_port_ = 0;
};

TEST_F(ProfileProxyCheckTest, ThroughDanteAndTinyproxyTheExitIsStored) {
  proxy::testing::Dante dante;
  std::string error;
  ASSERT_TRUE(dante.Start(root_, &error)) << error;
  StartTinyproxy();
  testing::InstallLondonGeoLite(data_);
  const db::Proxy socks = Saved({.Name = "dante", .Protocol = "socks5", .Host = "127.0.0.1", .Port = dante.port()});
  const db::Proxy http = Saved({.Name = "tiny",
                                .Protocol = "http",
                                .Host = "127.0.0.1",
                                .Port = tinyproxy_port_,
                                .Username = "bob",
                                .Password = "hunter2"});
  for (const db::Proxy& saved : {socks, http}) {
    SCOPED_TRACE(saved.Name);
    const db::Profile profile = Created({.name = saved.Name, .proxy_id = saved.ID});
    auto result = service_->TestProfileProxy(profile.id);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->ip, "81.2.69.160");
    EXPECT_EQ(result->country, "GB");
    EXPECT_EQ(result->city, "London");
    EXPECT_EQ(result->time_zone, "Europe/London");
    EXPECT_EQ(result->latitude, 51.5142);
    const db::Proxy stored = Stored(saved.ID);
    EXPECT_EQ(stored.LastStatus, "ok");
    EXPECT_EQ(db::GeoOf(stored), (db::ProxyGeo{.IP = "81.2.69.160",
                                               .CountryCode = "GB",
                                               .Country = "United Kingdom",
                                               .Region = "England",
                                               .City = "London",
                                               .Latitude = 51.5142,
                                               .Longitude = -0.0931,
                                               .TimeZone = "Europe/London"}));
    EXPECT_EQ(stored.LatencyMs, result->latency_ms);
  }

  // An exit the database does not know: only the test's IP and country are
  // stored and shown.
  Answer(Reply{.body = "ip=192.0.2.7\nloc=NL\n"});
  const db::Profile profile = Created({.name = "unknown", .proxy_id = socks.ID});
  auto result = service_->TestProfileProxy(profile.id);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(jsonutil::Encode(*result),
            R"({"ip":"192.0.2.7","country":"NL","latency_ms":)" + std::to_string(result->latency_ms) + "}");
  EXPECT_EQ(db::GeoOf(Stored(socks.ID)), (db::ProxyGeo{.IP = "192.0.2.7", .CountryCode = "NL"}));

  // A failed test is stored as such.
  Answer(Reply{.status = 502});
  auto failed = service_->TestProfileProxy(profile.id);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("代理检测失败：")) << failed.error().message();
  EXPECT_EQ(Stored(socks.ID).LastStatus, "fail");
}

TEST_F(ProfileProxyCheckTest, AnEditDuringTheTestStoresNothing) {
  proxy::testing::Dante dante;
  std::string error;
  ASSERT_TRUE(dante.Start(root_, &error)) << error;
  db::Proxy saved = Saved({.Name = "dante", .Protocol = "socks5", .Host = "127.0.0.1", .Port = dante.port()});
  const db::Profile profile = Created({.name = "edited", .proxy_id = saved.ID});
  const db::Proxy before = Stored(saved.ID);
  Stall();
  auto pending = std::async(std::launch::async, [&] { return service_->TestProfileProxy(profile.id); });
  WaitStalled();
  saved.Username = "someone";
  ASSERT_TRUE(db::Proxies(*db_).UpdateProxy(saved).ok());
  Release();
  auto result = pending.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "检测期间代理配置已变更，请重新检测");
  const db::Proxy after = Stored(saved.ID);
  EXPECT_EQ(after.LastStatus, before.LastStatus);
  EXPECT_EQ(db::GeoOf(after), db::GeoOf(before));
}

TEST_F(ProfileProxyCheckTest, NothingToTest) {
  chromium::LaunchSettings chain;
  chain.proxy_chain = {chromium::ProxyEndpoint{.scheme = "socks5", .host = "127.0.0.1", .port = 1}};
  struct Case {
    db::Profile profile;
    std::string message;
  } cases[] = {
      {{.name = "none"}, "此环境使用直连，没有可检测的代理"},
      {{.name = "direct", .proxy = db::ProxyEndpoint{{R"({"scheme":"direct","host":"h","port":1})"}}},
       "此环境使用直连，没有可检测的代理"},
      {{.name = "gopher", .proxy = db::ProxyEndpoint{{R"({"scheme":"gopher","host":"h","port":1})"}}},
       "不支持的代理协议"},
      {{.name = "chain", .kernel_settings = db::LaunchSettings{{jsonutil::Encode(chain)}}},
       "当前代理检测暂不支持代理链，请使用单个代理"},
  };
  for (auto& c : cases) {
    const db::Profile profile = Created(c.profile);
    EXPECT_EQ(service_->TestProfileProxy(profile.id).error().message(), c.message) << c.profile.name;
  }
  EXPECT_EQ(service_->TestProfileProxy("absent").error().message(), "not found");
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace wrenmoor::services
