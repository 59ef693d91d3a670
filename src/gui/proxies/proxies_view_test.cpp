// The proxy library tab and the proxy editor dialog under Xvfb against the
// real proxy service on a temporary database.
#include <QAbstractButton>
#include <QApplication>
#include <QDate>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/sprintf.h"
#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "gui/kit/painted_lines.h"
#include "gui/kit/widgets.h"
#include "gui/proxies/proxies_library_view.h"
#include "gui/proxies/proxy_display.h"
#include "gui/proxies/proxy_editor_dialog.h"
#include "gui/proxies/proxy_form.h"
#include "gui/testing/gui_fixture.h"
#include "gui/testing/gui_fixture_reading.h"
#include "locales/current_locale.h"
#include "locales/messages.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/peers.h"
#include "services/probe_testutil.h"
#include "services/proxy_service.h"

namespace wrenmoor::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ProxiesViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& gui = testing::GuiEnvironment::Get();
    ASSERT_TRUE(gui.ok()) << gui.error();
    locales::SetLocale("en");
    auto opened = db::DB::Open(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    service_ = std::make_unique<services::ProxyService>(*db_, dir_.path(), nullptr);
    backend_ = std::make_unique<proxies::ProxyBackend>(service_.get());
    window_ = std::make_unique<QWidget>();
    window_->resize(1320, 820);
    jobs_ = std::make_unique<QtJobRunner>(window_.get(), [this] { Refresh(); });
    proxies::PageEnv env;
    env.proxy = backend_.get();
    env.jobs = jobs_.get();
    env.notify = [this](std::string_view kind, std::string_view text) {
      toasts_.push_back(std::string(kind) + ": " + std::string(text));
      return std::to_string(toasts_.size());
    };
    env.prefs = [this]() -> const Prefs& { return prefs_; };
    env.set_prefs = [this](const std::function<void(Prefs&)>& change) { change(prefs_); };
    env.language = [] { return std::string("en"); };
    page_ = std::make_unique<proxies::ProxiesPage>(env);
    editor_ = std::make_unique<proxies::ProxyEditor>(env);
    page_->SetEditor(editor_.get());
    view_ = new ProxyLibraryView(*page_, window_.get());
    view_->resize(window_->size());
    dialog_ = std::make_unique<ProxyEditorDialog>(window_.get(), *editor_, [this] { Refresh(); });
    view_->OnRefreshed([this] { dialog_->Refresh(); });
    view_->Restyle(KitStyle{});
    dialog_->Restyle(KitStyle{});
  }
  void TearDown() override {
    if (jobs_) jobs_->Wait();
    QCoreApplication::processEvents();
    dialog_.reset();
    window_.reset();
    jobs_.reset();
    editor_.reset();
    page_.reset();
    backend_.reset();
    service_.reset();
    if (db_) (void)db_->Close();
    locales::SetLocale("");
  }
  void Refresh() { view_->Refresh(); }
  db::Proxy Create(const std::string& name, const std::string& protocol, const std::string& upstream = "") {
    db::Proxy p;
    p.Name = name;
    p.Protocol = protocol;
    p.Host = "10.0.0." + std::to_string(++hosts_);
    p.Port = 1080;
    p.UpstreamProxyID = upstream;
    auto stored = service_->CreateProxy(p);
    EXPECT_TRUE(stored.has_value()) << stored.error().message();
    return stored.value_or(p);
  }
  void Show() {
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    page_->FirstDraw();
    Refresh();
    ASSERT_TRUE(testing::WaitUntil([&] { return page_->loaded && !page_->fetching; }));
    Refresh();
  }
  template <class W>
  W* Find(QWidget* root, const QString& name) {
    W* w = root->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name.toStdString();
    return w;
  }

  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<services::ProxyService> service_;
  std::unique_ptr<proxies::ProxyBackend> backend_;
  std::unique_ptr<QWidget> window_;
  std::unique_ptr<QtJobRunner> jobs_;
  std::unique_ptr<proxies::ProxiesPage> page_;
  std::unique_ptr<proxies::ProxyEditor> editor_;
  ProxyLibraryView* view_ = nullptr;
  std::unique_ptr<ProxyEditorDialog> dialog_;
  Prefs prefs_;
  std::vector<std::string> toasts_;
  int hosts_ = 0;
};

TEST_F(ProxiesViewTest, EmptyLibraryShowsTheEmptyStateAndNoPagination) {
  ASSERT_NO_FATAL_FAILURE(Show());
  EXPECT_TRUE(Find<QWidget>(view_, "proxy-body")->isVisible());
  EXPECT_FALSE(Find<QWidget>(view_, "test-all-proxies")->isVisible());
  EXPECT_FALSE(Find<QWidget>(view_, "proxy-pagination")->isVisible());
  EXPECT_TRUE(Find<QWidget>(view_, "empty-import")->isVisible());
}

TEST_F(ProxiesViewTest, TableCardsAndTheEditor) {
  const db::Proxy a = Create("Alpha", "socks5");
  Create("Beta", "http", a.ID);
  db::Proxy gamma;
  gamma.Name = "Gamma";
  gamma.Protocol = "vmess";
  gamma.Host = "10.0.0.9";
  gamma.Port = 443;
  gamma.Username = "b831381d-6324-4d53-ad4f-8cda48b30811";
  ASSERT_TRUE(service_->CreateProxy(gamma).has_value());
  ASSERT_NO_FATAL_FAILURE(Show());
  auto* table = view_->table();
  ASSERT_TRUE(table->isVisible());
  EXPECT_EQ(table->row_count(), 3);
  ASSERT_EQ(table->widths().size(), 10u);
  EXPECT_EQ(table->widths()[0], 20);
  EXPECT_EQ(table->widths()[1], 96);
  EXPECT_EQ(table->widths()[5], 75);
  EXPECT_EQ(table->widths()[9], 144);
  EXPECT_GE(table->widths()[2], 180);
  EXPECT_GE(table->widths()[4], 270);
  EXPECT_TRUE(Find<QWidget>(view_, "test-all-proxies")->isVisible());
  EXPECT_LE(Find<QWidget>(view_, "proxy-search")->width(), 200);
  ASSERT_TRUE(testing::WaitUntil([&] { return !view_->findChildren<QWidget*>("upstream-label").isEmpty(); }));
  // Every row shows its actions in the sticky last column.
  const auto actions = view_->findChildren<QWidget*>("proxy-actions");
  ASSERT_EQ(actions.size(), 3);
  for (QWidget* row : actions) {
    EXPECT_TRUE(row->isVisible());
    EXPECT_EQ(row->findChildren<QAbstractButton*>().size(), 5);
  }
  testing::SaveGrab(*window_, "proxies-library");

  // Selecting a row shows the batch bar.
  page_->Toggle(a.ID);
  Refresh();
  EXPECT_TRUE(Find<QWidget>(view_, "proxy-batch")->isVisible());
  EXPECT_EQ(Find<QLabel>(view_, "batch-count")->text(), "1 selected");

  // Cards: (1100 − 219) / 333 gives two columns; below 885 one.
  view_->SetViewMode("card");
  window_->resize(1100, 820);
  view_->resize(window_->size());
  Refresh();
  EXPECT_EQ(view_->card_columns(), 2);
  window_->resize(880, 820);
  view_->resize(window_->size());
  Refresh();
  EXPECT_EQ(view_->card_columns(), 1);
  // The creation time by the "yMdjm" skeleton: the full year, the time.
  const QString created = Find<QLabel>(view_, "card-created")->text();
  EXPECT_TRUE(created.contains(QString::number(QDate::currentDate().year()))) << created.toStdString();
  EXPECT_TRUE(created.contains(':')) << created.toStdString();
  view_->SetViewMode("table");
  window_->resize(1320, 820);
  view_->resize(window_->size());

  // The editor opens on a new socks5 proxy; switching protocols moves the port.
  auto* create = Find<QAbstractButton>(view_, "new-proxy");
  QTest::mouseClick(create, Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] { return dialog_->is_open(); }));
  QWidget* panel = dialog_->panel();
  auto* name = Find<QLineEdit>(panel, "input:name");
  ASSERT_TRUE(name);
  QTest::keyClicks(name, "Edited");
  EXPECT_EQ(editor_->proxy.Name, "Edited");
  editor_->ChangeProtocol("vless");
  Refresh();
  EXPECT_EQ(Find<QLineEdit>(panel, "input:port")->text(), "443");
  auto* uuid = Find<QLineEdit>(panel, "input:username");
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->echoMode(), QLineEdit::Password);
  editor_->proxy.Host = "example.com";
  QTest::mouseClick(Find<QAbstractButton>(panel, "save"), Qt::LeftButton);
  EXPECT_EQ(editor_->error_field, "username");
  ASSERT_TRUE(testing::WaitUntil([&] { return Find<QLabel>(panel, "error:username")->isVisible(); }));
  testing::SaveGrab(*panel, "proxy-editor");
  editor_->proxy.Username = "b831381d-6324-4d53-ad4f-8cda48b30811";
  QTest::mouseClick(Find<QAbstractButton>(panel, "save"), Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] { return !editor_->open && page_->proxies.size() == 4 && !page_->fetching; }));
  EXPECT_FALSE(dialog_->is_open());
  EXPECT_EQ(toasts_.back(), "success: Proxy created");
}

// Every cell's content fits its column at the widths the library gets in
// windows 1152, 1280 and 1600 wide: the traffic readings at their full
// width, nothing past its cell, and at either end of the sideways scroll
// scrolled to the end no cell reaching into the pinned actions, whose
// buttons sit side by side at their size.
TEST_F(ProxiesViewTest, CellsFitTheirColumnsBesideThePinnedActions) {
  for (int i = 0; i < 30; ++i) {
    const db::Proxy p = Create("Proxy " + std::to_string(i) + " Frankfurt am Main", i % 3 ? "socks5" : "http");
    ASSERT_TRUE(db_->Exec("UPDATE proxies SET traffic_rx=98765432109, traffic_tx=2345678901, last_status='ok', "
                          "latency_ms=12, geo_ip='203.0.113.77', geo_country_code='DE' WHERE id='" +
                          p.ID + "'")
                    .ok());
  }
  ASSERT_NO_FATAL_FAILURE(Show());
  for (const auto& p : page_->proxies) page_->counts[p.ID] = 12;
  Refresh();
  const std::vector<std::pair<int, int>> windows{{952, 648}, {1080, 720}, {1400, 1000}};
  for (const auto& [width, height] : windows) {
    SCOPED_TRACE(width);
    window_->resize(width, height);
    view_->resize(window_->size());
    Refresh();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    AdaptiveDataTable* table = view_->table();
    QScrollBar* sideways = table->rows()->horizontalScrollBar();
    for (int end : {sideways->minimum(), sideways->maximum()}) {
      sideways->setValue(end);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      const std::vector<QWidget*> rows = table->VisibleRows();
      ASSERT_FALSE(rows.empty());
      for (QWidget* row : rows) {
        QWidget* pinned = row->findChild<QWidget*>("fixed-actions", Qt::FindDirectChildrenOnly);
        ASSERT_NE(pinned, nullptr);
        const QRect pinned_box = pinned->geometry();
        for (int c = 0; c + 1 < static_cast<int>(table->widths().size()); ++c) {
          QWidget* cell = row->findChild<QWidget*>(QString::number(c), Qt::FindDirectChildrenOnly);
          ASSERT_NE(cell, nullptr);
          for (QWidget* content : cell->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (content->isHidden()) continue;
            const QRect box(cell->mapTo(row, content->geometry().topLeft()), content->size());
            EXPECT_TRUE(cell->geometry().contains(box)) << c << " " << content->objectName().toStdString();
            if (end == sideways->maximum()) {
              EXPECT_LE(box.right(), pinned_box.left()) << c << " " << content->objectName().toStdString();
            }
          }
        }
        for (QWidget* reading : row->findChildren<QWidget*>(QRegularExpression("^traffic-[rt]x$"))) {
          EXPECT_GE(reading->width(), reading->sizeHint().width()) << reading->objectName().toStdString();
        }
        QWidget* actions = pinned->findChild<QWidget*>("proxy-actions");
        ASSERT_NE(actions, nullptr);
        EXPECT_TRUE(pinned->rect().contains(actions->geometry()));
        int last_right = -1;
        for (const char* key : {"test", "diagnose", "copy", "edit", "delete"}) {
          auto* button = actions->findChild<QWidget*>(key);
          ASSERT_NE(button, nullptr) << key;
          EXPECT_EQ(button->size(), QSize(23, 28)) << key;
          EXPECT_GT(button->x(), last_right) << key;
          last_right = button->geometry().right();
        }
      }
      testing::SaveGrab(*window_, "proxies-library-" + std::to_string(width) + (end ? "-end" : "-start"));
    }
  }
}

// A click on a row's test icon tests the proxy, selected or not, and never
// selects the row; neither does a click on the icon while it is disabled
// (a test of that proxy runs).
TEST_F(ProxiesViewTest, TheTestIconTestsAndNeverSelectsTheRow) {
  const db::Proxy a = Create("Alpha", "socks5");
  Create("Beta", "socks5");
  ASSERT_NO_FATAL_FAILURE(Show());
  struct Case {
    bool selected;
    bool running;
  };
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::to_string(c.selected) + std::to_string(c.running));
    page_->selected.clear();
    if (c.selected) page_->Toggle(a.ID);
    if (c.running) page_->requests[a.ID] = 0;
    Refresh();
    QWidget* row = nullptr;
    for (QWidget* r : view_->table()->VisibleRows()) {
      if (view_->table()->RowIndexOf(r) == 0) row = r;
    }
    ASSERT_NE(row, nullptr);
    auto* test = row->findChild<QAbstractButton*>("test");
    ASSERT_NE(test, nullptr);
    ASSERT_TRUE(testing::WaitUntil([&] { return test->isVisible(); }));
    EXPECT_EQ(test->isEnabled(), !c.running);
    const std::size_t toasts = toasts_.size();
    // As a pointer gives it: to the widget under the pointer in the window.
    const QPoint at = test->mapTo(window_.get(), test->rect().center());
    QTest::mouseClick(window_->childAt(at), Qt::LeftButton, {}, window_->childAt(at)->mapFrom(window_.get(), at));
    QCoreApplication::processEvents();
    EXPECT_EQ(page_->selected.contains(a.ID), c.selected);
    if (c.running) {
      EXPECT_EQ(toasts_.size(), toasts);
      page_->requests.erase(a.ID);
      continue;
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return toasts_.size() > toasts && !page_->TestRunning(a.ID); }));
    EXPECT_EQ(page_->tests[a.ID].state, "fail");
  }
}

// "Test All" over proxies of four protocols, each served by a real server
// on loopback (microsocks, tinyproxy, ss-server and v2ray), and one whose
// port refuses: every row of the table then reads what its test found, the
// latency in milliseconds beside "Available" in green, and "—" beside
// "Unavailable" in red.
TEST_F(ProxiesViewTest, TestAllShowsEachRowsLatencyBesideItsStatus) {
  namespace t = proxy::engine::testing;
  constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
  services::testing::ProbeServer probe{
      [](const proxy::testing::Request&) { return proxy::testing::Reply{.body = "fl=1\nip=81.2.69.160\nloc=GB\n"}; }};
  t::Peer microsocks, tinyproxy, ss, v2ray;
  std::string error;
  const std::uint16_t socks_port = t::FreePort();
  ASSERT_TRUE(microsocks.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)}, socks_port, &error))
      << error;
  const std::uint16_t http_port = t::FreePort();
  const fs::path conf = fs::path(dir_.path()) / "tinyproxy.conf";
  std::ofstream(conf) << "Port " << http_port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
                      << "Allow 127.0.0.1\nLogLevel Critical\n"
                      << (::geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "");
  ASSERT_TRUE(tinyproxy.Start({"tinyproxy", "-d", "-c", conf.string()}, http_port, &error)) << error;
  const std::uint16_t ss_port = t::FreePort();
  ASSERT_TRUE(
      ss.Start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", "s3cret", "-m", "aes-256-gcm"},
               ss_port, &error))
      << error;
  const fs::path v2ray_dir = fs::path(dir_.path()) / "v2ray";
  fs::create_directories(v2ray_dir);
  const std::uint16_t vmess_port = t::FreePort();
  ASSERT_TRUE(
      t::StartV2ray(v2ray, v2ray_dir, vmess_port,
                    base::Sprintf(R"({"protocol":"vmess","settings":{"clients":[{"id":%q,"alterId":0}]},%s})", kUuid,
                                  t::V2rayStreamSettings("tcp", false, t::MakeTestCertificates(v2ray_dir))),
                    &error))
      << error;

  struct Kind {
    const char* name;
    const char* protocol;
    std::uint16_t port;
    const char* user;
    const char* password;
    const char* options;
  };
  const std::uint16_t closed_port = t::FreePort();
  const std::vector<Kind> kinds{
      {"Socks", "socks5", socks_port, "", "", "{}"},
      {"Http", "http", http_port, "", "", "{}"},
      {"Shadowsocks", "shadowsocks", ss_port, "", "s3cret", R"({"method":"aes-256-gcm"})"},
      {"Vmess", "vmess", vmess_port, kUuid, "", R"({"security":"aes-128-gcm"})"},
  };
  std::map<std::string, bool> reachable;  // by name
  for (int i = 0; i < 3; ++i) {
    for (const Kind& k : kinds) {
      db::Proxy p;
      p.Name = base::Sprintf("%s %d", k.name, i);
      p.Protocol = k.protocol;
      p.Host = "127.0.0.1";
      p.Port = k.port;
      p.Username = k.user;
      p.Password = k.password;
      p.ConfigJSON = k.options;
      auto stored = service_->CreateProxy(p);
      ASSERT_TRUE(stored.has_value()) << p.Name << ": " << stored.error().message();
      reachable[p.Name] = true;
    }
  }
  db::Proxy closed;
  closed.Name = "Closed";
  closed.Protocol = "socks5";
  closed.Host = "127.0.0.1";
  closed.Port = closed_port;
  ASSERT_TRUE(service_->CreateProxy(closed).has_value());
  reachable["Closed"] = false;

  window_->resize(1320, 1000);
  view_->resize(window_->size());
  ASSERT_NO_FATAL_FAILURE(Show());
  ASSERT_EQ(page_->proxies.size(), reachable.size());
  auto* test_all = Find<QAbstractButton>(view_, "test-all-proxies");
  ASSERT_TRUE(test_all && test_all->isEnabled());
  QTest::mouseClick(test_all, Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] { return !page_->testing; }, 60'000));
  Refresh();
  EXPECT_EQ(toasts_.back(), "success: Test done: 12 OK, 1 failed");

  AdaptiveDataTable* table = view_->table();
  ASSERT_TRUE(testing::WaitUntil([&] { return table->VisibleRows().size() == reachable.size(); }))
      << table->VisibleRows().size();
  std::set<std::string> seen;
  for (QWidget* row : table->VisibleRows()) {
    auto* name = row->findChild<QLabel*>("proxy-name");
    // The latency column's cell (LatencyText has no meta-object of its own).
    QWidget* latency_cell = row->findChild<QWidget*>("5", Qt::FindDirectChildrenOnly);
    auto* latency = latency_cell ? latency_cell->findChild<QLabel*>() : nullptr;
    auto* health = row->findChild<QLabel*>("proxy-health");
    ASSERT_TRUE(name && latency && health);
    const std::string shown = name->text().toStdString();
    SCOPED_TRACE(shown);
    ASSERT_TRUE(reachable.contains(shown));
    seen.insert(shown);
    // The colour the label paints its text in (its darkest pixel on the
    // light row): green for a proxy that answered, red for one that did not.
    const QImage painted = health->grab().toImage();
    QColor drawn = Qt::white;
    for (int y = 0; y < painted.height(); ++y) {
      for (int x = 0; x < painted.width(); ++x) {
        const QColor c = painted.pixelColor(x, y);
        if (c.lightness() < drawn.lightness()) drawn = c;
      }
    }
    if (reachable[shown]) {
      EXPECT_EQ(health->text().toStdString(), "Available");
      EXPECT_TRUE(drawn.green() > drawn.red() && drawn.green() > drawn.blue()) << drawn.name().toStdString();
      EXPECT_TRUE(QRegularExpression("^[1-9][0-9]* ms$").match(latency->text()).hasMatch())
          << latency->text().toStdString();
    } else {
      EXPECT_EQ(health->text().toStdString(), "Unavailable");
      EXPECT_TRUE(drawn.red() > drawn.green() && drawn.red() > drawn.blue()) << drawn.name().toStdString();
      EXPECT_EQ(latency->text().toStdString(), "—");
    }
  }
  EXPECT_EQ(seen.size(), reachable.size());
  testing::SaveGrab(*window_, "proxies-library-tested");
}

// The editor takes min(0.9 × the window's height, 550), its fields reachable: the basic tab's Port input lies wholly
// inside the fields' area, or scrolls into it. Tab walks the basic fields in
// their order, from the name through the protocol to the host and the port.
TEST_F(ProxiesViewTest, TheEditorsHeightAndTabOrder) {
  ASSERT_NO_FATAL_FAILURE(Show());
  for (const int height : {1000, 820, 720}) {
    SCOPED_TRACE(height);
    window_->resize(1280, height);
    view_->resize(window_->size());
    page_->Create();
    Refresh();
    ASSERT_TRUE(testing::WaitUntil([&] { return dialog_->is_open(); }));
    QWidget* panel = dialog_->panel();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    testing::WaitUntil([&] { return panel->height() == std::min(height * 9 / 10, 550); });
    ASSERT_EQ(panel->height(), std::min(height * 9 / 10, 550))
        << panel->heightForWidth(panel->width()) << " " << panel->sizeHint().height() << " "
        << panel->findChild<QWidget*>("proxy-editor-content")->sizeHint().height() << " "
        << panel->findChild<QWidget*>("proxy-editor-content")->height() << " ";
    auto* fields = Find<QScrollArea>(panel, "proxy-editor-content");
    auto* port = Find<QLineEdit>(panel, "input:port");
    ASSERT_TRUE(fields && port);
    fields->ensureWidgetVisible(port);
    QCoreApplication::processEvents();
    const QRect seen(port->mapTo(fields->viewport(), QPoint(0, 0)), port->size());
    EXPECT_TRUE(fields->viewport()->rect().contains(seen));

    auto* name = Find<QLineEdit>(panel, "input:name");
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    name->setFocus();
    ASSERT_TRUE(testing::WaitUntil([&] { return name->hasFocus(); }));
    std::vector<std::string> walked;
    for (int i = 0; i < 3; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* at = QApplication::focusWidget();
      while (at && at != panel && !at->objectName().startsWith("input:")) {
        at = at->parentWidget();
      }
      walked.push_back(at && at != panel ? at->objectName().toStdString() : "?");
    }
    EXPECT_EQ(walked, (std::vector<std::string>{"input:protocol", "input:host", "input:port"}));
    // From the open protocol list, Tab closes it and goes on to the host.
    auto* protocol = Find<QWidget>(panel, "input:protocol");
    protocol->setFocus();
    QTest::keyClick(protocol, Qt::Key_Space);
    QWidget* list = nullptr;
    ASSERT_TRUE(testing::WaitUntil([&] { return (list = QApplication::activePopupWidget()) != nullptr; }));
    QTest::keyClick(list, Qt::Key_Tab);
    ASSERT_TRUE(testing::WaitUntil([&] { return QApplication::activePopupWidget() == nullptr; }));
    EXPECT_EQ(QApplication::focusWidget(), Find<QLineEdit>(panel, "input:host"));
    editor_->Close();
    Refresh();
  }
}

// The protocol list opens over the dialog as a list of its own: the rows
// below the select stay where they were, and every protocol can be reached
// inside the window, at 1280x720 and 1600x1000 in both languages.
TEST_F(ProxiesViewTest, TheProtocolListOpensOverTheEditor) {
  ASSERT_NO_FATAL_FAILURE(Show());
  const struct {
    QSize window;
    const char* locale;
  } cases[] = {{{1280, 720}, "en"}, {{1280, 720}, "zh-Hans"}, {{1600, 1000}, "en"}, {{1600, 1000}, "zh-Hans"}};
  for (const auto& c : cases) {
    const std::string name = std::string(c.locale) + "-" + std::to_string(c.window.width());
    SCOPED_TRACE(name);
    locales::SetLocale(c.locale);
    window_->resize(c.window);
    view_->resize(window_->size());
    page_->Create();
    Refresh();
    ASSERT_TRUE(testing::WaitUntil([&] { return dialog_->is_open(); }));
    QWidget* panel = dialog_->panel();
    ASSERT_TRUE(testing::WaitForStill(*window_));
    auto* protocol = Find<QWidget>(panel, "input:protocol");
    auto* port = Find<QWidget>(panel, "input:port");
    ASSERT_TRUE(protocol && port);
    const QPoint port_at = port->mapTo(window_.get(), QPoint(0, 0));
    QTest::mouseClick(protocol, Qt::LeftButton);
    QWidget* list = nullptr;
    ASSERT_TRUE(testing::WaitUntil([&] { return (list = QApplication::activePopupWidget()) != nullptr; }));
    ASSERT_TRUE(testing::WaitForStill(*window_));
    EXPECT_TRUE(list->isWindow());
    EXPECT_EQ(port->mapTo(window_.get(), QPoint(0, 0)), port_at) << "the list pushed the port row";
    const QRect window_box(window_->mapToGlobal(QPoint(0, 0)), window_->size());
    EXPECT_TRUE(window_box.contains(list->geometry())) << "the list leaves the window";
    // Every row shows, or scrolls into view inside the list.
    auto* rows = list->findChild<QScrollArea*>("options");
    ASSERT_NE(rows, nullptr);
    const auto buttons = rows->widget()->findChildren<QAbstractButton*>();
    EXPECT_EQ(buttons.size(), 14);
    for (QAbstractButton* row : buttons) {
      rows->ensureWidgetVisible(row, 0, 0);
      const QRect seen(row->mapTo(rows->viewport(), QPoint(0, 0)), row->size());
      EXPECT_TRUE(rows->viewport()->rect().contains(seen)) << row->accessibleName().toStdString();
    }
    rows->verticalScrollBar()->setValue(0);
    testing::SaveGrab(*window_, "proxy-editor-protocols-" + name);
    QTest::keyClick(list, Qt::Key_Escape);
    ASSERT_TRUE(testing::WaitUntil([&] { return QApplication::activePopupWidget() == nullptr; }));
    editor_->Close();
    Refresh();
  }
}

// A subscription proxy's source names its subscription on one line that
// ends in an ellipsis where the column is too narrow, with the whole text
// as its tooltip, and stays inside its cell.
TEST_F(ProxiesViewTest, TheSourceCellEndsInAnEllipsis) {
  const db::Proxy p = Create("Tokyo", "socks5");
  ASSERT_TRUE(db_->Exec("INSERT INTO proxy_subscriptions (id, name, url, created_at) VALUES "
                        "('s1','Loopback subscription of the test rig','https://127.0.0.1:9/s','')")
                  .ok());
  ASSERT_TRUE(db_->Exec("UPDATE proxies SET source='subscription', subscription_id='s1' WHERE id='" + p.ID + "'").ok());
  ASSERT_NO_FATAL_FAILURE(Show());
  const QString whole = QString::fromStdString(locales::ProxiesSourceSubscription()) +
                        QStringLiteral(" · Loopback subscription of the test rig");
  for (const int width : {1280, 1600}) {
    SCOPED_TRACE(width);
    window_->resize(width, 720);
    view_->resize(window_->size());
    Refresh();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    PaintedLines* cell = nullptr;
    ASSERT_TRUE(testing::WaitUntil([&] {
      cell = view_->table()->findChild<PaintedLines*>("proxy-source-cell");
      return cell && cell->isVisible() && cell->width() > 0;
    }));
    ASSERT_TRUE(testing::WaitForStill(*window_));
    EXPECT_EQ(cell->Texts(), QStringList{whole});
    EXPECT_EQ(cell->lines().front().tooltip, whole);
    const QString shown = cell->ShownTexts(0).join(QString());
    const int need = QFontMetrics(cell->lines().front().items.front().font).horizontalAdvance(whole);
    if (cell->width() < need) {
      EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    } else {
      EXPECT_EQ(shown, whole);
    }
    QWidget* box = cell->parentWidget();
    EXPECT_LE(cell->geometry().right(), box->width());
    testing::SaveGrab(*window_, "proxies-source-" + std::to_string(width));
  }
}

// The protocol settings tab shows only for protocols that have settings of
// their own; switching to one without, while on that tab, shows the basic
// tab.
TEST_F(ProxiesViewTest, TheProtocolTabShowsOnlyForProtocolsWithSettings) {
  ASSERT_NO_FATAL_FAILURE(Show());
  page_->Create();
  Refresh();
  ASSERT_TRUE(testing::WaitUntil([&] { return dialog_->is_open(); }));
  QWidget* panel = dialog_->panel();
  const struct {
    const char* protocol;
    bool tab;
  } cases[] = {{"socks5", false}, {"http", false},  {"vmess", true}, {"shadowsocks", true},
               {"socks4", false}, {"trojan", true}, {"https", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    editor_->ChangeProtocol(c.protocol);
    Refresh();
    auto* segment = Find<QAbstractButton>(panel, "tabs-1");
    ASSERT_NE(segment, nullptr);
    EXPECT_EQ(segment->isVisible(), c.tab);
    if (c.tab) {
      QTest::mouseClick(segment, Qt::LeftButton);
      Refresh();
      EXPECT_EQ(editor_->tab, "protocol");
    } else {
      EXPECT_EQ(editor_->tab, "basic");
    }
  }
  // A refused save names the empty host; typing one takes the error away.
  editor_->ChangeProtocol("socks5");
  editor_->proxy.Name = "Loopback";
  editor_->proxy.Host.clear();
  Refresh();
  QTest::mouseClick(Find<QAbstractButton>(panel, "save"), Qt::LeftButton);
  Refresh();
  ASSERT_EQ(editor_->error_field, "host");
  ASSERT_TRUE(testing::WaitUntil([&] { return Find<QLabel>(panel, "error:host")->isVisible(); }));
  QTest::keyClicks(Find<QLineEdit>(panel, "input:host"), "127.0.0.1");
  Refresh();
  EXPECT_EQ(editor_->proxy.Host, "127.0.0.1");
  EXPECT_FALSE(Find<QLabel>(panel, "error:host")->isVisible());
  editor_->Close();
  Refresh();
}

// An import's failed lines show in a danger box of their own, beside the
// success box of the imported count, each in the interface language.
TEST_F(ProxiesViewTest, ImportFailuresShowInTheirOwnBoxInTheInterfaceLanguage) {
  ASSERT_NO_FATAL_FAILURE(Show());
  struct Case {
    const char* locale;
    const char* failure;
  };
  for (const Case c : {Case{"en", "Line 2: Invalid VMess URL"}, Case{"zh-Hans", "第 2 行：VMess 链接格式无效"}}) {
    SCOPED_TRACE(c.locale);
    locales::SetLocale(c.locale);
    page_->OpenImport();
    page_->importer.text = "socks5://127.0.0.1:" + std::to_string(2000 + hosts_++) + "\nvmess://***\n";
    page_->ImportProxies();
    Refresh();
    ASSERT_TRUE(testing::WaitUntil([&] { return !page_->importer.busy && page_->importer.result.has_value(); }));
    Refresh();
    ASSERT_EQ(page_->importer.result->imported, 1);
    auto* failures = Find<QWidget>(window_.get(), "import-failures");
    auto* errors = Find<QLabel>(window_.get(), "import-errors");
    auto* count = Find<QLabel>(window_.get(), "import-count");
    ASSERT_TRUE(failures && errors && count);
    EXPECT_TRUE(failures->isVisible());
    EXPECT_EQ(errors->text().toStdString(), c.failure);
    EXPECT_FALSE(Find<QWidget>(window_.get(), "import-result")->isAncestorOf(errors));
    const KitStyle style;
    const auto rgb = [](Color c) { return QColor(c.r, c.g, c.b).rgb() & 0xffffff; };
    EXPECT_EQ(errors->palette().color(QPalette::WindowText).rgb() & 0xffffff, rgb(style.theme.danger));
    EXPECT_EQ(count->palette().color(QPalette::WindowText).rgb() & 0xffffff, rgb(style.theme.success));
    page_->importer.open = false;
    Refresh();
  }
  locales::SetLocale("en");
}

// A keystroke in the import box is the dialog's own work: the library
// behind it is neither filtered nor bound again, for typing, pasting or the
// format switch, while the dialog itself follows every change.
TEST_F(ProxiesViewTest, TheImportBoxNeverRebuildsTheLibraryBehindIt) {
  for (int i = 0; i < 12; ++i) Create("Proxy " + std::to_string(i), "socks5");
  ASSERT_NO_FATAL_FAILURE(Show());
  page_->OpenImport();
  Refresh();
  auto* dialog = Find<QWidget>(window_.get(), "proxy-import");
  ASSERT_NE(dialog, nullptr);
  auto* box = Find<QPlainTextEdit>(dialog, "uri-lines");
  auto* import = Find<QAbstractButton>(dialog, "import");
  auto* lines = Find<QAbstractButton>(dialog, "lines");
  auto* json = Find<QAbstractButton>(dialog, "json");
  ASSERT_TRUE(box && import && lines && json);
  ASSERT_TRUE(box->isVisible());
  EXPECT_FALSE(import->isEnabled());
  int rebuilds = 0;
  view_->OnRefreshed([&] {
    ++rebuilds;
    dialog_->Refresh();
  });
  box->setFocus();
  const QString typed = QStringLiteral("socks5://127.0.0.1:1080");
  QTest::keyClicks(box, typed);
  EXPECT_EQ(page_->importer.text, typed.toStdString());
  EXPECT_TRUE(import->isEnabled());
  box->insertPlainText(QStringLiteral("\nhttp://127.0.0.1:8080"));
  EXPECT_EQ(page_->importer.text, "socks5://127.0.0.1:1080\nhttp://127.0.0.1:8080");
  json->click();
  EXPECT_FALSE(box->isVisible());
  EXPECT_FALSE(import->isEnabled());
  lines->click();
  EXPECT_TRUE(box->isVisible());
  EXPECT_TRUE(import->isEnabled());
  box->clear();
  EXPECT_FALSE(import->isEnabled());
  EXPECT_EQ(rebuilds, 0);
}

// The import dialog marks the chosen format with the soft accent and its
// border, 28 high, and its Close and Import share the footer's width.
TEST_F(ProxiesViewTest, TheImportDialogMarksTheChosenFormatAndSharesItsFooter) {
  ASSERT_NO_FATAL_FAILURE(Show());
  page_->OpenImport();
  Refresh();
  auto* dialog = Find<QWidget>(window_.get(), "proxy-import");
  ASSERT_NE(dialog, nullptr);
  auto* lines = dynamic_cast<Button*>(Find<QAbstractButton>(dialog, "lines"));
  auto* json = dynamic_cast<Button*>(Find<QAbstractButton>(dialog, "json"));
  auto* close = Find<QAbstractButton>(dialog, "close-footer");
  auto* import = Find<QAbstractButton>(dialog, "import");
  ASSERT_TRUE(lines && json && close && import);
  const KitStyle style;
  for (Button* chosen : {json, lines}) {
    SCOPED_TRACE(chosen->objectName().toStdString());
    QTest::mouseClick(chosen, Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    Button* other = chosen == lines ? json : lines;
    EXPECT_EQ(chosen->Look().background, style.colors.accent_soft);
    EXPECT_EQ(chosen->Look().border, style.colors.accent_border);
    EXPECT_NE(other->Look().background, style.colors.accent_soft);
    EXPECT_NE(other->Look().border, style.colors.accent_border);
    for (Button* b : {lines, json}) EXPECT_EQ(b->height(), 28);
  }
  EXPECT_EQ(close->height(), 36);
  EXPECT_EQ(import->height(), 36);
  EXPECT_LE(std::abs(close->width() - import->width()), 1);
  // Together with the gap of 12 they fill the row under the body.
  QWidget* panel = close->parentWidget();
  EXPECT_GE(close->width() + import->width() + 12, panel->width() * 3 / 4) << panel->width();
  testing::SaveGrab(*dialog, "proxy-import-formats");
}

TEST_F(ProxiesViewTest, DetailsCardRows) {
  QWidget anchor;
  anchor.resize(120, 30);
  proxies::ProxyDetails d;
  d.name = "n";
  d.source = "subscription";
  d.subscriptionName = "S";
  d.protocol = "vmess";
  d.endpoint = "h:1";
  d.username = "u";
  auto* card = AttachProxyDetailsCard(&anchor, d);
  EXPECT_EQ(anchor.accessibleDescription(), "n · VMESS · h:1");
  EXPECT_EQ(card->findChild<QLabel*>("username")->text(), "••••••••");
  EXPECT_EQ(card->findChild<QLabel*>("source")->text(), "Subscription · S");
  EXPECT_NE(card->findChild<QWidget*>("connection"), nullptr);
  EXPECT_EQ(card->findChild<QWidget*>("location"), nullptr);
}

}  // namespace
}  // namespace wrenmoor::gui
