// The profile table's column widths: nine tracks in 32-bit floats from the
// table width, base widths and grow weights, the widths the rows' contents
// want and two caps; and the number of card columns.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenmoor::gui::profiles {

using ColumnWidths = std::array<float, 9>;

// Selection, name, system / browser, fingerprint, proxy, traffic, tags,
// notes, and the track under the sticky status and actions block.
inline constexpr ColumnWidths kBaseColumnWidths = {20, 115, 115, 250, 260, 88, 120, 60, 228};
inline constexpr ColumnWidths kColumnWeights = {0, 1.1f, 0, 2.15f, 1.8f, 0, 1.1f, 0.4f, 0};
inline constexpr ColumnWidths kColumnCaps = {0, 0, 0, 300, 0, 0, 0, 160, 0};
// The base widths, 8 gaps of 10 and 12 of padding each side.
inline constexpr float kMinTableWidth = 1360;
inline constexpr float kColumnGap = 10;
inline constexpr float kTablePadding = 12;
// Track 8, one gap and the right padding.
inline constexpr float kStickyWidth = 250;
// No column wants more than this.
inline constexpr float kMaxWish = 420;

// The weighted share of `available` (at least the minimum table width);
// a column whose share is below its base width keeps the base width.
ColumnWidths ProfileColumnWidths(float available);
// Columns that want more (up to 420) take width from columns above both
// their floor and their own wish; the total does not change.
ColumnWidths RebalanceColumnWidths(ColumnWidths widths, const ColumnWidths& floor, const ColumnWidths& desired);
// Capped columns give their excess to the uncapped weighted ones.
ColumnWidths CapColumnWidths(ColumnWidths widths, const ColumnWidths& caps, const ColumnWidths& weights);

// What one row shows in the columns that have wishes.
struct RowTexts {
  std::string name;
  std::string device;  // the fingerprint summary's device line
  std::string chip;
  std::string kernel_major;
  std::string exit_ip;  // empty: not checked
  bool saved_proxy = false;
  std::string proxy_label;  // the saved proxy's name, else its endpoint
  std::string notes;
  bool operator==(const RowTexts&) const = default;
};
// The advance of a text at a font size (points).
using MeasureText = std::function<float(std::string_view text, float size)>;
// Nine wishes, 0 where a column has none; `base` is the theme's font size.
ColumnWidths DesiredColumnWidths(const std::vector<RowTexts>& rows, float base, const MeasureText& measure);

// The widths of a table whose container is `visible` wide.
ColumnWidths TableColumnWidths(float visible, const std::vector<RowTexts>& rows, float base,
                               const MeasureText& measure);

// Cards at least 300 wide with gaps of 14, at least one column.
int CardColumns(float width);

}  // namespace wrenmoor::gui::profiles
