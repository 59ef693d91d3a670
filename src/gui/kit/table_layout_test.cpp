/*
 * Checks the table arithmetic against hand-worked numbers. Track widths run from a table of cases
 * built with the Fixed and Flexible helpers, while spacing, the sticky column and sorting share
 * one test. The sorting part feeds each result into the next click, so the order of its steps
 * matters.
 */
#include "gui/kit/table_layout.h"

#include <gtest/gtest.h>

namespace wrenmoor::gui {
namespace {

TableColumn Fixed(double w) {
  TableColumn c;
  c.width = w;
  return c;
}
TableColumn Flexible(double min) {
  TableColumn c;
  c.min_width = min;
  return c;
}

TEST(TableLayoutTest, TrackWidths) {
  struct Case {
    const char* name;
    std::vector<TableColumn> columns;
    std::vector<double> weights;
    double available;
    std::vector<double> want;
  };
  // In "the first pinned", weight 2 of 3 gives the first column 200, below its minimum of 250, so
  // it takes 250 and leaves 50. Where fixed columns overrun, 300 - 400 leaves -100, so both shares
  // are -50 and both minimums win.
  const Case cases[] = {
      {"four fixed, one at its minimum",
       {Fixed(175), Fixed(90), Fixed(100), Fixed(100), Flexible(135)},
       {},
       600,
       {175, 90, 100, 100, 135}},
      {"four fixed, one above its minimum",
       {Fixed(175), Fixed(90), Fixed(100), Fixed(100), Flexible(135)},
       {},
       700,
       {175, 90, 100, 100, 235}},
      {"weights 2 and 1", {Flexible(0), Flexible(0)}, {2, 1}, 300, {200, 100}},
      {"the first pinned", {Flexible(250), Flexible(0)}, {2, 1}, 300, {250, 50}},
      {"missing and non-positive weights count 1",
       {Flexible(0), Flexible(0), Flexible(0)},
       {0, -3},
       300,
       {100, 100, 100}},
      {"fixed columns beyond the space pin every flexible one",
       {Fixed(400), Flexible(50), Flexible(70)},
       {},
       300,
       {400, 50, 70}},
      {"a later pin frees nothing for earlier ones",
       {Flexible(10), Flexible(10), Flexible(200)},
       {},
       300,
       {50, 50, 200}},
      {"no columns", {}, {}, 300, {}},
  };
  for (const Case& c : cases) {
    const std::vector<double> got = AdaptiveTrackWidths(c.columns, c.weights, c.available);
    // Asserted rather than expected, since the loop below indexes c.want by the size of `got`.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.want[i]) << c.name << " column " << i;
  }
}

TEST(TableLayoutTest, TrackSpaceStickyPlaceAndSorting) {
  // Two insets of 16 and the four gaps of 8 between five columns come off.
  EXPECT_DOUBLE_EQ(TrackSpace(700, 16, 8, 5), 700 - 32 - 32);
  EXPECT_DOUBLE_EQ(TrackSpace(700, 0, 8, 0), 700);
  // A table of 900 in 600 visible, last track 100, inset 12, gap 8: o = 120.
  EXPECT_DOUBLE_EQ(StickyColumnLeft(900, 600, 100, 12, 8, 0), 480);
  // The visible-edge place 600 - 120 = 480 moves along with the scroll, giving 630.
  EXPECT_DOUBLE_EQ(StickyColumnLeft(900, 600, 100, 12, 8, 150), 630);
  // Never past its natural place at the table's end.
  EXPECT_DOUBLE_EQ(StickyColumnLeft(900, 600, 100, 12, 8, 300), 780);
  EXPECT_DOUBLE_EQ(StickyColumnLeft(900, 600, 100, 12, 8, 500), 780);
  // A table that fits sits at its natural place.
  EXPECT_DOUBLE_EQ(StickyColumnLeft(900, 900, 100, 12, 8, 0), 780);

  SortOrder order;
  order = ClickHeader(order, "name");
  EXPECT_EQ(order, (SortOrder{"name", false}));
  order = ClickHeader(order, "name");
  EXPECT_EQ(order, (SortOrder{"name", true}));
  order = ClickHeader(order, "latency");
  EXPECT_EQ(order, (SortOrder{"latency", false}));
}

}  // namespace
}  // namespace wrenmoor::gui
