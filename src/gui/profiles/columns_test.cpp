// The table's column widths and the cards' column count.
#include "gui/profiles/columns.h"

#include <gtest/gtest.h>

#include <numeric>

#include "locales/current_locale.h"

namespace wrenmoor::gui::profiles {
namespace {

// One point per byte, whatever the size: wishes are easy to set.
float Bytes(std::string_view text, float) { return static_cast<float>(text.size()); }

void ExpectWidths(const ColumnWidths& got, const ColumnWidths& want, const std::string& what) {
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 0.06) << what << " column " << i;
}

float Total(const ColumnWidths& w) { return std::accumulate(w.begin(), w.end(), 0.0f); }

TEST(ColumnsTest, SharesCapsAndWishes) {
  locales::SetLocale("en");
  struct Case {
    std::string what;
    float visible;
    std::vector<RowTexts> rows;
    ColumnWidths want;
  } cases[] = {
      {"first frame", 0, {}, kBaseColumnWidths},
      {"narrow", 900, {}, kBaseColumnWidths},
      {"exactly the minimum", 1360, {}, kBaseColumnWidths},
      {"capped", 1600, {}, {20, 186.2f, 115, 300, 304.8f, 88, 186.2f, 67.7f, 228}},
      {"a long name", 1600, {{.name = std::string(288, 'n')}}, {20, 300, 115, 278.5f, 268.3f, 88, 137.0f, 61.2f, 228}},
      {"a name beyond the wish limit", 1360, {{.name = std::string(900, 'n')}}, kBaseColumnWidths},
  };
  for (const auto& c : cases) {
    const ColumnWidths got = TableColumnWidths(c.visible, c.rows, 13, Bytes);
    ExpectWidths(got, c.want, c.what);
    EXPECT_NEAR(Total(got), std::max(c.visible, kMinTableWidth) - 104, 0.05) << c.what;
  }
  locales::SetLocale("");
}

TEST(ColumnsTest, WorkedStepsOfTheArithmetic) {
  const ColumnWidths shared = ProfileColumnWidths(1600);
  ExpectWidths(shared, {20, 175.5f, 115, 343.0f, 287.2f, 88, 175.5f, 63.8f, 228}, "shares");
  ColumnWidths wish{};
  wish[1] = 300;
  ExpectWidths(RebalanceColumnWidths(shared, kBaseColumnWidths, wish),
               {20, 300, 115, 278.5f, 268.3f, 88, 137.0f, 61.2f, 228}, "rebalanced");
  ExpectWidths(CapColumnWidths(shared, kColumnCaps, kColumnWeights),
               {20, 186.2f, 115, 300, 304.8f, 88, 186.2f, 67.7f, 228}, "capped");
  // Whatever the width: the caps hold and the fixed columns keep their width.
  for (float width : {1361.0f, 2000.0f, 3000.0f, 8000.0f}) {
    const ColumnWidths w = TableColumnWidths(width, {}, 13, Bytes);
    EXPECT_LE(w[3], 300.0f) << width;
    EXPECT_LE(w[7], 160.0f) << width;
    for (std::size_t i : {0u, 2u, 5u, 8u}) EXPECT_EQ(w[i], kBaseColumnWidths[i]) << width;
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_GE(w[i], kBaseColumnWidths[i]) << width;
  }
}

TEST(ColumnsTest, ALongKernelTextWidensTheSystemColumn) {
  locales::SetLocale("en");
  // "Chromium" is 8, so the column wants major + 8 + 24 + 4.
  const ColumnWidths w = TableColumnWidths(1600, {{.kernel_major = std::string(120, '9')}}, 13, Bytes);
  EXPECT_NEAR(w[2], 156, 0.05);
  EXPECT_NEAR(Total(w), 1496, 0.05);
  // The notes wish is half the text plus 18, at most 160.
  const ColumnWidths d = DesiredColumnWidths({{.notes = std::string(400, 'x')}, {.notes = "  "}}, 13, Bytes);
  EXPECT_EQ(d[7], 160);
  EXPECT_EQ(DesiredColumnWidths({{.notes = "  "}}, 13, Bytes)[7], 0.5f * 3 + 18);  // "Add"
  EXPECT_EQ(DesiredColumnWidths({{.exit_ip = "1.2.3.4", .saved_proxy = true, .proxy_label = "a much longer name"}}, 13,
                                Bytes)[4],
            18 + 18 + 4 + 22 + 8);
  locales::SetLocale("");
}

TEST(ColumnsTest, CardColumns) {
  struct Case {
    float width;
    int columns;
  } cases[] = {{0, 1}, {299, 1}, {613, 1}, {614, 2}, {927, 2}, {928, 3}};
  for (const auto& c : cases) EXPECT_EQ(CardColumns(c.width), c.columns) << c.width;
}

}  // namespace
}  // namespace wrenmoor::gui::profiles
