// The sidebar's counts of the profile list and the groups page in the main
// window under Xvfb, over the real profile, proxy, group and browser
// services (on the services' test runtime) and a temporary database.
#include "gui/shell/main_window.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTest>
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "db/profiles.h"
#include "gui/apipage/api_page.h"
#include "gui/apipage/testing/api_peer.h"
#include "gui/kit/widgets.h"
#include "gui/profiles/groups_page.h"
#include "gui/profiles/launch_queue.h"
#include "gui/profiles/page.h"
#include "gui/profiles/profiles_groups_view.h"
#include "gui/profiles/profiles_list_view.h"
#include "gui/shell/app.h"
#include "gui/shell/nav_item.h"
#include "gui/testing/gui_fixture.h"
#include "gui/testing/gui_fixture_sample.h"
#include "gui/testing/gui_fixture_window.h"
#include "locales/catalog.h"
#include "locales/current_locale.h"
#include "services/browser_service.h"
#include "services/diagnostic_service.h"
#include "services/group_service.h"
#include "services/profile_service.h"
#include "services/proxy_service.h"
#include "services/services_testutil.h"
#include "services/subscription_service.h"

namespace wrenmoor::gui {
namespace {

class SidebarCountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& env = testing::GuiEnvironment::Get();
    ASSERT_TRUE(env.ok()) << env.error();
    locales::SetLocale("en");
    auto opened = db::DB::Open(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    // Deletions lock the affected profiles through the browser service.
    services::BrowserService::Options browser{.runtime = runtime_};
    if (serve_kernels_) {
      testing::ServeSampleKernels(kernels_, dir_.path(), browser);
      ASSERT_FALSE(HasFatalFailure());
    }
    browser_ = std::make_unique<services::BrowserService>(*db_, dir_.path(), std::move(browser));
    profiles_ = std::make_unique<services::ProfileService>(*db_, browser_.get());
    proxies_ = std::make_unique<services::ProxyService>(*db_, dir_.path(), browser_.get());
    groups_ = std::make_unique<services::GroupService>(*db_, browser_.get());
    services::SubscriptionService::Options options;
    // Nothing here reaches the network: a node check answers at once.
    options.probe = [](const base::Context::Ptr&, const proxy::Node&) -> base::Result<proxy::TestResult> {
      return proxy::TestResult{.IP = "203.0.113.1", .Country = "JP", .Latency = 42};
    };
    subscriptions_ = std::make_unique<services::SubscriptionService>(*db_, dir_.path(), std::move(options));
    diagnostics_ = std::make_unique<services::DiagnosticService>(*db_);
    // Paused, so that it is never fetched.
    db::ProxySubscription feed;
    feed.Name = "Feed";
    feed.URL = "http://127.0.0.1:9/sub";
    auto saved = subscriptions_->SaveSubscription(feed);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    for (const char* name : {"Alpha", "Beta"}) StoreProfile(name);
    StoreGroup("Work");
    // The store comes with its preset groups.
    auto listed = groups_->ListGroups();
    ASSERT_TRUE(listed.has_value());
    groups_at_start_ = static_cast<int>(listed->size());
    db::Proxy proxy{.Name = "Exit", .Protocol = "socks5", .Host = "10.0.0.1", .Port = 1080};
    ASSERT_TRUE(proxies_->CreateProxy(proxy).has_value());
    auto shown = testing::ShowMainWindow(Services{.profile = profiles_.get(),
                                                  .proxy = proxies_.get(),
                                                  .subscription = subscriptions_.get(),
                                                  .diagnostic = diagnostics_.get(),
                                                  .group = groups_.get(),
                                                  .browser = serve_kernels_ ? browser_.get() : nullptr,
                                                  .api = api_.service(),
                                                  .data_dir = dir_.path()},
                                         QSize(1200, 720));
    app_ = std::move(shown.app);
    window_ = std::move(shown.window);
    ASSERT_TRUE(shown.exposed);
    list_ = dynamic_cast<ProfilesListView*>(window_->findChild<QWidget*>("profiles-page"));
    groups_view_ = dynamic_cast<GroupsPageView*>(window_->findChild<QWidget*>("groups-page"));
    ASSERT_NE(list_, nullptr);
    ASSERT_NE(groups_view_, nullptr);
  }
  void TearDown() override {
    if (app_) app_->Shutdown();
    if (list_) list_->jobs().Wait();
    if (app_) app_->WaitForBackgroundWork();
    QCoreApplication::processEvents();
    window_.reset();
    app_.reset();
    groups_.reset();
    diagnostics_.reset();
    subscriptions_.reset();
    proxies_.reset();
    profiles_.reset();
    browser_.reset();
    if (db_) (void)db_->Close();
    locales::SetLocale("");
  }
  std::string StoreProfile(const std::string& name) {
    db::Profile p{.name = name, .kernel_family = "larkspire"};
    const base::Error err = db::Profiles(*db_).CreateProfile(p);
    EXPECT_FALSE(err) << err.message();
    return p.id;
  }
  std::string StoreGroup(const std::string& name) {
    auto made = groups_->CreateGroup(db::Group{.Name = name, .Color = "#6366F1"});
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return made ? made->ID : std::string();
  }
  // The sidebar item's count as drawn ("" while none is shown).
  std::string Count(const char* item) {
    auto* nav = window_->findChild<NavItem*>(item);
    EXPECT_NE(nav, nullptr) << item;
    return nav ? nav->accessibleDescription().toStdString() : std::string();
  }
  // Waits until the three counts are `profiles`, `proxies`, `groups`.
  ::testing::AssertionResult Counts(const std::string& profiles, const std::string& proxies,
                                    const std::string& groups) {
    const auto shown = [&] {
      return Count("nav-profiles") == profiles && Count("nav-proxies") == proxies && Count("nav-groups") == groups;
    };
    if (testing::WaitUntil(shown)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "profiles " << Count("nav-profiles") << ", proxies " << Count("nav-proxies")
                                         << ", groups [" << Count("nav-groups") << "]";
  }

  base::testing::TempDir dir_;
  // Set before SetUp: the kernels page lists kernels served on loopback.
  bool serve_kernels_ = false;
  browser::testing::KernelHosting kernels_;
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<services::testing::FakeRuntime> runtime_ = std::make_shared<services::testing::FakeRuntime>();
  std::unique_ptr<services::BrowserService> browser_;
  std::unique_ptr<services::ProfileService> profiles_;
  std::unique_ptr<services::SubscriptionService> subscriptions_;
  std::unique_ptr<services::DiagnosticService> diagnostics_;
  std::unique_ptr<services::ProxyService> proxies_;
  std::unique_ptr<services::GroupService> groups_;
  apipage::testing::ApiPeer api_;
  std::unique_ptr<App> app_;
  std::unique_ptr<MainWindow> window_;
  ProfilesListView* list_ = nullptr;
  GroupsPageView* groups_view_ = nullptr;
  int groups_at_start_ = 0;
};

// The counts appear once the profile list has loaded (proxies and groups
// from the list while their own pages have not loaded), follow the list's
// delete and reload, and the groups count follows "groups:changed" from the
// list while the groups page is hidden and from that page once it is shown.
TEST_F(SidebarCountsTest, CountsFollowTheProfileListAndTheGroupsPage) {
  const std::string stored_groups = std::to_string(groups_at_start_);
  const std::string with_home = std::to_string(groups_at_start_ + 1);
  ASSERT_TRUE(Counts("2", "1", stored_groups));
  EXPECT_TRUE(list_->page().loaded);
  EXPECT_FALSE(groups_view_->page().loaded) << "the hidden groups page does not load";
  testing::SaveGrab(*window_, "sidebar-counts");

  // The list's own delete, then a profile made elsewhere and the list's
  // refresh ("profiles:changed" alone does not reload the list).
  list_->page().Remove(list_->page().profiles.front().id);
  ASSERT_TRUE(Counts("1", "1", stored_groups));
  StoreProfile("Gamma");
  StoreProfile("Delta");
  auto* refresh = list_->findChild<QAbstractButton*>("refresh");
  ASSERT_NE(refresh, nullptr);
  QTest::mouseClick(refresh, Qt::LeftButton);
  ASSERT_TRUE(Counts("3", "1", stored_groups));

  // A group made while the groups page is hidden: the list reloads its
  // groups and the sidebar shows its count.
  const std::string second = StoreGroup("Home");
  ASSERT_TRUE(Counts("3", "1", with_home));
  EXPECT_FALSE(groups_view_->page().loaded);

  // Shown, the groups page counts; a deletion invalidates it and the count
  // follows its reload.
  QTest::mouseClick(window_->findChild<NavItem*>("nav-groups"), Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] { return groups_view_->page().loaded; }));
  ASSERT_TRUE(Counts("3", "1", with_home));
  // The window takes the page's count on its next frame; the list's count
  // is the same meanwhile.
  EXPECT_TRUE(testing::WaitUntil([&] { return app_->groups.loaded; }));
  ASSERT_FALSE(groups_->DeleteGroup(second));
  ASSERT_TRUE(Counts("3", "1", stored_groups));
  ASSERT_TRUE(testing::WaitUntil([&] { return groups_view_->page().loaded; }));
  EXPECT_EQ(std::ssize(groups_view_->page().groups), groups_at_start_);
  EXPECT_EQ(Count("nav-groups"), stored_groups);
}

// The texts of `from`'s catalog that `to`'s has not: whole texts, and a
// pattern for each message with placeholders (which match any text); a
// plural or select message (its forms are not written out) is left out.
struct StaleTexts {
  StaleTexts(const std::string& from, const std::string& to) {
    const auto messages = [](const std::string& locale) {
      for (const locales::CatalogFileData& file : locales::EmbeddedCatalogFiles()) {
        if (file.name == locale + ".json") {
          return QJsonDocument::fromJson(QByteArray(file.bytes.data(), static_cast<qsizetype>(file.bytes.size())))
              .object();
        }
      }
      return QJsonObject();
    };
    const QJsonObject old_texts = messages(from);
    const QJsonObject new_texts = messages(to);
    std::set<QString> kept;
    for (auto it = new_texts.begin(); it != new_texts.end(); ++it) {
      if (it.value().isString()) kept.insert(it.value().toString());
    }
    static const QRegularExpression placeholder(QStringLiteral("\\{[^{}]*\\}"));
    for (auto it = old_texts.begin(); it != old_texts.end(); ++it) {
      const QString text = it.value().toString();
      if (it.key().startsWith(u'@') || !it.value().isString() || text.trimmed().size() < 2 || kept.count(text)) {
        continue;
      }
      if (text.contains(QStringLiteral(", plural,")) || text.contains(QStringLiteral(", select,"))) continue;
      QStringList literal = text.split(placeholder);
      if (literal.size() == 1) {
        whole.insert(text);
        continue;
      }
      // Too little of its own to tell it from other text.
      if (literal.join(QString()).trimmed().size() < 3) continue;
      for (QString& part : literal) part = QRegularExpression::escape(part);
      patterns.emplace_back(QStringLiteral("^") + literal.join(QStringLiteral(".+")) + QStringLiteral("$"),
                            QRegularExpression::DotMatchesEverythingOption);
    }
  }
  bool Matches(const QString& text) const {
    if (whole.count(text)) return true;
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const QRegularExpression& p) { return p.match(text).hasMatch(); });
  }
  std::set<QString> whole;
  std::vector<QRegularExpression> patterns;
};

// The modal of `name` when it is shown.
QWidget* ShownModal(QWidget* window, const char* name) {
  for (QWidget* modal : window->findChildren<QWidget*>(QString::fromLatin1(name))) {
    if (modal->isVisible()) return modal;
  }
  return nullptr;
}

class LanguageSwitchTest : public SidebarCountsTest {
 protected:
  // The texts of the shown widgets that `stale` matches, each as
  // "object: text".
  std::vector<std::string> StaleShown(const StaleTexts& stale) {
    std::vector<std::string> found;
    for (QWidget* w : window_->findChildren<QWidget*>()) {
      if (!w->isVisible() || w->objectName().startsWith(QStringLiteral("toast-"))) continue;
      QStringList texts{w->accessibleName(), w->toolTip()};
      if (auto* label = qobject_cast<QLabel*>(w)) texts << label->text();
      if (auto* button = qobject_cast<QAbstractButton*>(w)) texts << button->text();
      if (auto* edit = qobject_cast<QLineEdit*>(w)) texts << edit->placeholderText();
      if (auto* header = qobject_cast<QHeaderView*>(w); header && header->model()) {
        for (int i = 0; i < header->count(); ++i) {
          texts << header->model()->headerData(i, header->orientation(), Qt::DisplayRole).toString();
        }
      }
      for (const QString& text : texts) {
        if (!text.isEmpty() && stale.Matches(text) && !Stored(text)) {
          found.push_back(
              (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName())
                  .toStdString() +
              ": " + text.toStdString());
        }
      }
    }
    return found;
  }
  // What a screen reader finds amiss walking the accessible tree of the
  // window and of the windows open over it (a dialog, a menu), each as
  // "path: fault": a control without a name, or a name or description in
  // the language `stale` matches.
  std::vector<std::string> AccessibleFaults(const StaleTexts& stale) {
    std::vector<std::string> found;
    std::vector<QWidget*> roots{window_.get()};
    for (QWidget* w : window_->findChildren<QWidget*>()) {
      if (w->isWindow() && w->isVisible()) roots.push_back(w);
    }
    if (QWidget* popup = QApplication::activePopupWidget(); popup && !popup->parent()) roots.push_back(popup);
    for (QWidget* root : roots) Walk(QAccessible::queryAccessibleInterface(root), QString(), stale, found);
    return found;
  }
  void Walk(QAccessibleInterface* a, const QString& above, const StaleTexts& stale, std::vector<std::string>& found) {
    if (!a || !a->isValid() || a->state().invisible) return;
    QString step;
    if (QObject* o = a->object()) {
      if (o->objectName().startsWith(QStringLiteral("toast-"))) return;  // keeps the words it was shown with
      step = o->objectName().isEmpty() ? QString::fromLatin1(o->metaObject()->className()) : o->objectName();
    }
    const QString path = above.isEmpty() ? step : above + u'/' + step;
    static const std::set<QAccessible::Role> controls{
        QAccessible::Button,   QAccessible::CheckBox,     QAccessible::RadioButton,    QAccessible::PageTab,
        QAccessible::MenuItem, QAccessible::EditableText, QAccessible::ComboBox,       QAccessible::SpinBox,
        QAccessible::Slider,   QAccessible::ButtonMenu,   QAccessible::ButtonDropDown, QAccessible::PageTabList};
    const QString name = a->text(QAccessible::Name);
    if (controls.count(a->role()) && name.trimmed().isEmpty()) {
      found.push_back(path.toStdString() + ": no name (role " + std::to_string(a->role()) + ")");
    }
    for (const QString& text : {name, a->text(QAccessible::Description)}) {
      if (!text.isEmpty() && stale.Matches(text) && !Stored(text)) {
        found.push_back(path.toStdString() + ": " + text.toStdString());
      }
    }
    for (int i = 0; i < a->childCount(); ++i) Walk(a->child(i), path, stale, found);
  }
  // A name the user gave (a group's, a profile's): shown as stored in
  // either language.
  bool Stored(const QString& text) {
    const std::string name = text.toStdString();
    auto groups = groups_->ListGroups();
    for (const db::Group& g : groups ? *groups : std::vector<db::Group>{}) {
      if (g.Name == name) return true;
    }
    auto profiles = profiles_->ListProfiles();
    for (const db::Profile& p : profiles ? *profiles : std::vector<db::Profile>{}) {
      if (p.name == name) return true;
    }
    return false;
  }
  // A location, and on a page with tabs of its own the tab picked there.
  struct Page {
    std::string location;
    const char* tabs = nullptr;
    int tab = 0;
  };
  void Show(const Page& page) {
    app_->PushRoute(page.location);
    window_->Refresh();
    QCoreApplication::processEvents();
    if (!page.tabs) return;
    auto* tabs = window_->findChild<SegmentedControl*>(QString::fromLatin1(page.tabs));
    ASSERT_NE(tabs, nullptr) << page.tabs;
    const auto segments = tabs->findChildren<QAbstractButton*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_LT(page.tab, segments.size()) << page.tabs;
    QTest::mouseClick(segments[page.tab], Qt::LeftButton);
    window_->Refresh();
    QCoreApplication::processEvents();
    ASSERT_EQ(tabs->selected(), page.tab) << page.tabs;
  }
  // Clicks the shown button `name` below `in` once a frame shows it.
  void Click(QWidget* in, const char* name) {
    QAbstractButton* button = nullptr;
    testing::WaitUntil([&] {
      for (QAbstractButton* b : in->findChildren<QAbstractButton*>(QString::fromLatin1(name))) {
        if (b->isVisible()) button = b;
      }
      if (!button) window_->Refresh();
      return button != nullptr;
    });
    ASSERT_NE(button, nullptr) << name;
    QTest::mouseClick(button, Qt::LeftButton);
    window_->Refresh();
    QCoreApplication::processEvents();
  }
  struct Dialog {
    Page page;
    const char* modal;
    std::function<void()> open;
    // The dialog's tabs: its buttons named "tab-..." or its segmented control.
    const char* segments = nullptr;
    // Closes a dialog its page's state opened (Escape else).
    std::function<void()> close = nullptr;
    // Checks after the switch what the search for old texts cannot: what
    // was chosen or typed before it is kept, a back-end text is in the new
    // language.
    std::function<void(QWidget* modal)> after = nullptr;
  };
  // Each dialog, opened in one language and left open across a switch,
  // then each of its own tabs, in both directions: no text of the first
  // language's catalog is left in it or behind it.
  void RelabelWhileOpen(const std::vector<Dialog>& dialogs) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"en", "zh-Hans"}, {"zh-Hans", "en"}}) {
      const StaleTexts stale(from, to);
      for (const Dialog& d : dialogs) {
        SCOPED_TRACE(from + " to " + to + ", " + d.modal);
        // The loop the test turns never reaches the level at which Qt deletes
        // what was handed to deleteLater: it would pile up row by row.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        app_->SetLocale(from);
        Show(d.page);
        d.open();
        ASSERT_TRUE(testing::WaitUntil([&] {
          window_->Refresh();
          return ShownModal(window_.get(), d.modal) != nullptr;
        }));
        app_->SetLocale(to);
        QCoreApplication::processEvents();
        window_->Refresh();
        QCoreApplication::processEvents();
        QWidget* modal = ShownModal(window_.get(), d.modal);
        ASSERT_NE(modal, nullptr) << "still open";
        EXPECT_EQ(StaleShown(stale), std::vector<std::string>{});
        EXPECT_EQ(AccessibleFaults(stale), std::vector<std::string>{});
        if (d.after) d.after(modal);
        std::vector<QAbstractButton*> tabs;
        for (QAbstractButton* b : modal->findChildren<QAbstractButton*>()) {
          if (b->objectName().startsWith(QStringLiteral("tab-"))) tabs.push_back(b);
        }
        if (d.segments) {
          auto* segments = modal->findChild<SegmentedControl*>(QString::fromLatin1(d.segments));
          ASSERT_NE(segments, nullptr);
          for (QAbstractButton* b : segments->findChildren<QAbstractButton*>(QString(), Qt::FindDirectChildrenOnly)) {
            tabs.push_back(b);
          }
        }
        for (QAbstractButton* tab : tabs) {
          QTest::mouseClick(tab, Qt::LeftButton);
          window_->Refresh();
          QCoreApplication::processEvents();
          EXPECT_EQ(StaleShown(stale), std::vector<std::string>{}) << tab->objectName().toStdString();
          EXPECT_EQ(AccessibleFaults(stale), std::vector<std::string>{}) << tab->objectName().toStdString();
        }
        if (d.close) {
          d.close();
        } else {
          QTest::keyClick(modal, Qt::Key_Escape);
        }
        ASSERT_TRUE(testing::WaitUntil([&] {
          window_->Refresh();
          return ShownModal(window_.get(), d.modal) == nullptr;
        }));
      }
    }
  }
  // Whether a toast showing `text` is on screen.
  bool ToastShown(const QString& text) {
    for (QLabel* label : window_->findChildren<QLabel*>()) {
      if (label->isVisible() && label->objectName().startsWith(QStringLiteral("toast-")) && label->text() == text) {
        return true;
      }
    }
    return false;
  }
};

// Each page, shown in one language, then in the other after a switch, in
// both directions: no text of the first language's catalog is left (a
// toast shown before the switch keeps the words it was shown with).
TEST_F(LanguageSwitchTest, PagesRelabelAtOnce) {
  const std::vector<Page> pages{{"/profiles"},
                                {"/groups"},
                                {"/proxies"},
                                {"/extensions", "extensions-tabs", 0},
                                {"/extensions", "extensions-tabs", 1},
                                {"/kernels"},
                                {"/api", "api-tabs", 0},
                                {"/api", "api-tabs", 1},
                                {"/api", "api-tabs", 2},
                                {"/settings"},
                                {"/settings?tab=engines"},
                                {"/settings?tab=updates"}};
  // A message of a service that a page reports once reloaded after the
  // switch, in English and in Chinese.
  struct Reported {
    Page page;
    const char* reload;
    const char* english;
    const char* chinese;
  };
  const std::vector<Reported> reported{
      {{"/extensions", "extensions-tabs", 0}, "extensions-refresh", "extension service unavailable", "扩展服务不可用"}};
  ASSERT_TRUE(Counts("2", "1", std::to_string(groups_at_start_)));
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"en", "zh-Hans"}, {"zh-Hans", "en"}}) {
    SCOPED_TRACE(from + " to " + to);
    app_->SetLocale(from);
    for (const Page& page : pages) Show(page);
    Show({"/profiles"});
    app_->SetLocale(to);
    QCoreApplication::processEvents();
    const StaleTexts stale(from, to);
    for (const Page& page : pages) {
      Show(page);
      EXPECT_EQ(StaleShown(stale), std::vector<std::string>{}) << page.location << " " << page.tab;
      EXPECT_EQ(AccessibleFaults(stale), std::vector<std::string>{}) << page.location << " " << page.tab;
    }
    for (const Reported& r : reported) {
      Show(r.page);
      auto* reload = window_->findChild<QAbstractButton*>(QString::fromLatin1(r.reload));
      ASSERT_NE(reload, nullptr) << r.reload;
      QTest::mouseClick(reload, Qt::LeftButton);
      const QString want = QString::fromUtf8(to == "en" ? r.english : r.chinese);
      EXPECT_TRUE(testing::WaitUntil([&] {
        window_->Refresh();
        return ToastShown(want);
      })) << want.toStdString();
    }
  }
}

// Each dialog, opened in one language and left open across a switch, then
// each of its own tabs, in both directions: no text of the first
// language's catalog is left in it or behind it.
TEST_F(LanguageSwitchTest, OpenDialogsRelabelAtOnce) {
  const auto click = [&](QWidget* in, const char* name) { Click(in, name); };
  // The new profile's editor, loaded, on its fingerprint tab.
  QWidget* editor = nullptr;
  const auto fingerprint_tab = [&] {
    click(list_, "new");
    ASSERT_TRUE(testing::WaitUntil([&] {
      window_->Refresh();
      return (editor = ShownModal(window_.get(), "profile-editor")) != nullptr;
    }));
    list_->jobs().Wait();
    window_->Refresh();
    click(editor, "tab-fingerprint");
    // Its controls refuse clicks until every loader of the form is back.
    ASSERT_TRUE(testing::WaitUntil([&] {
      window_->Refresh();
      auto* custom = editor->findChild<QAbstractButton*>("seg-langs_mode-1");
      return custom && custom->isVisible() && custom->isEnabled();
    }));
  };
  // Escape on the shown `name`, once it is gone.
  const auto dismiss = [&](const char* name) {
    QWidget* modal = ShownModal(window_.get(), name);
    ASSERT_NE(modal, nullptr) << name;
    QTest::keyClick(modal, Qt::Key_Escape);
    ASSERT_TRUE(testing::WaitUntil([&] {
      window_->Refresh();
      return ShownModal(window_.get(), name) == nullptr;
    })) << name;
  };
  // The sub-dialog over the editor, then the editor.
  const auto close_both = [&](const char* name) {
    return [&, name] {
      dismiss(name);
      dismiss("profile-editor");
    };
  };
  // The languages dialog's search and the preset ticked under it.
  const QString query = QStringLiteral("fr-");
  QString ticked;
  // The data dialog's status line before the switch.
  QString status;
  const std::vector<Dialog> dialogs{
      {{"/profiles"}, "profile-editor", [&] { click(list_, "new"); }},
      // Open with nothing of its own left to redraw when the language changes.
      {{"/profiles"},
       "profile-editor",
       [&] {
         click(list_, "new");
         ASSERT_TRUE(testing::WaitUntil([&] {
           window_->Refresh();
           return ShownModal(window_.get(), "profile-editor") != nullptr;
         }));
         list_->jobs().Wait();
         for (int i = 0; i < 5; ++i) {
           window_->Refresh();
           QCoreApplication::processEvents();
         }
       }},
      {{"/profiles"},
       "delete-profiles",
       [&] {
         for (const db::Profile& p : list_->page().profiles) list_->page().selected[p.id] = true;
         list_->Schedule();
         ASSERT_TRUE(testing::WaitUntil([&] {
           auto* batch = list_->findChild<QAbstractButton*>("batch-delete");
           return batch && batch->isVisible();
         }));
         click(list_, "batch-delete");
       }},
      {{"/proxies", "proxy-tabs", 0}, "proxy-editor", [&] { click(window_.get(), "new-proxy"); }, "tabs"},
      {{"/proxies", "proxy-tabs", 0},
       "proxy-import",
       [&] {
         click(window_.get(), "new-proxy-menu");
         auto* menu = window_->findChild<QWidget*>("new-proxy-menu-popover");
         ASSERT_TRUE(testing::WaitUntil([&] {
           menu = window_->findChild<QWidget*>("new-proxy-menu-popover");
           return menu && menu->isVisible();
         }));
         click(menu, "import");
       }},
      {{"/profiles"},
       "tag-manager",
       [&] {
         click(list_, "tag-filter");
         click(QApplication::activePopupWidget() ? QApplication::activePopupWidget() : window_.get(), "manage");
       }},
      {{"/profiles"}, "traffic-history", [&] { click(list_, "traffic"); }},
      // With the status line of its failed load: a back-end text, which the
      // catalog's texts do not hold.
      {{"/profiles"},
       "environment-data-dialog",
       [&] {
         click(list_, "more");
         ASSERT_TRUE(testing::WaitUntil([] { return QApplication::activePopupWidget() != nullptr; }));
         click(QApplication::activePopupWidget(), "data");
         ASSERT_TRUE(testing::WaitUntil([&] {
           QWidget* data = ShownModal(window_.get(), "environment-data-dialog");
           auto* error = data ? data->findChild<QLabel*>("data-error") : nullptr;
           return error && error->isVisible() && !(status = error->text()).isEmpty();
         }));
       },
       nullptr,
       nullptr,
       [&](QWidget* data) {
         auto* error = data->findChild<QLabel*>("data-error");
         ASSERT_NE(error, nullptr);
         EXPECT_TRUE(error->isVisible());
         EXPECT_NE(error->text(), status) << "in the new language";
         EXPECT_FALSE(error->text().isEmpty());
       }},
      // Opened over the editor, with a search typed and a preset ticked.
      {{"/profiles"},
       "languages-dialog",
       [&] {
         fingerprint_tab();
         click(editor, "seg-langs_mode-1");
         click(editor, "add-language");
         QWidget* dialog = ShownModal(window_.get(), "languages-dialog");
         ASSERT_NE(dialog, nullptr);
         auto* search = dialog->findChild<QLineEdit*>();
         ASSERT_NE(search, nullptr);
         QTest::keyClicks(search, query);
         QCoreApplication::processEvents();
         ticked.clear();
         for (QAbstractButton* box : dialog->findChildren<QAbstractButton*>("check")) {
           if (!box->isVisible() || !box->isEnabled() || box->isChecked()) continue;
           ticked = box->parentWidget()->objectName();
           QTest::mouseClick(box, Qt::LeftButton);
           QCoreApplication::processEvents();
           break;
         }
         ASSERT_FALSE(ticked.isEmpty());
       },
       nullptr,
       close_both("languages-dialog"),
       [&](QWidget* dialog) {
         auto* search = dialog->findChild<QLineEdit*>();
         ASSERT_NE(search, nullptr);
         EXPECT_EQ(search->text(), query);
         auto* row = dialog->findChild<QWidget*>(ticked);
         auto* box = row ? row->findChild<QAbstractButton*>("check") : nullptr;
         ASSERT_NE(box, nullptr) << ticked.toStdString();
         EXPECT_TRUE(box->isChecked()) << ticked.toStdString();
       }},
      // Opened over the editor, with a custom count typed.
      {{"/profiles"},
       "media-dialog",
       [&] {
         fingerprint_tab();
         auto* media = editor->findChild<QAbstractButton*>("switch-media");
         ASSERT_NE(media, nullptr);
         if (!media->isChecked()) click(editor, "switch-media");
         click(editor, "edit-media");
         QWidget* dialog = ShownModal(window_.get(), "media-dialog");
         ASSERT_NE(dialog, nullptr);
         auto* automatic = dialog->findChild<QAbstractButton*>("automatic");
         ASSERT_NE(automatic, nullptr);
         if (automatic->isChecked()) QTest::mouseClick(automatic, Qt::LeftButton);
         auto* camera = dialog->findChild<QWidget*>("camera")->findChild<QLineEdit*>("count");
         camera->selectAll();
         QTest::keyClicks(camera, "4");
       },
       nullptr,
       close_both("media-dialog"),
       [&](QWidget* dialog) {
         auto* automatic = dialog->findChild<QAbstractButton*>("automatic");
         ASSERT_NE(automatic, nullptr);
         EXPECT_FALSE(automatic->isChecked());
         auto* camera = dialog->findChild<QWidget*>("camera")->findChild<QLineEdit*>("count");
         EXPECT_EQ(camera->text(), QStringLiteral("4"));
         EXPECT_TRUE(camera->isEnabled());
       }},
      // Its queue opens it while the checks start and closes it after.
      {{"/profiles"},
       "launch-check",
       [&] { list_->page().launch().starting = true; },
       nullptr,
       [&] { list_->page().launch().starting = false; }},
      {{"/proxies", "proxy-tabs", 0}, "delete-proxy", [&] { click(window_.get(), "delete"); }},
      {{"/groups"}, "group-form", [&] { click(groups_view_, "new"); }},
      {{"/groups"}, "delete-confirm", [&] { click(groups_view_, "delete"); }},
      // On the first tab, where the log's case (below, and the direction
      // before) left the page on the log.
      {{"/api"},
       "api-token-confirm",
       [&] {
         auto* api = dynamic_cast<ApiPageView*>(window_->findChild<QWidget*>("api-page"));
         ASSERT_NE(api, nullptr);
         api->model().SelectTab(0);
         window_->Refresh();
         click(window_.get(), "api-regenerate");
       }},
      // An empty log offers no Clear all; its state asks.
      {{"/api"},
       "api-log-clear-confirm",
       [&] {
         auto* api = dynamic_cast<ApiPageView*>(window_->findChild<QWidget*>("api-page"));
         ASSERT_NE(api, nullptr);
         api->model().tab = 2;
         api->model().logs.confirm = true;
       }},
      {{"/settings"}, "appearance-reset", [&] { click(window_.get(), "reset-appearance"); }},
      {{"/proxies", "proxy-tabs", 0}, "proxy-diagnostics", [&] { click(window_.get(), "diagnose"); }},
      {{"/proxies", "proxy-tabs", 1}, "subscription-form", [&] { click(window_.get(), "add"); }},
      {{"/proxies", "proxy-tabs", 1}, "subscription-nodes-dialog", [&] { click(window_.get(), "nodes"); }},
      {{"/proxies", "proxy-tabs", 1}, "delete-subscription", [&] { click(window_.get(), "delete"); }},
  };
  ASSERT_TRUE(Counts("2", "1", std::to_string(groups_at_start_)));
  RelabelWhileOpen(dialogs);
}

// The kernels page over kernels served on loopback, the newest installed.
class KernelsLanguageSwitchTest : public LanguageSwitchTest {
 protected:
  KernelsLanguageSwitchTest() { serve_kernels_ = true; }
};

TEST_F(KernelsLanguageSwitchTest, KernelDialogsRelabelAtOnce) {
  RelabelWhileOpen({
      {{"/kernels"}, "kernel-confirm", [&] { Click(window_.get(), "install"); }},
      {{"/kernels"}, "kernel-uninstall", [&] { Click(window_.get(), "uninstall"); }},
  });
}

}  // namespace
}  // namespace wrenmoor::gui
