// The profile list's page, the groups page, the profile editor with its
// sub-dialogs, the pre-launch check, the batch-delete confirmation and the
// tag manager as a person sees them: in the main window at 1280 × 720 over
// the real profile, proxy, group and browser services (on the services'
// test runtime, fingerprints with their device templates), in both themes
// and both languages.
#include <QAbstractAnimation>
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <functional>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "chromium/fingerprint.h"
#include "db/db.h"
#include "gui/editor/editor_fingerprint_view.h"
#include "gui/editor/editor_languages_view.h"
#include "gui/editor/editor_media_view.h"
#include "gui/kit/data_table.h"
#include "gui/kit/glass.h"
#include "gui/kit/inline_controls.h"
#include "gui/profiles/columns.h"
#include "gui/profiles/page.h"
#include "gui/profiles/profiles_launch_view.h"
#include "gui/profiles/profiles_list_view.h"
#include "gui/profiles/testing/page_fixture.h"
#include "gui/shell/app.h"
#include "gui/shell/main_window.h"
#include "gui/testing/gui_fixture.h"
#include "gui/testing/gui_fixture_window.h"
#include "locales/current_locale.h"
#include "services/browser_service.h"
#include "services/extension_service.h"
#include "services/group_service.h"
#include "services/profile_launch_check.h"
#include "services/profile_service.h"
#include "services/proxy_service.h"

namespace wrenmoor::gui {
namespace {

class ProfilesLookTest : public profiles::testing::PageFixture {
 protected:
  void SetUp() override {
    auto& env = testing::GuiEnvironment::Get();
    ASSERT_TRUE(env.ok()) << env.error();
    extensions_ = std::make_unique<services::ExtensionService>(*db_, dir_.path(), browser_.get());
    const db::Group work = Group("Work");
    db::Proxy proxy{.Name = "Exit", .Protocol = "socks5", .Host = "127.0.0.2", .Port = 1080};
    ASSERT_TRUE(proxy_service_->CreateProxy(proxy).has_value());
    const char* systems[] = {"macos", "windows", "linux"};
    for (int i = 0; i < 9; ++i) {
      const db::Profile made = Create("Profile " + std::to_string(i + 1), [&](db::Profile& p) {
        p.fingerprint.json = Fingerprint(systems[i % 3], "look-" + std::to_string(i));
        p.notes = "Notes of profile " + std::to_string(i + 1);
        p.tags = std::vector<std::string>{"shop", i % 2 ? "mail" : "social"};
        if (i % 2) p.group_id = work.ID;
      });
      ids_.push_back(made.id);
    }
    auto shown = testing::ShowMainWindow(Services{.profile = profile_service_.get(),
                                                  .proxy = proxy_service_.get(),
                                                  .group = group_service_.get(),
                                                  .extension = extensions_.get(),
                                                  .browser = browser_.get(),
                                                  .data_dir = dir_.path()},
                                         QSize(1280, 720));
    app_ = std::move(shown.app);
    window_ = std::move(shown.window);
    ASSERT_TRUE(shown.exposed);
    list_ = dynamic_cast<ProfilesListView*>(window_->findChild<QWidget*>("profiles-page"));
    ASSERT_NE(list_, nullptr);
    ASSERT_TRUE(testing::WaitUntil([&] { return list_->page().loaded && !list_->page().loading; }));
  }
  void TearDown() override {
    if (app_) app_->Shutdown();
    if (list_) list_->jobs().Wait();
    if (app_) app_->WaitForBackgroundWork();
    QCoreApplication::processEvents();
    window_.reset();
    app_.reset();
    extensions_.reset();
  }
  std::string Fingerprint(const std::string& os, const std::string& seed) {
    chromium::GenerateRequest request;
    request.target.kernel = {.family = "larkspire", .major = 150, .selected_version = "150"};
    request.target.os = os;
    if (os == "macos") request.target.os_version = "14";
    if (os == "windows") request.target.os_version = "11";
    request.seed = seed;
    auto fp = browser_->GenerateFingerprint("larkspire", request);
    EXPECT_TRUE(fp.has_value()) << fp.error().message();
    return fp ? *chromium::EncodeFingerprint(*fp) : std::string();
  }
  // The frames asked for and their layouts, until no animation runs.
  void Frame() {
    for (int i = 0; i < 3; ++i) {
      window_->Refresh();
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_TRUE(testing::WaitUntil([&] {
      for (auto* motion : window_->findChildren<QAbstractAnimation*>()) {
        if (motion->state() == QAbstractAnimation::Running) return false;
      }
      return true;
    }));
    window_->Refresh();
    QCoreApplication::processEvents();
  }
  // The shown widget named `name` below `root`.
  template <class W = QWidget>
  static W* Shown(QWidget* root, const char* name) {
    for (W* w : root->findChildren<W*>(QString::fromLatin1(name))) {
      if (w->isVisible()) return w;
    }
    return nullptr;
  }
  // Clicks the shown button `name` once it takes clicks (the editor's
  // controls wait for its loads).
  void Click(QWidget* root, const char* name) {
    QAbstractButton* button = nullptr;
    ASSERT_TRUE(testing::WaitUntil([&] {
      window_->Refresh();
      button = Shown<QAbstractButton>(root, name);
      return button && button->isEnabled();
    })) << name;
    QTest::mouseClick(button, Qt::LeftButton);
    Frame();
  }
  QWidget* Editor() { return Shown(window_.get(), "profile-editor"); }
  // Opens the editor on the first profile (a macOS one, with its device
  // template) and waits for its loads.
  void OpenEditor() {
    list_->page().Edit(ids_.front());
    ASSERT_TRUE(testing::WaitUntil([&] {
      window_->Refresh();
      return Editor() != nullptr;
    }));
    list_->jobs().Wait();
    Frame();
  }
  void CloseEditor() {
    if (QWidget* editor = Editor()) QTest::keyClick(editor, Qt::Key_Escape);
    Frame();
  }
  EditorFingerprintTab* FingerprintTab() {
    return Editor() ? Editor()->findChild<EditorFingerprintTab*>("fingerprint-tab") : nullptr;
  }

  std::unique_ptr<services::ExtensionService> extensions_;
  std::unique_ptr<App> app_;
  std::unique_ptr<MainWindow> window_;
  ProfilesListView* list_ = nullptr;
  std::vector<std::string> ids_;
};

// A check the launch dialog shows: ready with a warning and the
// fingerprint's changes.
services::ProfileLaunchCheck ReadyWithChanges() {
  services::ProfileLaunchCheck job;
  job.id = "job";
  job.profile_id = "p";
  job.profile_name = "Profile 1";
  job.display_id = 1;
  job.status = "ready";
  job.completed = 6;
  job.total = 6;
  job.warning_count = 2;
  for (const char* id : {"profile", "kernel", "fingerprint", "network", "locale", "configuration"}) {
    const std::string check = id;
    services::ProfileLaunchCheckItem item{.id = id, .title = id, .status = "passed"};
    if (check == "fingerprint") {
      item.status = "warning";
      item.message = "指纹配置与上次成功启动不同：CPU、RAM、WebGL 图像、字体；确认后使用新指纹";
    } else if (check == "network") {
      item.status = "warning";
      item.message = "WebRTC may expose the real IP";
    }
    job.checks.push_back(item);
  }
  return job;
}

// Each part in the light and the dark theme, in English and in Chinese,
// saved as profiles-look-<part>-<theme>-<language>.png; every text of the
// window in the kit's fonts.
TEST_F(ProfilesLookTest, EveryPartInBothThemesAndLanguages) {
  // A part: how it is opened and closed, what shows once it is open and
  // what else holds of it then.
  struct Part {
    const char* name;
    std::function<void()> open;
    std::function<void()> close;
    const char* shown = "profiles-page";
    std::function<void()> check = nullptr;
  };
  const auto tab = [&](const char* id) -> Part {
    return {id,
            [this, id] {
              OpenEditor();
              ASSERT_NE(Editor(), nullptr);
              Click(Editor(), (std::string("tab-") + id).c_str());
            },
            [this] { CloseEditor(); }, "profile-editor"};
  };
  const std::vector<Part> parts{
      {"list", [] {}, [] {}},
      {"groups", [&] { app_->PushRoute("/groups"); }, [&] { app_->PushRoute("/profiles"); }, "groups-page",
       [&] {
         // The cards' columns share the grid's width within its margins of
         // 24, each card 260 wide at least.
         QWidget* grid = Shown(window_.get(), "groups-grid");
         ASSERT_NE(grid, nullptr);
         int right = 0;
         int narrowest = grid->width();
         // Once the groups have loaded.
         EXPECT_TRUE(testing::WaitUntil([&] {
           window_->Refresh();
           QCoreApplication::processEvents();
           right = 0;
           narrowest = grid->width();
           for (auto* card : grid->findChildren<QFrame*>()) {
             if (!card->isVisible() || !card->property("group-card").toBool()) continue;
             right = std::max(right, card->geometry().right() + 1);
             narrowest = std::min(narrowest, card->width());
           }
           return right > 0;
         }));
         EXPECT_NEAR(right, grid->width() - 24, 3);
         EXPECT_GE(narrowest, 260);
       }},
      tab("basic"),
      tab("device"),
      tab("proxy"),
      tab("extensions"),
      tab("fingerprint"),
      tab("advanced"),
      {"media",
       [&] {
         OpenEditor();
         ASSERT_NE(Editor(), nullptr);
         Click(Editor(), "tab-fingerprint");
         EditorFingerprintTab* fp = FingerprintTab();
         ASSERT_NE(fp, nullptr);
         if (!Shown(Editor(), "edit-media")) Click(Editor(), "switch-media");
         Click(Editor(), "edit-media");
         ASSERT_TRUE(fp->media() && fp->media()->is_open());
       },
       [&] {
         if (EditorFingerprintTab* fp = FingerprintTab(); fp && fp->media()) {
           QTest::mouseClick(fp->media()->cancel(), Qt::LeftButton);
         }
         CloseEditor();
       },
       "profile-editor"},
      {"languages",
       [&] {
         OpenEditor();
         ASSERT_NE(Editor(), nullptr);
         Click(Editor(), "tab-fingerprint");
         Click(Editor(), "seg-langs_mode-1");
         EditorFingerprintTab* fp = FingerprintTab();
         ASSERT_TRUE(fp && fp->languages());
         Click(fp->languages(), "add-language");
         ASSERT_TRUE(fp->languages()->dialog() && fp->languages()->dialog()->is_open());
       },
       [&] {
         if (EditorFingerprintTab* fp = FingerprintTab(); fp && fp->languages() && fp->languages()->dialog()) {
           QTest::mouseClick(fp->languages()->dialog()->cancel(), Qt::LeftButton);
         }
         CloseEditor();
       },
       "profile-editor"},
      {"launch-check",
       [&] {
         list_->page().launch().job = ReadyWithChanges();
         list_->page().launch().show_passed = true;
         list_->Schedule();
       },
       [&] {
         list_->page().launch().job.reset();
         list_->Schedule();
       },
       "launch-body"},
      {"launch-failed",
       [&] {
         services::ProfileLaunchCheck job = ReadyWithChanges();
         job.status = "error";
         list_->page().launch().job = job;
         list_->page().launch().err = "kernel exited with status 1";
         list_->page().launch().launch_failed = true;
         list_->Schedule();
       },
       [&] {
         list_->page().launch().job.reset();
         list_->page().launch().err.clear();
         list_->page().launch().launch_failed = false;
         list_->Schedule();
       },
       "launch-failure"},
      {"batch-delete",
       [&] {
         for (const db::Profile& p : list_->page().profiles) list_->page().selected[p.id] = true;
         list_->Schedule();
         Frame();
         Click(list_, "batch-delete");
       },
       [&] {
         if (QWidget* confirm = Shown(window_.get(), "delete-profiles")) QTest::keyClick(confirm, Qt::Key_Escape);
         list_->page().selected.clear();
         list_->Schedule();
       },
       "delete-profiles"},
      {"tag-manager",
       [&] {
         list_->page().tag_manager.Open();
         list_->Schedule();
       },
       [&] {
         list_->page().tag_manager.open = false;
         list_->Schedule();
       },
       "tag-manager"},
  };
  for (const char* theme : {"light", "dark"}) {
    for (const char* language : {"en", "zh-Hans"}) {
      app_->SetPrefs([&](Prefs& p) { p.theme = theme; });
      app_->SetLocale(language);
      app_->PushRoute("/profiles");
      Frame();
      for (const Part& part : parts) {
        const std::string name = std::string("profiles-look-") + part.name + "-" + theme + "-" + language;
        SCOPED_TRACE(name);
        part.open();
        Frame();
        EXPECT_NE(Shown(window_.get(), part.shown), nullptr) << part.shown;
        if (part.check) part.check();
        testing::SaveGrab(*window_, name);
        for (const std::string& off : testing::TextsOffTheKitsFonts(*window_)) ADD_FAILURE() << off;
        part.close();
        Frame();
      }
    }
  }
}

// The table at three window widths in both themes: the columns fit the
// rows' width when the minimum table does, the sticky titles stay whole,
// the tag chips stay inside their own cell and never under the sticky
// block, and a row rebuilt by an action does not hand the focus to its
// check box, whose ring fits inside it.
TEST_F(ProfilesLookTest, TableAtEachWindowWidth) {
  struct Case {
    int width;
    const char* theme;
    int height = 1000;
  };
  // The last with more rows than the height holds: the vertical bar takes
  // its width from the rows.
  const Case cases[] = {{1280, "light"}, {1440, "light"}, {1600, "light"},    {1280, "dark"},
                        {1440, "dark"},  {1600, "dark"},  {1600, "dark", 600}};
  for (const Case& c : cases) {
    const std::string name =
        "profiles-table-" + std::to_string(c.width) + "x" + std::to_string(c.height) + "-" + c.theme;
    SCOPED_TRACE(name);
    app_->SetPrefs([&](Prefs& p) { p.theme = c.theme; });
    window_->resize(c.width, c.height);
    Frame();
    auto* table = Shown<AdaptiveDataTable>(list_, "adaptive-table");
    ASSERT_NE(table, nullptr);
    QAbstractScrollArea* rows = table->rows();
    const int visible = rows->viewport()->width();
    if (visible >= static_cast<int>(profiles::kMinTableWidth)) {
      EXPECT_FALSE(rows->horizontalScrollBar()->isVisible()) << "rows " << visible;
      EXPECT_EQ(rows->horizontalScrollBar()->maximum(), 0) << "rows " << visible;
    }
    // The sticky titles lie inside the header, right of the last column.
    for (const char* title : {"status", "actions"}) {
      auto* label = Shown<QLabel>(table, title);
      ASSERT_NE(label, nullptr) << title;
      const QRect box(label->mapTo(table, QPoint(0, 0)), label->size());
      EXPECT_LE(box.right(), rows->viewport()->mapTo(table, QPoint(visible, 0)).x()) << title;
      EXPECT_GE(label->contentsRect().width(), label->fontMetrics().horizontalAdvance(label->text())) << title;
    }
    // The actions title ends where the rows' actions end.
    if (auto* more = Shown<QAbstractButton>(table->VisibleRows().front(), "more")) {
      auto* actions = Shown<QLabel>(table, "actions");
      EXPECT_NEAR(actions->mapTo(table, actions->contentsRect().topRight()).x(),
                  more->mapTo(table, more->rect().topRight()).x(), 1);
    }
    int chips = 0;
    for (QWidget* row : table->VisibleRows()) {
      QWidget* sticky = row->findChild<QWidget*>("fixed-actions", Qt::FindDirectChildrenOnly);
      QWidget* cell = row->findChild<QWidget*>("6", Qt::FindDirectChildrenOnly);
      ASSERT_TRUE(sticky && cell);
      const QRect cell_box = cell->geometry();
      for (TagChipView* chip : cell->findChildren<TagChipView*>()) {
        if (!chip->isVisible()) continue;
        ++chips;
        const QRect box(chip->mapTo(row, QPoint(0, 0)), chip->size());
        EXPECT_TRUE(cell_box.contains(box)) << chip->objectName().toStdString();
        // What the cell paints of it, masked to the part left of the block.
        QRegion painted(box);
        if (!cell->mask().isEmpty()) painted &= cell->mask().translated(cell->pos());
        EXPECT_FALSE(painted.intersects(sticky->geometry())) << chip->objectName().toStdString();
        // In a cell partly shown, whole chips only: the others are counted
        // in "+k".
        if (cell_box.left() < sticky->geometry().left()) {
          EXPECT_LE(box.right(), sticky->geometry().left()) << chip->objectName().toStdString();
        }
      }
    }
    EXPECT_GT(chips, 0);
    testing::SaveGrab(*window_, name);
  }
  // A row action rebuilds the row's end while its button has the focus.
  QWidget* first = list_->table()->VisibleRows().front();
  auto* launch = Shown<QAbstractButton>(first, "primary");
  ASSERT_NE(launch, nullptr);
  launch->setFocus(Qt::TabFocusReason);
  list_->page().ui_status[ids_.front()] = "launching";
  list_->Schedule();
  Frame();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QWidget* focused = QApplication::focusWidget();
  EXPECT_FALSE(focused && focused->objectName() == "select") << "focus went to a row's check box";
  auto* box = Shown<QAbstractButton>(first, "select");
  ASSERT_NE(box, nullptr);
  // The ring, 2 beyond the 16-px box on each side, inside the widget.
  EXPECT_GE(box->width(), 20);
  EXPECT_GE(box->height(), 20);
  list_->page().ui_status.erase(ids_.front());
  list_->Schedule();
  Frame();
}

}  // namespace
}  // namespace wrenmoor::gui
