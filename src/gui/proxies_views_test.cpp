// The network settings, diagnostics and subscription views under Xvfb
// against the real proxy and subscription services, with the filter list
// and the subscription bodies served on loopback.
#include "gui/proxies_views.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "gui/app.h"
#include "gui/testing/gui_fixture.h"
#include "locales/current_locale.h"
#include "proxy/testing/http_server.h"
#include "services/proxy_service.h"
#include "services/subscription_service.h"

namespace wrenmoor::gui {
namespace {

using namespace std::chrono_literals;
using proxy::testing::Reply;

class ProxiesViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& env = testing::GuiEnvironment::Get();
    ASSERT_TRUE(env.ok()) << env.error();
    locales::SetLocale("en");
    auto opened = db::DB::Open(dir_.path());
    ASSERT_TRUE(opened.has_value());
    db_ = std::move(*opened);
    proxy_ = std::make_unique<services::ProxyService>(*db_, dir_.path(), nullptr);
    subscription_ = std::make_unique<services::SubscriptionService>(*db_, dir_.path());
    server_.Handle("/list.txt", [](const proxy::testing::Request&) { return Reply{.body = "||ads.example^\n"}; });
    server_.Handle("/sub", [](const proxy::testing::Request&) {
      return Reply{.body = "socks5://10.0.0.1:1080#Tokyo\nsocks5://10.0.0.2:8443#Osaka\n"};
    });
    Services services;
    services.proxy = proxy_.get();
    services.subscription = subscription_.get();
    proxies::PageEnv page;
    page.notify = [this](std::string_view kind, std::string_view text) {
      toasts_.push_back(std::string(kind) + ": " + std::string(text));
      return std::to_string(toasts_.size());
    };
    host_ = std::make_unique<ProxiesTabHost>(services, std::move(page));
    window_ = std::make_unique<QWidget>();
    window_->resize(1280, 860);
  }
  void TearDown() override {
    if (host_) host_->WaitForJobs();
    QCoreApplication::processEvents();
    window_.reset();
    host_.reset();
    subscription_.reset();
    proxy_.reset();
    server_.Stop();
    if (db_) (void)db_->Close();
    locales::SetLocale("");
  }
  template <class W>
  W* Find(QWidget* root, const char* name) {
    W* w = root->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<services::ProxyService> proxy_;
  std::unique_ptr<services::SubscriptionService> subscription_;
  proxy::testing::TestHttpServer server_;
  std::unique_ptr<ProxiesTabHost> host_;
  std::unique_ptr<QWidget> window_;
  std::vector<std::string> toasts_;
};

TEST_F(ProxiesViewsTest, SettingsSaveFollowsTheEdits) {
  auto* view = new ProxySettingsView(host_.get(), window_.get());
  host_->OnChange([view] { view->Refresh(); });
  view->resize(window_->size());
  view->Restyle(KitStyle{});
  window_->show();
  ASSERT_TRUE(testing::WaitUntil([&] { return host_->settings().ready; }));
  auto* save = Find<Button>(view, "save");
  EXPECT_FALSE(save->isEnabled()) << "nothing to save";
  EXPECT_FALSE(Find<QWidget>(view, "address")->isVisible()) << "system DNS hides the server";

  auto* bootstrap = Find<QLineEdit>(view, "bootstrap-address");
  bootstrap->setFocus();
  bootstrap->selectAll();
  QTest::keyClicks(bootstrap, "9.9.9.9");
  EXPECT_TRUE(host_->settings().Dirty());
  EXPECT_TRUE(save->isEnabled());
  auto* url = Find<QLineEdit>(view, "filter-url");
  url->setFocus();
  url->selectAll();
  QTest::keyClicks(url, QString::fromStdString(server_.Url("/list.txt")));
  QTest::mouseClick(Find<QAbstractButton>(view, "update"), Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] { return host_->settings().busy.empty() && host_->settings().StatusReady(); }));
  EXPECT_EQ(Find<QLabel>(view, "rule-status")->text(), "1 rules ready");
  QTest::mouseClick(save, Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] { return !host_->settings().Dirty() && host_->settings().busy.empty(); }));
  EXPECT_EQ(proxy_->GetNetworkSettings()->DNSBootstrap, "9.9.9.9");
  EXPECT_EQ(toasts_.back(), "success: Proxy settings saved. Changes apply to the next environment start.");
  view->Refresh();
  testing::SaveGrab(*view, "proxies-settings");
}

TEST_F(ProxiesViewsTest, RedrawRequestsShareOneTimerAndKeepTheLatest) {
  int changes = 0;
  std::vector<std::chrono::steady_clock::time_point> redraws;
  host_->OnChange([&] {
    ++changes;
    redraws.push_back(std::chrono::steady_clock::now());
  });
  for (int i = 0; i < 100; ++i) host_->env().redraw_after(10ms);
  // A timer due after every redraw request: by then the requests have run
  // one redraw, or two when the loop making them was held up past a
  // millisecond.
  bool later = false;
  host_->env().after(200ms, [&] { later = true; });
  ASSERT_TRUE(testing::WaitUntil([&] { return later; }));
  EXPECT_GE(changes, 2);
  EXPECT_LE(changes, 3) << "the redraws and the timer's change";

  // A later request made while an earlier one is due still gets its redraw.
  changes = 0;
  redraws.clear();
  const auto start = std::chrono::steady_clock::now();
  host_->env().redraw_after(20ms);
  host_->env().redraw_after(150ms);
  ASSERT_TRUE(testing::WaitUntil([&] { return changes == 2; }));
  EXPECT_GE(redraws[1] - start, 150ms);
}

TEST_F(ProxiesViewsTest, DiagnosticsRunsAndCopies) {
  auto* view = new ProxyDiagnosticsView(host_.get(), window_.get());
  host_->OnChange([view] { view->Refresh(); });
  view->Restyle(KitStyle{});
  window_->show();
  auto& d = host_->diagnostics();
  d.run = [](const services::DiagnosticRequest&) -> base::Result<proxy::DiagnosticResult> {
    return proxy::DiagnosticResult{.Mode = "tcp",
                                   .Status = "ok",
                                   .LatencyMs = 42,
                                   .ExitIP = "203.0.113.7",
                                   .Logs = {{.Time = base::Time::Now(), .Level = "start", .Message = "TCP relay test"},
                                            {.Time = base::Time::Now(), .Level = "complete", .Message = "relay ok"}}};
  };
  db::Proxy p{.ID = "p1", .Name = "Tokyo", .Protocol = "socks5", .Host = "10.0.0.1", .Port = 1080};
  d.OpenProxies("p1", {p});
  view->Refresh();
  ASSERT_TRUE(view->isVisible());
  EXPECT_EQ(Find<QLabel>(view, "endpoint")->text(), "SOCKS5 · 10.0.0.1:1080");
  EXPECT_FALSE(Find<QAbstractButton>(view, "copy-logs")->isEnabled());
  QTest::mouseClick(Find<QAbstractButton>(view, "tcp"), Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] { return d.busy.empty() && !d.runs.empty() && d.runs[0].result; }));
  view->Refresh();
  EXPECT_TRUE(Find<QWidget>(view, "summary")->isVisible());
  EXPECT_TRUE(Find<QPlainTextEdit>(view, "diagnostic-output")->toPlainText().contains("relay ok"));
  QTest::mouseClick(Find<QAbstractButton>(view, "copy-logs"), Qt::LeftButton);
  EXPECT_TRUE(QApplication::clipboard()->text().startsWith("Tokyo · tcp\n"));
  testing::SaveGrab(*view, "proxy-diagnostics");
  QTest::mouseClick(Find<QAbstractButton>(view, "close"), Qt::LeftButton);
  EXPECT_FALSE(d.open);
  EXPECT_FALSE(view->isVisible());
}

TEST_F(ProxiesViewsTest, SubscriptionsFormAndNodes) {
  auto* view = new SubscriptionsView(host_.get(), window_.get());
  host_->OnChange([view] { view->Refresh(); });
  view->resize(window_->size());
  view->Restyle(KitStyle{});
  window_->show();
  auto& s = host_->subscriptions();
  ASSERT_TRUE(testing::WaitUntil([&] { return s.ready; }));
  EXPECT_TRUE(Find<QLabel>(view, "empty")->isVisible());

  QTest::mouseClick(Find<QAbstractButton>(view, "add"), Qt::LeftButton);
  auto* form = view->form();
  ASSERT_TRUE(form->isVisible());
  QTest::keyClicks(Find<QLineEdit>(form, "name"), "Mine");
  auto* url = Find<QPlainTextEdit>(form, "url");
  url->setPlainText("[Proxy Group]\nHK = select, policy-path=https://x.example/hk\n");
  EXPECT_FALSE(Find<QWidget>(form, "schedule")->isVisible()) << "Surge groups hide the schedule";
  EXPECT_FALSE(Find<QLineEdit>(form, "name")->isEnabled());
  url->setPlainText(QString::fromStdString(server_.Url("/sub")));
  EXPECT_TRUE(Find<QWidget>(form, "schedule")->isVisible());
  testing::SaveGrab(*form, "subscription-form");
  QTest::mouseClick(Find<QAbstractButton>(form, "save"), Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] { return !s.form.open && s.records.size() == 1; })) << s.form.err;
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(toasts_.back(), "success: Subscription saved");
  auto* records = Find<QTableWidget>(view, "subscription-records");
  ASSERT_EQ(records->rowCount(), 1);
  EXPECT_TRUE(records->item(0, 0)->text().startsWith("Mine\n"));
  testing::SaveGrab(*view, "subscriptions");

  s.OpenNodes(s.records[0].ID);
  view->Refresh();
  auto* nodes = view->nodes();
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return s.Cache(s.records[0].ID).ready && Find<QTableWidget>(nodes, "node-list")->rowCount() == 2; }));
  auto* search = Find<QLineEdit>(nodes, "search");
  QTest::keyClicks(search, "8443");
  auto* table = Find<QTableWidget>(nodes, "node-list");
  ASSERT_EQ(table->rowCount(), 1);
  EXPECT_EQ(table->item(0, 1)->text(), "Osaka");
  search->selectAll();
  QTest::keyClick(search, Qt::Key_Backspace);
  ASSERT_EQ(table->rowCount(), 2);
  table->item(0, 0)->setCheckState(Qt::Checked);
  EXPECT_EQ(s.nodes.selected.size(), 1u);
  ASSERT_TRUE(testing::WaitUntil([&] { return Find<QAbstractButton>(nodes, "import")->isEnabled(); }));
  QTest::mouseClick(Find<QAbstractButton>(nodes, "import"), Qt::LeftButton);
  ASSERT_TRUE(
      testing::WaitUntil([&] { return s.nodes.busy.empty() && toasts_.back().find("imported") != std::string::npos; }));
  EXPECT_EQ(toasts_.back(), "success: 1 imported; 0 already imported or unavailable");
  testing::SaveGrab(*nodes, "subscription-nodes");
}

}  // namespace
}  // namespace wrenmoor::gui
