// Every page of the main window at 1280x720, in light and dark and in
// English and Chinese, over the real services with a few of everything:
// each screen is saved for a person to look at, and fails on text of the
// other language and on a one-line label narrower than its text.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QFontInfo>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "db/errors.h"
#include "gui/apipage/api_page.h"
#include "gui/kit/furniture.h"
#include "gui/kit/glass.h"
#include "gui/kit/widgets.h"
#include "gui/shell/main_window.h"
#include "gui/testing/gui_fixture.h"
#include "gui/testing/gui_fixture_reading.h"
#include "gui/testing/gui_fixture_sample.h"
#include "gui/testing/gui_fixture_window.h"
#include "i18n/translate.h"
#include "locales/catalog.h"
#include "locales/current_locale.h"
#include "locales/messages.h"
#include "migrate/errors.h"
#include "migrate/guard.h"
#include "services/runtime_record.h"
#include "startup/failure.h"
#include "startup/migration.h"
#include "startup/platform.h"

namespace wrenmoor::gui {
namespace {

// The texts a widget shows itself: a label's, a button's, a field's text
// and placeholder, a header's sections, the cells of a list's rows.
QStringList TextsOf(QWidget* w) {
  QStringList texts;
  if (auto* label = qobject_cast<QLabel*>(w)) {
    texts << (Qt::mightBeRichText(label->text()) ? QTextDocumentFragment::fromHtml(label->text()).toPlainText()
                                                 : label->text());
  } else if (auto* button = dynamic_cast<HeaderParticipant*>(w)) {
    texts << button->HeaderLabel();
  } else if (auto* plain = qobject_cast<QAbstractButton*>(w)) {
    texts << plain->text();
  } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    texts << edit->text() << edit->placeholderText();
  } else if (auto* document = qobject_cast<QTextEdit*>(w)) {
    texts << document->toPlainText();
  } else if (auto* header = qobject_cast<QHeaderView*>(w); header && header->model()) {
    for (int i = 0; i < header->count(); ++i) {
      texts << header->model()->headerData(i, header->orientation(), Qt::DisplayRole).toString();
    }
  } else if (auto* view = qobject_cast<QAbstractItemView*>(w); view && view->model()) {
    const QAbstractItemModel& model = *view->model();
    for (int row = 0; row < std::min(model.rowCount(), 50); ++row) {
      for (int column = 0; column < model.columnCount(); ++column) {
        texts << model.data(model.index(row, column), Qt::DisplayRole).toString();
      }
    }
  }
  texts.removeAll(QString());
  return texts;
}

bool HasHan(const QString& text) {
  return std::any_of(text.begin(), text.end(), [](QChar c) { return c.script() == QChar::Script_Han; });
}

// The texts of the English catalog that the Chinese one has not (the
// texts written the same in both, "API" and the like, are left out).
const std::set<QString>& EnglishOnlyTexts() {
  static const std::set<QString> texts = [] {
    const auto messages = [](std::string_view name) {
      for (const locales::CatalogFileData& file : locales::EmbeddedCatalogFiles()) {
        if (file.name == name) {
          return QJsonDocument::fromJson(QByteArray(file.bytes.data(), static_cast<qsizetype>(file.bytes.size())))
              .object();
        }
      }
      return QJsonObject();
    };
    const QJsonObject english = messages("en.json");
    const QJsonObject chinese = messages("zh-Hans.json");
    std::set<QString> kept;
    for (auto it = chinese.begin(); it != chinese.end(); ++it) {
      if (it.value().isString()) kept.insert(it.value().toString());
    }
    std::set<QString> only;
    for (auto it = english.begin(); it != english.end(); ++it) {
      const QString text = it.value().toString();
      if (it.key().startsWith(u'@') || !it.value().isString() || text.trimmed().size() < 2 || kept.contains(text)) {
        continue;
      }
      // A message with placeholders or plural forms is not shown as written.
      if (text.contains(u'{')) continue;
      only.insert(text);
    }
    return only;
  }();
  return texts;
}

// Texts below `root` that belong to the other language than `locale`'s,
// each as "path: text". In English: any Han character (the language
// picker names Chinese in Chinese). In Chinese: an English catalog text,
// or a back-end text the dictionary has a Chinese text for.
std::vector<std::string> OtherLanguageTexts(QWidget& root, const std::string& locale, const std::set<QString>& stored) {
  std::vector<std::string> found;
  const QString chinese_name = QString::fromStdString(locales::LanguageName("zh-Hans"));
  for (QWidget* w : root.findChildren<QWidget*>()) {
    if (!testing::ShownIn(w, root)) continue;
    for (const QString& shown : TextsOf(w)) {
      const QString text = shown.trimmed();
      if (text.isEmpty() || stored.contains(text)) continue;
      bool other = false;
      if (locale == "en") {
        other = HasHan(text) && text != chinese_name;
      } else {
        other = EnglishOnlyTexts().contains(text) ||
                (!HasHan(text) && HasHan(QString::fromStdString(i18n::Translate(text.toStdString(), locale))));
      }
      if (other) found.push_back(testing::WidgetPath(w) + ": " + text.toStdString());
    }
  }
  return found;
}

// Whether a widget below `root` waits to be shown: laid out in a shown
// parent, not hidden on purpose, shown by its layout once the events run.
bool WaitsToShow(QWidget& root) {
  for (QWidget* w : root.findChildren<QWidget*>()) {
    if (w->isWindow() || !w->isHidden() || w->testAttribute(Qt::WA_WState_ExplicitShowHide)) continue;
    QWidget* parent = w->parentWidget();
    if (parent && parent->isVisible() && parent->layout() && parent->layout()->indexOf(w) >= 0) return true;
  }
  return false;
}

// The shown scroll bars below `root` that the theme's style does not draw:
// a style sheet rule that reaches a bar gives it the toolkit's own groove
// and arrow buttons.
std::vector<std::string> ArrowedScrollBars(QWidget& root) {
  std::vector<std::string> found;
  for (QScrollBar* bar : root.findChildren<QScrollBar*>()) {
    if (!bar->isVisible()) continue;
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.subControls = QStyle::SC_All;
    option.orientation = bar->orientation();
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.pageStep = bar->pageStep();
    option.sliderPosition = bar->sliderPosition();
    option.sliderValue = bar->value();
    for (const QStyle::SubControl arrow : {QStyle::SC_ScrollBarAddLine, QStyle::SC_ScrollBarSubLine}) {
      if (bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, arrow, bar).isEmpty()) continue;
      QWidget* area = bar->parentWidget() ? bar->parentWidget()->parentWidget() : nullptr;
      found.push_back("a scroll bar with arrows in " + (area ? area->objectName().toStdString() : std::string("?")));
      break;
    }
  }
  return found;
}

class ScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& env = testing::GuiEnvironment::Get();
    ASSERT_TRUE(env.ok()) << env.error();
    locales::SetLocale("en");
    sample_.Open();
    ASSERT_FALSE(HasFatalFailure());
    sample_.ServeKernels();
    ASSERT_FALSE(HasFatalFailure());
  }
  void TearDown() override {
    Close();
    sample_.Close();
    locales::SetLocale("");
  }
  void Open(const std::string& locale, const std::string& theme) {
    Close();
    // The program's own changelogs, as the desktop embeds them.
    auto read = [](const char* path) {
      std::ifstream file(path, std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    };
    std::string changelog = read(WRENMOOR_CHANGELOG_FILE);
    std::string changelog_chinese = read(WRENMOOR_CHANGELOG_CHINESE_FILE);
    ASSERT_FALSE(changelog.empty()) << WRENMOOR_CHANGELOG_FILE;
    ASSERT_FALSE(changelog_chinese.empty()) << WRENMOOR_CHANGELOG_CHINESE_FILE;
    auto shown = testing::ShowMainWindow(sample_.services(), QSize(1280, 720), std::move(changelog),
                                         std::move(changelog_chinese));
    app_ = std::move(shown.app);
    window_ = std::move(shown.window);
    ASSERT_TRUE(shown.exposed);
    app_->SetLocale(locale);
    app_->SetPrefs([&](Prefs& p) { p.theme = theme; });
    window_->Refresh();
  }
  void Close() {
    if (app_) app_->Shutdown();
    if (app_) app_->WaitForBackgroundWork();
    QCoreApplication::processEvents();
    window_.reset();
    app_.reset();
  }
  // The names the sample gave, shown as stored in either language.
  std::set<QString> Stored() const {
    std::set<QString> names{QStringLiteral("Work"), QStringLiteral("Daily nodes")};
    for (int i = 1; i <= 12; ++i) {
      names.insert(QStringLiteral("Profile %1").arg(i));
      names.insert(QStringLiteral("Notes of profile %1").arg(i));
    }
    for (int i = 1; i <= 6; ++i) names.insert(QStringLiteral("Exit %1").arg(i));
    return names;
  }

  // A screen: where it is, the tab picked there (a proxies tab is a
  // preference), what shows once it has loaded, whether its scroll areas
  // are scrolled to their end.
  struct Screen {
    const char* name;
    const char* location;
    const char* proxies_tab = nullptr;
    const char* tabs = nullptr;
    int tab = 0;
    const char* loaded = nullptr;
    bool to_end = false;
    bool labels_whole = true;
    bool in_place = true;  // nothing laid over its neighbour
  };
  static const std::vector<Screen>& Screens() {
    static const std::vector<Screen> screens = {
        {"profiles", "/profiles"},
        {"proxies", "/proxies", "proxies"},
        {"proxies-subscriptions", "/proxies", "subscriptions"},
        {"proxies-settings", "/proxies", "settings"},
        {"groups", "/groups"},
        {"extensions", "/extensions", nullptr, "extensions-tabs", 0},
        {"extensions-groups", "/extensions", nullptr, "extensions-tabs", 1},
        // The catalog's versions below the one installed.
        {"kernels", "/kernels", nullptr, nullptr, 0, "149"},
        {"api-config", "/api", nullptr, "api-tabs", 0},
        {"api-reference", "/api", nullptr, "api-tabs", 1},
        {"api-log", "/api", nullptr, "api-tabs", 2},
        {"settings-appearance", "/settings?tab=appearance"},
        {"settings-appearance-end", "/settings?tab=appearance", nullptr, nullptr, 0, nullptr, true},
        {"settings-components", "/settings?tab=engines"},
        {"settings-components-end", "/settings?tab=engines", nullptr, nullptr, 0, nullptr, true},
        {"settings-updates", "/settings?tab=updates"},
    };
    return screens;
  }
  // Shows `s` and waits until its page has loaded and nothing moves.
  void Show(const Screen& s) {
    if (s.proxies_tab) app_->SetPrefs([&](Prefs& p) { p.proxies_tab = s.proxies_tab; });
    app_->PushRoute(s.location);
    window_->Refresh();
    if (s.tabs) {
      auto* tabs = window_->findChild<SegmentedControl*>(QString::fromLatin1(s.tabs));
      ASSERT_NE(tabs, nullptr) << s.tabs;
      const auto segments = tabs->findChildren<QAbstractButton*>(QString(), Qt::FindDirectChildrenOnly);
      ASSERT_LT(s.tab, segments.size()) << s.tabs;
      QTest::mouseClick(segments[s.tab], Qt::LeftButton);
      window_->Refresh();
    }
    const std::string_view path = s.location;
    const QString loading = QString::fromStdString(locales::CommonLoading());
    EXPECT_TRUE(testing::WaitUntil([&] {
      window_->Refresh();
      if (path == "/profiles" && !app_->profiles.loaded) return false;
      if (path == "/proxies" && !app_->proxies.loaded) return false;
      if (path == "/groups" && !app_->groups.loaded) return false;
      // The FFmpeg card has ended its check.
      if (path == "/settings?tab=engines") {
        auto* status = window_->findChild<QLabel*>("camera-status");
        if (!status || status->text().contains(QString::fromStdString(locales::SettingsChecking()))) return false;
      }
      if (s.loaded) {
        QWidget* shown = window_->findChild<QWidget*>(QString::fromLatin1(s.loaded));
        if (!shown || !shown->isVisible()) return false;
      }
      for (QWidget* w : window_->findChildren<QWidget*>()) {
        // Shown, or new and shown once the events run (what a rebuild
        // replaced is hidden).
        if (w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide)) continue;
        if (!w->parentWidget() || !w->parentWidget()->isVisible()) continue;
        if (dynamic_cast<LoadingState*>(w)) return false;
        // A page's own "Loading…" line.
        auto* label = qobject_cast<QLabel*>(w);
        if (label && label->text() == loading) return false;
      }
      return true;
    })) << s.name
        << " still loading";
    if (s.to_end) {
      QWidget* page = window_->findChild<QStackedWidget*>("pages")->currentWidget();
      for (auto* area : page->findChildren<QAbstractScrollArea*>()) {
        if (area->isVisible()) area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
      }
    }
    window_->Refresh();
    // The header rows measure themselves again once what showed late is
    // laid out: the layout requests it posted are delivered, then the
    // steps they asked for run.
    const auto settled = [&] {
      // HeaderRow has no meta-object of its own for findChildren.
      for (QWidget* w : window_->findChildren<QWidget*>()) {
        auto* row = dynamic_cast<HeaderRow*>(w);
        if (row && row->isVisible() && row->settling()) return false;
      }
      return !WaitsToShow(*window_);
    };
    EXPECT_TRUE(testing::WaitUntil(settled)) << s.name;
    EXPECT_TRUE(testing::WaitForStill(*window_));
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(testing::WaitUntil(settled)) << s.name;
  }

  const Screen& ScreenNamed(std::string_view name) {
    const auto& screens = Screens();
    return *std::find_if(screens.begin(), screens.end(), [&](const Screen& s) { return s.name == name; });
  }

  // A dialog over a screen: the buttons clicked in turn to open it (in the
  // window or the flyout open over it), or the page state that opens and
  // closes it, and its modal's name.
  struct Dialog {
    const char* name;
    const char* screen;
    std::vector<const char*> clicks;
    const char* modal;
    std::function<void(ScreensTest&, bool)> state = nullptr;
  };
  ApiPageView* ApiPage() { return dynamic_cast<ApiPageView*>(window_->findChild<QWidget*>("api-page")); }
  static const std::vector<Dialog>& Dialogs() {
    static const std::vector<Dialog> dialogs = {
        {"traffic-history", "profiles", {"traffic"}, "traffic-history"},
        {"profile-data", "profiles", {"more", "data"}, "environment-data-dialog"},
        {"profile-data-clear-cache", "profiles", {"more", "data", "clear-cache"}, "data-clear-cache"},
        {"api-regenerate-token", "api-config", {"api-regenerate"}, "api-token-confirm"},
        // An empty log offers no Clear all; its state asks.
        {"api-clear-logs",
         "api-log",
         {},
         "api-log-clear-confirm",
         [](ScreensTest& t, bool open) { t.ApiPage()->model().logs.confirm = open; }},
    };
    return dialogs;
  }
  // Opens `d` over its screen; its modal, once shown and still.
  FloatingModal* OpenDialog(const Dialog& d) {
    Show(ScreenNamed(d.screen));
    if (d.state) d.state(*this, true);
    for (const char* name : d.clicks) {
      if (!testing::ClickShown(*window_, name)) {
        ADD_FAILURE() << "no " << name;
        return nullptr;
      }
    }
    FloatingModal* modal = nullptr;
    EXPECT_TRUE(testing::WaitUntil([&] {
      window_->Refresh();
      modal = dynamic_cast<FloatingModal*>(testing::ShownNamed(*window_, d.modal));
      return modal && modal->is_open();
    })) << d.modal;
    if (!modal) return nullptr;
    // Loaded: no spinner left on it.
    EXPECT_TRUE(testing::WaitUntil([&] {
      window_->Refresh();
      for (QWidget* w : modal->findChildren<QWidget*>()) {
        if ((dynamic_cast<LoadingIndicator*>(w) || dynamic_cast<LoadingState*>(w)) && testing::ShownIn(w, *modal)) {
          return false;
        }
      }
      return !WaitsToShow(*modal);
    })) << d.name
        << " still loading";
    EXPECT_TRUE(testing::WaitForStill(*window_));
    return modal;
  }
  // Closes `d`, and with Escape whatever modal is left open below it.
  void CloseDialogs(const Dialog& d) {
    if (d.state) d.state(*this, false);
    window_->Refresh();
    for (int i = 0; i < 4; ++i) {
      FloatingModal* open = nullptr;
      // FloatingModal has no meta-object of its own for findChildren.
      for (QWidget* w : window_->findChildren<QWidget*>()) {
        auto* m = dynamic_cast<FloatingModal*>(w);
        if (m && m->isVisible() && m->is_open()) open = m;
      }
      if (!open) break;
      QWidget* focus = QApplication::focusWidget();
      QTest::keyClick(focus && open->isAncestorOf(focus) ? focus : open, Qt::Key_Escape);
      window_->Refresh();
      EXPECT_TRUE(testing::WaitUntil([&] { return !open->is_open(); })) << d.name;
    }
    EXPECT_TRUE(testing::WaitForStill(*window_));
  }

  testing::SampleServices sample_;
  std::unique_ptr<App> app_;
  std::unique_ptr<MainWindow> window_;
};

// Every screen, saved as screen-<language>-<theme>-<screen>.png: no text
// of the other language, no one-line label cut, nothing laid over its
// neighbour, no scroll bar in the toolkit's look.
TEST_F(ScreensTest, EveryPageInBothThemesAndLanguages) {
  const std::set<QString> stored = Stored();
  for (const std::string locale : {"en", "zh-Hans"}) {
    for (const std::string theme : {"light", "dark"}) {
      Open(locale, theme);
      ASSERT_FALSE(HasFatalFailure());
      // The groups page's first-read line, made once, follows the language
      // before it is ever shown.
      auto* groups_loading = window_->findChild<QLabel*>("groups-loading-text");
      ASSERT_NE(groups_loading, nullptr);
      EXPECT_EQ(groups_loading->text().toStdString(), locales::CommonLoading());
      for (const Screen& s : Screens()) {
        SCOPED_TRACE(locale + " " + theme + " " + s.name);
        Show(s);
        testing::SaveGrab(*window_, "screen-" + locale + "-" + theme + "-" + s.name);
        for (const std::string& line : OtherLanguageTexts(*window_, locale, stored)) ADD_FAILURE() << line;
        for (const std::string& line : ArrowedScrollBars(*window_)) ADD_FAILURE() << line;
        if (s.in_place) {
          for (const std::string& line : testing::SqueezedWidgets(*window_)) ADD_FAILURE() << line;
        }
        // The sidebar's "Not checked" is a word, not an address in the code font.
        if (auto* ip = window_->findChild<QLabel*>("network-ip")) {
          ip->ensurePolished();
          EXPECT_FALSE(QFontInfo(ip->font()).fixedPitch())
              << ip->text().toStdString() << " in " << QFontInfo(ip->font()).family().toStdString();
        } else {
          ADD_FAILURE() << "no network-ip";
        }
        if (s.labels_whole) {
          for (const std::string& line : testing::CutLabels(*window_)) ADD_FAILURE() << line;
        }
      }
    }
  }
}

// Every dialog the pages open that the sweep above does not show, saved as
// screen-<language>-<theme>-dialog-<name>.png over its page: its panel and
// footer inside the 1280x720 window, no text of the other language, no
// one-line label cut, nothing laid over its neighbour or cut by a layout
// that gave it too little room, no scroll bar in the toolkit's look.
TEST_F(ScreensTest, EveryDialogInBothThemesAndLanguages) {
  // Each profile's browser folder, with a cache to clear.
  auto profiles = sample_.profiles().ListProfiles();
  ASSERT_TRUE(profiles.has_value()) << profiles.error().message();
  for (const db::Profile& p : *profiles) {
    const std::filesystem::path folder = services::LarkspireProfileDirectory(sample_.dir(), p.id);
    std::filesystem::create_directories(folder / "Default" / "Cache" / "Cache_Data");
    std::ofstream(folder / "Default" / "Cache" / "Cache_Data" / "data_0") << std::string(96 * 1024, 'c');
    std::ofstream(folder / "Default" / "Preferences") << "{}";
  }
  const std::set<QString> stored = Stored();
  for (const std::string locale : {"en", "zh-Hans"}) {
    for (const std::string theme : {"light", "dark"}) {
      Open(locale, theme);
      ASSERT_FALSE(HasFatalFailure());
      for (const Dialog& d : Dialogs()) {
        SCOPED_TRACE(locale + " " + theme + " " + d.name);
        FloatingModal* modal = OpenDialog(d);
        ASSERT_NE(modal, nullptr);
        testing::SaveGrab(*window_, "screen-" + locale + "-" + theme + "-dialog-" + d.name);
        QWidget& panel = *modal->panel();
        for (const std::string& line : testing::OutsideWindow(panel, *window_)) ADD_FAILURE() << line;
        for (const std::string& line : OtherLanguageTexts(panel, locale, stored)) ADD_FAILURE() << line;
        for (const std::string& line : testing::CutLabels(panel)) ADD_FAILURE() << line;
        for (const std::string& line : testing::SqueezedWidgets(panel)) ADD_FAILURE() << line;
        for (const std::string& line : ArrowedScrollBars(panel)) ADD_FAILURE() << line;
        CloseDialogs(d);
      }
    }
  }
}

// The start-up dialogs as a failed start shows them, in each language: the
// generic failure, the repair prompt and what follows a failed repair or
// restart, and the migration's alerts. They come before any window, so in
// the toolkit's own palette, not a theme. Each is saved as
// screen-<language>-startup-<case>-<n>.png and holds no text of the other
// language.
TEST_F(ScreensTest, StartupDialogsInBothLanguages) {
  const auto migration = [](base::Error err, std::vector<std::string> running) {
    auto failure = std::make_shared<startup::MigrationFailure>();
    failure->err = std::move(err);
    failure->result.backup_path = "/home/user/.local/share/wrenmoor/wrenmoor.db.bak";
    failure->log_path = "/tmp/wrenmoor-migration/startup.log";
    failure->profile_labels = std::move(running);
    failure->profile_count = static_cast<std::int64_t>(failure->profile_labels.size());
    failure->profiles_read = true;
    return startup::MakeMigrationError(std::move(failure));
  };
  migrate::BrowsersRunning browsers;
  browsers.Add("a", "running a");
  browsers.Add("b", "running b");
  const base::Error repair = base::Errorf("open database: %w", db::ErrDatabaseRepairRequired);
  struct Case {
    const char* name;
    base::Error err;
    base::Error repaired;   // what the repair returns
    base::Error restarted;  // what the restart returns
    int dialogs;            // how many it shows in turn
    // The failure alert's body and the repair prompt are fixed Chinese
    // texts, whatever the language.
    bool chinese_only = false;
  };
  const Case cases[] = {
      {"failure", base::Error::New("open database: disk I/O error"), {}, {}, 1, true},
      {"repair-failed", repair, base::Error::New("copy the database: no space left on device"), {}, 2, true},
      {"restart-failed", repair, {}, base::Error::New("cannot find executable path"), 2, true},
      {"migration-refused", migration(browsers.ToError(), {"#1 Profile 1", "#2 Profile 2"}), {}, {}, 1},
      {"migration-failed", migration(base::Error::New("schema 27: no such column"), {}), {}, {}, 1},
      {"migration-recovery",
       migration(base::Join({base::Error::New("restore"), migrate::ErrRecoveryRequired}), {}),
       {},
       {},
       1},
  };
  const QPalette themed = QApplication::palette();
  QApplication::setPalette(QApplication::style()->standardPalette());
  for (const std::string locale : {"en", "zh-Hans"}) {
    locales::SetLocale(locale);
    for (const Case& c : cases) {
      SCOPED_TRACE(locale + " " + c.name);
      // Each box once exposed: saved, read, then answered with its first
      // button (Repair and restart on the repair prompt).
      int shown = 0;
      QPointer<QMessageBox> answered;
      QTimer answer;
      QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || box == answered || !box->windowHandle() || !box->windowHandle()->isExposed()) return;
        answered = box;
        testing::SaveGrab(*box, "screen-" + locale + "-startup-" + c.name + "-" + std::to_string(++shown));
        if (!c.chinese_only || locale != "en") {
          for (const std::string& line : OtherLanguageTexts(*box, locale, {})) ADD_FAILURE() << line;
        }
        QTest::mouseClick(box->buttons().front(), Qt::LeftButton);
      });
      answer.start(10);
      startup::StartupOperations ops = startup::DefaultStartupOperations({});
      ops.repair = [&](const std::string&) { return c.repaired; };
      ops.restart = [&] { return c.restarted; };
      startup::HandleStartupFailure(sample_.dir(), c.err, ops);
      EXPECT_EQ(shown, c.dialogs);
    }
  }
  QApplication::setPalette(themed);
}

}  // namespace
}  // namespace wrenmoor::gui
