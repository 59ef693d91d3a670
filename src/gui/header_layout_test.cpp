#include "gui/header_layout.h"

#include <gtest/gtest.h>

#include <deque>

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

}  // namespace
}  // namespace wrenmoor::gui
