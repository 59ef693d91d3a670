// The column arithmetic of the adaptive data table: weighted track widths
// with minimums, the table width against the window, and the place of the
// sticky actions column.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace wrenmoor::gui {

enum class ColumnAlign { kStart, kCenter, kEnd };

struct TableColumn {
  std::string title;
  std::string id;
  double width = 0;      // fixed width; 0 or less: flexible
  double min_width = 0;  // flexible columns only
  ColumnAlign align = ColumnAlign::kStart;
  bool sortable = false;
};

// One width per column out of `available`: fixed columns take their width,
// flexible ones share the rest by weight (missing or not positive: 1) and
// are pinned at their minimum whenever their share is below it.
std::vector<double> AdaptiveTrackWidths(std::span<const TableColumn> columns, std::span<const double> weights,
                                        double available);

// The width left for the tracks of a table `table_width` wide.
double TrackSpace(double table_width, double inset, double gap, std::size_t columns);

// The left edge of the sticky column: at the visible right edge while the
// rows scroll, never past its natural place at the table's end.
double StickyColumnLeft(double table_width, double measured, double last_track, double inset, double gap,
                        double scroll_x);

// The list's sort order after a click on a sortable header: the current
// column toggles descending, another column sorts ascending.
struct SortOrder {
  std::string column;
  bool descending = false;
  bool operator==(const SortOrder&) const = default;
};
SortOrder ClickHeader(const SortOrder& current, const std::string& column);

}  // namespace wrenmoor::gui
