#include "gui/kit/header_layout.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QLabel>
#include <QLayout>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <deque>

#include "gui/kit/glass.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/widgets.h"
#include "gui/shell/main_window.h"
#include "gui/testing/gui_fixture.h"
#include "gui/testing/gui_fixture_reading.h"
#include "gui/testing/gui_fixture_sample.h"
#include "gui/testing/gui_fixture_window.h"
#include "locales/current_locale.h"

namespace wrenmoor::gui {
namespace {

TEST(HeaderLayoutTest, AdaptiveFromTheThresholdAndPrimaryKeys) {
  EXPECT_TRUE(AdaptiveHeader(1100));
  EXPECT_FALSE(AdaptiveHeader(1099));
  for (const char* key : {"new", "add", "save", "new-profile", "group-new", "tag-new-group"}) {
    EXPECT_TRUE(GlassPrimaryAction(key)) << key;
  }
  for (const char* key : {"", "New", "newer", "renew", "adds", "save-as", "newgroup", "group-new-x"}) {
    EXPECT_FALSE(GlassPrimaryAction(key)) << key;
  }
}

// A row of controls laid out from the left with a gap of 8, each 32 wide
// when compact, and inputs at their minimum width.
class Row {
 public:
  struct Control {
    int priority;
    double width;
    std::string label;
    HeaderControl state;
  };
  struct Input {
    double minimum;
    bool search;
  };

  void AddControl(int priority, double width, std::string label) {
    controls_.push_back(Control{priority, width, std::move(label), {}});
  }
  void AddInput(double minimum, bool search) { inputs_.push_back(Input{minimum, search}); }
  Control& control(std::size_t i) { return controls_[i]; }

  // One frame: declare, lay out, fit. True when another frame is needed.
  bool Frame(double width, double font_size = 13) {
    layout_.Begin();
    for (Control& c : controls_) layout_.Control(c.state, c.priority, c.label);
    for (const Input& in : inputs_) layout_.Input(&in, in.minimum, in.search);
    bool more = layout_.End(font_size);
    std::vector<double> item_rights, input_rights;
    double x = 0;
    for (const HeaderItem& item : layout_.items()) {
      const Control& c =
          *std::find_if(controls_.begin(), controls_.end(), [&](const Control& k) { return &k.state == item.control; });
      x += (item.compact ? 32 : c.width);
      item_rights.push_back(x);
      x += 8;
    }
    for (const HeaderInput& in : layout_.inputs()) {
      x += layout_.InputMinimum(in);
      input_rights.push_back(x);
      x += 8;
    }
    last_right_ = x - 8;
    return layout_.Fit(0, width, 16, item_rights, input_rights) || more;
  }
  // Frames until the row settles; returns how many were needed.
  int Settle(double width, double font_size = 13) {
    int frames = 1;
    while (Frame(width, font_size) && frames < 50) ++frames;
    return frames;
  }
  std::string Compact() const {
    std::string out;
    for (const Control& c : controls_) out += c.state.compact ? 'c' : '-';
    return out + (layout_.search_narrow() ? "n" : "");
  }
  double right() const { return last_right_; }

 private:
  std::deque<Control> controls_;
  std::deque<Input> inputs_;
  GlassHeaderLayout layout_;
  double last_right_ = 0;
};

TEST(HeaderLayoutTest, CollapsesOneStepPerFrameInPriorityOrderAndExpandsInReverse) {
  Row row;
  row.AddControl(2, 100, "New");      // primary
  row.AddControl(1, 100, "Import");   // ordinary
  row.AddControl(0, 132, "Batch");    // batch actions
  row.AddControl(-1, 28, "Refresh");  // never collapses
  row.AddInput(180, true);
  // 100+100+132+28+180 + 4 gaps = 572; with the reserve of 16 it fits at 588.
  EXPECT_EQ(row.Settle(600), 1);
  EXPECT_EQ(row.Compact(), "----");

  // 30 over: the batch actions go first.
  row.Settle(588 - 30);
  EXPECT_EQ(row.Compact(), "--c-");
  // They come back only above the width at collapse + 30 + 24.
  row.Settle(558 + 54);
  EXPECT_EQ(row.Compact(), "--c-");
  row.Settle(558 + 54.5);
  EXPECT_EQ(row.Compact(), "----");

  // Narrower: batch, then ordinary, then primary, then the search field.
  const char* steps[] = {"--c-", "-cc-", "ccc-", "ccc-n"};
  double width = 588;
  for (const char* want : steps) {
    while (row.Compact() != want && width > 0) {
      width -= 1;
      row.Settle(width);
    }
    EXPECT_EQ(row.Compact(), want);
  }
  // Nothing more to give: the row stays as it is.
  EXPECT_EQ(row.Settle(100), 1);
  EXPECT_EQ(row.Compact(), "ccc-n");
  // Wide again: the search field first, then primary, ordinary, batch.
  EXPECT_GT(row.Settle(2000), 4);
  EXPECT_EQ(row.Compact(), "----");
}

TEST(HeaderLayoutTest, AChangedRowOrFontSizeResetsToTheExpandedForm) {
  Row row;
  row.AddControl(1, 100, "Import");
  row.AddControl(1, 100, "Export");
  row.Settle(150);
  EXPECT_EQ(row.Compact(), "cc");
  row.control(0).label = "Import…";
  EXPECT_TRUE(row.Frame(150));
  EXPECT_EQ(row.Compact(), "--");
  row.Settle(150);
  EXPECT_EQ(row.Compact(), "cc");
  EXPECT_TRUE(row.Frame(150, 14));
  EXPECT_EQ(row.Compact(), "--");
}

TEST(HeaderLayoutTest, WithoutASearchFieldNothingNarrows) {
  Row row;
  row.AddControl(1, 100, "Import");
  row.AddInput(150, false);
  row.Settle(100);
  EXPECT_EQ(row.Compact(), "c");
  EXPECT_GT(row.right(), 100 - 16);
}

// Below the adaptive width: lines filled from the start, gap 8 both ways.
TEST(HeaderLayoutTest, WrappedLines) {
  const WrapItem title{60, 20}, button{100, 32}, tall{100, 36}, room{8, 0, true}, stretch{0, 0, true, true};
  struct Case {
    const char* name;
    std::vector<WrapItem> items;
    double width;
    int lines;
    double height;
    std::vector<double> xs;  // of every item
    std::vector<double> ys;
  };
  const Case cases[] = {
      {"one line", {title, button, button}, 400, 1, 32, {0, 68, 176}, {6, 0, 0}},
      {"exactly full", {button, button}, 208, 1, 32, {0, 108}, {0, 0}},
      {"one over", {button, button}, 207, 2, 72, {0, 0}, {0, 40}},
      {"tallest sets the line", {title, tall, button}, 200, 2, 76, {0, 68, 0}, {8, 0, 44}},
      {"stretch takes the leftover", {title, stretch, button}, 300, 1, 32, {0, 60, 200}, {6, 0, 0}},
      {"a stretch stays on its line", {button, button, stretch, button}, 250, 2, 72, {0, 108, 208, 0}, {0, 0, 0, 40}},
      {"fixed room ends a line", {button, button, room, button}, 216, 2, 72, {0, 108, 208, 0}, {0, 0, 0, 40}},
      {"wider than the row", {{500, 32}}, 300, 1, 32, {0}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WrapResult r = WrapRow(c.items, c.width, 8);
    EXPECT_EQ(r.lines, c.lines);
    EXPECT_DOUBLE_EQ(r.height, c.height);
    ASSERT_EQ(r.items.size(), c.xs.size());
    for (std::size_t i = 0; i < c.xs.size(); ++i) {
      EXPECT_DOUBLE_EQ(r.items[i].x, c.xs[i]) << i;
      EXPECT_DOUBLE_EQ(r.items[i].y, c.ys[i]) << i;
    }
  }
  const WrapResult wide = WrapRow(std::vector<WrapItem>{{500, 32}}, 300, 8);
  EXPECT_DOUBLE_EQ(wide.items[0].width, 300);
  const WrapResult stretched = WrapRow(std::vector<WrapItem>{button, stretch, button}, 250, 8);
  EXPECT_DOUBLE_EQ(stretched.items[1].width, 42);
  EXPECT_EQ(stretched.items[2].line, 0);
}

// The controls of a page's header row: what a person reads or clicks,
// found through the row's layouts (a search field or select counts whole).
void CollectControls(QLayout* layout, std::vector<QWidget*>& out) {
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (QLayout* inner = item->layout()) {
      CollectControls(inner, out);
      continue;
    }
    QWidget* w = item->widget();
    if (!w || !w->isVisible()) continue;
    if (dynamic_cast<HeaderInputParticipant*>(w) || !w->layout()) {
      out.push_back(w);
    } else {
      CollectControls(w->layout(), out);
    }
  }
}

// The layout below `root` that holds `w` as one of its items.
QLayout* LayoutHolding(QLayout* root, QWidget* w) {
  if (!root) return nullptr;
  if (root->indexOf(w) >= 0) return root;
  for (int i = 0; i < root->count(); ++i) {
    if (QLayout* found = LayoutHolding(root->itemAt(i)->layout(), w)) return found;
  }
  return nullptr;
}

// What is wrong with the header row `layout` of a window, one line each: a
// control drawn narrower than it needs (a label, a button or a segment
// below its size hint, a select whose choice is cut, a field below the
// row's minimum for it), cut by the window or a parent, or overlapping
// another control.
std::vector<std::string> HeaderFaults(QLayout* layout, QWidget& window) {
  std::vector<QWidget*> controls;
  CollectControls(layout, controls);
  std::vector<std::string> faults;
  std::vector<QRect> boxes;
  for (QWidget* w : controls) {
    const QRect box(w->mapTo(&window, QPoint(0, 0)), w->size());
    boxes.push_back(box);
    const std::string name = testing::WidgetPath(w);
    int needed = 0;
    if (auto* select = dynamic_cast<Select*>(w)) {
      // The choice is drawn between 10 px and the chevron's 32 px; the
      // header minimum is its text and 44.
      needed = static_cast<int>(std::ceil(select->HeaderMinimum())) - 2;
    } else if (dynamic_cast<HeaderInputParticipant*>(w)) {
      needed = w->minimumWidth();
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
      if (!label->wordWrap() && !label->text().isEmpty()) needed = label->sizeHint().width();
    } else if (dynamic_cast<IconButton*>(w)) {
      needed = w->minimumWidth();
    } else if (qobject_cast<QAbstractButton*>(w) || dynamic_cast<NumericText*>(w)) {
      needed = w->sizeHint().width();
    }
    if (w->width() < needed) {
      faults.push_back(name + " is " + std::to_string(w->width()) + " wide, needs " + std::to_string(needed));
    }
    QRect shown = box;
    for (QWidget* p = w->parentWidget(); p && p != &window; p = p->parentWidget()) {
      shown &= QRect(p->mapTo(&window, QPoint(0, 0)), p->size());
    }
    shown &= window.rect();
    if (shown != box)
      faults.push_back(name + " is cut to " + std::to_string(shown.width()) + " of " + std::to_string(box.width()));
  }
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    for (std::size_t j = i + 1; j < boxes.size(); ++j) {
      if (boxes[i].intersects(boxes[j])) {
        faults.push_back(testing::WidgetPath(controls[i]) + " overlaps " + testing::WidgetPath(controls[j]));
      }
    }
  }
  return faults;
}

// Every page's header row at the window widths from the smallest the
// program is made for up, in both languages: no control cut, squeezed
// below what its text needs or overlapping another; a row that cannot fit
// even collapsed gives way in its flexible items, then wraps.
class HeaderRowsTest : public ::testing::Test {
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
  void Close() {
    if (app_) app_->Shutdown();
    if (app_) app_->WaitForBackgroundWork();
    QCoreApplication::processEvents();
    window_.reset();
    app_.reset();
  }
  // Lets the shown header rows take their steps (one per turn of the
  // event loop, a few at most) while the pages redraw.
  void Settle() {
    window_->Refresh();
    for (int turn = 0; turn < 40; ++turn) {
      QTest::qWait(5);
      bool pending = false;
      // HeaderRow has no meta-object of its own for findChildren.
      for (QWidget* w : window_->findChildren<QWidget*>()) {
        auto* row = dynamic_cast<HeaderRow*>(w);
        pending |= row && row->isVisible() && row->settling();
      }
      if (!pending && turn >= 10) break;
    }
  }

  testing::SampleServices sample_;
  std::unique_ptr<App> app_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(HeaderRowsTest, NoHeaderControlCutOrOverlappingAtCommonWidths) {
  struct Page {
    const char* name;
    const char* location;
    const char* anchor;  // a widget of the row, or the row's own widget
    const char* proxies_tab = nullptr;
    const char* tabs = nullptr;
    int tab = 0;
  };
  const Page pages[] = {
      {"profiles", "/profiles", "page-toolbar"},
      {"proxies", "/proxies", "proxy-page-toolbar", "proxies"},
      {"proxies-subscriptions", "/proxies", "proxy-page-toolbar", "subscriptions"},
      {"proxies-settings", "/proxies", "proxy-page-toolbar", "settings"},
      {"groups", "/groups", "page-toolbar"},
      {"extensions", "/extensions", "toolbar", nullptr, "extensions-tabs", 0},
      {"extensions-groups", "/extensions", "toolbar", nullptr, "extensions-tabs", 1},
      {"kernels", "/kernels", "toolbar"},
      {"api", "/api", "api-tabs"},
      {"api-log", "/api", "api-tabs", nullptr, "api-tabs", 2},
      {"settings", "/settings?tab=appearance", "settings-toolbar"},
      {"settings-components", "/settings?tab=engines", "settings-toolbar"},
  };
  for (const char* locale : {"en", "zh-Hans"}) {
    for (const int width : {1100, 1152, 1200, 1280}) {
      Close();
      auto shown = testing::ShowMainWindow(sample_.services(), QSize(width, 720));
      app_ = std::move(shown.app);
      window_ = std::move(shown.window);
      ASSERT_TRUE(shown.exposed);
      app_->SetLocale(locale);
      window_->Refresh();
      for (const Page& p : pages) {
        const std::string trace = std::string(locale) + " " + std::to_string(width) + " " + p.name;
        SCOPED_TRACE(trace);
        if (p.proxies_tab) app_->SetPrefs([&](Prefs& prefs) { prefs.proxies_tab = p.proxies_tab; });
        app_->PushRoute(p.location);
        window_->Refresh();
        QWidget* page = nullptr;
        QWidget* anchor = nullptr;
        ASSERT_TRUE(testing::WaitUntil([&] {
          window_->Refresh();
          page = window_->findChild<QStackedWidget*>("pages")->currentWidget();
          anchor = nullptr;
          for (QWidget* w : page->findChildren<QWidget*>(QString::fromLatin1(p.anchor))) {
            if (w->isVisible()) anchor = w;
          }
          return anchor != nullptr;
        })) << p.anchor;
        if (p.tabs) {
          auto* tabs = page->findChild<SegmentedControl*>(QString::fromLatin1(p.tabs));
          ASSERT_NE(tabs, nullptr);
          const auto segments = tabs->findChildren<QAbstractButton*>(QString(), Qt::FindDirectChildrenOnly);
          ASSERT_LT(p.tab, segments.size());
          QTest::mouseClick(segments[p.tab], Qt::LeftButton);
          window_->Refresh();
        }
        Settle();
        EXPECT_TRUE(testing::WaitForStill(*window_));
        QLayout* row = anchor->layout();
        if (!row || dynamic_cast<SegmentedControl*>(anchor))
          row = LayoutHolding(anchor->parentWidget()->layout(), anchor);
        ASSERT_NE(row, nullptr);
        const auto faults = HeaderFaults(row, *window_);
        for (const std::string& line : faults) ADD_FAILURE() << line;
        if (!faults.empty() || width == 1152)
          testing::SaveGrab(*window_, "header-" + std::string(locale) + "-" + std::to_string(width) + "-" + p.name);
      }
    }
  }
}

}  // namespace
}  // namespace wrenmoor::gui
