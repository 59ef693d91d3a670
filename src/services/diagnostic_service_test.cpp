#include "services/diagnostic_service.h"

#include <any>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appevents/events.h"
#include "base/random.h"
#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "db/proxies.h"
#include "db/subscriptions.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/testing/http_server.h"
#include "proxy/testing/peers.h"

namespace wrenmoor::services {
namespace {

namespace fs = std::filesystem;
using proxy::testing::SilentUdp;
using ::testing::StartsWith;

std::vector<std::string> Messages(const proxy::DiagnosticResult& result) {
  std::vector<std::string> out;
  for (const auto& entry : result.Logs) out.push_back(entry.Message);
  return out;
}

class DiagnosticServiceTest : public ::testing::Test {
 protected:
  DiagnosticServiceTest() : data_(fs::canonical(tmp_.path()) / "data") {
    fs::create_directories(data_);
    auto opened = db::DB::Open(data_.string());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    http_.Handle("/204", [](const proxy::testing::Request&) { return proxy::testing::Reply{204}; });
    unsubscribe_ = appevents::Subscribe([this](std::string_view name, const std::any& payload) {
      if (name != appevents::kProxyDiagnosticProgress) return;
      std::lock_guard lock(events_mu_);
      events_.push_back(std::any_cast<DiagnosticProgress>(payload));
      events_changed_.notify_all();
    });
  }
  ~DiagnosticServiceTest() override {
    service_.reset();
    unsubscribe_();
    (void)db_->Close();
  }

  void SetUp() override {
    std::string error;
    ss_port_ = proxy::engine::testing::FreePort();
    ASSERT_TRUE(ss_server_.Start(
        {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port_), "-k", "s3cret", "-m", "aes-256-gcm", "-u"},
        ss_port_, &error))
        << error;
    ss_proxy_ = Saved(ShadowsocksProxy("ss"));
  }

  db::Proxy ShadowsocksProxy(std::string name) const {
    return db::Proxy{.Name = std::move(name),
                     .Protocol = "shadowsocks",
                     .Host = "127.0.0.1",
                     .Port = ss_port_,
                     .Password = "s3cret",
                     .ConfigJSON = R"({"method":"aes-256-gcm"})"};
  }
  std::string Saved(db::Proxy proxy) {
    auto err = db::Proxies(*db_).CreateProxy(proxy);
    EXPECT_FALSE(err) << err.message();
    return proxy.ID;
  }
  // The service with loopback endpoints; `change` adjusts them.
  void MakeService(const std::function<void(proxy::DiagnosticOptions&)>& change = {}) {
    proxy::DiagnosticOptions options = DefaultDiagnosticOptions();
    options.TCPURL = http_.Url("/204");
    options.UDPTimeout = std::chrono::seconds(2);
    if (change) change(options);
    service_ = std::make_unique<DiagnosticService>(*db_, std::move(options));
  }
  DiagnosticRequest Request(const std::string& session, const std::string& mode, const std::string& proxy_id) {
    return {.SessionID = session,
            .RunID = base::NewUUID(),
            .ProxyID = proxy_id,
            .Mode = mode,
            .DurationSeconds = 1,
            .Concurrency = 1,
            .MaxBytes = 1024};
  }
  DiagnosticRequest NodeRequest(const std::string& session, const std::string& mode, const std::string& sub,
                                const std::string& node) {
    DiagnosticRequest request = Request(session, mode, "");
    request.SubscriptionID = sub;
    request.NodeID = node;
    return request;
  }
  proxy::DiagnosticResult Run(const DiagnosticRequest& request) {
    auto result = service_->RunNodeDiagnostics(request);
    EXPECT_TRUE(result) << result.error().message();
    return result ? *result : proxy::DiagnosticResult{};
  }
  // The second opening line of a run: whether its runtime was started.
  std::string Opening(const DiagnosticRequest& request) {
    auto messages = Messages(Run(request));
    return messages.size() > 1 ? messages[1] : "";
  }
  // Waits until the run has written the diagnostic's own first line.
  void AwaitStart(const std::string& run_id) {
    std::unique_lock lock(events_mu_);
    events_changed_.wait(lock, [&] {
      for (const auto& e : events_) {
        if (e.RunID == run_id && e.Entry.Level == "start") return true;
      }
      return false;
    });
  }
  std::vector<DiagnosticProgress> EventsOf(const std::string& run_id) {
    std::lock_guard lock(events_mu_);
    std::vector<DiagnosticProgress> out;
    for (const auto& e : events_) {
      if (e.RunID == run_id) out.push_back(e);
    }
    return out;
  }
  // A subscription with one active shadowsocks node; its id and the node's.
  std::pair<std::string, std::string> Subscribed(const std::string& url) {
    db::ProxySubscription sub{.Name = "sub", .URL = url, .Enabled = true};
    EXPECT_FALSE(db::Subscriptions(*db_).SaveProxySubscription(sub));
    auto read = db::Subscriptions(*db_).GetProxySubscription(sub.ID);
    EXPECT_TRUE(read);
    db::SubscriptionNode node{.NodeKey = "ss-node", .Proxy = ShadowsocksProxy("node")};
    std::vector<db::SubscriptionNode> nodes{node};
    EXPECT_FALSE(db::Subscriptions(*db_).ApplySubscriptionRefresh(*read, nodes));
    auto listed = db::Subscriptions(*db_).ListSubscriptionNodes(sub.ID);
    EXPECT_TRUE(listed && listed->size() == 1);
    return {sub.ID, listed && !listed->empty() ? listed->front().ID : ""};
  }

  base::testing::TempDir tmp_;
  fs::path data_;
  std::unique_ptr<db::DB> db_;
  proxy::testing::TestHttpServer http_;
  proxy::engine::testing::Peer ss_server_;
  std::uint16_t ss_port_ = 0;
  std::string ss_proxy_;
  std::unique_ptr<DiagnosticService> service_;
  std::function<void()> unsubscribe_;
  std::mutex events_mu_;
  std::condition_variable events_changed_;
  std::vector<DiagnosticProgress> events_;
};

TEST_F(DiagnosticServiceTest, RequestsAreCheckedBeforeAnyRuntimeStarts) {
  MakeService();
  const std::string session = base::NewUUID();
  const std::string range = "诊断参数超出范围：最长 30 秒、并发 1–8、流量最多 1 GB";
  const std::string target = "诊断目标无效，请选择代理或订阅节点";
  const struct {
    const char* name;
    std::function<void(DiagnosticRequest&)> change;
    std::string error;  // empty: accepted
  } cases[] = {
      {"session id", [](auto& r) { r.SessionID = "window-1"; }, "诊断会话无效"},
      {"run id", [](auto& r) { r.RunID = ""; }, "诊断任务无效"},
      {"mode", [](auto& r) { r.Mode = "ping"; }, "诊断方式无效"},
      {"31 seconds", [](auto& r) { r.DurationSeconds = 31; }, range},
      {"0 seconds", [](auto& r) { r.DurationSeconds = 0; }, range},
      {"concurrency 0", [](auto& r) { r.Concurrency = 0; }, range},
      {"concurrency 9", [](auto& r) { r.Concurrency = 9; }, range},
      {"1023 bytes", [](auto& r) { r.MaxBytes = 1023; }, range},
      {"one byte over 1 GB", [](auto& r) { r.MaxBytes = 1000000001; }, range},
      {"1 GB for tcp", [](auto& r) { r.MaxBytes = 1000000000; }, ""},
      {"30 seconds and 8 workers", [](auto& r) { r.DurationSeconds = 30, r.Concurrency = 8; }, ""},
      {"proxy and node", [](auto& r) { r.SubscriptionID = "s", r.NodeID = "n"; }, target},
      {"node without subscription", [](auto& r) { r.ProxyID = "", r.NodeID = "n"; }, target},
      {"neither", [](auto& r) { r.ProxyID = ""; }, target},
      {"deleted proxy", [](auto& r) { r.ProxyID = "gone"; }, "代理不存在或已删除"},
      {"unknown node", [](auto& r) { r.ProxyID = "", r.SubscriptionID = "s", r.NodeID = "n"; },
       "节点已移除或不存在，请刷新订阅"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticRequest request = Request(session, "tcp", ss_proxy_);
    c.change(request);
    auto result = service_->RunNodeDiagnostics(request);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->Status, "ok") << result->Error;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

TEST_F(DiagnosticServiceTest, SessionReusesItsRuntimeAndPublishesEveryLine) {
  MakeService();
  const std::string session = base::NewUUID();
  const DiagnosticRequest first = Request(session, "tcp", ss_proxy_);
  const proxy::DiagnosticResult result = Run(first);
  EXPECT_EQ(result.Status, "ok") << result.Error;
  auto messages = Messages(result);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], "代理协议：shadowsocks");
  EXPECT_EQ(messages[1], "诊断内核已就绪");
  EXPECT_EQ(messages[2], "开始 tcp 诊断");
  ASSERT_TRUE(result.Logs[1].MessageI18n);
  EXPECT_EQ(result.Logs[1].MessageI18n->Translations.at("en"), "The diagnostic engine is ready");

  const auto events = EventsOf(first.RunID);
  ASSERT_EQ(events.size(), result.Logs.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].SessionID, session);
    EXPECT_EQ(events[i].ProxyID, ss_proxy_);
    EXPECT_EQ(events[i].Entry.Message, result.Logs[i].Message);
    EXPECT_EQ(events[i].Entry.MessageI18n.has_value(), result.Logs[i].MessageI18n.has_value()) << i;
  }
  EXPECT_EQ(Opening(Request(session, "tcp", ss_proxy_)), "复用诊断内核实例");
  // Another window has a runtime of its own.
  EXPECT_EQ(Opening(Request(base::NewUUID(), "tcp", ss_proxy_)), "诊断内核已就绪");
}

TEST_F(DiagnosticServiceTest, OneRunAtATimePerSession) {
  SilentUdp silent;
  MakeService([&](proxy::DiagnosticOptions& o) {
    o.STUNServers = {silent.address()};
    o.UDPTimeout = std::chrono::seconds(30);
  });
  const std::string session = base::NewUUID();
  const struct {
    const char* name;
    bool close;
    const char* next_opening;
  } cases[] = {
      {"stopped", false, "复用诊断内核实例"},
      {"closed", true, "诊断内核已就绪"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DiagnosticRequest waiting = Request(session, "nat", ss_proxy_);
    proxy::DiagnosticResult stopped;
    std::thread run([&] { stopped = Run(waiting); });
    AwaitStart(waiting.RunID);
    auto refused = service_->RunNodeDiagnostics(Request(session, "tcp", ss_proxy_));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "该诊断会话正在运行，请先停止当前任务");
    EXPECT_EQ(Run(Request(base::NewUUID(), "tcp", ss_proxy_)).Status, "ok");
    if (c.close) {
      service_->CloseNodeDiagnostics(session);
    } else {
      service_->StopNodeDiagnostics(session);
    }
    run.join();
    EXPECT_EQ(stopped.Status, "cancelled");
    EXPECT_EQ(Opening(Request(session, "tcp", ss_proxy_)), c.next_opening);
  }
}

TEST_F(DiagnosticServiceTest, AnotherTargetReplacesTheSessionRuntime) {
  MakeService();
  const auto [sub, node] = Subscribed("https://provider.test/a");
  db::Proxy broken = ShadowsocksProxy("broken");
  broken.ConfigJSON = R"({"method":"rot13"})";
  const std::string broken_id = Saved(broken);
  const std::string session = base::NewUUID();
  const struct {
    const char* name;
    DiagnosticRequest request;
    std::string opening;  // empty: the runtime does not start
  } steps[] = {
      {"proxy", Request(session, "tcp", ss_proxy_), "诊断内核已就绪"},
      {"same proxy", Request(session, "tcp", ss_proxy_), "复用诊断内核实例"},
      {"node", NodeRequest(session, "tcp", sub, node), "诊断内核已就绪"},
      {"same node", NodeRequest(session, "tcp", sub, node), "复用诊断内核实例"},
      {"proxy again", Request(session, "tcp", ss_proxy_), "诊断内核已就绪"},
      {"broken proxy", Request(session, "tcp", broken_id), ""},
      {"proxy after a failed start", Request(session, "tcp", ss_proxy_), "诊断内核已就绪"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.opening.empty()) {
      EXPECT_FALSE(service_->RunNodeDiagnostics(step.request));
    } else {
      EXPECT_EQ(Opening(step.request), step.opening);
    }
  }
}

// A node imported as a proxy is diagnosed through that proxy's chain: the
// same chain as the proxy's own runs, so the session's runtime is reused.
TEST_F(DiagnosticServiceTest, ImportedNodeDiagnosesItsProxysChain) {
  base::testing::TempDir peers;
  std::string error;
  proxy::testing::Coturn coturn;
  ASSERT_TRUE(coturn.Start(peers.path(), proxy::testing::Coturn::Mode::kBehaviorDiscovery, &error)) << error;
  proxy::engine::testing::Dnsmasq dns;
  ASSERT_TRUE(dns.Start({{"probe.test", "192.0.2.7"}}, {}, &error)) << error;
  proxy::testing::Dante dante;
  ASSERT_TRUE(dante.Start(peers.path(), &error)) << error;
  MakeService([&](proxy::DiagnosticOptions& o) {
    o.STUNServers = {coturn.address()};
    o.DNSAddress = dns.address();
    o.DNSFallbackAddresses = {};
    o.DNSName = "probe.test";
  });

  const auto [sub, node] = Subscribed("https://provider.test/b");
  std::vector<std::string> ids{node};
  ASSERT_TRUE(db::Subscriptions(*db_).ImportSubscriptionNodes(sub, ids));
  auto listed = db::Subscriptions(*db_).ListSubscriptionNodes(sub);
  ASSERT_TRUE(listed && listed->size() == 1);
  const std::string imported = listed->front().ImportedProxyID;
  ASSERT_FALSE(imported.empty());
  const std::string upstream =
      Saved(db::Proxy{.Name = "dante", .Protocol = "socks5", .Host = "127.0.0.1", .Port = dante.port()});
  auto stored = db::Proxies(*db_).GetProxy(imported);
  ASSERT_TRUE(stored && *stored);
  db::Proxy chained = **stored;
  chained.UpstreamProxyID = upstream;
  ASSERT_FALSE(db::Proxies(*db_).UpdateProxy(chained));

  auto target = service_->DiagnosticNodes("", sub, node);
  ASSERT_TRUE(target) << target.error().message();
  EXPECT_EQ(target->source_key, "proxy:" + imported);
  ASSERT_EQ(target->nodes.size(), 2u);
  EXPECT_EQ(target->nodes[0].Protocol, "socks5");
  EXPECT_EQ(target->nodes[1].Protocol, "shadowsocks");

  const std::string session = base::NewUUID();
  EXPECT_EQ(Opening(Request(session, "tcp", imported)), "诊断内核已就绪");
  for (const char* mode : {"tcp", "udp", "nat"}) {
    SCOPED_TRACE(mode);
    const proxy::DiagnosticResult result = Run(NodeRequest(session, mode, sub, node));
    EXPECT_EQ(result.Status, "ok") << result.Error;
    auto messages = Messages(result);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], "代理协议：shadowsocks");
    EXPECT_EQ(messages[1], "复用诊断内核实例");
  }
}

TEST_F(DiagnosticServiceTest, ShutdownEndsRunsAndRefusesNewOnes) {
  SilentUdp silent;
  MakeService([&](proxy::DiagnosticOptions& o) {
    o.STUNServers = {silent.address()};
    o.UDPTimeout = std::chrono::seconds(30);
  });
  ASSERT_FALSE(service_->ServiceStartup(base::Context::Background()));
  const DiagnosticRequest waiting = Request(base::NewUUID(), "nat", ss_proxy_);
  proxy::DiagnosticResult stopped;
  std::thread run([&] { stopped = Run(waiting); });
  AwaitStart(waiting.RunID);
  ASSERT_FALSE(service_->ServiceShutdown());
  run.join();
  EXPECT_EQ(stopped.Status, "cancelled");
  auto refused = service_->RunNodeDiagnostics(Request(base::NewUUID(), "tcp", ss_proxy_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "应用正在退出");
}

// A stop ends a run that waits on a peer at once: a hop that accepts and
// never answers (its handshake would hold the run for the engine's 10 s
// connect timeout), its UDP association, and a TLS site behind a working
// hop that never answers the handshake.
TEST_F(DiagnosticServiceTest, StopEndsARunThatWaitsOnASilentPeer) {
  proxy::testing::SilentListener silent_hop;
  proxy::testing::SilentListener silent_site;
  const std::string site = "127.0.0.1:" + std::to_string(silent_site.port());
  MakeService([&](proxy::DiagnosticOptions& o) {
    o.TCPURL = "https://" + site + "/generate_204";
    o.DownloadURL = "https://" + site + "/down";
    o.UploadURL = "https://" + site + "/up";
  });
  auto hop = [&](const char* protocol) {
    return Saved(db::Proxy{.Name = protocol, .Protocol = protocol, .Host = "127.0.0.1", .Port = silent_hop.port()});
  };
  const std::string socks = hop("socks5");
  const std::string http = hop("http");
  const struct {
    const char* name;
    std::string proxy;
    const char* mode;
  } cases[] = {
      {"socks5 hop, tcp", socks, "tcp"},
      {"http hop, tcp", http, "tcp"},
      {"socks5 hop, udp association", socks, "udp"},
      {"socks5 hop, download", socks, "download"},
      {"http hop, upload", http, "upload"},
      {"silent TLS site, tcp", ss_proxy_, "tcp"},
      {"silent TLS site, download", ss_proxy_, "download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = base::NewUUID();
    DiagnosticRequest waiting = Request(session, c.mode, c.proxy);
    waiting.DurationSeconds = 30;
    proxy::DiagnosticResult stopped;
    std::thread run([&] { stopped = Run(waiting); });
    AwaitStart(waiting.RunID);
    // Usually into the wait on the peer; a stop before it ends the run too.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto asked = std::chrono::steady_clock::now();
    service_->StopNodeDiagnostics(session);
    run.join();
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(stopped.Status, "cancelled") << stopped.Error;
    EXPECT_LT(took, std::chrono::seconds(5)) << "the stop, not a timeout, ended the run";
    service_->CloseNodeDiagnostics(session);
  }
}

}  // namespace
}  // namespace wrenmoor::services
