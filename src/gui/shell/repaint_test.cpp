// What a frame repaints, under Xvfb: a frame that changes nothing repaints
// nothing, and a change inside a dialog repaints only what it touches.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "db/profiles.h"
#include "gui/kit/glass.h"
#include "gui/profiles/profiles_list_view.h"
#include "gui/shell/app.h"
#include "gui/shell/main_window.h"
#include "gui/testing/gui_fixture.h"
#include "gui/testing/gui_fixture_window.h"
#include "locales/current_locale.h"
#include "services/profile_service.h"

namespace wrenmoor::gui {
namespace {

// Counts the paint events of every widget while it lives.
class PaintCounter : public QObject {
 public:
  PaintCounter() { QApplication::instance()->installEventFilter(this); }
  ~PaintCounter() override { QApplication::instance()->removeEventFilter(this); }
  int of(const QWidget* w) const {
    const auto found = counts_.find(w);
    return found == counts_.end() ? 0 : found->second.second;
  }
  // The names of the painted widgets below `root` that still live.
  std::set<std::string> Below(const QWidget& root) const {
    std::set<std::string> names;
    for (const auto& [key, seen] : counts_) {
      const QWidget* w = seen.first.data();
      if (w && (root.isAncestorOf(w) || w == &root)) {
        names.insert(w->objectName().isEmpty() ? w->metaObject()->className() : w->objectName().toStdString());
      }
    }
    return names;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && watched->isWidgetType()) {
      auto* w = static_cast<QWidget*>(watched);
      auto& seen = counts_[w];
      seen.first = w;
      ++seen.second;
    }
    return false;
  }

 private:
  // A widget painted and then deleted leaves an empty pointer.
  std::map<const QWidget*, std::pair<QPointer<QWidget>, int>> counts_;
};

// Lets every pending paint happen.
void Flush() {
  for (int i = 0; i < 5; ++i) {
    QApplication::processEvents();
    QApplication::sendPostedEvents();
  }
}

class RepaintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& env = testing::GuiEnvironment::Get();
    ASSERT_TRUE(env.ok()) << env.error();
    locales::SetLocale("en");
  }
  void TearDown() override { locales::SetLocale(""); }
};

// A change inside a dialog repaints that control, not the whole panel
// (which a shadow effect on the panel would do, at each caret blink).
TEST_F(RepaintTest, AChangeInADialogRepaintsOnlyWhatItTouches) {
  QWidget window;
  window.resize(900, 700);
  FloatingModal modal(&window);
  auto* changed = new QLabel(QStringLiteral("Name"), modal.panel());
  auto* still = new QLabel(QStringLiteral("Summary"), modal.panel());
  changed->setObjectName("changed");
  still->setObjectName("still");
  modal.content()->addWidget(changed);
  modal.content()->addWidget(still);
  modal.SetPanelWidth(500, 1);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  modal.Open();
  ASSERT_TRUE(testing::WaitUntil([&] { return still->isVisible(); }));
  Flush();
  PaintCounter paints;
  changed->update();
  Flush();
  EXPECT_GE(paints.of(changed), 1);
  EXPECT_EQ(paints.of(still), 0);
}

// The profile list's frame with nothing changed (the one it asks for each
// second to keep polling) repaints nothing of the window.
TEST_F(RepaintTest, AProfileListFrameThatChangesNothingRepaintsNothing) {
  base::testing::TempDir dir;
  auto opened = db::DB::Open(dir.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  std::unique_ptr<db::DB> db = std::move(*opened);
  for (int i = 0; i < 30; ++i) {
    db::Profile p{.name = "Profile " + std::to_string(i + 1), .kernel_family = "larkspire"};
    p.tags = std::vector<std::string>{"team"};
    ASSERT_FALSE(db::Profiles(*db).CreateProfile(p));
  }
  {
    services::ProfileService profiles(*db, nullptr);
    auto shown = testing::ShowMainWindow(Services{.profile = &profiles, .data_dir = dir.path()}, QSize(1280, 720));
    ASSERT_TRUE(shown.exposed);
    auto* list = shown.window->findChild<ProfilesListView*>("profiles-page");
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(testing::WaitUntil([&] { return list->page().loaded && list->page().profiles.size() == 30; }));
    // Frames that change nothing, until what the load brought (a toast
    // sliding in among it) is drawn: from then on they paint nothing.
    std::set<std::string> painted;
    QElapsedTimer waited;
    waited.start();
    do {
      PaintCounter paints;
      list->Refresh();
      shown.window->Refresh();
      Flush();
      painted = paints.Below(*shown.window);
    } while (!painted.empty() && waited.elapsed() < 10'000 && (QTest::qWait(20), true));
    EXPECT_TRUE(painted.empty()) << "repainted: " << [&] {
      std::string all;
      for (const std::string& name : painted) all += name + " ";
      return all;
    }();
    shown.app->Shutdown();
    list->jobs().Wait();
    shown.app->WaitForBackgroundWork();
    QApplication::processEvents();
  }
  (void)db->Close();
}

}  // namespace
}  // namespace wrenmoor::gui
