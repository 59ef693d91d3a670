// The traffic history and profile data dialogs under Xvfb against the real
// browser and cookie services on a temporary database, their pickers Qt's
// own file dialogs driven by QTest.
#include "gui/datadialogs/data_dialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/cleanup.h"
#include "base/testing/xdg_desktop.h"
#include "db/profiles.h"
#include "db/traffic_sessions.h"
#include "gui/kit/data_table.h"
#include "gui/kit/prefs.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/theme.h"
#include "gui/proxies/display.h"
#include "gui/proxies/proxies.h"
#include "gui/proxies/proxies_library_view.h"
#include "gui/proxies/proxy_display.h"
#include "gui/testing/gui_fixture.h"
#include "gui/testing/gui_fixture_reading.h"
#include "locales/current_locale.h"
#include "services/cookie_service.h"
#include "services/profile_data.h"
#include "services/proxy_service.h"
#include "services/services_testutil.h"

namespace wrenmoor::gui {
namespace {

namespace fs = std::filesystem;
using testing::WaitUntil;

// Gives each test two stored profiles and a shown window with a DataDialogsHost on it. The helpers
// look widgets up by object name, so the names set in the views are part of what these tests
// depend on.
class DataDialogsTest : public services::testing::ServiceTest {
 protected:
  void SetUp() override {
    auto& gui = testing::GuiEnvironment::Get();
    ASSERT_TRUE(gui.ok()) << gui.error();
    // The expected texts below are the English ones.
    locales::SetLocale("en");
    // Creating a profile fills in its id, which the directory on the next line needs.
    for (auto* p : {&profile_, &other_}) ASSERT_TRUE(db::Profiles(*db_).CreateProfile(*p).ok());
    dir_ = data_ / "profiles" / profile_.id;
    cookies_ = std::make_unique<services::CookieService>(*db_, data_.string(), service_.get());
    window_ = std::make_unique<QWidget>();
    window_->resize(1200, 900);
    // The host is a child of the window and is deleted with it, so this pointer is never deleted
    // here.
    host_ = new DataDialogsHost(window_.get(), service_.get(), cookies_.get());
    host_->Restyle(KitStyle{});
    window_->show();
    // Clicks, visibility checks and pixel samples need a window that is really on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }
  // The order matters: the jobs end, their pending results are delivered while the dialogs still
  // exist, then the window takes the host with it, and only then does the cookie service go, to
  // which the host's backend points. The host is null if SetUp stopped early.
  void TearDown() override {
    if (host_) host_->WaitForJobs();
    QCoreApplication::processEvents();
    window_.reset();
    cookies_.reset();
    locales::SetLocale("");
  }

  template <class W>
  W* Find(const QString& name) {
    // A missing widget is recorded as a failure but null is still returned, so a caller that goes
    // on to use the pointer has to check it.
    W* w = window_->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name.toStdString();
    return w;
  }
  QString TextOf(const QString& name) {
    auto* l = Find<QLabel>(name);
    return l ? l->text() : QString();
  }
  bool Enabled(const QString& name) {
    auto* b = Find<QAbstractButton>(name);
    return b && b->isEnabled();
  }
  // Insists on a visible, enabled button, because a click sent to any other would do nothing and
  // the test would fail later for an unclear reason. A failed assertion leaves this helper only,
  // not the test.
  void Click(const QString& name) {
    auto* b = Find<QAbstractButton>(name);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->isVisible() && b->isEnabled()) << name.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
  }
  // Answers the open file dialog with `path` in its name field. (Typed
  // key by key, the name completer rewrites it on the way.)
  void Choose(const std::string& path) {
    // Failures here end only this helper, so the tests wrap the call in ASSERT_NO_FATAL_FAILURE.
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
      dialog = window_->findChild<QFileDialog*>("data-file-dialog");
      return dialog && dialog->isVisible();
    }));
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_TRUE(name);
    name->setText(QString::fromStdString(path));
    // The accept button rather than Return, which the name completer's
    // list may take.
    auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_TRUE(buttons);
    QAbstractButton* accept = nullptr;
    // Found by its role, not its text, since the dialog may carry a label of its own on that
    // button.
    for (QAbstractButton* b : buttons->buttons())
      if (buttons->buttonRole(b) == QDialogButtonBox::AcceptRole) accept = b;
    ASSERT_TRUE(accept);
    // The dialog decides from the new name whether it can be accepted, so the button is not
    // clicked before it is enabled.
    ASSERT_TRUE(WaitUntil([&] { return accept->isEnabled(); }));
    QTest::mouseClick(accept, Qt::LeftButton);
    // The dialog deletes itself after closing. Waiting until it is gone keeps the next lookup by
    // the same name from finding the old one.
    ASSERT_TRUE(WaitUntil([&] { return !window_->findChild<QFileDialog*>("data-file-dialog"); }));
  }
  void AddSessions(const db::Profile& profile, int count, const std::string& proxy_id = "") {
    for (int i = 0; i < count; ++i) {
      // The counter runs on across calls, so ids and start times stay unique within a test: s1
      // starts at 08:01, s25 at 08:25.
      const base::Time start = base::Time::Date(2025, 3, 1, 8, 0, 0).Add(std::chrono::minutes(++sessions_));
      // 3725 seconds are 1 hour, 2 minutes and 5 seconds, which the table shows as "1h 2m". Only
      // sessions without a proxy get the label "Direct".
      const db::TrafficSession s{.ID = "s" + std::to_string(sessions_),
                                 .ProfileID = profile.id,
                                 .ProxyID = proxy_id,
                                 .ProxyLabel = proxy_id.empty() ? "Direct" : "",
                                 .StartedAt = start,
                                 .StoppedAt = start.Add(std::chrono::seconds(3725)),
                                 .RxBytes = 2048,
                                 .TxBytes = 0};
      ASSERT_TRUE(db::TrafficSessions(*db_).FinalizeTrafficSession(s).has_value());
    }
  }
  // Writes a file of exactly `bytes` bytes, as the usage figures are compared with known sums.
  void Write(const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  }
  // Loading the figures and running an operation are separate parts of the state, and both must be
  // over before results are checked.
  bool DataIdle() {
    return WaitUntil([&] { return !host_->data().state.loading && host_->data().state.busy.empty(); });
  }

  db::Profile profile_{.name = "Shop", .kernel_family = "larkspire"};
  db::Profile other_{.name = "Other", .kernel_family = "larkspire"};
  fs::path dir_;
  std::unique_ptr<services::CookieService> cookies_;
  std::unique_ptr<QWidget> window_;
  DataDialogsHost* host_ = nullptr;
  int sessions_ = 0;
};

TEST_F(DataDialogsTest, TrafficHistoryPagesSizesAndTheEmptyState) {
  AddSessions(profile_, 25);
  host_->OpenProfileTraffic(profile_);
  auto* body = Find<QStackedWidget>("traffic-body");
  ASSERT_TRUE(body);
  EXPECT_TRUE(host_->traffic_dialog().is_open());
  // The table appears only after the sessions have been loaded by a job.
  ASSERT_TRUE(WaitUntil([&] { return body->currentWidget()->objectName() == "traffic-table-box"; }));
  AdaptiveDataTable* table = host_->traffic_dialog().table();
  ASSERT_TRUE(table);
  // 25 sessions at 10 a page make pages of 10, 10 and 5 rows.
  EXPECT_EQ(table->row_count(), 10);
  EXPECT_EQ(TextOf("traffic-subtitle"), "Shop");
  EXPECT_EQ(TextOf("traffic-sessions"), "25 sessions");
  EXPECT_TRUE(Find<QWidget>("traffic-summary")->isVisible());
  // The row count can be right before the cells are on screen, so this waits for a visible label.
  ASSERT_TRUE(WaitUntil([&] {
    for (auto* l : table->findChildren<QLabel*>("traffic-duration"))
      if (l->isVisible() && l->text() == "1h 2m") return true;
    return false;
  }));
  bool direct = false;
  for (auto* l : table->findChildren<QLabel*>("traffic-route")) direct = direct || l->text() == "Direct";
  EXPECT_TRUE(direct);

  // The next page, then a size change, which returns to page 1.
  PaginationBar* pages = host_->traffic_dialog().pagination();
  ASSERT_TRUE(pages->isVisible());
  QTest::mouseClick(pages->findChild<QAbstractButton*>("next"), Qt::LeftButton);
  ASSERT_TRUE(WaitUntil([&] { return !host_->traffic().state.loading && host_->traffic().state.page == 2; }));
  auto* size = pages->findChild<Select*>("page-size");
  ASSERT_TRUE(size);
  // Index 1 is the second size in the list. The page goes back to 1 at once, before the new rows
  // arrive, which is why the next check does not wait.
  ASSERT_TRUE(size->Choose(1));  // 20 a page
  EXPECT_EQ(host_->traffic().state.page, 1);
  ASSERT_TRUE(WaitUntil([&] { return !host_->traffic().state.loading && table->row_count() == 20; }));
  EXPECT_EQ(host_->traffic().state.page_size, 20);
  // The control has to agree with the model after the reset, not only the model itself.
  EXPECT_EQ(pages->page(), 1);

  Click("close");
  EXPECT_FALSE(host_->traffic_dialog().is_open());

  // No sessions: the clock and its text, without totals or paging.
  host_->OpenProfileTraffic(other_);
  // The same dialog is used again, so this also shows that nothing of the first profile's 25
  // sessions is left over.
  ASSERT_TRUE(WaitUntil([&] { return body->currentWidget()->objectName() == "traffic-empty"; }));
  EXPECT_EQ(TextOf("traffic-empty-text"), "No traffic sessions recorded yet");
  EXPECT_FALSE(Find<QWidget>("traffic-summary")->isVisible());
  EXPECT_FALSE(pages->isVisible());
}

// The sessions table reads whole at 1280x720 in both themes and languages:
// the start and the byte columns hold their texts, and every title of the
// header has the one size and weight of the table's titles.
TEST_F(DataDialogsTest, TrafficTableHeadersAndCellsReadWhole) {
  for (int i = 0; i < 3; ++i) {
    const base::Time start = base::Time::Date(2025, 12, 28, 23, 59, 58).Add(std::chrono::minutes(++sessions_));
    const db::TrafficSession s{.ID = "big" + std::to_string(sessions_),
                               .ProfileID = profile_.id,
                               .ProxyLabel = "Direct",
                               .StartedAt = start,
                               .StoppedAt = start.Add(std::chrono::seconds(3725)),
                               .RxBytes = 987'654'321'098,
                               .TxBytes = 123'456'789};
    ASSERT_TRUE(db::TrafficSessions(*db_).FinalizeTrafficSession(s).has_value());
  }
  for (const char* locale : {"en", "zh-Hans"}) {
    for (const char* scheme : {"light", "dark"}) {
      const std::string name = std::string(locale) + "-" + scheme;
      SCOPED_TRACE(name);
      locales::SetLocale(locale);
      Theme theme;
      // The window as the program makes it in this language and theme.
      host_->WaitForJobs();
      window_ = std::make_unique<QWidget>();
      window_->resize(1280, 720);
      host_ = new DataDialogsHost(window_.get(), service_.get(), cookies_.get());
      host_->Restyle(testing::SchemeStyle(theme, scheme));
      window_->show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
      host_->OpenProfileTraffic(profile_);
      auto* body = Find<QStackedWidget>("traffic-body");
      ASSERT_TRUE(WaitUntil([&] { return body->currentWidget()->objectName() == "traffic-table-box"; }));
      AdaptiveDataTable* table = host_->traffic_dialog().table();
      ASSERT_TRUE(WaitUntil([&] { return !table->findChildren<QLabel*>("traffic-start").isEmpty(); }));
      ASSERT_TRUE(testing::WaitForStill(*window_));
      testing::SaveGrab(*window_, "traffic-table-" + name);
      for (const std::string& line : testing::CutLabels(*table)) ADD_FAILURE() << line;
      for (QLabel* start : table->findChildren<QLabel*>("traffic-start")) {
        if (!start->isVisibleTo(table)) continue;
        // Within its cell, clear of the next column.
        EXPECT_LE(start->geometry().right(), start->parentWidget()->width()) << start->text().toStdString();
      }
      QWidget* header = table->findChild<QWidget*>("header-row");
      ASSERT_NE(header, nullptr);
      std::set<std::pair<int, int>> looks;
      int titles = 0;
      for (QLabel* title : header->findChildren<QLabel*>()) {
        if (title->text().isEmpty() || !title->isVisibleTo(header)) continue;
        title->ensurePolished();
        looks.insert({QFontInfo(title->font()).pixelSize(), title->font().weight()});
        ++titles;
        // Inside its cell, which holds its whole text.
        EXPECT_GE(title->width(), title->sizeHint().width()) << title->text().toStdString();
        const QRect box(title->mapTo(table, QPoint(0, 0)), title->size());
        EXPECT_LE(box.right(), table->width()) << title->text().toStdString();
      }
      EXPECT_EQ(titles, 5);
      // 760 high, within 80 % of the window's height.
      EXPECT_EQ(host_->traffic_dialog().modal()->panel()->height(), 576);
      EXPECT_EQ(host_->traffic_dialog().modal()->panel()->width(), 760);
      EXPECT_EQ(looks.size(), 1u) << "titles in more than one size or weight";
      // The byte readings fit their columns.
      for (QWidget* reading : table->findChildren<QWidget*>()) {
        if (!dynamic_cast<TrafficReading*>(reading) || !reading->isVisibleTo(table)) continue;
        EXPECT_GE(reading->width(), reading->sizeHint().width());
        const QRect box(reading->mapTo(reading->parentWidget()->parentWidget(), QPoint(0, 0)), reading->size());
        EXPECT_LE(box.right(), reading->parentWidget()->parentWidget()->width());
      }
      Click("close");
    }
  }
}

TEST_F(DataDialogsTest, AProxysTrafficInTheLibraryOpensItsHistory) {
  services::ProxyService service(*db_, data_.string(), nullptr);
  db::Proxy p{.Name = "Exit", .Protocol = "socks5", .Host = "203.0.113.5", .Port = 1080};
  auto stored = service.CreateProxy(p);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  // The sessions belong to the first profile but run through the proxy, so the proxy's history has
  // to find them by proxy id.
  AddSessions(profile_, 2, stored->ID);
  proxies::ProxyBackend backend(&service);
  ProxyLibraryView* view = nullptr;
  // The callback holds a reference to `view`, which is null until the view is made below, so no
  // job may be started before that.
  QtJobRunner jobs(window_.get(), [&] { view->Refresh(); });
  Prefs prefs;
  proxies::PageEnv env;
  env.proxy = &backend;
  env.jobs = &jobs;
  env.prefs = [&]() -> const Prefs& { return prefs; };
  env.set_prefs = [&](const std::function<void(Prefs&)>& change) { change(prefs); };
  proxies::ProxiesPage page(env);
  view = new ProxyLibraryView(page, window_.get());
  view->resize(window_->size());
  view->Restyle(KitStyle{});
  // Joins the library to the dialogs: the proxy's id selects the sessions and its display name
  // becomes the subtitle.
  view->OnTraffic([&](const db::Proxy& x) { host_->OpenProxyTraffic(x.ID, proxies::ProxyDisplayName(x)); });
  view->show();
  page.FirstDraw();
  view->Refresh();
  ASSERT_TRUE(WaitUntil([&] { return page.loaded && !page.fetching; }));
  // Draws the list from the loaded page, so that the row and its traffic button exist.
  view->Refresh();
  QAbstractButton* traffic = nullptr;
  ASSERT_TRUE(WaitUntil([&] {
    traffic = view->findChild<QAbstractButton*>("proxy-traffic");
    return traffic && traffic->isVisible();
  }));
  QTest::mouseClick(traffic, Qt::LeftButton);
  ASSERT_TRUE(host_->traffic_dialog().is_open());
  EXPECT_EQ(TextOf("traffic-subtitle"), "Exit");
  ASSERT_TRUE(
      WaitUntil([&] { return host_->traffic_dialog().table() && host_->traffic_dialog().table()->row_count() == 2; }));
  // The number is given out when the profile is stored, so it is read back from the database and
  // not assumed.
  const std::int64_t number = db::Profiles(*db_).GetProfile(profile_.id).value()->display_id;
  // In a proxy's history the route column names the profile, with its number as the detail, where
  // a profile's own history shows the route.
  ASSERT_TRUE(WaitUntil([&] {
    bool name = false, id = false;
    for (auto* l : host_->traffic_dialog().table()->findChildren<QLabel*>()) {
      name = name || (l->objectName() == "traffic-route" && l->text() == "Shop");
      id = id || (l->objectName() == "traffic-route-detail" && l->text() == "#" + QString::number(number));
    }
    return name && id;
  }));
  // The job callback uses the view, so the jobs and their pending results are finished before it
  // is deleted.
  jobs.Wait();
  QCoreApplication::processEvents();
  // Deleted by hand although the window is its parent: the view refers to `page`, a local that is
  // gone long before the window.
  delete view;
}

// Follows one profile through all the actions in a single dialog, so it also checks that each
// action replaces the messages of the one before.
TEST_F(DataDialogsTest, ProfileDataFiguresClearBackupAndCookies) {
  Write(dir_ / "Default/Preferences", 1024);
  // Takes the directory names from the service's own list. The expected sizes below count on eight
  // of them.
  for (std::string_view c : services::kProfileCacheDirectories) Write(dir_ / c / "data", 512);
  host_->ShowProfileData(profile_);
  EXPECT_TRUE(host_->data_dialog().is_open());
  ASSERT_TRUE(DataIdle());
  EXPECT_EQ(TextOf("data-title"), "Profile data · Shop");
  EXPECT_EQ(TextOf("data-total"), "5 KB");  // 1024 + 8 × 512 bytes
  EXPECT_EQ(TextOf("data-cache"), "4 KB");
  EXPECT_EQ(TextOf("data-folder"), QString::fromStdString(dir_.string()));
  EXPECT_FALSE(Find<QWidget>("data-missing")->isVisible());
  EXPECT_FALSE(Find<QWidget>("data-running")->isVisible());
  // With a stopped profile, an existing folder and some cache, no action has a reason to be
  // disabled.
  for (const char* b : {"open-dir", "refresh", "clear-cache", "backup", "import-cookies", "export-cookies", "copy-dir"})
    EXPECT_TRUE(Enabled(b)) << b;

  // Clear cache, after the confirmation.
  Click("clear-cache");
  auto* confirm = host_->data_dialog().confirmation();
  ASSERT_TRUE(confirm->is_open());
  QTest::mouseClick(confirm->confirm_button(), Qt::LeftButton);
  // Checked before waiting: the confirmation closes when it is confirmed, not when the clearing
  // has finished.
  EXPECT_FALSE(confirm->is_open());
  ASSERT_TRUE(DataIdle());
  EXPECT_EQ(TextOf("data-message"), "Cache cleared.");
  // The directories themselves are gone, not just emptied.
  for (std::string_view c : services::kProfileCacheDirectories) EXPECT_FALSE(fs::exists(dir_ / c)) << c;
  EXPECT_EQ(TextOf("data-cache"), "0 B");
  // With nothing left to clear, the action is no longer offered.
  EXPECT_FALSE(Enabled("clear-cache"));

  // A backup into a folder chosen in the dialog; a cancelled one first.
  const fs::path parent = root_ / "backups";
  fs::create_directories(parent);
  Click("backup");
  QFileDialog* picker = nullptr;
  // The assignment inside the condition keeps the dialog that was found for the checks below.
  ASSERT_TRUE(WaitUntil([&] { return (picker = window_->findChild<QFileDialog*>("data-file-dialog")) != nullptr; }));
  EXPECT_EQ(picker->windowTitle(), "Choose a profile backup location");
  EXPECT_EQ(picker->fileMode(), QFileDialog::Directory);
  // A cancelled choice comes back as an empty path. It must leave the dialog idle, with neither a
  // message nor an error.
  picker->reject();
  ASSERT_TRUE(DataIdle());
  EXPECT_FALSE(Find<QWidget>("data-message")->isVisible());
  EXPECT_FALSE(Find<QWidget>("data-error")->isVisible());
  Click("backup");
  ASSERT_NO_FATAL_FAILURE(Choose(parent.string()));
  ASSERT_TRUE(DataIdle());
  // The backup makes a folder with a name of its own inside the chosen one, so the test takes the
  // single entry instead of expecting a certain name.
  ASSERT_EQ(std::distance(fs::directory_iterator(parent), fs::directory_iterator()), 1);
  const fs::path backup = fs::directory_iterator(parent)->path();
  EXPECT_EQ(TextOf("data-message").toStdString(), "Backup saved to " + backup.string());
  EXPECT_TRUE(fs::exists(backup / "user-data/Default/Preferences"));

  // Cookies imported, exported and imported again.
  const fs::path jar = root_ / "jar.json";
  std::ofstream(jar, std::ios::binary) << R"([{"domain":".example.com","name":"SID","value":"v1","path":"/"}])";
  // The profile is not running, so the cookies are only stored for now; the message says they go
  // in at the next launch.
  Click("import-cookies");
  ASSERT_NO_FATAL_FAILURE(Choose(jar.string()));
  ASSERT_TRUE(DataIdle());
  EXPECT_EQ(TextOf("data-message"), "The cookie file has been saved and will be imported on the next launch.");
  const fs::path out = root_ / "cookies-out.json";
  Click("export-cookies");
  ASSERT_NO_FATAL_FAILURE(Choose(out.string()));
  ASSERT_TRUE(DataIdle());
  EXPECT_EQ(TextOf("data-message").toStdString(), "Cookies exported to " + out.string());
  ASSERT_TRUE(fs::exists(out));
  // Copying replaces the export message but not the path itself, so the button could be used
  // again.
  Click("copy-export");
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), out.string());
  EXPECT_EQ(TextOf("data-message"), "Exported file path copied.");
  // Uses the file just exported, which shows that the export has a format the import accepts.
  Click("import-cookies");
  ASSERT_NO_FATAL_FAILURE(Choose(out.string()));
  ASSERT_TRUE(DataIdle());
  EXPECT_FALSE(Find<QWidget>("data-error")->isVisible()) << TextOf("data-error").toStdString();
  // The new import also drops the path of the earlier export, and its copy button disappears with
  // it.
  EXPECT_FALSE(Find<QWidget>("copy-export")->isVisible());
}

// The action buttons' own look, sampled from their pixels: raised and
// bordered, the clear-cache one in red, each with its hover colours.
// "Open folder" hands the profile's directory to the desktop's handler for
// folders through xdg-open, as the program sets it up; a folder that is
// gone is refused before anything is opened.
TEST_F(DataDialogsTest, OpenFolderHandsTheDirectoryToTheDesktop) {
  base::testing::XdgDesktop desktop(root_ / "desktop");
  services::SetSystemDirectoryOpener(services::XdgOpenDirectory);
  // Resets the opener when the test ends, also when an assertion leaves it early, so that later
  // tests do not open folders.
  base::Cleanups cleanups;
  cleanups.Add([] { services::SetSystemDirectoryOpener(nullptr); });
  // The folder has to exist before the dialog reads its figures, or the action would be disabled.
  fs::create_directories(dir_ / "Default");
  host_->ShowProfileData(profile_);
  ASSERT_TRUE(DataIdle());
  Click("open-dir");
  ASSERT_TRUE(DataIdle());
  EXPECT_FALSE(Find<QWidget>("data-error")->isVisible()) << TextOf("data-error").toStdString();
  EXPECT_EQ(desktop.Opened(1), std::vector<std::string>{dir_.string()});

  // Removed behind the dialog's back: the figures are from before, so the button is still enabled
  // and the check has to happen when the action runs.
  fs::remove_all(dir_);
  Click("open-dir");
  ASSERT_TRUE(DataIdle());
  EXPECT_TRUE(Find<QWidget>("data-error")->isVisible());
  // Still the one opening from before, so the missing folder never reached the desktop handler.
  EXPECT_EQ(desktop.Opened().size(), 1u);
}

TEST_F(DataDialogsTest, ProfileDataActionColours) {
  // Without any cache the clear-cache button would be disabled and show other colours.
  Write(dir_ / "Default/Cache/f", 10);
  host_->ShowProfileData(profile_);
  ASSERT_TRUE(DataIdle());
  // The same default style that SetUp gave to the host, so the expected colours can be worked out
  // from it.
  const KitStyle style;
  constexpr Color kRed = Hex("#e05252");
  const struct {
    const char* key;
    Color fill, border, hover_fill, hover_border, text;
  } cases[] = {
      {"refresh", style.colors.elevated, style.colors.control_border, style.colors.accent_softer,
       style.colors.accent_border, style.theme.text},
      {"backup", style.colors.elevated, style.colors.control_border, style.colors.accent_softer,
       style.colors.accent_border, style.theme.text},
      {"clear-cache", style.colors.elevated, Mix(style.colors.control_border, kRed, 0.45),
       Mix(style.theme.surface, kRed, 0.10), kRed, kRed},
  };
  for (const auto& c : cases) {
    auto* b = Find<Button>(c.key);
    ASSERT_TRUE(b && b->isEnabled()) << c.key;
    EXPECT_EQ(b->height(), 36) << c.key;
    EXPECT_EQ(b->Look().text, c.text) << c.key;
    // The plain look is sampled first, then the hovered one, on the same button.
    for (bool hovered : {false, true}) {
      testing::Hover(b, hovered);
      const QImage grab = b->grab().toImage();
      // Taken near the left edge, halfway down, clear of the icon and the text. The image is in
      // device pixels, so at a ratio of 2 and a height of 36 the point (6, 18) becomes (12, 36).
      const QColor fill = grab.pixelColor(QPoint(6, b->height() / 2) * grab.devicePixelRatio());
      // The top row of pixels at mid-width lies on the border and away from the rounded corners.
      const QColor border = grab.pixelColor(QPoint(b->width() / 2, 0) * grab.devicePixelRatio());
      EXPECT_TRUE(testing::ColorNear(fill, ToQColor(hovered ? c.hover_fill : c.fill)))
          << c.key << " " << hovered << " " << fill.name().toStdString();
      EXPECT_TRUE(testing::ColorNear(border, ToQColor(hovered ? c.hover_border : c.border)))
          << c.key << " " << hovered << " " << border.name().toStdString();
    }
  }
}

TEST_F(DataDialogsTest, ProfileDataWhileTheProfileRunsAndInANarrowWindow) {
  Write(dir_ / "Default/Cache/f", 10);
  // Has to come before the dialog is shown, which takes the running state into account when it
  // loads.
  runtime_->Run(profile_.id);
  host_->ShowProfileData(profile_);
  ASSERT_TRUE(DataIdle());
  EXPECT_TRUE(Find<QWidget>("data-running")->isVisible());
  // These four need the profile's browser to be closed; the actions in the next line only look at
  // the folder or close the dialog.
  for (const char* b : {"clear-cache", "backup", "import-cookies", "export-cookies"}) EXPECT_FALSE(Enabled(b)) << b;
  for (const char* b : {"open-dir", "refresh", "copy-dir", "data-close"}) EXPECT_TRUE(Enabled(b)) << b;

  // A profile that never ran: the note, and the folder cannot be opened.
  host_->ShowProfileData(other_);
  ASSERT_TRUE(DataIdle());
  EXPECT_TRUE(Find<QWidget>("data-missing")->isVisible());
  EXPECT_FALSE(Enabled("open-dir"));
  EXPECT_FALSE(Enabled("copy-dir"));
  // An import can wait for the next launch, so it does not need the folder to exist.
  EXPECT_TRUE(Enabled("import-cookies"));

  // Narrower than 820: each section's text stands above its buttons.
  window_->resize(760, 900);
  // The layout is chosen in Refresh and does not follow the resize by itself.
  host_->data_dialog().Refresh();
  // "backup" is the button. Its parent is the section it was moved into, which leads to that
  // section's own title and not the other one's.
  auto* backup = Find<QWidget>("backup");
  auto* title = backup->parentWidget()->findChild<QLabel*>("section-title");
  // The new layout is applied in the event loop, hence the wait. Both positions are mapped to the
  // window so that they can be compared.
  ASSERT_TRUE(WaitUntil([&] {
    return backup->mapTo(window_.get(), QPoint()).y() > title->mapTo(window_.get(), QPoint()).y() + title->height();
  }));

  // Escape closes the idle dialog.
  QTest::keyClick(host_->data_dialog().modal(), Qt::Key_Escape);
  // Both sides are checked: the model's state and the widget that follows it.
  EXPECT_FALSE(host_->data().state.open);
  EXPECT_FALSE(host_->data_dialog().is_open());
}

}  // namespace
}  // namespace wrenmoor::gui
