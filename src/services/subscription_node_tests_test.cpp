#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appevents/events.h"
#include "base/sprintf.h"
#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "db/proxies.h"
#include "db/subscriptions.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/probe.h"
#include "proxy/testing/http_server.h"
#include "services/probe_testutil.h"
#include "services/subscription_service.h"

namespace wrenmoor::services {
namespace {

namespace fs = std::filesystem;
namespace t = proxy::engine::testing;
using proxy::testing::Reply;
using proxy::testing::Request;

constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

// ss-server, trojan and v2ray (VMess) on loopback, nodes of a Surge
// subscription served by a loopback server, and the probe endpoints on
// another, whose trace answer the test may hold back.
class NodeTestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::DB::Open(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    source_.Handle("/sub", [this](const Request&) {
      std::lock_guard lock(mu_);
      return Reply{.body = body_};
    });
    service_ = std::make_unique<SubscriptionService>(*db_, dir_.path());
  }
  void TearDown() override {
    Release();
    service_.reset();
    if (db_) (void)db_->Close();
  }

  void StartSsServer() {
    ss_port_ = t::FreePort();
    std::string error;
    ASSERT_TRUE(
        ss_.Start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port_), "-k", "s3cret", "-m", "aes-256-gcm"},
                  ss_port_, &error))
        << error;
  }
  void StartTrojanAndV2ray() {
    certs_ = t::MakeTestCertificates(dir_.path());
    ASSERT_FALSE(certs_.ca_pem.empty());
    trojan_port_ = t::FreePort();
    const auto config = fs::path(dir_.path()) / "trojan.json";
    std::ofstream(config) << base::Sprintf(
        R"({"run_type":"server","local_addr":"127.0.0.1","local_port":%d,"remote_addr":"127.0.0.1",)"
        R"("remote_port":%d,"password":["s3cret"],"log_level":5,"ssl":{"cert":%q,"key":%q}})",
        trojan_port_, t::FreePort(), certs_.cert_file.string(), certs_.key_file.string());
    std::string error;
    ASSERT_TRUE(trojan_.Start({"trojan", "-c", config.string()}, trojan_port_, &error)) << error;
    vmess_port_ = t::FreePort();
    ASSERT_TRUE(t::StartV2ray(v2ray_, dir_.path(), vmess_port_,
                              base::Sprintf(R"({"protocol":"vmess","settings":{"clients":[{"id":%q,"alterId":0}]},%s})",
                                            kUuid, t::V2rayStreamSettings("tcp", false, certs_)),
                              &error))
        << error;
  }

  std::string SsLine(const std::string& name, const std::string& password = "s3cret") const {
    return name + " = ss, 127.0.0.1, " + std::to_string(ss_port_) +
           ", encrypt-method=aes-256-gcm, password=" + password + "\n";
  }
  // Stores the subscription of these Surge proxy lines, refreshed.
  std::string Subscribe(const std::string& lines) {
    SetBody(lines);
    auto saved = service_->SaveSubscription(db::ProxySubscription{.Name = "s", .URL = source_.Url("/sub")});
    EXPECT_TRUE(saved.has_value());
    EXPECT_EQ(saved->LastError, "");
    return saved->ID;
  }
  void SetBody(const std::string& lines) {
    std::lock_guard lock(mu_);
    body_ = "[Proxy]\n" + lines;
  }
  std::vector<db::SubscriptionNode> Nodes(const std::string& id) { return service_->ListNodes(id).value(); }
  std::vector<std::string> Ids(const std::vector<db::SubscriptionNode>& nodes) {
    std::vector<std::string> ids;
    for (const auto& n : nodes) ids.push_back(n.ID);
    return ids;
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    changed_.notify_all();
  }
  // The trace answer, held back while the test holds it.
  Reply Trace() {
    std::unique_lock lock(mu_);
    ++in_trace_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hold_; });
    return Reply{.body = "fl=1\nip=81.2.69.160\nloc=GB\n"};
  }
  // Waits until `n` probes wait in the trace request.
  bool WaitInTrace(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return in_trace_ >= n; });
  }

  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  proxy::testing::TestHttpServer source_;
  t::Peer ss_, trojan_, v2ray_;
  t::TestCertificates certs_;
  std::uint16_t ss_port_ = 0, trojan_port_ = 0, vmess_port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string body_;
  bool hold_ = false;
  int in_trace_ = 0;
  testing::ProbeServer probes_{[this](const Request&) { return Trace(); },
                               [](const Request&) { return Reply{.status = 500}; }};
  std::unique_ptr<SubscriptionService> service_;
};

TEST_F(NodeTestsTest, EachPeerWithAndWithoutGeoLite) {
  StartSsServer();
  StartTrojanAndV2ray();
  const std::string id =
      Subscribe(SsLine("ss") +
                base::Sprintf("trojan = trojan, 127.0.0.1, %d, password=s3cret, sni=localhost, skip-cert-verify=true\n",
                              trojan_port_) +
                base::Sprintf("vmess = vmess, 127.0.0.1, %d, username=%s, vmess-aead=true\n", vmess_port_, kUuid));
  auto nodes = Nodes(id);
  ASSERT_EQ(nodes.size(), 3u);
  auto imported = service_->ImportSelected(id, Ids(nodes));
  ASSERT_TRUE(imported.has_value());

  std::vector<SubscriptionProbeItem> published;
  std::mutex published_mu;
  auto unsubscribe = appevents::Subscribe([&](std::string_view name, const std::any& payload) {
    if (name != appevents::kSubscriptionProbeProgress) return;
    std::lock_guard lock(published_mu);
    published.push_back(std::any_cast<SubscriptionProbeItem>(payload));
  });
  for (bool with_geolite : {false, true}) {
    SCOPED_TRACE(with_geolite);
    if (with_geolite) {
      testing::InstallLondonGeoLite(dir_.path());
    }
    for (const std::string mode : {"connect", "speed"}) {
      SCOPED_TRACE(mode);
      auto items = service_->TestSelected(id, Ids(nodes), mode);
      ASSERT_TRUE(items.has_value()) << items.error().message();
      ASSERT_EQ(items->size(), 3u);
      std::vector<int> completed;
      for (std::size_t i = 0; i < items->size(); ++i) {
        const auto& item = (*items)[i];
        EXPECT_EQ(item.NodeID, nodes[i].ID);
        EXPECT_EQ(item.Status, "ok") << nodes[i].Proxy.Name << ": " << item.Error;
        EXPECT_EQ(item.Total, 3);
        EXPECT_EQ(item.DownloadMbps, 0);
        EXPECT_EQ(item.Error, mode == "speed" ? "测速返回 HTTP 500" : "");
        completed.push_back(item.Completed);
      }
      std::sort(completed.begin(), completed.end());
      EXPECT_EQ(completed, (std::vector<int>{1, 2, 3}));
    }
    for (const auto& node : Nodes(id)) {
      EXPECT_EQ(node.LastStatus, "ok");
      EXPECT_EQ(node.Proxy.GeoIP, "81.2.69.160");
      EXPECT_EQ(node.Proxy.GeoCountryCode, "GB");
      EXPECT_EQ(node.Proxy.GeoCity, with_geolite ? "London" : "");
      EXPECT_EQ(node.Proxy.GeoCountryName, with_geolite ? "United Kingdom" : "");
      auto proxy = db::Proxies(*db_).GetProxy(node.ImportedProxyID);
      ASSERT_TRUE(proxy.has_value() && proxy->has_value());
      EXPECT_EQ((*proxy)->LastStatus, "ok");
      EXPECT_EQ((*proxy)->GeoCity, with_geolite ? "London" : "");
    }
  }
  unsubscribe();
  EXPECT_EQ(published.size(), 12u);
}

TEST_F(NodeTestsTest, ChoiceOfNodesAndRefusals) {
  StartSsServer();
  const std::string id = Subscribe(SsLine("a") + SsLine("b") + SsLine("c"));
  const auto before = Nodes(id);
  ASSERT_EQ(before.size(), 3u);
  // "c" goes missing.
  SetBody(SsLine("a") + SsLine("b"));
  ASSERT_TRUE(service_->RefreshSubscription(id).has_value());

  struct Case {
    std::vector<std::string> ids;
    std::string mode, error;
  } refused[] = {
      {{before[0].ID}, "Connect", "检测方式无效"},
      {{}, "connect", "请选择需要检测的节点，单次最多 5000 个"},
      {std::vector<std::string>(5001, before[0].ID), "connect", "请选择需要检测的节点，单次最多 5000 个"},
      {{before[2].ID, "nope"}, "speed", "选择的节点已移除，请刷新列表"},
  };
  for (const auto& c : refused) {
    auto items = service_->TestSelected(id, c.ids, c.mode);
    ASSERT_FALSE(items.has_value()) << c.mode;
    EXPECT_EQ(items.error().message(), c.error);
  }

  auto items = service_->TestSelected(id, Ids(before), "connect");
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 2u);
  for (const auto& item : *items) {
    EXPECT_EQ(item.Total, 2);
    EXPECT_EQ(item.Status, "ok") << item.Error;
  }
}

// While one job runs, a second on the same subscription is refused; one on
// another subscription runs.
TEST_F(NodeTestsTest, OneJobPerSubscription) {
  StartSsServer();
  const std::string id = Subscribe(SsLine("a"));
  auto other = service_->SaveSubscription(db::ProxySubscription{.Name = "o", .URL = source_.Url("/sub?o")});
  ASSERT_TRUE(other.has_value());
  // Shut ports make the other subscription's probes fail before the trace.
  SetBody("x = socks5, 127.0.0.1, 1\n");
  ASSERT_TRUE(service_->RefreshSubscription(other->ID).has_value());
  Hold();
  auto first = std::async(std::launch::async, [&] { return service_->TestSelected(id, Ids(Nodes(id)), "connect"); });
  ASSERT_TRUE(WaitInTrace(1));
  auto second = service_->TestSelected(id, Ids(Nodes(id)), "speed");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrSubscriptionTestRunning));
  auto elsewhere = service_->TestSelected(other->ID, Ids(Nodes(other->ID)), "connect");
  ASSERT_TRUE(elsewhere.has_value());
  ASSERT_EQ(elsewhere->size(), 1u);
  EXPECT_EQ((*elsewhere)[0].Status, "fail");
  EXPECT_FALSE((*elsewhere)[0].Error.empty());
  Release();
  auto done = first.get();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ((*done)[0].Status, "ok");
}

// Ten nodes, four of them held in their trace request: cancelling ends all
// ten as cancelled and stores none.
TEST_F(NodeTestsTest, CancelWithFourRunning) {
  StartSsServer();
  std::string lines;
  for (int i = 0; i < 10; ++i) lines += SsLine("n" + std::to_string(i));
  const std::string id = Subscribe(lines);
  const auto nodes = Nodes(id);
  ASSERT_EQ(nodes.size(), 10u);
  std::atomic<int> events{0};
  auto unsubscribe = appevents::Subscribe([&](std::string_view name, const std::any&) {
    if (name == appevents::kSubscriptionProbeProgress) ++events;
  });
  Hold();
  auto job = std::async(std::launch::async, [&] { return service_->TestSelected(id, Ids(nodes), "connect"); });
  ASSERT_TRUE(WaitInTrace(4));
  service_->CancelTests(id);
  auto items = job.get();
  unsubscribe();
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 10u);
  int probed = 0;
  for (const auto& item : *items) {
    EXPECT_EQ(item.Status, "cancelled");
    EXPECT_EQ(item.Error, "检测已停止");
    if (item.Completed > 0) ++probed;
  }
  EXPECT_EQ(probed, 4);
  EXPECT_EQ(events.load(), 4);
  for (const auto& node : Nodes(id)) {
    EXPECT_EQ(node.LastStatus, "");
    EXPECT_EQ(node.TestedAt, "");
  }
  // The job is gone: a new one may start.
  Release();
  auto again = service_->TestSelected(id, std::vector<std::string>{nodes[0].ID}, "connect");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)[0].Status, "ok");
}

// A refresh that changes the tested node's key while the probe runs: the
// result is not stored, on the node nor on its imported proxy.
TEST_F(NodeTestsTest, KeyChangeDuringTest) {
  StartSsServer();
  const std::string id = Subscribe(SsLine("a"));
  auto node = Nodes(id).at(0);
  ASSERT_TRUE(service_->ImportSelected(id, std::vector<std::string>{node.ID}).has_value());
  Hold();
  auto job = std::async(std::launch::async,
                        [&] { return service_->TestSelected(id, std::vector<std::string>{node.ID}, "connect"); });
  ASSERT_TRUE(WaitInTrace(1));
  SetBody(SsLine("a", "changed"));
  ASSERT_TRUE(service_->RefreshSubscription(id).has_value());
  const auto refreshed = Nodes(id).at(0);
  ASSERT_EQ(refreshed.ID, node.ID);
  ASSERT_NE(refreshed.NodeKey, node.NodeKey);
  const auto proxy_before = db::Proxies(*db_).GetProxy(refreshed.ImportedProxyID).value().value();
  Release();
  auto items = job.get();
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ((*items)[0].Status, "changed");
  EXPECT_EQ((*items)[0].Error, "节点已更新，旧检测结果未保存");
  EXPECT_EQ(Nodes(id).at(0).LastStatus, "");
  EXPECT_EQ(db::Proxies(*db_).GetProxy(refreshed.ImportedProxyID).value().value(), proxy_before);
}

TEST_F(NodeTestsTest, ShutdownRefusesNewJobs) {
  StartSsServer();
  const std::string id = Subscribe(SsLine("a"));
  ASSERT_FALSE(service_->ServiceStartup(base::Context::Background()));
  ASSERT_FALSE(service_->ServiceShutdown());
  auto items = service_->TestSelected(id, Ids(Nodes(id)), "connect");
  ASSERT_FALSE(items.has_value());
  EXPECT_TRUE(items.error().Is(ErrApplicationClosing));
}

}  // namespace
}  // namespace wrenmoor::services
