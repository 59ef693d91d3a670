#include "services/subscription_service.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appevents/events.h"
#include "base/base64.h"
#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/subscriptions.h"
#include "i18n/translate.h"
#include "jsonutil/record.h"
#include "proxy/testing/http_server.h"

namespace wrenmoor::services {
namespace {

using proxy::testing::Reply;
using proxy::testing::Request;

constexpr std::size_t kEightMiB = std::size_t{8} << 20;

// Everything published on the event bus while the recorder lives.
class EventRecorder {
 public:
  EventRecorder() {
    unsubscribe_ = appevents::Subscribe([this](std::string_view name, const std::any& payload) {
      std::lock_guard lock(mu_);
      std::string text;
      if (const auto* id = std::any_cast<std::string>(&payload)) text = *id;
      events_.emplace_back(std::string(name), text);
    });
  }
  ~EventRecorder() { unsubscribe_(); }
  std::vector<std::pair<std::string, std::string>> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::function<void()> unsubscribe_;
};

// A source serving one body that the test may change, counting requests.
struct Source {
  std::string path;
  std::mutex mu;
  Reply reply;
  std::function<void()> during;  // runs inside the request, before the answer
  std::atomic<int> requests{0};

  void Set(Reply r) {
    std::lock_guard lock(mu);
    reply = std::move(r);
  }
};

class SubscriptionServiceTest : public ::testing::Test {
 protected:
  SubscriptionServiceTest() {
    auto opened = db::DB::Open(dir_.path());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
  }
  ~SubscriptionServiceTest() override {
    OpenGate();
    service_.reset();
    server_.Stop();
    (void)db_->Close();
  }

  SubscriptionService& Service(SubscriptionService::Options options = {}) {
    if (!service_) service_ = std::make_unique<SubscriptionService>(*db_, dir_.path(), std::move(options));
    return *service_;
  }

  Source& Serve(const std::string& path, Reply reply) {
    auto& source = sources_.emplace_back(std::make_unique<Source>());
    source->path = path;
    source->Set(std::move(reply));
    Source* raw = source.get();
    server_.Handle(path, [raw](const Request&) {
      ++raw->requests;
      std::function<void()> during;
      {
        std::lock_guard lock(raw->mu);
        during = raw->during;
      }
      if (during) during();
      std::lock_guard lock(raw->mu);
      return raw->reply;
    });
    return *source;
  }
  std::string Url(const std::string& path) const { return server_.Url(path); }

  // Requests that call WaitAtGate are held until the gate opens.
  void WaitAtGate() {
    std::unique_lock lock(gate_mu_);
    ++at_gate_;
    gate_cv_.notify_all();
    gate_cv_.wait(lock, [this] { return gate_open_; });
  }
  bool WaitUntilAtGate(int n) {
    std::unique_lock lock(gate_mu_);
    return gate_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return at_gate_ >= n; });
  }
  void OpenGate() {
    std::lock_guard lock(gate_mu_);
    gate_open_ = true;
    gate_cv_.notify_all();
  }

  base::Result<db::ProxySubscription> Create(const std::string& name, const std::string& path,
                                             std::int64_t interval = 0, bool enabled = false) {
    db::ProxySubscription s;
    s.Name = name;
    s.URL = Url(path);
    s.RefreshIntervalMinutes = interval;
    s.Enabled = enabled;
    return Service().SaveSubscription(s);
  }
  db::ProxySubscription Stored(const std::string& id) {
    auto s = db::Subscriptions(*db_).GetProxySubscription(id);
    EXPECT_TRUE(s.has_value());
    return s.value_or(db::ProxySubscription{});
  }
  std::vector<std::string> NodeNames(const std::string& id, const std::string& status = db::kNodeActive) {
    std::vector<std::string> names;
    const auto nodes = Service().ListNodes(id).value();
    for (const auto& n : nodes) {
      if (n.Status == status) names.push_back(n.Proxy.Name);
    }
    return names;
  }
  std::vector<std::string> Warnings(const db::ProxySubscription& s) {
    return jsonutil::Decode<std::vector<std::string>>(s.Warnings).value_or(std::vector<std::string>{"<bad>"});
  }

  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  proxy::testing::TestHttpServer server_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  int at_gate_ = 0;
  bool gate_open_ = false;
  std::unique_ptr<SubscriptionService> service_;
};

std::string Links(std::initializer_list<std::string> names) {
  std::string body;
  int port = 1080;
  for (const auto& name : names) body += "socks5://10.0.0.1:" + std::to_string(port++) + "#" + name + "\n";
  return body;
}

TEST_F(SubscriptionServiceTest, SaveRules) {
  Source& source = Serve("/sub", Reply{.body = Links({"a"})});
  Serve("/SUB", Reply{.body = Links({"b"})});
  struct Case {
    std::string name, url;
    std::int64_t interval;
    std::string error;
  } refused[] = {
      {"  ", Url("/sub"), 0, "请输入订阅名称"},
      {"n", "ftp://127.0.0.1/sub", 0, "请输入有效的 HTTP 或 HTTPS 订阅链接"},
      {"n", "https://:443/sub", 0, "请输入有效的 HTTP 或 HTTPS 订阅链接"},
      {"n", "not a url", 0, "请输入有效的 HTTP 或 HTTPS 订阅链接"},
      {"n", Url("/sub"), 43201, "刷新间隔应为 0 到 43200 分钟，0 表示仅手动刷新"},
      {"n", Url("/sub"), -1, "刷新间隔应为 0 到 43200 分钟，0 表示仅手动刷新"},
  };
  for (const auto& c : refused) {
    db::ProxySubscription s{.Name = c.name, .URL = c.url, .RefreshIntervalMinutes = c.interval};
    auto saved = Service().SaveSubscription(s);
    ASSERT_FALSE(saved.has_value()) << c.url;
    EXPECT_EQ(saved.error().message(), c.error);
  }
  EXPECT_EQ(source.requests.load(), 0);

  // Capital scheme letters pass; the name and URL are trimmed; a new
  // subscription is refreshed at once.
  std::string upper = Url("/sub");
  upper.replace(0, 4, "HTTP");
  auto created = Service().SaveSubscription(
      db::ProxySubscription{.Name = " mine ", .URL = " " + upper + " ", .RefreshIntervalMinutes = 43200});
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(created->Name, "mine");
  EXPECT_EQ(created->URL, upper);
  EXPECT_EQ(source.requests.load(), 1);
  EXPECT_EQ(created->NodeCount, 1);

  // The same URL again: the settings are stored, nothing is downloaded.
  db::ProxySubscription edit = *created;
  edit.Name = "renamed";
  auto same = Service().SaveSubscription(edit);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->Revision, created->Revision + 1);
  EXPECT_EQ(source.requests.load(), 1);

  // Another letter case of the path is another URL.
  edit = *same;
  edit.URL = Url("/SUB");
  auto moved = Service().SaveSubscription(edit);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(NodeNames(moved->ID), std::vector<std::string>{"b"});

  // A second subscription of the same URL is the store's refusal.
  auto twice = Service().SaveSubscription(db::ProxySubscription{.Name = "again", .URL = Url("/SUB")});
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().Is(db::ErrSubscriptionURLExists));
}

TEST_F(SubscriptionServiceTest, UserinfoParts) {
  struct Case {
    std::string header;
    std::int64_t upload, download, total, expire;
  } cases[] = {
      {"upload=10; download=20; total=100; expire=300", 10, 20, 100, 300},
      {"UPLOAD=5", 5, 0, 0, 0},
      {"upload =5; download=-1; total=x; expire", 0, 0, 0, 0},
      {"  upload= 7 ;total=1;total=2;;other=9", 7, 0, 2, 0},
      {"download=9223372036854775807; upload=9223372036854775808", 0, 9223372036854775807, 0, 0},
      {"", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    db::ProxySubscription s;
    ApplySubscriptionUserinfo(c.header, s);
    EXPECT_EQ((std::vector<std::int64_t>{s.UploadBytes, s.DownloadBytes, s.TotalBytes, s.ExpiresAt}),
              (std::vector<std::int64_t>{c.upload, c.download, c.total, c.expire}))
        << c.header;
  }
}

TEST_F(SubscriptionServiceTest, RefreshStoresFiguresFormatAndWarnings) {
  const std::string links =
      "socks5://10.0.0.1:1080#a\nsocks5://10.0.0.1:1080#a-again\n"
      "socks5://10.0.0.2:1080#剩余流量：1 GB\nbad://x\nsocks5://10.0.0.3:1080#c\n";
  Source& source =
      Serve("/sub", Reply{.headers = {{"Subscription-Userinfo", " upload=10; download=20; total=100; expire=300 "}},
                          .body = base::EncodeBase64(links, base::Base64Alphabet::kStandard, true)});
  auto created = Create("s", "/sub");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->LastError, "");
  EXPECT_EQ(created->Format, "base64");
  EXPECT_EQ((std::vector<std::int64_t>{created->UploadBytes, created->DownloadBytes, created->TotalBytes,
                                       created->ExpiresAt}),
            (std::vector<std::int64_t>{10, 20, 100, 300}));
  EXPECT_EQ(NodeNames(created->ID), (std::vector<std::string>{"a", "c"}));
  auto warnings = Warnings(*created);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("第 4 项")) << warnings[0];
  EXPECT_EQ(warnings[1], "已过滤 2 条说明或重复记录");
  auto request = server_.Requests().back();
  EXPECT_EQ(request.Header("User-Agent"), "wrenproxy/1.0");
  EXPECT_EQ(request.Header("Accept"), "text/plain, application/json, application/yaml, */*");

  // Without the header the figures fall back to 0.
  source.Set(Reply{.body = "proxies:\n  - {name: y, type: socks5, server: 10.0.0.9, port: 1080}\n"});
  auto refreshed = Service().RefreshSubscription(created->ID);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message();
  EXPECT_EQ(refreshed->Format, "clash");
  EXPECT_EQ(refreshed->UploadBytes + refreshed->DownloadBytes + refreshed->TotalBytes + refreshed->ExpiresAt, 0);
  EXPECT_EQ(NodeNames(created->ID), std::vector<std::string>{"y"});
  EXPECT_EQ(NodeNames(created->ID, db::kNodeMissing), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(Warnings(*refreshed).empty());
}

// Every failure leaves the nodes and the last refresh time alone and
// records its message.
TEST_F(SubscriptionServiceTest, FailedRefreshesKeepTheNodes) {
  Source& source = Serve("/sub", Reply{.body = Links({"a", "b"})});
  auto created = Create("s", "/sub", 60, true);
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(NodeNames(created->ID).size(), 2u);
  auto imported =
      Service().ImportSelected(created->ID, std::vector<std::string>{Service().ListNodes(created->ID)->at(0).ID});
  ASSERT_TRUE(imported.has_value());
  const auto before = Service().ListNodes(created->ID).value();
  const std::string refreshed_at = Stored(created->ID).LastRefreshAt;

  struct Case {
    std::string what;
    Reply reply;
    std::string error;
  } cases[] = {
      {"204", Reply{.status = 204}, "订阅返回 HTTP 204，原有节点未变更"},
      {"304", Reply{.status = 304}, "订阅返回 HTTP 304，原有节点未变更"},
      {"500", Reply{.status = 500, .body = Links({"z"})}, "订阅返回 HTTP 500，原有节点未变更"},
      {"over 8 MiB", Reply{.generated_bytes = static_cast<std::int64_t>(kEightMiB) + 1}, "订阅内容超过 8 MB"},
      {"no node", Reply{.body = "socks5://10.0.0.2:1080#剩余流量：1 GB\n"},
       "订阅中没有可解析的代理节点，原有列表未变更"},
      {"cut short", Reply{.body = Links({"z"}), .close = true, .declared_length = 4096},
       "订阅下载未完成，原有节点未变更"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    source.Set(c.reply);
    auto refreshed = Service().RefreshSubscription(created->ID);
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error().message(), c.error);
    const auto stored = Stored(created->ID);
    EXPECT_EQ(stored.LastError, c.error);
    EXPECT_EQ(stored.LastRefreshAt, refreshed_at);
    EXPECT_FALSE(stored.NextRefreshAt.empty());
    EXPECT_EQ(Service().ListNodes(created->ID).value(), before);
    EXPECT_EQ(stored.ImportedCount, 1);
  }

  // A closed port: the request itself failed.
  db::ProxySubscription moved = Stored(created->ID);
  moved.URL = proxy::testing::ClosedLoopbackURL("/sub");
  auto saved = Service().SaveSubscription(moved);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->LastError, "订阅请求失败，请检查链接、DNS 或网络连接");
  EXPECT_EQ(Service().ListNodes(created->ID).value(), before);
}

// A redirect to a link-local or an unspecified address is refused before
// anything connects to it, and every failed redirect names its target and
// its cause; a redirect elsewhere on loopback is still followed.
TEST_F(SubscriptionServiceTest, RedirectFailuresNameTheirTargetAndCause) {
  Source& sub = Serve("/sub", Reply{.body = Links({"a"})});
  std::string unspecified = Url("/sub");
  unspecified.replace(unspecified.find("127.0.0.1"), 9, "0.0.0.0");
  const std::string closed = proxy::testing::ClosedLoopbackURL("/gone");
  const std::string metadata = "http://169.254.169.254/latest/meta-data/";
  auto redirect = [](const std::string& to) { return Reply{.status = 302, .headers = {{"Location", to}}}; };
  Serve("/to-metadata", redirect(metadata));
  Serve("/to-unspecified", redirect(unspecified));
  Serve("/to-closed", redirect(closed));
  Serve("/to-sub", redirect(Url("/sub")));

  struct Case {
    std::string path;
    std::string error;
    std::string english;
  } cases[] = {
      {"/to-metadata", "订阅重定向到 " + metadata + " 失败：169.254.169.254 是链路本地地址",
       "The subscription redirect to " + metadata + " failed: 169.254.169.254 is a link-local address"},
      {"/to-unspecified", "订阅重定向到 " + unspecified + " 失败：0.0.0.0 是未指定地址",
       "The subscription redirect to " + unspecified + " failed: 0.0.0.0 is an unspecified address"},
      {"/to-closed", "订阅重定向到 " + closed + " 失败：", "The subscription redirect to " + closed + " failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto started = std::chrono::steady_clock::now();
    auto created = Create("s" + c.path, c.path);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    const std::string stored = Stored(created->ID).LastError;
    EXPECT_EQ(stored.substr(0, c.error.size()), c.error);
    EXPECT_EQ(i18n::Translate(stored, "en").substr(0, c.english.size()), c.english);
    EXPECT_TRUE(NodeNames(created->ID).empty());
  }
  EXPECT_EQ(sub.requests.load(), 0);

  auto followed = Create("followed", "/to-sub");
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(Stored(followed->ID).LastError, "");
  EXPECT_EQ(NodeNames(followed->ID), std::vector<std::string>{"a"});
}

TEST_F(SubscriptionServiceTest, BodyOfExactlyEightMiB) {
  std::string body = Links({"a"});
  body.resize(kEightMiB, '\n');
  Serve("/sub", Reply{.body = body});
  auto created = Create("s", "/sub");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->LastError, "");
  EXPECT_EQ(NodeNames(created->ID), std::vector<std::string>{"a"});
}

TEST_F(SubscriptionServiceTest, NewSubscriptionWhoseDownloadFailsIsStored) {
  Serve("/sub", Reply{.status = 404});
  EventRecorder events;
  auto created = Create("s", "/sub");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->LastError, "订阅返回 HTTP 404，原有节点未变更");
  EXPECT_TRUE(NodeNames(created->ID).empty());
  for (const auto& [name, payload] : events.Take()) {
    EXPECT_EQ(name, appevents::kSubscriptionsChanged);
    EXPECT_EQ(payload, created->ID);
  }
}

// An edit while the body downloads: that refresh stores nothing, not even
// its error; an edit that moves the URL refreshes from the new one.
TEST_F(SubscriptionServiceTest, EditDuringDownload) {
  Source& source = Serve("/sub", Reply{.body = Links({"a"})});
  Serve("/other", Reply{.body = Links({"other"})});
  auto created = Create("s", "/sub");
  ASSERT_TRUE(created.has_value());
  for (bool move_url : {false, true}) {
    SCOPED_TRACE(move_url);
    source.Set(Reply{.body = Links({"new"})});
    {
      std::lock_guard lock(source.mu);
      source.during = [&] {
        db::ProxySubscription edit = Stored(created->ID);
        edit.Name = "edited";
        if (move_url) edit.URL = Url("/other");
        ASSERT_TRUE(Service().SaveSubscription(edit).has_value());
      };
    }
    auto refreshed = Service().RefreshSubscription(created->ID);
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_TRUE(refreshed.error().Is(db::ErrSubscriptionChanged));
    const auto stored = Stored(created->ID);
    EXPECT_EQ(stored.LastError, "");
    EXPECT_EQ(stored.Name, "edited");
    EXPECT_EQ(NodeNames(created->ID), std::vector<std::string>{move_url ? "other" : "a"});
    std::lock_guard lock(source.mu);
    source.during = nullptr;
  }
}

TEST_F(SubscriptionServiceTest, ImportAndDeleteMissingNodes) {
  Source& source = Serve("/sub", Reply{.body = Links({"a", "b", "c"})});
  auto created = Create("s", "/sub");
  ASSERT_TRUE(created.has_value());
  const auto nodes = Service().ListNodes(created->ID).value();
  ASSERT_EQ(nodes.size(), 3u);

  for (std::size_t count : {std::size_t{0}, std::size_t{5001}}) {
    std::vector<std::string> ids(count, nodes[0].ID);
    auto refused = Service().ImportSelected(created->ID, ids);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "请选择要导入的节点，单次最多 5000 个");
  }
  EventRecorder events;
  auto first = Service().ImportSelected(created->ID, std::vector<std::string>{nodes[0].ID});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Imported, 1);
  auto again = Service().ImportSelected(created->ID, std::vector<std::string>{nodes[0].ID});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Imported, 0);
  EXPECT_EQ(again->Skipped, 1);
  using Events = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::string, std::string> changed{std::string(appevents::kSubscriptionsChanged), created->ID};
  EXPECT_EQ(events.Take(), (Events{changed, changed}));

  // "b" and "c" go missing; only "a" had a proxy.
  source.Set(Reply{.body = Links({"a"})});
  ASSERT_TRUE(Service().RefreshSubscription(created->ID).has_value());
  events.Take();
  auto pruned = Service().DeleteMissingNodes(created->ID, {});
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(pruned->NodesDeleted, 2);
  EXPECT_EQ(events.Take(), (Events{changed}));

  // Now "a" goes missing with its proxy.
  source.Set(Reply{.body = "socks5://10.0.0.9:1080#z\n"});
  ASSERT_TRUE(Service().RefreshSubscription(created->ID).has_value());
  events.Take();
  pruned = Service().DeleteMissingNodes(created->ID, {});
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(pruned->ProxiesDeleted, 1);
  EXPECT_EQ(events.Take(), (Events{changed, {std::string(appevents::kProxiesChanged), ""}}));

  ASSERT_FALSE(Service().DeleteSubscription(created->ID));
  EXPECT_FALSE(db::Subscriptions(*db_).GetProxySubscription(created->ID).has_value());
}

// Surge configurations whose policy groups load further subscriptions.
class SurgeSourcesTest : public SubscriptionServiceTest {
 protected:
  std::string Surge(const std::vector<std::string>& paths, const std::string& own = "") {
    std::string body;
    if (!own.empty()) body += "[Proxy]\n" + own + " = socks5, 10.0.0.1, 1080\n";
    body += "[Proxy Group]\n";
    for (std::size_t i = 0; i < paths.size(); ++i) {
      body += "G" + std::to_string(i) + " = select, policy-path=" + Url(paths[i]) + "\n";
    }
    return body;
  }
  db::ProxySubscription ByURL(const std::string& path) {
    const auto listed = Service().ListSubscriptions().value();
    for (const auto& s : listed) {
      if (s.URL == Url(path)) return s;
    }
    ADD_FAILURE() << "no subscription of " << path;
    return {};
  }
};

TEST_F(SurgeSourcesTest, OnlyPolicyGroupsMakeSubscriptionsOfTheirOwn) {
  Serve("/top", Reply{.body = Surge({"/hk", "/jp"})});
  Serve("/hk", Reply{.body = Links({"hk1", "hk2"})});
  Serve("/jp", Reply{.body = Links({"jp1"})});
  auto top = Create("top", "/top");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->LastError, "");
  EXPECT_EQ(top->Format, "surge");
  EXPECT_EQ(top->Warnings, "[]");
  EXPECT_TRUE(NodeNames(top->ID).empty());
  EXPECT_EQ(NodeNames(ByURL("/hk").ID), (std::vector<std::string>{"hk1", "hk2"}));
  EXPECT_EQ(NodeNames(ByURL("/jp").ID), std::vector<std::string>{"jp1"});
  EXPECT_EQ(Service().ListSubscriptions()->size(), 3u);
}

TEST_F(SurgeSourcesTest, CycleFailsBothAndKeepsTheirNodes) {
  Source& a = Serve("/a", Reply{.body = Surge({"/b"}, "a1")});
  Source& b = Serve("/b", Reply{.body = Surge({"/a"}, "b1")});
  auto created = Create("a", "/a");
  ASSERT_TRUE(created.has_value());
  const std::string cycle = "Surge 策略组订阅链接存在循环引用";
  EXPECT_EQ(created->LastError, "第 1 个策略组订阅同步失败：" + cycle);
  EXPECT_EQ(ByURL("/b").LastError, cycle);
  EXPECT_EQ(a.requests.load(), 1);
  EXPECT_EQ(b.requests.load(), 1);

  // With nodes stored, the cycle still changes nothing.
  b.Set(Reply{.body = Links({"b1"})});
  ASSERT_TRUE(Service().RefreshSubscription(created->ID).has_value());
  EXPECT_EQ(NodeNames(created->ID), std::vector<std::string>{"a1"});
  b.Set(Reply{.body = Surge({"/a"}, "b2")});
  auto refreshed = Service().RefreshSubscription(created->ID);
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().message(), "第 1 个策略组订阅同步失败：" + cycle);
  EXPECT_EQ(NodeNames(created->ID), std::vector<std::string>{"a1"});
  EXPECT_EQ(NodeNames(ByURL("/b").ID), std::vector<std::string>{"b1"});
}

TEST_F(SurgeSourcesTest, NestingDepth) {
  // /d0 refers to /d1 and so on; the last one is a plain list.
  for (int last : {4, 5}) {
    SCOPED_TRACE(last);
    const std::string prefix = "/n" + std::to_string(last) + "d";
    for (int i = 0; i <= last; ++i) {
      const std::string path = prefix + std::to_string(i);
      Serve(path, Reply{.body = i < last ? Surge({prefix + std::to_string(i + 1)}) : Links({"leaf"})});
    }
    auto top = Create("top" + std::to_string(last), prefix + "0");
    ASSERT_TRUE(top.has_value());
    if (last == 4) {
      EXPECT_EQ(top->LastError, "");
      EXPECT_EQ(NodeNames(ByURL(prefix + "4").ID), std::vector<std::string>{"leaf"});
    } else {
      const std::string limit = "Surge 策略组订阅引用层级或数量超过限制";
      EXPECT_EQ(ByURL(prefix + "5").LastError, limit);
      EXPECT_EQ(ByURL(prefix + "4").LastError, "第 1 个策略组订阅同步失败：" + limit);
      EXPECT_TRUE(top->LastError.ends_with(limit)) << top->LastError;
    }
  }
}

TEST_F(SurgeSourcesTest, PassOverThirtyTwoMiB) {
  // A chain of four configurations of 8 MiB each reaches 32 MiB; the fifth
  // body, however small, passes it.
  const std::string comment = "# " + std::string(1000, 'x') + "\n";
  for (int i = 0; i < 4; ++i) {
    std::string body = Surge({"/c" + std::to_string(i + 1)}, "own" + std::to_string(i));
    while (body.size() + comment.size() < kEightMiB) body += comment;
    body.resize(kEightMiB, '\n');
    Serve("/c" + std::to_string(i), Reply{.body = body});
  }
  Serve("/c4", Reply{.body = Links({"a"})});
  auto top = Create("top", "/c0");
  ASSERT_TRUE(top.has_value());
  const std::string limit = "Surge 策略组订阅内容总量超过 32 MB";
  EXPECT_EQ(ByURL("/c4").LastError, limit);
  EXPECT_EQ(ByURL("/c3").LastError, "第 1 个策略组订阅同步失败：" + limit);
  EXPECT_TRUE(top->LastError.ends_with(limit)) << top->LastError;
  EXPECT_TRUE(NodeNames(top->ID).empty());
}

TEST_F(SurgeSourcesTest, ImportOfExistingSources) {
  Serve("/hk", Reply{.body = Links({"hk1"})});
  Serve("/jp", Reply{.status = 500});
  auto hk = Create("hk", "/hk");
  auto jp = Create("jp", "/jp");
  ASSERT_TRUE(hk.has_value() && jp.has_value());
  auto imported = Service().ImportSurgeSubscriptions(Surge({"/hk", "/jp"}));
  ASSERT_TRUE(imported.has_value()) << imported.error().message();
  EXPECT_EQ(imported->Created, 0);
  EXPECT_EQ(imported->Skipped, 2);
  ASSERT_EQ(imported->Records.size(), 2u);
  EXPECT_EQ(imported->Records[0].ID, hk->ID);
  EXPECT_EQ(imported->Records[1].ID, jp->ID);
  EXPECT_EQ(imported->Warnings,
            std::vector<std::string>{"第 2 个策略组订阅同步失败：订阅返回 HTTP 500，原有节点未变更"});

  auto none = Service().ImportSurgeSubscriptions("[Proxy]\nA = socks5, 10.0.0.1, 1080\n");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Surge 配置中没有可导入的 policy-path 订阅链接");
}

TEST_F(SurgeSourcesTest, ImportCreatesNewSources) {
  Serve("/hk", Reply{.body = Links({"hk1"}) + "bad://line\n"});
  auto imported = Service().ImportSurgeSubscriptions(Surge({"/hk"}) + "Bad = select, policy-path=ftp://x/y\n");
  ASSERT_TRUE(imported.has_value()) << imported.error().message();
  EXPECT_EQ(imported->Created, 1);
  EXPECT_EQ(imported->Skipped, 0);
  ASSERT_EQ(imported->Records.size(), 1u);
  EXPECT_EQ(imported->Records[0].Name, "G0");
  EXPECT_EQ(imported->Records[0].Enabled, imported->Records[0].RefreshIntervalMinutes > 0);
  ASSERT_EQ(imported->Warnings.size(), 2u);
  EXPECT_TRUE(imported->Warnings[0].starts_with("第 ")) << imported->Warnings[0];
  EXPECT_TRUE(imported->Warnings[1].starts_with("第 1 个策略组订阅：第 2 项")) << imported->Warnings[1];
}

// The scheduler reads a clock the test moves.
TEST_F(SubscriptionServiceTest, SchedulerRefreshesWhatIsDueOnce) {
  SubscriptionService::Options options;
  options.scheduler_tick = std::chrono::hours(1);
  Service(std::move(options));
  Source& due = Serve("/due", Reply{.body = Links({"a"})});
  Source& disabled = Serve("/disabled", Reply{.body = Links({"a"})});
  Source& manual = Serve("/manual", Reply{.body = Links({"a"})});
  auto scheduled = Create("due", "/due", 1, true);
  auto off = Create("off", "/disabled", 1, false);
  auto zero = Create("zero", "/manual", 0, true);
  ASSERT_TRUE(scheduled.has_value() && off.has_value() && zero.has_value());
  // Times long past for the two that must never run.
  ASSERT_FALSE(
      db_->Exec("UPDATE proxy_subscriptions SET next_refresh_at='2000-01-01T00:00:00Z' WHERE id<>?", scheduled->ID));
  ASSERT_EQ(due.requests.load(), 1);

  ASSERT_FALSE(Service().ServiceStartup(base::Context::Background()));
  auto wait_for = [&](Source& source, int requests) {
    for (int i = 0; i < 6000 && source.requests.load() < requests; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return source.requests.load();
  };
  // Not yet due: scans leave it.
  Service().WakeScheduler();
  Service().WakeScheduler();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(due.requests.load(), 1);
  // Due now: refreshed once, however many scans follow while it runs.
  ASSERT_FALSE(
      db_->Exec("UPDATE proxy_subscriptions SET next_refresh_at='2000-01-01T00:00:00Z' WHERE id=?", scheduled->ID));
  for (int i = 0; i < 20; ++i) Service().WakeScheduler();
  EXPECT_EQ(wait_for(due, 2), 2);
  for (int i = 0; i < 20; ++i) {
    Service().WakeScheduler();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(due.requests.load(), 2);
  EXPECT_EQ(disabled.requests.load(), 1);
  EXPECT_EQ(manual.requests.load(), 1);
  ASSERT_FALSE(Service().ServiceShutdown());
}

TEST(DueSubscriptions, Rules) {
  const base::Time now = base::Time::Unix(1'700'000'000);
  const std::string past = base::FormatRFC3339(base::Time::Unix(1'699'999'999));
  const std::string at = base::FormatRFC3339(now);
  const std::string later = base::FormatRFC3339(base::Time::Unix(1'700'000'001));
  std::vector<db::ProxySubscription> subscriptions = {
      {.ID = "past", .RefreshIntervalMinutes = 5, .Enabled = true, .NextRefreshAt = past},
      {.ID = "now", .RefreshIntervalMinutes = 5, .Enabled = true, .NextRefreshAt = at},
      {.ID = "later", .RefreshIntervalMinutes = 5, .Enabled = true, .NextRefreshAt = later},
      {.ID = "off", .RefreshIntervalMinutes = 5, .Enabled = false, .NextRefreshAt = past},
      {.ID = "manual", .RefreshIntervalMinutes = 0, .Enabled = true, .NextRefreshAt = past},
      {.ID = "never", .RefreshIntervalMinutes = 5, .Enabled = true, .NextRefreshAt = ""},
      {.ID = "garbled", .RefreshIntervalMinutes = 5, .Enabled = true, .NextRefreshAt = "soon"},
  };
  EXPECT_EQ(DueSubscriptions(subscriptions, now), (std::vector<std::string>{"past", "now"}));
}

// Shutdown cancels the two running scheduled refreshes; the queued third
// ends without a download.
TEST_F(SubscriptionServiceTest, QueuedWorkersEndAtShutdown) {
  Service();
  std::vector<Source*> slow;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(&Serve("/slow" + std::to_string(i), Reply{.body = Links({"a"})}));
    auto created = Create("s" + std::to_string(i), "/slow" + std::to_string(i), 5, true);
    ASSERT_TRUE(created.has_value());
    ids.push_back(created->ID);
    std::lock_guard lock(slow[i]->mu);
    slow[i]->during = [this] { WaitAtGate(); };
  }
  ASSERT_FALSE(db_->Exec("UPDATE proxy_subscriptions SET next_refresh_at='2000-01-01T00:00:00Z'"));
  ASSERT_FALSE(Service().ServiceStartup(base::Context::Background()));
  ASSERT_TRUE(WaitUntilAtGate(2));
  ASSERT_FALSE(Service().ServiceShutdown());
  EXPECT_EQ(slow[0]->requests + slow[1]->requests + slow[2]->requests, 3 + 2);
  OpenGate();
  // The cancelled refreshes record their failure; the queued one nothing.
  int failed = 0;
  for (const auto& id : ids) failed += Stored(id).LastError.empty() ? 0 : 1;
  EXPECT_EQ(failed, 2);
}

}  // namespace
}  // namespace wrenmoor::services
