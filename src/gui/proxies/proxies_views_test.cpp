// The network settings, diagnostics and subscription views under Xvfb
// against the real proxy and subscription services, with the filter list
// and the subscription bodies served on loopback.
#include "gui/proxies/proxies_views.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "gui/kit/furniture.h"
#include "gui/kit/glass.h"
#include "gui/kit/icons.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/widgets.h"
#include "gui/shell/app.h"
#include "gui/testing/gui_fixture.h"
#include "gui/testing/gui_fixture_reading.h"
#include "locales/current_locale.h"
#include "locales/messages.h"
#include "proxy/testing/http_server.h"
#include "services/proxy_service.h"
#include "services/subscription_service.h"

namespace wrenmoor::gui {
namespace {

using namespace std::chrono_literals;
using proxy::testing::Reply;

// Every test drives real services over a fresh database in a temporary directory, with
// subscription bodies and the filter list coming from the test server. A click or key press
// reaches the model through a view; jobs finish later, so tests wait on model state and then read
// widgets. Views are children of window_ and hold a raw pointer to host_, which in turn got raw
// service pointers, so the objects must go away in the reverse of the order they were made in.
class ProxiesViewsTest : public ::testing::Test {
 protected:
  // The failing assertions at the start return from SetUp with db_ or host_ still null; TearDown
  // checks both for that reason.
  void SetUp() override {
    auto& env = testing::GuiEnvironment::Get();
    ASSERT_TRUE(env.ok()) << env.error();
    locales::SetLocale("en");
    auto opened = db::DB::Open(dir_.path());
    ASSERT_TRUE(opened.has_value());
    db_ = std::move(*opened);
    // Both services are built on *db_, so the database has to be open first and is closed only
    // after they are reset.
    proxy_ = std::make_unique<services::ProxyService>(*db_, dir_.path(), nullptr);
    services::SubscriptionService::Options options;
    // Node tests reach no network: a probe that answers at once, or once
    // released.
    options.probe = [this](const base::Context::Ptr& ctx, const proxy::Node&) -> base::Result<proxy::TestResult> {
      while (hold_ && !ctx->Err()) ctx->SleepUntil(base::Context::Clock::now() + 2ms);
      // The loop above ends on release or on cancellation, so the context is looked at once more:
      // a cancelled probe reports the cancellation and not a connected node.
      if (ctx->Err()) return base::Fail(ctx->Err());
      return proxy::TestResult{.IP = "203.0.113.1", .Country = "JP", .Latency = 42};
    };
    subscription_ = std::make_unique<services::SubscriptionService>(*db_, dir_.path(), std::move(options));
    // One rule in the body is what makes the settings test read "1 rules ready".
    server_.Handle("/list.txt", [](const proxy::testing::Request&) { return Reply{.body = "||ads.example^\n"}; });
    // Port 8443 appears only in the second entry, so a search for it tells the two nodes apart
    // without using their names.
    server_.Handle("/sub", [](const proxy::testing::Request&) {
      return Reply{.body = "socks5://10.0.0.1:1080#Tokyo\nsocks5://10.0.0.2:8443#Osaka\n"};
    });
    // The body is read under the lock at each request, so a test can swap nodes_body_ between two
    // fetches and make a node disappear from the subscription.
    server_.Handle("/nodes", [this](const proxy::testing::Request&) {
      std::lock_guard lock(mu_);
      return Reply{.body = nodes_body_};
    });
    Services services;
    services.proxy = proxy_.get();
    services.subscription = subscription_.get();
    proxies::PageEnv page;
    // A toast is kept as "kind: text", for example "success: Subscription saved", and the returned
    // id is the new count, so the first toast gets "1".
    page.notify = [this](std::string_view kind, std::string_view text) {
      toasts_.push_back(std::string(kind) + ": " + std::string(text));
      return std::to_string(toasts_.size());
    };
    host_ = std::make_unique<ProxiesTabHost>(services, std::move(page));
    window_ = std::make_unique<QWidget>();
    // The height matters to the nodes dialog test: 860 - 48 = 812 stays under the dialog's cap of
    // 820, so there the window decides and not the cap.
    window_->resize(1280, 860);
  }
  void TearDown() override {
    // A probe still held would keep polling until its context is cancelled, so it is released
    // before the wait for jobs.
    hold_ = false;
    if (host_) host_->WaitForJobs();
    // Events that the finished jobs left in the queue are handled while the views and the host
    // still exist.
    QCoreApplication::processEvents();
    // Deleting the window deletes the views parented to it, which must happen while the host they
    // point to is alive; the host then goes before the services it was given.
    window_.reset();
    host_.reset();
    subscription_.reset();
    proxy_.reset();
    server_.Stop();
    if (db_) (void)db_->Close();
    locales::SetLocale("");
  }
  // The subscriptions tab over the window, redrawn on every change.
  SubscriptionsView* ShowSubscriptions(std::function<void()> changed = {}) {
    // The window owns the view, so the plain pointer captured by the change handler stays valid
    // until TearDown resets the window. The optional callback lets a test redraw a second view
    // from the same handler.
    auto* view = new SubscriptionsView(host_.get(), window_.get());
    host_->OnChange([view, changed] {
      view->Refresh();
      if (changed) changed();
    });
    view->resize(window_->size());
    view->Restyle(KitStyle{});
    window_->show();
    return view;
  }
  // A subscription of the served `path`; its id.
  std::string Subscribe(const char* name, const std::string& path) {
    db::ProxySubscription record;
    record.Name = name;
    record.URL = server_.Url(path);
    record.Enabled = true;
    record.RefreshIntervalMinutes = 60;
    auto saved = subscription_->SaveSubscription(record);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(saved.has_value()) << saved.error().message();
    // An empty id stands for a failed save.
    return saved.has_value() ? saved->ID : std::string();
  }
  template <class W>
  W* Find(QWidget* root, const char* name) {
    // The search covers all descendants by object name. A miss records a failure but still returns
    // null, because a function that returns a value cannot use the fatal ASSERT forms.
    W* w = root->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // The nodes table's row that shows the node `name` (the rows are made
  // again on every change: look them up each time).
  static QWidget* NodeRow(AdaptiveDataTable* table, const QString& name) {
    // Only the rows returned by VisibleRows are looked at, so null can also mean that the node has
    // no row widget at the moment.
    for (QWidget* r : table->VisibleRows()) {
      auto* label = r->findChild<QLabel*>("name-info");
      if (label && label->text() == name) return r;
    }
    return nullptr;
  }
  // The index is the row's position in the table's data, matched through RowIndexOf and not by the
  // order of the widgets. An empty string means that no such row is shown or that it has no name
  // label.
  static QString NodeName(AdaptiveDataTable* table, int index) {
    for (QWidget* r : table->VisibleRows()) {
      if (table->RowIndexOf(r) != index) continue;
      auto* label = r->findChild<QLabel*>("name-info");
      return label ? label->text() : QString();
    }
    return QString();
  }
  // Clicks the node's select box.
  static void ToggleNode(AdaptiveDataTable* table, const QString& name) {
    // The assertions return from this helper only, and the calling test goes on. The click changes
    // the selection, so a row or button pointer taken before it should be looked up again.
    QWidget* row = NodeRow(table, name);
    ASSERT_NE(row, nullptr) << name.toStdString();
    auto* box = row->findChild<PageCheckBox*>("select");
    ASSERT_NE(box, nullptr);
    QTest::mouseClick(box, Qt::LeftButton);
  }
  // Keys have to go to the line edit inside the search field, not to the field widget around it.
  static QLineEdit* SearchInput(QWidget* nodes) {
    auto* field = nodes->findChild<SearchField*>("search");
    EXPECT_NE(field, nullptr);
    return field ? field->input() : nullptr;
  }

  // Declared first and so destroyed last, after the database that lives in the directory.
  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<services::ProxyService> proxy_;
  std::unique_ptr<services::SubscriptionService> subscription_;
  std::mutex mu_;
  std::string nodes_body_;  // guarded by mu_
  // Atomic because the test sets it while a running probe polls it every 2 ms.
  std::atomic<bool> hold_{false};
  // Declared after mu_ and nodes_body_, so it is destroyed before the data its handler reads.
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
  // The settings load asynchronously; until they are ready the checks below would say nothing
  // about the loaded values.
  ASSERT_TRUE(testing::WaitUntil([&] { return host_->settings().ready; }));
  auto* save = Find<Button>(view, "save");
  EXPECT_FALSE(save->isEnabled()) << "nothing to save";
  EXPECT_FALSE(Find<QWidget>(view, "address")->isVisible()) << "system DNS hides the server";

  auto* bootstrap = Find<QLineEdit>(view, "bootstrap-address");
  bootstrap->setFocus();
  // The typed text has to replace the loaded address; without the selection it would be inserted
  // into it.
  bootstrap->selectAll();
  QTest::keyClicks(bootstrap, "9.9.9.9");
  EXPECT_TRUE(host_->settings().Dirty());
  EXPECT_TRUE(save->isEnabled());
  auto* url = Find<QLineEdit>(view, "filter-url");
  url->setFocus();
  url->selectAll();
  QTest::keyClicks(url, QString::fromStdString(server_.Url("/list.txt")));
  QTest::mouseClick(Find<QAbstractButton>(view, "update"), Qt::LeftButton);
  // An empty busy only says that no job is running; StatusReady adds that the rules were really
  // loaded.
  ASSERT_TRUE(testing::WaitUntil([&] { return host_->settings().busy.empty() && host_->settings().StatusReady(); }));
  EXPECT_EQ(Find<QLabel>(view, "rule-status")->text(), "1 rules ready");
  QTest::mouseClick(save, Qt::LeftButton);
  // The save is over once the edits no longer differ from the stored settings and no job is left.
  // The next check asks the service itself, so it does not rely on the model's own view of the
  // result.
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
  // A hundred requests with the same delay must not cost a hundred redraws. With one shared redraw
  // plus the change made by the timer below, the count is 2; a loop that was held up gives 3.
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
  // Taken before both requests, so the measured time can't come out shorter than the delay asked
  // for.
  const auto start = std::chrono::steady_clock::now();
  // The redraw for this request comes at about 20 ms, which is below 150, so the wait goes on. If
  // the pending request swallowed the later one, no further redraw would come and the wait would
  // run out.
  host_->env().redraw_after(20ms);
  host_->env().redraw_after(150ms);
  // A loop held up past 150 ms may run both in one redraw, so what is held
  // is that a redraw comes at the later request's time, not their count.
  EXPECT_TRUE(testing::WaitUntil([&] { return !redraws.empty() && redraws.back() - start >= 150ms; }));
  EXPECT_GE(changes, 1);
}

TEST_F(ProxiesViewsTest, DiagnosticsRunsAndCopies) {
  auto* view = new ProxyDiagnosticsView(host_.get(), window_.get());
  host_->OnChange([view] { view->Refresh(); });
  view->Restyle(KitStyle{});
  window_->show();
  auto& d = host_->diagnostics();
  // The model's run function is replaced by one that returns a fixed result, so the test needs no
  // proxy to connect to.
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
  // The model was opened by a direct call and not through a control, so the view is refreshed by
  // hand.
  view->Refresh();
  ASSERT_TRUE(view->isVisible());
  // The label is built from the target's fields: the protocol in capitals, then host and port.
  EXPECT_EQ(Find<QLabel>(view, "endpoint")->text(), "SOCKS5 · 10.0.0.1:1080");
  // No run has been made yet, so there is nothing to copy.
  EXPECT_FALSE(Find<QAbstractButton>(view, "copy-logs")->isEnabled());
  QTest::mouseClick(Find<QAbstractButton>(view, "tcp"), Qt::LeftButton);
  // The conditions are ordered: runs must be known to hold an entry before runs[0] is read, and
  // the result appears there only when the run has finished.
  ASSERT_TRUE(testing::WaitUntil([&] { return d.busy.empty() && !d.runs.empty() && d.runs[0].result; }));
  view->Refresh();
  EXPECT_TRUE(Find<QWidget>(view, "summary")->isVisible());
  EXPECT_TRUE(Find<QPlainTextEdit>(view, "diagnostic-output")->toPlainText().contains("relay ok"));
  auto* copy = Find<Button>(view, "copy-logs");
  EXPECT_EQ(copy->icon(), &icons::Copy());
  QTest::mouseClick(copy, Qt::LeftButton);
  // The copied text starts with a heading line for the run, the node's name and the mode, ahead of
  // the log entries.
  EXPECT_TRUE(QApplication::clipboard()->text().startsWith("Tokyo · tcp\n"));
  // A check mark while copied, then the copy icon again.
  EXPECT_EQ(copy->icon(), &icons::Check());
  testing::SaveGrab(*view, "proxy-diagnostics");
  EXPECT_TRUE(testing::WaitUntil([&] { return copy->icon() == &icons::Copy(); }, 5000));
  QTest::mouseClick(Find<QAbstractButton>(view, "close"), Qt::LeftButton);
  EXPECT_FALSE(d.open);
  EXPECT_FALSE(view->isVisible());
}

// A live run's entries are added to the end of the log; the text is the
// one a full redraw gives, also after the run ended and another started.
TEST_F(ProxiesViewsTest, LiveEntriesExtendTheLog) {
  // No change handler is registered here. The test calls Refresh itself after each entry, so the
  // log grows one entry at a time and entries are not merged into one redraw.
  auto* view = new ProxyDiagnosticsView(host_.get(), window_.get());
  view->Restyle(KitStyle{});
  window_->show();
  auto& d = host_->diagnostics();
  db::Proxy p{.ID = "p1", .Name = "Tokyo", .Protocol = "socks5", .Host = "10.0.0.1", .Port = 1080};
  d.OpenProxies("p1", {p});
  view->Refresh();
  auto* output = Find<QPlainTextEdit>(view, "diagnostic-output");
  auto live = [&](const char* run, int from, int to) {
    // A new run is started only when the last one has another id, so a second call with "r1"
    // extends that run, while "r2" opens a new one.
    if (d.runs.empty() || d.runs.back().id != run) {
      d.current = run;
      d.busy = "download";
      d.runs.push_back({.id = run, .targetID = "p1", .mode = "download"});
      d.jumpToEnd = true;
    }
    for (int i = from; i < to; ++i) {
      // The entry carries the current session and run ids, as progress from a real run would. Each
      // sample gets its own second and number, so a lost, repeated or misplaced line changes the
      // text.
      d.HandleProgress({.SessionID = d.session,
                        .RunID = run,
                        .Entry = {.Time = base::Time::Unix(1767225600 + i), .Message = "sample " + std::to_string(i)}});
      view->Refresh();
    }
  };
  auto redrawn = [&] {
    // The text built up so far is saved first; setting jumpToEnd then makes the next Refresh
    // rebuild the log. The two strings must match, or adding entries has drifted from drawing them
    // all.
    const QString shown = output->toPlainText();
    d.jumpToEnd = true;
    view->Refresh();
    return std::pair{shown, output->toPlainText()};
  };
  live("r1", 0, 3);
  auto [first, full] = redrawn();
  EXPECT_EQ(first, full);
  EXPECT_EQ(first.count("sample"), 3);
  live("r1", 3, 5);
  // The run ends with an error; another run follows.
  d.runs.back().err = "stopped";
  // The end of the run is set by hand because no job is behind it. The number of runs, the last id
  // and the entry count stay at 1, "r1" and 5, so newOutput has to tell the view that something
  // changed.
  d.current.clear();
  d.newOutput = true;
  view->Refresh();
  live("r2", 5, 7);
  auto [second, full_again] = redrawn();
  EXPECT_EQ(second, full_again);
  // Three entries, then two more in the first run and two in the second make 7; a total above that
  // would mean that the change of run drew old entries again.
  EXPECT_EQ(second.count("sample"), 7);
  // The error line must survive the start of the next run and must not be added a second time.
  EXPECT_EQ(second.count("stopped"), 1);
  // No job will clear the busy mark that the test set itself.
  d.busy.clear();
}

TEST_F(ProxiesViewsTest, SubscriptionsFormAndNodes) {
  auto* view = ShowSubscriptions();
  auto& s = host_->subscriptions();
  ASSERT_TRUE(testing::WaitUntil([&] { return s.ready; }));
  EXPECT_TRUE(Find<EmptyState>(view, "empty")->isVisible());

  QTest::mouseClick(Find<QAbstractButton>(view, "add"), Qt::LeftButton);
  auto* form = view->form();
  ASSERT_TRUE(form->isVisible());
  // The form shows as every dialog does: a framed panel over a shade in the
  // page's window, not a window of its own.
  EXPECT_EQ(form->window(), view->window());
  ASSERT_NE(form->frame(), nullptr);
  EXPECT_TRUE(form->frame()->shade()->isVisible());
  EXPECT_TRUE(form->modal()->panel()->isAncestorOf(form));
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
  auto* records = Find<AdaptiveDataTable>(view, "subscription-records");
  ASSERT_EQ(records->row_count(), 1);
  ASSERT_TRUE(testing::WaitUntil([&] { return records->findChild<QLabel*>("record-name") != nullptr; }));
  EXPECT_EQ(records->findChild<QLabel*>("record-name")->text(), "Mine");
  testing::SaveGrab(*view, "subscriptions");

  s.OpenNodes(s.records[0].ID);
  view->Refresh();
  auto* nodes = view->nodes();
  auto* table = Find<AdaptiveDataTable>(nodes, "node-list");
  ASSERT_TRUE(testing::WaitUntil([&] { return s.Cache(s.records[0].ID).ready && table->row_count() == 2; }));
  // The dialog shows as every dialog does: a framed panel over a shade in
  // the page's window, min(window height - 48, 820) tall.
  EXPECT_EQ(nodes->window(), view->window());
  ASSERT_NE(nodes->frame(), nullptr);
  EXPECT_TRUE(nodes->frame()->shade()->isVisible());
  EXPECT_TRUE(nodes->modal()->panel()->isAncestorOf(nodes));
  EXPECT_EQ(nodes->height(), std::min({window_->height() - 48, 820, nodes->modal()->AvailableHeight() - 2}));
  auto* search = SearchInput(nodes);
  ASSERT_NE(search, nullptr);
  QTest::keyClicks(search, "8443");
  ASSERT_EQ(table->row_count(), 1);
  EXPECT_EQ(NodeName(table, 0), "Osaka");
  search->selectAll();
  QTest::keyClick(search, Qt::Key_Backspace);
  ASSERT_EQ(table->row_count(), 2);
  ToggleNode(table, NodeName(table, 0));
  EXPECT_EQ(s.nodes.selected.size(), 1u);
  ASSERT_TRUE(testing::WaitUntil([&] { return Find<QAbstractButton>(nodes, "import")->isEnabled(); }));
  QTest::mouseClick(Find<QAbstractButton>(nodes, "import"), Qt::LeftButton);
  ASSERT_TRUE(
      testing::WaitUntil([&] { return s.nodes.busy.empty() && toasts_.back().find("imported") != std::string::npos; }));
  EXPECT_EQ(toasts_.back(), "success: 1 imported; 0 already imported or unavailable");
  testing::SaveGrab(*nodes, "subscription-nodes");
}

// A record's delete asks first in a dialog over the window, as every
// deletion does: the dismiss key keeps the record, Delete removes it.
// Before the first load ends the tab shows its spinner; with no
// subscription, the empty state: the refresh icon in its rounded box, the
// title at 15 and weight 500, the hint, and a button that opens the form.
// In both themes and languages, at 1280x720.
TEST_F(ProxiesViewsTest, SubscriptionsLoadingAndEmptyStates) {
  for (const char* locale : {"en", "zh-Hans"}) {
    for (const char* scheme : {"light", "dark"}) {
      const std::string name = std::string(locale) + "-" + scheme;
      SCOPED_TRACE(name);
      locales::SetLocale(locale);
      Theme theme;
      const KitStyle style = testing::SchemeStyle(theme, scheme);
      // Each round starts as the tab's first showing does.
      host_->subscriptions().started = false;
      host_->subscriptions().ready = false;
      window_->resize(1280, 720);
      QPalette palette = window_->palette();
      palette.setColor(QPalette::Window, ToQColor(style.theme.background));
      window_->setPalette(palette);
      window_->setAutoFillBackground(true);
      auto* view = ShowSubscriptions();
      view->Restyle(style);
      view->show();
      auto& s = host_->subscriptions();

      // The first load's answer is applied on the event loop: until then
      // the spinner stands alone, with no plain "Loading…" line.
      ASSERT_TRUE(s.loading);
      auto* loading = Find<LoadingState>(view, "loading-state");
      ASSERT_NE(loading, nullptr);
      EXPECT_TRUE(loading->isVisibleTo(view));
      EXPECT_GE(loading->minimumHeight(), 160);
      auto* spinner = loading->findChild<LoadingIndicator*>();
      ASSERT_NE(spinner, nullptr);
      EXPECT_EQ(spinner->size(), QSize(20, 20));
      auto* loading_text = Find<QLabel>(loading, "loading-text");
      EXPECT_EQ(loading_text->text().toStdString(), locales::CommonLoading());
      loading_text->ensurePolished();
      EXPECT_EQ(loading_text->font().pixelSize(), 12);
      for (QLabel* label : view->findChildren<QLabel*>()) {
        if (label != loading_text && label->isVisibleTo(view)) {
          EXPECT_NE(label->text().toStdString(), locales::CommonLoading()) << testing::WidgetPath(label);
        }
      }
      EXPECT_FALSE(Find<EmptyState>(view, "empty")->isVisibleTo(view));
      testing::SaveGrab(*window_, "subscriptions-loading-" + name);

      ASSERT_TRUE(testing::WaitUntil([&] { return s.ready; }));
      view->Refresh();
      EXPECT_FALSE(loading->isVisibleTo(view));
      auto* empty = Find<EmptyState>(view, "empty");
      ASSERT_TRUE(empty->isVisible());
      EXPECT_GE(empty->height(), 160);
      auto* tile = Find<QLabel>(empty, "empty-icon");
      EXPECT_EQ(tile->size(), QSize(26 + 2 * 18, 26 + 2 * 18));
      EXPECT_EQ(tile->pixmap().deviceIndependentSize().toSize(), QSize(26, 26));
      auto* title = Find<QLabel>(empty, "empty-title");
      EXPECT_EQ(title->text().toStdString(), locales::SubscriptionsEmpty());
      title->ensurePolished();
      EXPECT_EQ(title->font().pixelSize(), 15);
      EXPECT_EQ(title->font().weight(), QFont::Medium);
      auto* hint = Find<QLabel>(empty, "empty-description");
      EXPECT_EQ(hint->text().toStdString(), locales::SubscriptionsEmptyHint());
      hint->ensurePolished();
      EXPECT_EQ(hint->font().pixelSize(), 12);
      auto* add = Find<Button>(empty, "empty-add");
      ASSERT_TRUE(add->isVisible());
      EXPECT_EQ(add->HeaderLabel().toStdString(), locales::SubscriptionsAdd());
      ASSERT_TRUE(testing::WaitForStill(*window_));
      for (const std::string& line : testing::CutLabels(*view)) ADD_FAILURE() << line;
      testing::SaveGrab(*window_, "subscriptions-empty-" + name);
      QTest::mouseClick(add, Qt::LeftButton);
      EXPECT_TRUE(s.form.open);
      ASSERT_NE(view->form(), nullptr);
      EXPECT_TRUE(view->form()->isVisible());
      s.form.open = false;
      view->Refresh();
      host_->WaitForJobs();
      delete view;
      QCoreApplication::processEvents();
    }
  }
}

TEST_F(ProxiesViewsTest, DeletingASubscriptionAsksInADialog) {
  ASSERT_FALSE(Subscribe("Mine", "/sub").empty());
  auto* view = ShowSubscriptions();
  auto& s = host_->subscriptions();
  ASSERT_TRUE(testing::WaitUntil([&] { return s.ready && s.records.size() == 1; }));
  auto* records = Find<AdaptiveDataTable>(view, "subscription-records");
  const auto remove = [&] {
    QAbstractButton* button = nullptr;
    EXPECT_TRUE(
        testing::WaitUntil([&] { return (button = records->findChild<QAbstractButton*>("delete")) != nullptr; }));
    if (button) QTest::mouseClick(button, Qt::LeftButton);
  };
  remove();
  DeleteConfirmDialog* confirm = view->confirmation();
  ASSERT_NE(confirm, nullptr);
  ASSERT_TRUE(confirm->is_open());
  EXPECT_EQ(confirm->modal()->window(), view->window());
  EXPECT_TRUE(confirm->shade()->isVisible());
  EXPECT_EQ(confirm->modal()->panel()->accessibleName(), "Delete subscription?");
  QTest::keyClick(confirm->modal(), Qt::Key_Escape);
  EXPECT_FALSE(confirm->is_open());
  EXPECT_FALSE(s.deleteOpen);
  EXPECT_EQ(s.records.size(), 1u);

  remove();
  ASSERT_TRUE(confirm->is_open());
  QTest::mouseClick(confirm->confirm_button(), Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] { return !s.deleting && s.records.empty(); }));
  EXPECT_FALSE(confirm->is_open());
  EXPECT_FALSE(confirm->shade()->isVisible());
  EXPECT_EQ(toasts_.back(), "success: Subscription deleted; imported proxies were retained");
}

// Each node row offers what its node allows: a removed node only its
// deletion, any other the test, the diagnostics and the import, each off
// while a job runs.
TEST_F(ProxiesViewsTest, NodeRowActions) {
  {
    // Nagoya is in the first fetch, made when the subscription is saved, and missing from the
    // second. It therefore stays in the list as a removed node, which gives the test both kinds of
    // row.
    std::lock_guard lock(mu_);
    nodes_body_ = "socks5://10.0.0.1:1080#Tokyo\nsocks5://10.0.0.2:8443#Osaka\nsocks5://10.0.0.3:1081#Nagoya\n";
  }
  const std::string id = Subscribe("Mine", "/nodes");
  ASSERT_FALSE(id.empty());
  {
    std::lock_guard lock(mu_);
    nodes_body_ = "socks5://10.0.0.1:1080#Tokyo\nsocks5://10.0.0.2:8443#Osaka\n";
  }
  auto refreshed = subscription_->RefreshSubscription(id);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message();

  auto* diagnostics = new ProxyDiagnosticsView(host_.get(), window_.get());
  diagnostics->Restyle(KitStyle{});
  // Both views hang on the one change handler, so opening the diagnostics from a node row also
  // redraws the diagnostics dialog.
  auto* view = ShowSubscriptions([diagnostics] { diagnostics->Refresh(); });
  auto& s = host_->subscriptions();
  ASSERT_TRUE(testing::WaitUntil([&] { return s.ready && s.records.size() == 1; }));
  s.OpenNodes(id);
  view->Refresh();
  auto* nodes = view->nodes();
  auto* table = Find<AdaptiveDataTable>(nodes, "node-list");
  ASSERT_TRUE(testing::WaitUntil([&] { return s.Cache(id).ready && table->row_count() == 3; }));
  // Sorted by name: Nagoya (removed), Osaka, Tokyo.
  auto row = [&](const QString& name) {
    QWidget* r = NodeRow(table, name);
    // The failure is recorded and 0 returned, so the caller still has an index to use.
    if (!r) ADD_FAILURE() << name.toStdString();
    return r ? table->RowIndexOf(r) : 0;
  };
  auto button = [&](const QString& name, const char* key) -> IconButton* {
    QWidget* r = NodeRow(table, name);
    return r ? r->findChild<IconButton*>(key) : nullptr;
  };
  auto actions = [&](const QString& name) {
    QStringList keys;
    QWidget* r = NodeRow(table, name);
    auto* bar = r ? r->findChild<QWidget*>("node-actions") : nullptr;
    if (!bar) return keys;
    // Object names are collected in child order, so the comparisons below check the order of the
    // buttons as well as their presence.
    for (auto* b : bar->findChildren<IconButton*>()) keys << b->objectName();
    return keys;
  };
  auto actions_width = [&](const QString& name) {
    QWidget* r = NodeRow(table, name);
    auto* bar = r ? r->findChild<QWidget*>("node-actions") : nullptr;
    // A missing bar gives -1, which no expected width can equal.
    return bar ? bar->width() : -1;
  };
  // Row indexes refer to the filtered list, so they lead from a name to the node's id.
  const std::string nagoya = s.nodes.filtered[static_cast<std::size_t>(row("Nagoya"))].ID;
  const std::string osaka = s.nodes.filtered[static_cast<std::size_t>(row("Osaka"))].ID;
  bool titled = false;
  for (auto* title : table->header_strip()->findChildren<QLabel*>()) titled = titled || title->text() == "Actions";
  EXPECT_TRUE(titled) << "the actions column's title";
  EXPECT_EQ(actions("Nagoya"), QStringList({"delete"}));
  EXPECT_EQ(actions_width("Nagoya"), 26);
  EXPECT_EQ(actions("Osaka"), QStringList({"test", "diagnostic", "import"}));
  // Three buttons take 86, which is 3 × 26 + 8, against 26 for one: the bar is as wide as its
  // buttons need.
  EXPECT_EQ(actions_width("Osaka"), 86);
  EXPECT_EQ(button("Nagoya", "delete")->accessibleName(), "Delete removed nodes?");
  EXPECT_EQ(button("Tokyo", "import")->accessibleName(), "Import");
  // With the removed node selected both deletions show, and the two
  // filters keep their width beside them.
  ToggleNode(table, "Nagoya");
  ASSERT_TRUE(testing::WaitUntil([&] {
    return Find<QWidget>(nodes, "delete-selected")->isVisible() && Find<QWidget>(nodes, "clear-missing")->isVisible();
  }));
  // Layout requests are normally handled later from the event queue; sending them now settles the
  // widths before they are measured.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  for (const char* filter : {"protocol", "state"}) EXPECT_EQ(Find<QWidget>(nodes, filter)->width(), 124) << filter;
  testing::SaveGrab(*nodes, "subscription-nodes-deletions");
  ToggleNode(table, "Nagoya");
  EXPECT_TRUE(s.nodes.selected.empty());

  // Import of one row: only that node, and its button then reads "Imported"
  // and stays off.
  QTest::mouseClick(button("Tokyo", "import"), Qt::LeftButton);
  // The click sets busy before it returns, so this holds without a wait.
  EXPECT_EQ(s.nodes.busy, "import");
  ASSERT_TRUE(testing::WaitUntil([&] {
    IconButton* b = button("Tokyo", "import");
    return s.nodes.busy.empty() && b && b->accessibleName() == "Imported";
  }));
  EXPECT_EQ(toasts_.back(), "success: 1 imported; 0 already imported or unavailable");
  EXPECT_FALSE(button("Tokyo", "import")->isEnabled());
  EXPECT_TRUE(button("Tokyo", "test")->isEnabled()) << "an imported node is still tested";
  EXPECT_TRUE(button("Osaka", "import")->isEnabled());
  // With only the imported node selected, it can be checked but not imported.
  ToggleNode(table, "Tokyo");
  ASSERT_TRUE(testing::WaitUntil([&] { return Find<QAbstractButton>(nodes, "check")->isEnabled(); }));
  // The label counts the selected nodes that can still be imported, not the selection: one node is
  // selected, but it is already imported, so it reads 0.
  EXPECT_EQ(Find<QAbstractButton>(nodes, "import")->text(), "Import selected (0)");
  EXPECT_FALSE(Find<QAbstractButton>(nodes, "import")->isEnabled());
  s.nodes.selected.clear();

  // A row's test covers that node alone; while it runs every job button of
  // the rows is off, the diagnostics stay on.
  hold_ = true;
  // The probe is held at this point, so the job can't finish before the states of the buttons are
  // checked.
  QTest::mouseClick(button("Osaka", "test"), Qt::LeftButton);
  EXPECT_EQ(s.nodes.busy, "connect");
  EXPECT_EQ(s.nodes.testing, std::set<std::string>({osaka}));
  EXPECT_FALSE(button("Osaka", "test")->isEnabled()) << "spinning";
  EXPECT_FALSE(button("Tokyo", "test")->isEnabled());
  EXPECT_FALSE(button("Osaka", "import")->isEnabled());
  EXPECT_FALSE(button("Nagoya", "delete")->isEnabled());
  EXPECT_TRUE(button("Osaka", "diagnostic")->isEnabled());
  hold_ = false;
  ASSERT_TRUE(testing::WaitUntil([&] {
    IconButton* b = button("Osaka", "import");
    return s.nodes.busy.empty() && b && b->isEnabled();
  }));
  EXPECT_EQ(toasts_.back(), "success: 1 / 1 nodes connected");

  // The diagnostics open on the row's node, every cached node a target.
  QTest::mouseClick(button("Osaka", "diagnostic"), Qt::LeftButton);
  auto& d = host_->diagnostics();
  EXPECT_TRUE(d.open);
  EXPECT_EQ(d.selected, osaka);
  EXPECT_EQ(d.sourceID, id);
  // The removed Nagoya is still in the cache and counts as a target, next to Osaka and Tokyo.
  EXPECT_EQ(d.targets.size(), 3u);
  ASSERT_TRUE(testing::WaitUntil([&] { return diagnostics->isVisible(); }));
  EXPECT_EQ(Find<QLabel>(diagnostics, "endpoint")->text(), "SOCKS5 · 10.0.0.2:8443");
  QTest::mouseClick(Find<QAbstractButton>(diagnostics, "close"), Qt::LeftButton);
  EXPECT_FALSE(d.open);

  // A removed row's delete shows the danger colour under the pointer.
  QPointer<IconButton> remove = button("Nagoya", "delete");
  // Were the row rebuilt, the guarded pointer would become null instead of dangling.
  ASSERT_NE(remove, nullptr);
  const QColor danger = ToQColor(KitStyle{}.theme.danger);
  auto shows_danger = [&] {
    const QImage image = remove->grab().toImage();
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        // The three channel differences are summed, so a pixel that is off by 4 in each channel
        // (12 in all) still counts, while 13 doesn't. This allows for small rounding in the
        // drawing.
        if (std::abs(c.red() - danger.red()) + std::abs(c.green() - danger.green()) +
                std::abs(c.blue() - danger.blue()) <=
            12)
          return true;
      }
    }
    return false;
  };
  EXPECT_FALSE(shows_danger());
  // The enter and leave events are sent straight to the button, so the check doesn't depend on
  // where the display's pointer is.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), remove->mapToGlobal(QPointF(5, 5)));
  QCoreApplication::sendEvent(remove, &enter);
  EXPECT_TRUE(shows_danger());
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(remove, &leave);
  EXPECT_FALSE(shows_danger());

  // It asks for that node alone in the shell's delete dialog, then
  // deletes it.
  QTest::mouseClick(remove.data(), Qt::LeftButton);
  EXPECT_TRUE(s.nodes.deleteOpen);
  EXPECT_FALSE(s.nodes.deleteAll);
  EXPECT_EQ(s.nodes.deleteIDs, std::vector<std::string>({nagoya}));
  DeleteConfirmDialog* confirm = nodes->confirmation();
  ASSERT_TRUE(testing::WaitUntil([&] { return confirm->is_open(); }));
  EXPECT_EQ(confirm->modal()->panel()->width(), 460);
  auto* message = confirm->modal()->panel()->findChild<QLabel*>("delete-message");
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->text().startsWith("Delete 1 removed nodes?")) << message->text().toStdString();
  // Cancel closes it and clears the request; asked again, it opens again.
  QTest::mouseClick(confirm->cancel_button(), Qt::LeftButton);
  EXPECT_FALSE(s.nodes.deleteOpen);
  EXPECT_FALSE(confirm->is_open());
  QTest::mouseClick(button("Nagoya", "delete"), Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] { return confirm->is_open(); }));
  QTest::mouseClick(confirm->confirm_button(), Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] { return s.nodes.busy.empty() && table->row_count() == 2; }));
  // No proxy is deleted or kept because Nagoya was never imported; only Tokyo was.
  EXPECT_EQ(toasts_.back(), "success: 1 nodes deleted; 0 proxies deleted; 0 proxies kept because they are in use");
  EXPECT_EQ(actions("Osaka"), QStringList({"test", "diagnostic", "import"}));
}

// The footer selects the filtered nodes or unselects them, keeping nodes
// selected outside the filter, and clears the selection; a subscription
// without nodes shows the no-results text and 0 / 0.
TEST_F(ProxiesViewsTest, NodeFooterSelection) {
  const std::string full = Subscribe("Full", "/sub");
  // No handler is registered for this path, so the subscription is stored without any nodes.
  const std::string empty = Subscribe("Empty", "/gone");
  auto* view = ShowSubscriptions();
  auto& s = host_->subscriptions();
  ASSERT_TRUE(testing::WaitUntil([&] { return s.ready && s.records.size() == 2; }));
  s.OpenNodes(full);
  view->Refresh();
  auto* nodes = view->nodes();
  auto* table = Find<AdaptiveDataTable>(nodes, "node-list");
  ASSERT_TRUE(testing::WaitUntil([&] { return s.Cache(full).ready && table->row_count() == 2; }));
  // The footer's link and the header's box share their key.
  auto* select = Find<QWidget>(nodes, "nodes-footer")->findChild<Button*>("select-filtered");
  ASSERT_NE(select, nullptr);
  auto* clear = Find<Button>(nodes, "clear-selection");
  auto* count = Find<QLabel>(nodes, "filtered-count");
  EXPECT_TRUE(select->isEnabled());
  EXPECT_FALSE(clear->isVisible()) << "nothing selected";
  EXPECT_EQ(count->text(), "2 / 2 Nodes");

  // The header's box: mixed with one of two selected, then all, then none
  // (the header is made again on every change: look it up each time).
  auto box = [&]() -> PageCheckBox* {
    // Pending events run first, so the header has been redrawn after the last change before its
    // box is looked up.
    QCoreApplication::processEvents();
    // The header strip can hold more than one box under this key, so the visible one is taken.
    PageCheckBox* shown = nullptr;
    for (auto* b : table->header_strip()->findChildren<PageCheckBox*>("select-filtered")) {
      if (b->isVisible()) shown = b;
    }
    EXPECT_NE(shown, nullptr);
    return shown;
  };
  ASSERT_NE(box(), nullptr);
  EXPECT_FALSE(box()->isChecked());
  EXPECT_FALSE(box()->mixed());
  EXPECT_TRUE(box()->isEnabled());
  ASSERT_EQ(NodeName(table, 1), "Tokyo");
  ToggleNode(table, "Tokyo");
  ASSERT_TRUE(testing::WaitUntil([&] { return clear->isVisible(); }));
  EXPECT_TRUE(box()->mixed());
  // A click on the mixed box completes the selection, and a click on the full one empties it.
  QTest::mouseClick(box(), Qt::LeftButton);
  EXPECT_EQ(s.nodes.selected.size(), 2u);
  EXPECT_TRUE(box()->isChecked());
  EXPECT_FALSE(box()->mixed());
  QTest::mouseClick(box(), Qt::LeftButton);
  EXPECT_TRUE(s.nodes.selected.empty());
  EXPECT_FALSE(box()->isChecked());
  EXPECT_FALSE(clear->isVisible());
  ToggleNode(table, "Tokyo");
  ASSERT_TRUE(testing::WaitUntil([&] { return clear->isVisible(); }));
  // The filter hides Tokyo while it is selected, which sets up the case of a selection outside the
  // filter.
  QTest::keyClicks(SearchInput(nodes), "8443");
  ASSERT_EQ(table->row_count(), 1);
  EXPECT_EQ(count->text(), "1 / 2 Nodes");
  QTest::mouseClick(select, Qt::LeftButton);
  EXPECT_EQ(s.nodes.selected.size(), 2u) << "Osaka added, Tokyo kept";
  EXPECT_EQ(Find<QLabel>(nodes, "selected-count")->text(), "2 selected");
  QTest::mouseClick(select, Qt::LeftButton);
  // The second click removes only what the filter shows: Osaka goes, and the hidden Tokyo stays.
  ASSERT_EQ(s.nodes.selected.size(), 1u) << "only the filtered node unselected";
  // Unselecting changes the selection only; the cached nodes are still both there.
  EXPECT_EQ(s.Cache(full).nodes.size(), 2u);
  QTest::mouseClick(clear, Qt::LeftButton);
  EXPECT_TRUE(s.nodes.selected.empty());
  EXPECT_FALSE(clear->isVisible());

  s.OpenNodes(empty);
  view->Refresh();
  ASSERT_TRUE(testing::WaitUntil([&] { return s.Cache(empty).ready && nodes->isVisible(); }));
  EXPECT_TRUE(Find<QLabel>(nodes, "no-results")->isVisible());
  EXPECT_EQ(Find<QLabel>(nodes, "no-results")->text(), "No nodes match these filters");
  EXPECT_FALSE(table->isVisible());
  EXPECT_EQ(count->text(), "0 / 0 Nodes");
  EXPECT_FALSE(select->isEnabled());
  bool enabled_box = false;
  for (auto* b : table->header_strip()->findChildren<PageCheckBox*>("select-filtered")) {
    // The table is hidden now, so isVisible would be false for every box. isVisibleTo asks whether
    // the box would show if the table did, which keeps the check meaningful.
    enabled_box = enabled_box || (b->parentWidget() && b->isEnabled() && b->isVisibleTo(table));
  }
  EXPECT_FALSE(enabled_box);
}

}  // namespace
}  // namespace wrenmoor::gui
