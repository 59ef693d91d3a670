/*
 * Works out a data table's geometry and sort order from plain values, keeping no state between
 * calls. TrackSpace takes insets and gaps off the table width, which leaves the kind of figure
 * AdaptiveTrackWidths expects as `available`. The sticky column's place and the header click are
 * separate calculations.
 */
#include "gui/kit/table_layout.h"

#include <algorithm>

namespace wrenmoor::gui {

std::vector<double> AdaptiveTrackWidths(std::span<const TableColumn> columns, std::span<const double> weights,
                                        double available) {
  std::vector<double> widths(columns.size(), 0);
  auto weight = [&](std::size_t i) { return i < weights.size() && weights[i] > 0 ? weights[i] : 1.0; };
  std::vector<bool> flexible(columns.size(), false);
  double sum = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].width > 0) {
      widths[i] = columns[i].width;
      available -= columns[i].width;
    } else {
      flexible[i] = true;
      sum += weight(i);
    }
  }
  // Pinning a column changes what is left for the others, so every pin restarts the scan with new
  // shares. With minimums 10, 10 and 200 in 300, shares start at 100; the third is pinned and the
  // others end at 50.
  for (bool pinned = true; pinned;) {
    if (sum <= 0) return widths;
    pinned = false;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (!flexible[i]) continue;
      const double share = weight(i) * available / sum;
      if (columns[i].min_width > share) {
        widths[i] = columns[i].min_width;
        flexible[i] = false;
        available -= columns[i].min_width;
        sum -= weight(i);
        pinned = true;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (flexible[i]) widths[i] = weight(i) * available / sum;
  }
  return widths;
}

double TrackSpace(double table_width, double inset, double gap, std::size_t columns) {
  // Guarded because columns - 1 would wrap around for an unsigned 0.
  const double gaps = columns > 0 ? static_cast<double>(columns - 1) : 0;
  return table_width - 2 * inset - gaps * gap;
}

double StickyColumnLeft(double table_width, double measured, double last_track, double inset, double gap,
                        double scroll_x) {
  const double o = last_track + inset + gap;
  return std::min(table_width - o, std::max(0.0, measured - o) + scroll_x);
}

SortOrder ClickHeader(const SortOrder& current, const std::string& column) {
  if (current.column == column) return SortOrder{column, !current.descending};
  return SortOrder{column, false};
}

}  // namespace wrenmoor::gui
