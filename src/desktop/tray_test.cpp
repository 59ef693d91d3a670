#include <QAbstractButton>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QFontInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QStringList>
#include <QSystemTrayIcon>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "db/profiles.h"
#include "desktop/shell.h"
#include "desktop/tray_panel.h"
#include "gui/profiles/page.h"
#include "gui/shell/app.h"
#include "gui/shell/main_window.h"
#include "gui/shell/tray_panel.h"
#include "gui/testing/gui_fixture.h"
#include "services/profile_service.h"

namespace wrenmoor::desktop {
namespace {

using gui::testing::WaitUntil;

// The test tray host on the private bus, stopped with the test.
class TrayHost {
 public:
  bool Start(std::string* error) {
    process_.setProgram(QStringLiteral(WRENMOOR_TRAY_HOST));
    // The host's errors go to the test's own output, while its standard output stays readable here
    // for the "ready" line.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    // Fails when the process does not start, when waiting gives up, or when the first line is not
    // "ready". A host that exits early ends the wait too; it then has no such line to read.
    if (!process_.waitForStarted(10'000) ||
        !WaitUntil([&] { return process_.canReadLine() || process_.state() != QProcess::Running; }) ||
        process_.readLine().trimmed() != "ready") {
      *error = "the tray host did not start";
      return false;
    }
    return true;
  }
  // The host keeps the watcher's bus name until it exits, so the destructor waits for the end: a
  // later test takes the name again or expects it to be free.
  ~TrayHost() {
    process_.terminate();
    if (!process_.waitForFinished(5'000)) process_.kill();
    process_.waitForFinished(5'000);
  }

  // Calls the host without blocking this loop, which serves the item the
  // host talks to.
  QDBusMessage Call(const QString& method, const QVariantList& args = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.kde.StatusNotifierWatcher"),
                                                       QStringLiteral("/StatusNotifierWatcher"),
                                                       QStringLiteral("org.wrenmoor.test.TrayHost"), method);
    call.setArguments(args);
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call, 10'000);
    WaitUntil([&] { return pending.isFinished(); });
    return pending.reply();
  }
  // A reply without arguments turns into an empty list here, and into an empty string or false in
  // the two helpers below, so callers can poll without checking for it.
  QStringList Strings(const QString& method, const QVariantList& args = {}) {
    return Call(method, args).arguments().value(0).toStringList();
  }
  QString Property(const QString& name) {
    return Call(QStringLiteral("Property"), {name}).arguments().value(0).toString();
  }
  bool Click(const QString& label) { return Call(QStringLiteral("Click"), {label}).arguments().value(0).toBool(); }

 private:
  QProcess process_;
};

// One continuous session in which later steps build on earlier ones: the window is hidden before
// the menu brings it back, and the quit button comes last because it puts the shell into its
// quitting state.
TEST(TrayTest, TheTrayIsAStatusNotifierItemWhoseMenuAndPanelReachTheApplication) {
  auto& env = gui::testing::GuiEnvironment::Get();
  ASSERT_TRUE(env.ok()) << env.error();
  TrayHost host;
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  // The result is an error, so false means that a watcher is present. That has to hold before
  // Ready(), which otherwise leaves the shell without a tray.
  ASSERT_FALSE(TrayUnavailable(QDBusConnection::sessionBus()));

  base::testing::TempDir dir;
  gui::App app(gui::Services{.data_dir = dir.path()}, EmbeddedResources().logo);
  app.SetLocale("en");
  Shell shell(app, EmbeddedResources());
  shell.Ready();
  ASSERT_NE(shell.tray(), nullptr);
  // The item registers through a bus call that may arrive after Ready() returns, and the host
  // refuses the other commands until it has an item.
  ASSERT_TRUE(WaitUntil([&] { return !host.Strings(QStringLiteral("Items")).isEmpty(); }));
  EXPECT_EQ(host.Property(QStringLiteral("ToolTip")), QStringLiteral("Wrenmoor"));
  EXPECT_TRUE(host.Property(QStringLiteral("IconPixmap")).contains(QStringLiteral("22x22")))
      << host.Property(QStringLiteral("IconPixmap")).toStdString();
  // Each entry reads "label|shortcut" and separators read "-", so the comparison covers order,
  // grouping and shortcuts at once.
  EXPECT_EQ(host.Strings(QStringLiteral("Menu")),
            (QStringList{"Open Wrenmoor|Control+Shift+O", "-", "Settings|Control+,",
                         "Check for Updates|Control+Shift+U", "-", "Quit Wrenmoor|Control+Q"}));

  // Activate toggles the panel; the menu's opening closes it.
  host.Call(QStringLiteral("Activate"));
  // The panel object exists before it can be seen: its window is shown only after the first
  // fitting step, so both conditions are awaited.
  ASSERT_TRUE(WaitUntil([&] { return shell.panel() != nullptr && shell.panel()->isVisible(); }));
  EXPECT_NE(app.tray_panel(), nullptr);
  host.Call(QStringLiteral("Activate"));
  ASSERT_TRUE(WaitUntil([&] { return shell.panel() == nullptr; }));
  EXPECT_EQ(app.tray_panel(), nullptr);
  host.Call(QStringLiteral("Activate"));
  ASSERT_TRUE(WaitUntil([&] { return shell.panel() != nullptr; }));
  // The returned entries are not needed; the call matters because the host reports the menu as
  // opened before it reads the layout.
  host.Strings(QStringLiteral("Menu"));
  ASSERT_TRUE(WaitUntil([&] { return shell.panel() == nullptr; }));
  host.Call(QStringLiteral("Activate"));
  ASSERT_TRUE(WaitUntil([&] { return shell.panel() != nullptr; }));
  host.Call(QStringLiteral("ContextMenu"));
  ASSERT_TRUE(WaitUntil([&] { return shell.panel() == nullptr; }));

  // With a tray, closing hides the window; the menu brings it back.
  gui::MainWindow* window = shell.main_window();
  ASSERT_TRUE(WaitUntil([&] { return window->isVisible(); }));
  // close() returns false because the close is refused and the window hidden instead. The check
  // for a minimised window below tells this apart from the behaviour without a tray.
  EXPECT_FALSE(window->close());
  ASSERT_TRUE(WaitUntil([&] { return !window->isVisible(); }));
  EXPECT_FALSE(window->isMinimized());
  ASSERT_TRUE(host.Click(QStringLiteral("Open Wrenmoor")));
  ASSERT_TRUE(WaitUntil([&] { return window->isVisible(); }));
  // And through the panel that Activate opens. The window manager's focus
  // change from the hidden window arrives first: a pop-up opened before it
  // is closed with the application's deactivation.
  EXPECT_FALSE(window->close());
  // Also waits until no window of the application has the focus, so that the late focus change
  // cannot close the panel opened next.
  ASSERT_TRUE(WaitUntil([&] { return !window->isVisible() && QGuiApplication::focusWindow() == nullptr; }));
  host.Call(QStringLiteral("Activate"));
  ASSERT_TRUE(WaitUntil([&] { return shell.panel() != nullptr && shell.panel()->isVisible(); }));
  auto* open = shell.panel()->findChild<QAbstractButton*>(QStringLiteral("tray-open"));
  ASSERT_NE(open, nullptr);
  open->click();
  ASSERT_TRUE(WaitUntil([&] { return window->isVisible() && shell.panel() == nullptr; }));
  // A true result says only that the label was found and the event sent; the change of route is
  // awaited separately.
  ASSERT_TRUE(host.Click(QStringLiteral("Settings")));
  EXPECT_TRUE(WaitUntil([&] { return app.router().location() == "/settings"; }));
  ASSERT_TRUE(host.Click(QStringLiteral("Check for Updates")));
  EXPECT_TRUE(WaitUntil([&] { return app.router().location() == kUpdatesRoute; }));

  // A language switch relabels the exported menu.
  app.SetLocale("zh-Hans");
  // Reads the whole menu anew on each try, since the relabelled entries may reach the bus later
  // than SetLocale returns. On an empty list value(0) is an empty string, so the wait simply goes
  // on.
  ASSERT_TRUE(WaitUntil([&] { return host.Strings(QStringLiteral("Menu")).value(0).startsWith("打开"); }))
      << host.Strings(QStringLiteral("Menu")).join(QLatin1Char(' ')).toStdString();
  // Index 5 is the sixth entry, as the two separators count too.
  EXPECT_EQ(host.Strings(QStringLiteral("Menu")).value(5), QStringLiteral("退出 Wrenmoor|Control+Q"));

  // The panel's buttons close it before they act.
  host.Call(QStringLiteral("Activate"));
  ASSERT_TRUE(WaitUntil([&] { return shell.panel() != nullptr && shell.panel()->isVisible(); }));
  auto* quit = shell.panel()->findChild<QAbstractButton*>(QStringLiteral("tray-quit"));
  ASSERT_NE(quit, nullptr);
  quit->click();
  // Checked without waiting, so the button must set the quitting state within click(); only the
  // panel's removal may come later.
  EXPECT_TRUE(shell.quitting());
  EXPECT_TRUE(WaitUntil([&] { return shell.panel() == nullptr; }));
}

TEST(TrayTest, ThePanelListsFiveRunningProfilesAndLinksTheRest) {
  auto& env = gui::testing::GuiEnvironment::Get();
  ASSERT_TRUE(env.ok()) << env.error();
  TrayHost host;
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  base::testing::TempDir dir;
  gui::App app(gui::Services{.data_dir = dir.path()}, "");
  app.SetLocale("en");
  std::vector<gui::TrayProfileRow> running;
  for (int i = 1; i <= 7; ++i) {
    running.push_back({.id = "p" + std::to_string(i), .name = "Profile " + std::to_string(i), .number = i});
  }
  running[1].number.reset();
  std::vector<std::string> stopped;
  int attached = 0;
  Resources resources;
  Shell shell(app, resources);
  shell.Ready();
  // In place of the main window's profile list.
  app.SetTrayProfileSource(
      {.list = [&] { return gui::TrayProfiles{.loading = false, .error = {}, .running = running}; },
       .attached = [&] { ++attached; },
       .poll = [] {},
       .stop = [&](const std::string& id) { stopped.push_back(id); }});
  ASSERT_NE(shell.tray(), nullptr);
  shell.OpenTrayPanel();
  ASSERT_TRUE(WaitUntil([&] { return shell.panel() != nullptr && shell.panel()->isVisible(); }));
  TrayPanelWindow* panel = shell.panel();
  EXPECT_EQ(attached, 1);
  auto cards = [&] {
    int n = 0;
    for (QWidget* w : panel->findChildren<QWidget*>(QStringLiteral("tray-profile"))) n += w->isVisibleTo(panel);
    return n;
  };
  auto* more = panel->findChild<QAbstractButton*>(QStringLiteral("tray-more"));
  ASSERT_NE(more, nullptr);
  EXPECT_EQ(cards(), 5);
  EXPECT_TRUE(more->isVisibleTo(panel));
  EXPECT_EQ(more->text(), QStringLiteral("2 more profiles"));
  auto* value = panel->findChildren<QLabel*>(QStringLiteral("tray-stat-value")).value(0);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->text(), QStringLiteral("7"));
  // The panel samples at once and again after half a second.
  EXPECT_TRUE(WaitUntil([&] { return app.tray.samples() >= 2; }));
  gui::testing::SaveGrab(*panel, "tray-panel");
  // "Not checked" is a word, not an address in the code font.
  auto* ip = panel->findChild<QLabel*>(QStringLiteral("tray-network-ip"));
  ASSERT_NE(ip, nullptr);
  ip->ensurePolished();
  EXPECT_FALSE(QFontInfo(ip->font()).fixedPitch()) << ip->text().toStdString();

  // Five: no link. The Stop button stops its profile and shows the stop.
  running.resize(5);
  running[0].ui_status = "stopping";
  app.tray_panel()->Refresh();
  EXPECT_EQ(cards(), 5);
  EXPECT_FALSE(more->isVisibleTo(panel));
  auto* stop = panel->findChild<QAbstractButton*>(QStringLiteral("tray-stop-p1"));
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(stop->text(), QStringLiteral("Stopping"));
  EXPECT_FALSE(stop->isEnabled()) << "busy while the profile has a status";
  auto* stop2 = panel->findChild<QAbstractButton*>(QStringLiteral("tray-stop-p2"));
  ASSERT_NE(stop2, nullptr);
  EXPECT_EQ(stop2->text(), QStringLiteral("Stop"));
  stop2->click();
  EXPECT_EQ(stopped, std::vector<std::string>{"p2"});
  QStringList numbers;
  for (QLabel* l : panel->findChildren<QLabel*>(QStringLiteral("tray-profile-number"))) numbers << l->text();
  EXPECT_TRUE(numbers.contains(QStringLiteral("—")));
  EXPECT_TRUE(numbers.contains(QStringLiteral("#1")));

  // The link goes to the profile list in the main window.
  running.push_back({.id = "p6", .name = "Profile 6"});
  app.tray_panel()->Refresh();
  ASSERT_TRUE(more->isVisibleTo(panel));
  more->click();
  EXPECT_TRUE(WaitUntil([&] { return shell.panel() == nullptr; }));
  EXPECT_EQ(app.router().location(), "/profiles");
  shell.SetQuitting();
}

TEST(TrayTest, ThePanelListsTheRunningProfilesOfTheProfileList) {
  auto& env = gui::testing::GuiEnvironment::Get();
  ASSERT_TRUE(env.ok()) << env.error();
  TrayHost host;
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  base::testing::TempDir dir;
  auto database = db::DB::Open(dir.path());
  ASSERT_TRUE(database) << database.error().message();
  std::vector<std::string> ids;
  for (const char* name : {"alpha", "beta", "gamma"}) {
    db::Profile p{.name = name, .kernel_family = "larkspire"};
    ASSERT_TRUE(db::Profiles(**database).CreateProfile(p).ok());
    ids.push_back(p.id);
  }
  ASSERT_FALSE(db::Profiles(**database).UpdateProfileStatus(ids[0], "running"));
  ASSERT_FALSE(db::Profiles(**database).UpdateProfileStatus(ids[2], "running"));
  {
    services::ProfileService profiles(**database, nullptr);
    gui::App app(gui::Services{.profile = &profiles, .data_dir = dir.path()}, "");
    app.SetLocale("en");
    Resources resources;
    Shell shell(app, resources);
    shell.Ready();
    ASSERT_NE(shell.tray(), nullptr);
    gui::profiles::ProfilesPage* page = shell.main_window()->profiles_page();
    ASSERT_NE(page, nullptr);
    shell.OpenTrayPanel();
    ASSERT_TRUE(WaitUntil([&] { return shell.panel() != nullptr && shell.panel()->isVisible(); }));
    auto names = [&] {
      QStringList out;
      for (QLabel* l : shell.panel()->findChildren<QLabel*>(QStringLiteral("tray-profile-name"))) {
        if (l->isVisibleTo(shell.panel())) out << l->text();
      }
      return out;
    };
    ASSERT_TRUE(WaitUntil([&] { return page->loaded && names().size() == 2; })) << names().join(' ').toStdString();
    EXPECT_TRUE(names().contains(QStringLiteral("alpha")));
    EXPECT_TRUE(names().contains(QStringLiteral("gamma")));
    // The page's transient status shows on the card, its error above the cards.
    auto* stop = shell.panel()->findChild<QAbstractButton*>(QString::fromStdString("tray-stop-" + ids[0]));
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->text(), QStringLiteral("Stop"));
    page->ui_status[ids[0]] = "stopping";
    page->err = "the list failed";
    app.tray_panel()->Refresh();
    EXPECT_EQ(stop->text(), QStringLiteral("Stopping"));
    EXPECT_FALSE(stop->isEnabled());
    auto* note = shell.panel()->findChild<QLabel*>(QStringLiteral("tray-list-note"));
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(), QStringLiteral("the list failed"));
    // A profile the page sees stop leaves the panel.
    page->ui_status.erase(ids[0]);
    for (db::Profile& p : page->profiles) {
      if (p.id == ids[0]) p.status = db::kProfileStatusStopped;
    }
    gui::testing::SaveGrab(*shell.panel(), "tray-two-running");
    app.tray_panel()->Refresh();
    EXPECT_EQ(names(), QStringList{QStringLiteral("gamma")});
    // After a stop, and when nothing runs any more, the panel fills the
    // window's width and the window fits the shorter list: no strip beside
    // the panel, no gap below the list.
    auto* list = shell.panel()->findChild<QWidget*>(QStringLiteral("tray-profile-list"));
    auto* scroll = shell.panel()->findChild<QWidget*>(QStringLiteral("tray-profiles"));
    auto* panel = shell.panel()->findChild<QWidget*>(QStringLiteral("tray-panel"));
    ASSERT_TRUE(list && scroll && panel);
    page->err.clear();
    for (const char* shot : {"tray-after-stop", "tray-none-running"}) {
      SCOPED_TRACE(shot);
      if (std::string_view(shot) == "tray-none-running") {
        for (db::Profile& p : page->profiles) p.status = db::kProfileStatusStopped;
      }
      app.tray_panel()->Refresh();
      EXPECT_TRUE(WaitUntil([&] {
        return scroll->height() == list->sizeHint().height() &&
               shell.panel()->height() == app.tray_panel()->sizeHint().height();
      })) << scroll->height()
          << " for " << list->sizeHint().height() << ", window " << shell.panel()->height() << " for "
          << app.tray_panel()->sizeHint().height();
      EXPECT_EQ(panel->width(), shell.panel()->width());
      gui::testing::SaveGrab(*shell.panel(), shot);
    }
    shell.SetQuitting();
  }
  EXPECT_FALSE((*database)->Close());
}

// Needs a session bus on which no tray host is left, so it relies on the TrayHost destructor
// having ended those of earlier tests.
TEST(TrayTest, WithoutAWatcherTheApplicationRunsWithoutATray) {
  auto& env = gui::testing::GuiEnvironment::Get();
  ASSERT_TRUE(env.ok()) << env.error();
  EXPECT_EQ(TrayUnavailable(QDBusConnection::sessionBus()).message(), "no StatusNotifierWatcher on the session bus");

  base::testing::TempDir dir;
  gui::App app(gui::Services{.data_dir = dir.path()}, "");
  Resources resources;
  Shell shell(app, resources);
  ::testing::internal::CaptureStderr();
  // Standard error is captured around this call alone, so the message has to be written by Ready()
  // itself and not by a later step.
  shell.Ready();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Wrenmoor tray unavailable: no StatusNotifierWatcher on the session bus"), std::string::npos)
      << log;
  EXPECT_EQ(shell.tray(), nullptr);
  // Without a tray the request has to do nothing: no panel may come into being.
  shell.OpenTrayPanel();
  EXPECT_EQ(shell.panel(), nullptr);
  // The window stays reachable: closing minimises it.
  gui::MainWindow* window = shell.main_window();
  ASSERT_TRUE(WaitUntil([&] { return window->isVisible(); }));
  EXPECT_FALSE(window->close());
  // Here the window is minimised instead of hidden, since no tray menu could bring a hidden one
  // back.
  EXPECT_TRUE(WaitUntil([&] { return window->isMinimized(); }));
  shell.SetQuitting();
}

TEST(TrayTest, ThePanelIsPlacedBelowTheIconOrThePointerOnTheScreen) {
  struct Case {
    QPoint pointer;
    QSize size;
    QRect expected;
  };
  const QRect screen(0, 0, 1280, 900);
  // The expected values follow from the size and the screen: 470 is 640 - 340 / 2, 940 is 1280 -
  // 340, and 480 is 900 - 420.
  const Case cases[] = {
      {{640, 30}, {340, 420}, {470, 30, 340, 420}},    // centred below the pointer
      {{10, 30}, {340, 420}, {0, 30, 340, 420}},       // the left edge
      {{1275, 30}, {340, 420}, {940, 30, 340, 420}},   // the right edge
      {{640, 880}, {340, 420}, {470, 480, 340, 420}},  // the bottom edge
      {{640, 10}, {340, 1000}, {470, 0, 340, 1000}},   // taller than the screen: the top wins
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrayPanelPlacement(c.pointer, c.size, screen), c.expected) << c.pointer.x() << "," << c.pointer.y();
  }
  // An invalid screen rectangle switches the limits off, so the panel is just centred below the
  // pointer.
  EXPECT_EQ(TrayPanelPlacement({640, 30}, {340, 420}, QRect()), QRect(470, 30, 340, 420));

  // Below the icon when the tray tells where it is, else at the pointer.
  EXPECT_EQ(TrayPanelAnchor(QRect(1200, 0, 24, 24), {640, 30}), QPoint(1211, 24));
  EXPECT_EQ(TrayPanelAnchor(QRect(), {640, 30}), QPoint(640, 30));
  // An icon with a position but no size counts as unknown, so 1200 must not leak into the result.
  EXPECT_EQ(TrayPanelAnchor(QRect(1200, 0, 0, 0), {640, 30}), QPoint(640, 30));
}

TEST(TrayTest, ThePanelWindowIsFittedToItsContentBeforeItShows) {
  auto& env = gui::testing::GuiEnvironment::Get();
  ASSERT_TRUE(env.ok()) << env.error();
  base::testing::TempDir dir;
  gui::App app(gui::Services{.data_dir = dir.path()}, "");
  auto* view = new gui::TrayPanelView(app, gui::TrayActions{});
  bool current = true;
  bool closed = false;
  // The window takes over the view and deletes itself after closing, so the test deletes neither
  // of them.
  auto* window = new TrayPanelWindow([&](const TrayPanelWindow*) { return current; }, view, QPoint(640, 30));
  window->OnClosed([&] { closed = true; });
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->size(), QSize(340, 600));
  ASSERT_TRUE(WaitUntil([&] { return window->isVisible(); }));
  EXPECT_EQ(window->width(), 340);
  // Checked as a range because the fitted height depends on fonts and style; it has to differ from
  // the starting 600 to prove that fitting took place.
  EXPECT_LT(window->height(), 600);
  EXPECT_GT(window->height(), 100);
  EXPECT_EQ(window->last_asked(), window->size());
  // The top centre sits at the pointer, so the left edge is half the width of 340 further left, at
  // 470.
  EXPECT_EQ(window->pos(), QPoint(640 - 170, 30));
  EXPECT_TRUE(window->windowFlags().testFlag(Qt::Popup));
  EXPECT_TRUE(window->windowFlags().testFlag(Qt::FramelessWindowHint));

  // Taller content: the window follows, up to 600.
  view->setMinimumHeight(700);
  ASSERT_TRUE(WaitUntil([&] { return window->height() == 600; }));
  current = false;  // no longer the shell's panel: nothing more happens
  view->setMinimumHeight(100);
  // Gives a queued fitting step the chance to run. It finds the window no longer current and
  // returns before it resizes, so the height stays at 600.
  QCoreApplication::processEvents();
  EXPECT_EQ(window->height(), 600);
  window->close();
  // The callback runs inside close(), so the flag is set by now, while the window's deletion waits
  // for the event loop.
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace wrenmoor::desktop
