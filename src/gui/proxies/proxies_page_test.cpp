// The proxies page in the main window under Xvfb: the real proxy,
// subscription and diagnostic services on a temporary database, the route,
// the tabs, the back end's events, the sidebar count, the diagnose button
// and the proxy editor at a small window height.
#include "gui/proxies/proxies_page.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>

#include <algorithm>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "appevents/events.h"
#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "gui/kit/glass.h"
#include "gui/proxies/proxies.h"
#include "gui/proxies/proxies_library_view.h"
#include "gui/proxies/proxies_tab_host.h"
#include "gui/proxies/proxies_views.h"
#include "gui/proxies/proxy_editor_dialog.h"
#include "gui/shell/app.h"
#include "gui/shell/main_window.h"
#include "gui/shell/nav_item.h"
#include "gui/testing/gui_fixture.h"
#include "gui/testing/gui_fixture_window.h"
#include "locales/catalog.h"
#include "locales/current_locale.h"
#include "locales/messages.h"
#include "services/diagnostic_service.h"
#include "services/proxy_service.h"
#include "services/subscription_service.h"

namespace wrenmoor::gui {
namespace {

// Runs the page over real services on a temporary database with two stored proxies. SetUp leaves
// the window off the proxies route, so a test decides when the first load starts by calling Open.
class ProxiesPageTest : public ::testing::Test {
 protected:
  // The proxies are stored before the window is made, so the first load finds them. If a step
  // fails fatally, the later members stay null and TearDown copes with that.
  void SetUp() override {
    auto& env = testing::GuiEnvironment::Get();
    ASSERT_TRUE(env.ok()) << env.error();
    locales::SetLocale("en");
    auto opened = db::DB::Open(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    proxy_ = std::make_unique<services::ProxyService>(*db_, dir_.path(), nullptr);
    subscription_ = std::make_unique<services::SubscriptionService>(*db_, dir_.path());
    diagnostic_ = std::make_unique<services::DiagnosticService>(*db_);
    // Creation order fixes the hosts: Alpha gets the address ending in 1 and Beta the one ending
    // in 2, which the diagnostics test relies on.
    for (const char* name : {"Alpha", "Beta"}) Create(name);
    // The application receives plain pointers to the services, so the fixture must keep them alive
    // until the application is gone.
    auto shown = testing::ShowMainWindow(Services{.proxy = proxy_.get(),
                                                  .subscription = subscription_.get(),
                                                  .diagnostic = diagnostic_.get(),
                                                  .data_dir = dir_.path()},
                                         QSize(1200, 640));
    // Moved out before the exposure check, so that TearDown finds and stops the application even
    // if the window never shows.
    app_ = std::move(shown.app);
    window_ = std::move(shown.window);
    ASSERT_TRUE(shown.exposed);
    page_ = dynamic_cast<ProxiesPageView*>(window_->findChild<QWidget*>("proxies-page"));
    ASSERT_NE(page_, nullptr);
  }
  // Background work ends first, while page and services still exist. Then the window goes before
  // the App it refers to, the services go in the reverse order of their making, and the database
  // closes after its last user.
  void TearDown() override {
    if (app_) app_->Shutdown();
    if (page_) page_->WaitForJobs();
    if (app_) app_->WaitForBackgroundWork();
    QCoreApplication::processEvents();
    window_.reset();
    app_.reset();
    diagnostic_.reset();
    subscription_.reset();
    proxy_.reset();
    // The pointer is null when opening the database failed. The result of closing is dropped on
    // purpose, as the test is over by then.
    if (db_) (void)db_->Close();
    locales::SetLocale("");
  }
  // Writes through the service and not through the page, so a page that is already loaded does not
  // learn of the new proxy from this call.
  void Create(const std::string& name) {
    db::Proxy p;
    p.Name = name;
    p.Protocol = "socks5";
    // The counter gives every proxy of a test its own address, so no two share an endpoint.
    p.Host = "10.0.0." + std::to_string(++hosts_);
    p.Port = 1080;
    auto stored = proxy_->CreateProxy(p);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
  }
  // The redraw makes the page's first visible draw happen here, which builds the tabs and starts
  // the load. The load finishes later, so callers wait for its result.
  void Open(const std::string& location) {
    app_->PushRoute(location);
    window_->Refresh();
  }
  // A missing widget is recorded as a failure with its name, but the test goes on and the caller
  // receives null.
  template <class W = QWidget>
  W* Find(QObject* root, const QString& name) {
    W* w = root->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name.toStdString();
    return w;
  }
  // Reads the count as the sidebar presents it, not the page's model, so it proves the whole path
  // from a load through the application's state to the navigation item.
  QString SidebarCount() { return Find<NavItem>(window_.get(), "nav-proxies")->accessibleDescription(); }

  // Declared first and so destroyed last, after the database that lives in it.
  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<services::ProxyService> proxy_;
  std::unique_ptr<services::SubscriptionService> subscription_;
  std::unique_ptr<services::DiagnosticService> diagnostic_;
  std::unique_ptr<App> app_;
  std::unique_ptr<MainWindow> window_;
  // Belongs to the window; valid until TearDown resets window_.
  ProxiesPageView* page_ = nullptr;
  int hosts_ = 0;
};

TEST_F(ProxiesPageTest, RouteTabsEventsAndTheSidebarCount) {
  // The page exists from the start, but its tabs and its first load wait for the first draw while
  // visible.
  EXPECT_FALSE(page_->page().loaded) << "nothing loads before the page is shown";
  Open("/proxies");
  auto* pages = Find<QWidget>(window_.get(), "pages");
  EXPECT_TRUE(page_->isVisible());
  EXPECT_TRUE(page_->library()->isVisible());
  // The sidebar may show the count a frame before the table is drawn.
  const auto rows = [&] { return page_->library()->table()->row_count(); };
  // The page passes its count to the application while redrawing, and sidebar and table then draw
  // separately, so all three conditions are awaited together.
  ASSERT_TRUE(testing::WaitUntil([&] { return page_->page().loaded && SidebarCount() == "2" && rows() == 2; }))
      << SidebarCount().toStdString() << " " << rows();
  EXPECT_EQ(page_->height(), pages->height()) << "the page fills the column";

  // A proxy made elsewhere: "proxies:changed" leaves the library as it is,
  // "subscriptions:changed" reloads it and the sidebar follows.
  Create("Gamma");
  // The event reaches the page through the application's dispatch. The library reloads because its
  // first draw has set the watching flag. The payload names no stored subscription, so the new row
  // can come from the reload alone.
  appevents::Emit(appevents::kSubscriptionsChanged, std::any(std::string("sub-1")));
  ASSERT_TRUE(testing::WaitUntil([&] { return SidebarCount() == "3" && rows() == 3; }))
      << SidebarCount().toStdString() << " " << rows();

  // The tabs follow the preference; node tests run only on the
  // subscriptions tab.
  QTest::mouseClick(Find<QAbstractButton>(page_, "proxy-tabs-1"), Qt::LeftButton);
  // The click is handled synchronously: the switch stores the preference and redraws the page
  // before mouseClick returns. That is why the tab checks here need no wait, while the tab's data
  // does.
  EXPECT_EQ(app_->prefs().proxies_tab, "subscriptions");
  EXPECT_TRUE(page_->subscriptions()->isVisible());
  EXPECT_FALSE(page_->library()->isVisible());
  ASSERT_TRUE(testing::WaitUntil([&] { return page_->tabs().subscriptions().ready; }));
  // This asks the route and the tab preference, not the widget's visibility, which is what lets
  // the hidden window below give the same answer.
  EXPECT_TRUE(page_->tabs().env().subscriptions_shown());
  // Hidden to the tray the page is still the route: the tests go on.
  window_->hide();
  EXPECT_TRUE(page_->tabs().env().subscriptions_shown());
  window_->show();
  // Changes the route while the preference stays on subscriptions, so the route alone has to turn
  // the answer to false.
  Open("/profiles");
  EXPECT_FALSE(page_->tabs().env().subscriptions_shown());
  Open("/proxies");
  EXPECT_TRUE(page_->tabs().env().subscriptions_shown());
  QTest::mouseClick(Find<QAbstractButton>(page_, "proxy-tabs-2"), Qt::LeftButton);
  EXPECT_EQ(app_->prefs().proxies_tab, "settings");
  EXPECT_TRUE(page_->settings()->isVisible());
  // Now the route matches and the preference does not: the other half of the condition.
  EXPECT_FALSE(page_->tabs().env().subscriptions_shown());
  ASSERT_TRUE(testing::WaitUntil([&] { return page_->tabs().settings().ready; }));
  testing::SaveGrab(*window_, "proxies-page-settings");
  Open("/profiles");
  EXPECT_FALSE(page_->isVisible());
  EXPECT_EQ(SidebarCount(), "3") << "the count stays once the page is left";
  QTest::mouseClick(Find<QAbstractButton>(window_.get(), "nav-proxies"), Qt::LeftButton);
  EXPECT_TRUE(page_->settings()->isVisible()) << "the tab is remembered";
  QTest::mouseClick(Find<QAbstractButton>(page_, "proxy-tabs-0"), Qt::LeftButton);
  EXPECT_TRUE(page_->library()->isVisible());
}

// The title and the tab switch open the toolbar of whichever tab is shown,
// and the switch speaks the interface language it is drawn in.
TEST_F(ProxiesPageTest, TitleAndTabsOpenTheShownTabsToolbar) {
  Open("/proxies");
  ASSERT_TRUE(testing::WaitUntil([&] { return page_->page().loaded; }));
  auto* body = Find<QStackedWidget>(page_, "proxy-tab-body");
  struct Case {
    int tab;
    const char* first_control;  // the tab's own control nearest the switch
  };
  // Starts with the second tab because the library is already shown and a click on the current tab
  // is ignored. Ending on tab 0 leaves the library selected for the language checks below.
  for (const Case& c : {Case{1, "add"}, Case{2, "save"}, Case{0, "proxy-search"}}) {
    QTest::mouseClick(Find<QAbstractButton>(page_, QString("proxy-tabs-%1").arg(c.tab)), Qt::LeftButton);
    ASSERT_EQ(body->currentIndex(), c.tab);
    QWidget* shown = body->currentWidget();
    auto* bar = Find<QWidget>(shown, "proxy-page-toolbar");
    ASSERT_NE(bar, nullptr);
    // Searched for within this tab's toolbar, so finding them proves that the page moved its one
    // title and switch here when the tab changed.
    auto* title = bar->findChild<QLabel*>("page-title");
    auto* tabs = bar->findChild<QWidget*>("proxy-tabs");
    ASSERT_NE(title, nullptr) << c.tab;
    ASSERT_NE(tabs, nullptr) << c.tab;
    auto* control = Find<QWidget>(bar, c.first_control);
    ASSERT_NE(control, nullptr);
    // One row, laid out: the title, the switch, then the tab's controls.
    ASSERT_TRUE(testing::WaitUntil([&] { return title->isVisible() && tabs->isVisible() && control->isVisible(); }));
    // Positions are taken relative to the toolbar, so controls at different depths of nesting can
    // be compared.
    auto rect = [&](QWidget* w) { return QRect(w->mapTo(bar, QPoint()), w->size()); };
    // Being visible is not yet being laid out: until the row's layout has run, the widgets may
    // still lie on top of each other.
    ASSERT_TRUE(testing::WaitUntil([&] { return rect(tabs).left() > rect(title).right(); }));
    EXPECT_EQ(title->text(), "Proxies");
    EXPECT_GE(rect(title).left(), 16) << "the toolbar's padding";
    // The 6 is the right margin that the page gives the block holding title and switch.
    EXPECT_LE(rect(tabs).right() + 6, rect(control).left()) << c.tab;
    EXPECT_GE(bar->height(), 57);
    EXPECT_NEAR(rect(title).center().y(), bar->height() / 2, 2);
    EXPECT_NEAR(rect(tabs).center().y(), bar->height() / 2, 2);
    // The block is moved between toolbars, not copied, so a second switch would mean one was left
    // behind.
    EXPECT_EQ(page_->findChildren<QWidget*>("proxy-tabs").size(), 1) << "one switch for the page";
  }

  // Looks the segments up on every call, so it holds no pointer across a language change. A
  // missing segment gives an empty text, which matches no expected label.
  auto labels = [&] {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
      auto* segment = page_->findChild<QAbstractButton*>(QString("proxy-tabs-%1").arg(i));
      out.push_back(segment ? segment->text().toStdString() : std::string());
    }
    return out;
  };
  const std::vector<std::string> english = {"Proxies", "Subscriptions", "Settings"};
  EXPECT_EQ(labels(), english);
  app_->SetLocale("zh-Hans");
  window_->Refresh();
  // Messages made for a named language give the expected texts independently of the language the
  // application currently uses.
  const locales::Messages zh("zh-Hans");
  const std::vector<std::string> chinese = {zh.ProxiesTabProxies(), zh.ProxiesTabSubscriptions(),
                                            zh.ProxiesTabSettings()};
  // If both catalogs held the same words, the comparisons below would pass without any change of
  // language.
  ASSERT_NE(chinese, english);
  ASSERT_TRUE(testing::WaitUntil([&] { return labels() == chinese; })) << labels()[0];
  EXPECT_EQ(Find<QLabel>(page_, "page-title")->text().toStdString(), zh.ProxiesTitle());
  // Every tab's own texts follow at once, read from that catalog.
  auto zh_text = [](std::string_view key) { return locales::Registered().Format("zh-Hans", key, {}); };
  // Goes through the stack by index, because a language change replaces the tab widgets; the old
  // ones leave the stack at once but are deleted later. A missing button yields an empty text.
  auto label = [&](int tab, const char* key) {
    auto* b = dynamic_cast<Button*>(body->widget(tab)->findChild<QAbstractButton*>(key));
    return b ? b->HeaderLabel().toStdString() : std::string();
  };
  ASSERT_NE(zh.ProxiesTestAll(), "Test all");
  // The labels of the hidden tabs are checked without switching to them, since the page rebuilds
  // all three tabs together.
  EXPECT_EQ(label(0, "test-all-proxies"), zh.ProxiesTestAll());
  EXPECT_EQ(label(0, "new-proxy"), zh.ProxiesNewProxy());
  EXPECT_EQ(label(1, "add"), zh_text("subscriptionsAdd"));
  EXPECT_EQ(label(2, "save"), zh_text("commonSave"));
  auto* scope = body->widget(2)->findChild<QLabel*>("scope");
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(scope->text().toStdString(), zh_text("proxySettingsScope"));
  // The new switch still switches, and keeps the selected tab.
  EXPECT_EQ(body->currentIndex(), 0);
  QTest::mouseClick(Find<QAbstractButton>(page_, "proxy-tabs-1"), Qt::LeftButton);
  EXPECT_EQ(app_->prefs().proxies_tab, "subscriptions");
  // The switch has to land in the toolbar of the rebuilt tab, not in that of the tab it replaced.
  EXPECT_NE(Find<QWidget>(body->currentWidget(), "proxy-page-toolbar")->findChild<QWidget*>("proxy-tabs"), nullptr);
  app_->SetLocale("en");
  window_->Refresh();
  // The way back is made with the subscriptions tab selected, so the rebuild is tested on a second
  // tab as well.
  ASSERT_TRUE(testing::WaitUntil([&] { return labels() == english; })) << labels()[0];
  EXPECT_EQ(label(0, "test-all-proxies"), locales::Messages("en").ProxiesTestAll());
  EXPECT_EQ(label(1, "add"), locales::Registered().Format("en", "subscriptionsAdd", {}));
  EXPECT_NE(Find<QWidget>(body->currentWidget(), "proxy-page-toolbar")->findChild<QWidget*>("proxy-tabs"), nullptr);
}

// From the adaptive width on each tab's toolbar keeps one line of 57 (the
// library's collapsing its labelled buttons to fit); below it the row
// wraps into lines, every button labelled, and the toolbar grows to hold
// them. No control of the toolbar is clipped.
TEST_F(ProxiesPageTest, TheToolbarsCollapseFromTheAdaptiveWidthAndWrapBelow) {
  struct Tab {
    int index;
    std::vector<const char*> keys;
    const char* button;  // a labelled button of the row
  };
  const Tab tabs[] = {
      {0,
       {"page-title", "proxy-tabs", "proxy-search", "proxy-protocol", "proxy-source", "refresh-proxies",
        "test-all-proxies", "new-proxy"},
       "test-all-proxies"},
      {1, {"page-title", "proxy-tabs", "add"}, "add"},
      {2, {"page-title", "proxy-tabs", "save"}, "save"},
  };
  Open("/proxies");
  ASSERT_TRUE(testing::WaitUntil([&] { return page_->page().loaded; }));
  auto* body = Find<QStackedWidget>(page_, "proxy-tab-body");
  for (const Tab& tab : tabs) {
    QTest::mouseClick(Find<QAbstractButton>(page_, QString("proxy-tabs-%1").arg(tab.index)), Qt::LeftButton);
    ASSERT_EQ(body->currentIndex(), tab.index);
    for (int width : {1440, 1100, 1099, 640}) {
      SCOPED_TRACE(::testing::Message() << "tab " << tab.index << " at " << width);
      window_->resize(width, 640);
      QWidget* bar = Find<QWidget>(body->currentWidget(), "proxy-page-toolbar");
      HeaderRow* header = ProxyToolbarHeader(bar);
      ASSERT_NE(header, nullptr);
      auto* button = Find<Button>(bar, tab.button);
      std::vector<QWidget*> controls;
      for (const char* key : tab.keys) {
        controls.push_back(Find<QWidget>(bar, key));
        ASSERT_NE(controls.back(), nullptr) << key;
      }
      auto rect = [&](QWidget* w) { return QRect(w->mapTo(bar, QPoint()), w->size()); };
      auto inside = [&](QWidget* w) {
        const QRect g = rect(w);
        return w->isVisible() && g.left() >= 16 && g.right() <= bar->width() - 16 && g.top() >= 8 &&
               g.bottom() <= bar->height() - 8;
      };
      auto all_inside = [&] { return std::all_of(controls.begin(), controls.end(), inside); };
      const bool adaptive = width >= 1100;
      // The library's row does not fit at 1100 even collapsed: it wraps
      // with its buttons compact rather than squeezing the tab switch.
      const bool overflows = tab.index == 0 && width == 1100;
      const bool one_line = adaptive && !overflows;
      // The window's resize reaches the row, then the row takes its form.
      ASSERT_TRUE(testing::WaitUntil([&] {
        return window_->width() == width && !header->settling() && header->wrapping() == !one_line &&
               header->overflow_wrapped() == overflows && all_inside() && (!one_line || bar->height() == 57);
      })) << "toolbar "
          << bar->width() << " x " << bar->height();
      std::set<int> lines;
      for (std::size_t i = 0; i < controls.size(); ++i) {
        EXPECT_TRUE(inside(controls[i])) << tab.keys[i];
        lines.insert(rect(controls[i]).center().y() / 4);
      }
      if (overflows) {
        EXPECT_TRUE(button->compact()) << "the row collapses before it wraps";
        EXPECT_GT(lines.size(), 1u);
        EXPECT_GT(bar->height(), 57);
      } else if (adaptive) {
        EXPECT_EQ(bar->height(), 57);
        EXPECT_EQ(lines.size(), 1u);
      } else {
        EXPECT_FALSE(button->compact());
        if (tab.index == 0) {
          EXPECT_GT(lines.size(), 1u);
        }
        if (lines.size() > 1) {
          EXPECT_GT(bar->height(), 57);
        }
      }
    }
  }
}

TEST_F(ProxiesPageTest, DiagnoseOpensTheDiagnosticsOnTheRowsProxy) {
  Open("/proxies");
  ASSERT_TRUE(testing::WaitUntil([&] {
    // One button per stored proxy: waiting for both means the table is drawn, not merely the data
    // loaded.
    return page_->page().loaded && page_->library()->findChildren<QAbstractButton*>("diagnose").size() == 2;
  }));
  // Gives the proxies in the order of the rows, so index 1 is the proxy expected behind the lower
  // button.
  const auto shown = page_->page().Filtered();
  ASSERT_EQ(shown.size(), 2u);
  const std::string second = shown[1]->ID;
  QAbstractButton* diagnose = nullptr;
  // The order of findChildren need not be the order on screen, so the button with the greatest y
  // is taken as the second row's.
  for (QAbstractButton* b : page_->library()->findChildren<QAbstractButton*>("diagnose")) {
    if (b->isVisible() &&
        (!diagnose || b->mapTo(window_.get(), QPoint()).y() > diagnose->mapTo(window_.get(), QPoint()).y()))
      diagnose = b;
  }
  ASSERT_NE(diagnose, nullptr);
  QTest::mouseClick(diagnose, Qt::LeftButton);
  auto& d = page_->tabs().diagnostics();
  // The click fills the diagnostics model synchronously, so the model can be checked before the
  // dialog becomes visible.
  EXPECT_TRUE(d.open);
  EXPECT_EQ(d.selected, second) << "the row's proxy";
  EXPECT_EQ(d.targets.size(), 2u) << "every proxy is a target";
  ASSERT_TRUE(testing::WaitUntil([&] { return page_->diagnostics()->isVisible(); }));
  // The address ending in 2 is Beta's, so the view shows the proxy of the clicked row and not
  // simply the first target.
  EXPECT_EQ(Find<QLabel>(page_->diagnostics(), "endpoint")->text(), "SOCKS5 · 10.0.0.2:1080");
  QTest::mouseClick(Find<QAbstractButton>(page_->diagnostics(), "close"), Qt::LeftButton);
  EXPECT_FALSE(d.open);
  // The model closes with the click, but the view may take a little longer to hide, hence the
  // wait.
  ASSERT_TRUE(testing::WaitUntil([&] { return !page_->diagnostics()->isVisible(); }));
}

// A language change while the diagnostics dialog or the proxy editor is
// open reaches their texts at once: headings, buttons, tabs and fields.
TEST_F(ProxiesPageTest, OpenDialogsFollowTheInterfaceLanguage) {
  Open("/proxies");
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return page_->page().loaded && !page_->library()->findChildren<QAbstractButton*>("diagnose").empty(); }));
  const locales::Messages en("en"), zh("zh-Hans");
  auto zh_text = [](std::string_view key) { return locales::Registered().Format("zh-Hans", key, {}); };
  auto en_text = [](std::string_view key) { return locales::Registered().Format("en", key, {}); };
  auto button_label = [](QWidget* root, const char* key) {
    auto* b = dynamic_cast<Button*>(root->findChild<QAbstractButton*>(key));
    return b ? b->HeaderLabel().toStdString() : std::string();
  };
  auto language = [&](const char* locale) {
    app_->SetLocale(locale);
    window_->Refresh();
  };

  for (QAbstractButton* b : page_->library()->findChildren<QAbstractButton*>("diagnose")) {
    if (b->isVisible()) {
      QTest::mouseClick(b, Qt::LeftButton);
      break;
    }
  }
  ProxyDiagnosticsView* diagnostics = page_->diagnostics();
  ASSERT_TRUE(testing::WaitUntil([&] { return diagnostics->isVisible(); }));
  auto* title = Find<QLabel>(diagnostics, "title");
  ASSERT_EQ(title->text().toStdString(), en_text("diagnosticsTitle"));
  ASSERT_NE(zh_text("diagnosticsTitle"), en_text("diagnosticsTitle"));
  language("zh-Hans");
  EXPECT_TRUE(diagnostics->isVisible()) << "the dialog stays open";
  EXPECT_EQ(title->text().toStdString(), zh_text("diagnosticsTitle"));
  EXPECT_EQ(Find<QLabel>(diagnostics, "description")->text().toStdString(), zh_text("diagnosticsDescription"));
  EXPECT_EQ(Find<QLabel>(diagnostics, "diagnostic-empty")->text().toStdString(), zh_text("diagnosticsEmpty"));
  EXPECT_EQ(button_label(diagnostics, "copy-logs"), zh_text("diagnosticsCopy"));
  EXPECT_EQ(button_label(diagnostics, "clear-logs"), zh_text("diagnosticsClear"));
  EXPECT_EQ(diagnostics->windowTitle().toStdString(), zh_text("diagnosticsTitle"));
  EXPECT_NE(button_label(diagnostics, "tcp"), "") << "the modes keep a label";
  const std::string tcp_zh = button_label(diagnostics, "tcp");
  language("en");
  EXPECT_EQ(title->text().toStdString(), en_text("diagnosticsTitle"));
  EXPECT_EQ(button_label(diagnostics, "copy-logs"), en_text("diagnosticsCopy"));
  EXPECT_NE(button_label(diagnostics, "tcp"), tcp_zh);
  QTest::mouseClick(Find<QAbstractButton>(diagnostics, "close"), Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] { return !diagnostics->isVisible(); }));

  QTest::mouseClick(Find<QAbstractButton>(page_, "new-proxy"), Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] { return page_->editor()->is_open(); }));
  QWidget* panel = page_->editor()->panel();
  ASSERT_TRUE(testing::WaitUntil([&] { return panel->isVisible(); }));
  // A typed name survives the change.
  auto* name = Find<QLineEdit>(panel, "input:name");
  ASSERT_NE(name, nullptr);
  QTest::keyClicks(name, "Edge");
  auto field_label = [&](const char* key) {
    auto* l = panel->findChild<QLabel*>(QString("label:") + key);
    return l ? l->text() : QString();
  };
  auto tab_label = [&](int i) {
    auto* segment = panel->findChild<QAbstractButton*>(QString("tabs-%1").arg(i));
    return segment ? segment->text().toStdString() : std::string();
  };
  ASSERT_EQ(tab_label(0), en.ProxiesTabBasic());
  ASSERT_NE(zh.ProxiesTabBasic(), en.ProxiesTabBasic());
  language("zh-Hans");
  EXPECT_TRUE(page_->editor()->is_open());
  EXPECT_EQ(tab_label(0), zh.ProxiesTabBasic());
  EXPECT_EQ(tab_label(3), zh.ProxiesAdvancedSettings());
  EXPECT_EQ(Find<QLabel>(panel, "editor-title")->text().toStdString(), zh.ProxiesNewProxy());
  EXPECT_EQ(button_label(panel, "cancel"), zh.CommonCancel());
  EXPECT_EQ(button_label(panel, "save"), zh.ProxiesAddProxy());
  EXPECT_TRUE(field_label("host").contains(QString::fromStdString(zh.CommonHost())))
      << field_label("host").toStdString();
  EXPECT_EQ(Find<QLineEdit>(panel, "input:name")->text(), "Edge");
  language("en");
  EXPECT_EQ(tab_label(0), en.ProxiesTabBasic());
  EXPECT_EQ(button_label(panel, "cancel"), en.CommonCancel());
  EXPECT_TRUE(field_label("host").contains(QString::fromStdString(en.CommonHost())));
  QTest::keyClick(panel, Qt::Key_Escape);
  ASSERT_TRUE(testing::WaitUntil([&] { return !page_->editor()->is_open(); }));
}

// The network settings tab at a low window keeps every row at the height
// it needs and scrolls instead.
TEST_F(ProxiesPageTest, TheSettingsTabScrollsInALowWindow) {
  window_->resize(1200, 640);
  Open("/proxies");
  QTest::mouseClick(Find<QAbstractButton>(page_, "proxy-tabs-2"), Qt::LeftButton);
  // The cards depend on the loaded settings, so heights are measured after the load and a fresh
  // draw.
  ASSERT_TRUE(testing::WaitUntil([&] { return page_->tabs().settings().ready; }));
  window_->Refresh();
  auto* scroll = Find<QScrollArea>(page_->settings(), "proxy-settings-scroll");
  ASSERT_NE(scroll, nullptr);
  // A maximum above zero means that the content is taller than the viewport; without that the
  // checks below would prove nothing about a low window.
  ASSERT_TRUE(testing::WaitUntil([&] { return scroll->isVisible() && scroll->verticalScrollBar()->maximum() > 0; }))
      << "the cards are taller than the tab";
  QWidget* column = scroll->widget();
  // Rows with wrapping text need more height the narrower they are, so their need is computed for
  // the present width. Other rows state a fixed minimum.
  auto needed = [](QWidget* w) {
    return w->hasHeightForWidth() ? w->heightForWidth(w->width()) : w->minimumSizeHint().height();
  };
  for (const char* key : {"mode", "strategy", "bootstrap", "cache", "url", "status", "auto-update"}) {
    auto* row = column->findChild<QWidget*>(key);
    ASSERT_NE(row, nullptr) << key;
    EXPECT_GE(row->height(), needed(row)) << key;
  }
  // The cards are checked as well as the rows: a squeezed card could cut off rows that have their
  // full height.
  for (const char* key : {"dns", "adblock"}) {
    auto* card = column->findChild<QWidget*>(key);
    ASSERT_NE(card, nullptr) << key;
    EXPECT_GE(card->height(), needed(card)) << key;
  }
  // Scrolled to the end the last row shows whole.
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  auto* last = column->findChild<QWidget*>("auto-update");
  // Mapped to the viewport, so the scroll offset is already taken into account and the row must
  // lie entirely in the visible part.
  const QRect in_view(last->mapTo(scroll->viewport(), QPoint()), last->size());
  EXPECT_TRUE(scroll->viewport()->rect().contains(in_view));
  testing::SaveGrab(*window_, "proxies-settings-640");
}

TEST_F(ProxiesPageTest, TheEditorsFooterStaysInASmallWindow) {
  Open("/proxies");
  ASSERT_TRUE(testing::WaitUntil([&] { return page_->page().loaded; }));
  // The heights go down from 640 to 380, and the editor is opened afresh at each, so its panel has
  // to fit the window it finds on opening.
  for (const QSize size : {QSize(1200, 640), QSize(900, 420), QSize(900, 380)}) {
    window_->resize(size);
    ASSERT_TRUE(testing::WaitUntil([&] { return window_->size() == size; }));
    QTest::mouseClick(Find<QAbstractButton>(page_, "new-proxy"), Qt::LeftButton);
    ASSERT_TRUE(testing::WaitUntil([&] { return page_->editor()->is_open(); }));
    QWidget* panel = page_->editor()->panel();
    ASSERT_TRUE(testing::WaitUntil([&] { return panel->isVisible(); }));
    auto* save = Find<QAbstractButton>(panel, "save");
    ASSERT_NE(save, nullptr);
    // Once laid out, the footer's Save button shows whole, inside the panel
    // and inside the window, and the header keeps its title.
    auto inside = [&] {
      const QRect in_window(save->mapTo(window_.get(), QPoint()), save->size());
      const QRect in_panel(save->mapTo(panel, QPoint()), save->size());
      auto* title = panel->findChild<QLabel*>("editor-title");
      // Save must lie inside both rectangles: a panel reaching past the window could hold the
      // button and still leave it out of sight. The title must have its full preferred height, so
      // the header may not be squeezed to make room for the footer.
      return save->isVisible() && window_->rect().contains(in_window) && panel->rect().contains(in_panel) &&
             window_->rect().contains(QRect(panel->mapTo(window_.get(), QPoint()), panel->size())) &&
             title->height() >= title->sizeHint().height();
    };
    EXPECT_TRUE(testing::WaitUntil(inside, 3000))
        << size.height() << ": Save at " << save->mapTo(panel, QPoint()).y() << "+" << save->height() << " of a panel "
        << panel->height() << " high at " << panel->mapTo(window_.get(), QPoint()).y();
    // Named after the height, which differs in every round, so the pictures do not overwrite each
    // other.
    testing::SaveGrab(*window_, "proxy-editor-" + std::to_string(size.height()));
    // Closed before the next round, since an open editor would lie over the button that the loop
    // clicks next.
    QTest::keyClick(panel, Qt::Key_Escape);
    ASSERT_TRUE(testing::WaitUntil([&] { return !page_->editor()->is_open(); }));
  }
}

}  // namespace
}  // namespace wrenmoor::gui
