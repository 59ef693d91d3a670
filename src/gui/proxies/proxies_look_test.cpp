// The proxies page and its dialogs as a person sees them, under Xvfb in a
// 1280x720 window over the real proxy, subscription and diagnostic
// services: 200 proxies and two subscriptions of 30 nodes served on
// loopback, in both themes and both interface languages. Each surface is
// saved as a screenshot and stays inside the window.
#include <QAbstractAnimation>
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "gui/kit/data_table.h"
#include "gui/kit/glass.h"
#include "gui/kit/widgets.h"
#include "gui/proxies/proxies_library_view.h"
#include "gui/proxies/proxies_page.h"
#include "gui/proxies/proxies_views.h"
#include "gui/shell/app.h"
#include "gui/shell/main_window.h"
#include "gui/testing/gui_fixture.h"
#include "gui/testing/gui_fixture_sample.h"
#include "gui/testing/gui_fixture_window.h"
#include "locales/current_locale.h"
#include "proxy/testing/http_server.h"
#include "services/diagnostic_service.h"
#include "services/proxy_service.h"
#include "services/subscription_service.h"

namespace wrenmoor::gui {
namespace {

using proxy::testing::Reply;

// Ports and names count up together: NodeList("Tokyo", 20000) runs from port 20000 named
// "Tokyo%201" to port 20029 named "Tokyo%2030", where %20 is the escaped space of a URI fragment.
// The two lists start 1000 ports apart, so no endpoint is in both.
std::string NodeList(const char* city, int first_port) {
  std::string body;
  for (int i = 0; i < 30; ++i) {
    body += "socks5://127.0.0.1:" + std::to_string(first_port + i) + "#" + city + "%20" + std::to_string(i + 1) + "\n";
  }
  return body;
}

class ProxiesLookTest : public ::testing::Test {
 protected:
  // Fills the services before the window exists, so the page's first load already finds every
  // proxy and node. A fatal failure here skips the test body but TearDown still runs, with
  // whatever was made so far.
  void SetUp() override {
    auto& env = testing::GuiEnvironment::Get();
    ASSERT_TRUE(env.ok()) << env.error();
    locales::SetLocale("en");
    sample_.OpenEmpty();
    // A fatal assertion inside a called function returns from that function alone; this check is
    // what stops SetUp as well.
    ASSERT_FALSE(HasFatalFailure());
    static const char* const kProtocols[] = {"socks5", "http", "https", "vmess", "trojan"};
    // Five protocols taken in turn give 40 proxies of each. Hosts end in 2 to 201 and ports run
    // from 1080 to 1279, so no two proxies share an endpoint.
    for (int i = 0; i < 200; ++i) {
      db::Proxy p{.Name = "Exit " + std::to_string(i + 1),
                  .Protocol = kProtocols[i % 5],
                  .Host = "127.0.0." + std::to_string(i % 250 + 2),
                  .Port = 1080 + i};
      // VMess identifies its client by a UUID and Trojan by a password, so these two get one; the
      // other three protocols are stored without credentials.
      if (p.Protocol == "vmess") p.Username = "b831381d-6324-4d53-ad4f-8cda48b30811";
      if (p.Protocol == "trojan") p.Password = "secret";
      auto stored = sample_.proxies().CreateProxy(p);
      ASSERT_TRUE(stored.has_value()) << stored.error().message();
    }
    server_.Handle("/tokyo", [](const proxy::testing::Request&) { return Reply{.body = NodeList("Tokyo", 20000)}; });
    server_.Handle("/osaka", [](const proxy::testing::Request&) { return Reply{.body = NodeList("Osaka", 21000)}; });
    // The refresh needs the ID that saving returns, so a record is stored first and then fetched
    // from the loopback server, whose handlers must be in place by now.
    for (auto [name, path] : {std::pair{"Tokyo nodes", "/tokyo"}, std::pair{"Osaka nodes", "/osaka"}}) {
      db::ProxySubscription record;
      record.Name = name;
      record.URL = server_.Url(path);
      record.Enabled = true;
      record.RefreshIntervalMinutes = 60;
      auto saved = sample_.subscriptions().SaveSubscription(record);
      ASSERT_TRUE(saved.has_value()) << saved.error().message();
      auto refreshed = sample_.subscriptions().RefreshSubscription(saved->ID);
      ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message();
    }
    auto shown = testing::ShowMainWindow(sample_.services(), QSize(1280, 720));
    // Ownership moves to the fixture before the exposure check, so TearDown can shut the
    // application down in order even when that check fails.
    app_ = std::move(shown.app);
    window_ = std::move(shown.window);
    ASSERT_TRUE(shown.exposed);
    // ProxiesPageView declares no Q_OBJECT, so Qt's lookup cannot tell it from a plain QWidget: it
    // is found by object name and then cast. A missing page and a wrong type both end as null.
    page_ = dynamic_cast<ProxiesPageView*>(window_->findChild<QWidget*>("proxies-page"));
    ASSERT_NE(page_, nullptr);
  }
  // The order matters: work is stopped and waited for while the page still exists, the window goes
  // before the App its page refers to, and the services and server close last. The null checks
  // cover a SetUp that stopped early.
  void TearDown() override {
    if (app_) app_->Shutdown();
    if (page_) page_->WaitForJobs();
    if (app_) app_->WaitForBackgroundWork();
    QCoreApplication::processEvents();
    window_.reset();
    app_.reset();
    sample_.Close();
    server_.Stop();
    locales::SetLocale("");
  }
  // Shows the proxies page's `tab` once its content has loaded.
  void ShowTab(const std::string& tab) {
    // The preference is set before the route, so the page's next draw already picks this tab. That
    // draw starts the loading, and the wait below uses a sign particular to each tab: a usable
    // "diagnose" button, the visible settings scroll area, or a usable "nodes" button.
    app_->SetPrefs([&](Prefs& p) { p.proxies_tab = tab; });
    app_->PushRoute("/proxies");
    window_->Refresh();
    ASSERT_TRUE(testing::WaitUntil([&] {
      if (tab == "proxies") return app_->proxies.loaded && !VisibleButtons("diagnose").empty();
      if (tab == "settings") {
        // After a language change the page hides its old tabs and deletes them later, so two
        // scroll areas can bear this name for a while; one visible match is enough.
        const QList<QWidget*> cards = window_->findChildren<QWidget*>("proxy-settings-scroll");
        return std::any_of(cards.begin(), cards.end(), [](QWidget* w) { return w->isVisible(); });
      }
      return !VisibleButtons("nodes").empty();
    })) << tab;
    Settle();
  }
  // Filters out hidden and disabled buttons, because other tabs and tabs awaiting deletion hold
  // buttons of the same name. The result is in object tree order, not screen order, and is empty
  // when nothing matches.
  std::vector<QAbstractButton*> VisibleButtons(const char* name) {
    std::vector<QAbstractButton*> found;
    for (auto* b : window_->findChildren<QAbstractButton*>(QString::fromLatin1(name))) {
      if (b->isVisible() && b->isEnabled()) found.push_back(b);
    }
    return found;
  }
  // Clicks the first usable button of that name, waiting for it to appear. The redraw afterwards
  // brings the effect of the click to the window at once. A timeout ends Click but not the test
  // that called it.
  void Click(const char* name) {
    QAbstractButton* button = nullptr;
    ASSERT_TRUE(testing::WaitUntil([&] {
      auto shown = VisibleButtons(name);
      button = shown.empty() ? nullptr : shown.front();
      return button != nullptr;
    })) << name;
    QTest::mouseClick(button, Qt::LeftButton);
    window_->Refresh();
  }
  // Closes the toasts (their clock stands still here), then waits for the
  // window to settle; every text it shows is in the kit's fonts.
  void Shoot(QWidget& widget, const std::string& name) {
    // The buttons are looked up again each round, since closing a toast changes the set. The limit
    // of ten rounds keeps a toast that will not close from hanging the test.
    for (int i = 0; i < 10; ++i) {
      auto closes = VisibleButtons("toast-close");
      if (closes.empty()) break;
      QTest::mouseClick(closes.front(), Qt::LeftButton);
      Settle();
    }
    // A toast on its way out has no button left to press but could still be in the picture, so its
    // departure is waited for separately.
    EXPECT_TRUE(testing::WaitUntil([&] { return window_->findChildren<QWidget*>("toast-exiting").isEmpty(); }));
    Settle();
    testing::SaveGrab(widget, name);
    // Each text in a foreign font becomes its own failure, and the remaining texts and surfaces
    // are still checked.
    for (const std::string& off : testing::TextsOffTheKitsFonts(widget)) ADD_FAILURE() << name << ": " << off;
  }
  // Waits until no animation runs.
  void Settle() {
    // The animations are collected anew at each poll, because one may end and be deleted or start
    // another meanwhile. An animation that loops for ever would make this time out and fail.
    EXPECT_TRUE(testing::WaitUntil([&] {
      for (auto* motion : window_->findChildren<QAbstractAnimation*>()) {
        if (motion->state() == QAbstractAnimation::Running) return false;
      }
      return true;
    }));
    QCoreApplication::processEvents();
  }
  // The shown dialog of that name, a modal over the window.
  FloatingModal* Dialog(const char* name) {
    // Null comes back after a recorded failure, so callers test the pointer and go on with the
    // next surface. Should several open modals share the name, the last one found wins.
    FloatingModal* modal = nullptr;
    EXPECT_TRUE(testing::WaitUntil([&] {
      for (auto* m : window_->findChildren<FloatingModal*>(QString::fromLatin1(name))) {
        if (m->isVisible() && m->is_open()) modal = m;
      }
      return modal != nullptr;
    })) << name;
    if (modal) Settle();
    return modal;
  }
  // The panel lies inside the window, and so does every control on it.
  void ExpectInside(FloatingModal* modal, const std::string& shot) {
    // Panel and buttons are both mapped to window coordinates, so their rectangles can be compared
    // directly whatever widgets lie between.
    const QRect window = window_->rect();
    QFrame* panel = modal->panel();
    const QRect frame(panel->mapTo(window_.get(), QPoint()), panel->size());
    EXPECT_TRUE(window.contains(frame)) << shot << ": panel at " << frame.x() << "," << frame.y() << " "
                                        << frame.width() << "x" << frame.height();
    for (auto* b : panel->findChildren<QAbstractButton*>()) {
      // Skips buttons hidden within the panel and those belonging to another top-level window,
      // whose position says nothing about this panel.
      if (!b->isVisibleTo(panel) || b->window() != window_.get()) continue;
      const QRect r(b->mapTo(window_.get(), QPoint()), b->size());
      // A control scrolled out of a body is not on the edge.
      if (b->visibleRegion().isEmpty()) continue;
      EXPECT_TRUE(frame.contains(r)) << shot << ": " << b->objectName().toStdString() << " off the panel";
    }
  }
  void Escape(FloatingModal* modal) {
    // QTest sends the key straight to the widget given, so the focused control is chosen when it
    // lies in the modal, as with a real keyboard. Otherwise the modal itself gets the key.
    QWidget* focus = QApplication::focusWidget();
    QTest::keyClick(focus && modal->isAncestorOf(focus) ? focus : modal, Qt::Key_Escape);
    window_->Refresh();
    EXPECT_TRUE(testing::WaitUntil([&] { return !modal->is_open(); }));
  }

  testing::SampleServices sample_;
  proxy::testing::TestHttpServer server_;
  std::unique_ptr<App> app_;
  std::unique_ptr<MainWindow> window_;
  // Owned by the window, so it dangles once TearDown has reset window_.
  ProxiesPageView* page_ = nullptr;
};

// Every surface of the proxies page in each theme and language: the
// library, the proxy editor, the import dialog with its result, the
// diagnostics, the subscriptions, their form, the nodes dialog and the
// network settings.
TEST_F(ProxiesLookTest, EverySurfaceInBothThemesAndLanguages) {
  struct Case {
    const char* language;
    const char* theme;
  };
  // All four passes share one window and one set of services. Every pass must therefore close its
  // dialogs, or the next would click into a covered page. The step from "en" to "zh-Hans" also
  // makes the page rebuild its tabs.
  for (const Case c : {Case{"en", "light"}, Case{"en", "dark"}, Case{"zh-Hans", "light"}, Case{"zh-Hans", "dark"}}) {
    SCOPED_TRACE(std::string(c.language) + " " + c.theme);
    app_->SetLocale(c.language);
    app_->SetPrefs([&](Prefs& p) { p.theme = c.theme; });
    // Keeps the shots of the passes apart: the first library picture is
    // "proxies-library-en-light".
    const std::string suffix = std::string("-") + c.language + "-" + c.theme;

    // ShowTab asserts inside itself, which ends ShowTab alone; the wrapper ends the test too, as
    // the steps below need the tab.
    ASSERT_NO_FATAL_FAILURE(ShowTab("proxies"));
    Shoot(*window_, "proxies-library" + suffix);
    // The header's page box is drawn as the rows' boxes are.
    auto* table = page_->library()->table();
    PageCheckBox* header_box = nullptr;
    for (auto* b : table->header_strip()->findChildren<PageCheckBox*>("all-proxies")) {
      if (b->isVisible()) header_box = b;
    }
    ASSERT_NE(header_box, nullptr);
    auto* row_box = table->VisibleRows().front()->findChild<PageCheckBox*>("select");
    ASSERT_NE(row_box, nullptr);
    const QImage header_grab = header_box->grab().toImage();
    const QImage row_grab = row_box->grab().toImage();
    // The middle pixel shows the box's fill, clear of its border and corners. A tolerance of 8
    // lets small rendering differences pass.
    const QColor in_header = header_grab.pixelColor(header_grab.width() / 2, header_grab.height() / 2);
    const QColor in_row = row_grab.pixelColor(row_grab.width() / 2, row_grab.height() / 2);
    EXPECT_TRUE(testing::ColorNear(in_header, in_row, 8))
        << in_header.name().toStdString() << " against " << in_row.name().toStdString();

    Click("new-proxy");
    if (FloatingModal* editor = Dialog("proxy-editor")) {
      ExpectInside(editor, "proxy-editor");
      Shoot(*window_, "proxies-editor" + suffix);
      Escape(editor);
    }

    // The import entry appears once the menu beside the new-proxy button is open, so two clicks
    // are needed.
    Click("new-proxy-menu");
    Click("import");
    if (FloatingModal* import = Dialog("proxy-import")) {
      auto* text = import->panel()->findChild<QPlainTextEdit*>("uri-lines");
      ASSERT_NE(text, nullptr);
      // One complete SOCKS5 line stands beside a VMess payload that is not base64 and an HTTP line
      // without a host, so the import has to deal with good and bad input together.
      text->setPlainText("socks5://127.0.0.1:9050#Imported\nvmess://not-base64\nhttp://\n");
      window_->Refresh();
      // Looked up within the panel because the menu entry clicked above has the same object name.
      auto* go = import->panel()->findChild<QAbstractButton*>("import");
      ASSERT_NE(go, nullptr);
      // A click on a disabled button does nothing, so the dialog must first have taken in the
      // text.
      ASSERT_TRUE(testing::WaitUntil([&] { return go->isEnabled(); }));
      QTest::mouseClick(go, Qt::LeftButton);
      auto* result = import->panel()->findChild<QWidget*>("import-result");
      ASSERT_TRUE(testing::WaitUntil([&] { return result->isVisible(); }));
      Settle();
      ExpectInside(import, "proxy-import");
      Shoot(*window_, "proxies-import" + suffix);
      Escape(import);
    }

    Click("diagnose");
    if (FloatingModal* modal = Dialog("proxy-diagnostics")) {
      // min(width - 48, 1180) wide and min(height - 48, 860) tall, within
      // what the window leaves below its title bar.
      ProxyDiagnosticsView* diagnostics = page_->diagnostics();
      EXPECT_TRUE(modal->panel()->isAncestorOf(diagnostics));
      // At 1280 wide the margin leaves 1232, so the cap of 1180 decides. For the height 720 - 48 =
      // 672 is below 860, leaving 672 or the modal's available height less 2, whichever is
      // smaller.
      EXPECT_EQ(modal->panel()->width(), std::min(window_->width() - 48, 1180));
      EXPECT_EQ(diagnostics->height(), std::min({window_->height() - 48, 860, modal->AvailableHeight() - 2}));
      ExpectInside(modal, "proxy-diagnostics");
      Shoot(*window_, "proxies-diagnostics" + suffix);
      Escape(modal);
      EXPECT_FALSE(diagnostics->isVisible());
    }

    ASSERT_NO_FATAL_FAILURE(ShowTab("subscriptions"));
    Shoot(*window_, "proxies-subscriptions" + suffix);
    // No text of a record is cut.
    auto* records = window_->findChild<AdaptiveDataTable*>("subscription-records");
    ASSERT_NE(records, nullptr);
    for (QWidget* row : records->VisibleRows()) {
      for (QLabel* label : row->findChildren<QLabel*>()) {
        // Hidden and empty labels have no text to cut, and the address label is exempt from the
        // rule.
        if (!label->isVisible() || label->text().isEmpty() || label->objectName() == "record-url") continue;
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()))
            << label->objectName().toStdString() << ": " << label->text().toStdString();
      }
    }

    Click("add");
    if (FloatingModal* form = Dialog("subscription-form")) {
      ExpectInside(form, "subscription-form");
      Shoot(*window_, "proxies-subscription-form" + suffix);
      Escape(form);
    }

    Click("nodes");
    if (FloatingModal* nodes = Dialog("subscription-nodes-dialog")) {
      auto* list = nodes->panel()->findChild<AdaptiveDataTable*>("node-list");
      ASSERT_NE(list, nullptr);
      // Both subscriptions serve 30 nodes, so the count holds whichever one the first "nodes"
      // button belongs to.
      ASSERT_TRUE(testing::WaitUntil([&] { return list->isVisible() && list->row_count() == 30; }));
      Settle();
      ExpectInside(nodes, "subscription-nodes");
      auto* content = nodes->panel()->findChild<SubscriptionNodesView*>();
      ASSERT_NE(content, nullptr);
      // Same rule as the diagnostics dialog but with a cap of 820; in this window 672 or the
      // available height less 2 applies.
      EXPECT_EQ(content->height(), std::min({window_->height() - 48, 820, nodes->AvailableHeight() - 2}));
      Shoot(*window_, "proxies-nodes" + suffix);
      Escape(nodes);
    }

    ASSERT_NO_FATAL_FAILURE(ShowTab("settings"));
    Shoot(*window_, "proxies-settings" + suffix);
  }
}

}  // namespace
}  // namespace wrenmoor::gui
