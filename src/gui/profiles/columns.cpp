/*
 * Works out the widths of a nine-column table from the visible width and the texts of its rows.
 * TableColumnWidths chains the steps: shares by weight, then a shift of spare width toward columns
 * whose text needs more, then the caps. Capping comes last because the shift may push a column
 * past its cap. Widths pass from step to step by value, so no state is kept between calls.
 */
#include "gui/profiles/columns.h"

#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "locales/messages.h"

namespace wrenmoor::gui::profiles {

ColumnWidths ProfileColumnWidths(float available) {
  ColumnWidths w = kBaseColumnWidths;
  ColumnWidths g = kColumnWeights;
  const float inner = std::max(available, kMinTableWidth) - 2 * kTablePadding - 8 * kColumnGap;
  float free = inner;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (kColumnWeights[i] == 0) free -= kBaseColumnWidths[i];
  }
  float sum = 0;
  // A column whose share falls below its base width keeps the base and leaves the sharing, which
  // shrinks the other shares, so the pass repeats. With 300 free, bases of 100 and 100 and weights
  // 1 and 3, the first share of 75 is refused and the second column gets 200.
  for (bool changed = true; changed;) {
    changed = false;
    sum = 0;
    for (float weight : g) sum += weight;
    if (sum == 0) return w;
    const float per = free / sum;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (g[i] > 0 && g[i] * per < w[i]) {
        g[i] = 0;
        free -= w[i];
        changed = true;
      }
    }
  }
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (g[i] > 0) w[i] = free * g[i] / sum;
  }
  return w;
}

ColumnWidths RebalanceColumnWidths(ColumnWidths w, const ColumnWidths& floor, const ColumnWidths& desired) {
  ColumnWidths need{};
  ColumnWidths give{};
  float needed = 0;
  float spare = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const float want = std::min(desired[i], kMaxWish);
    if (want > w[i]) {
      need[i] = want - w[i];
      needed += need[i];
    } else if (floor[i] < w[i]) {
      give[i] = w[i] - std::max(floor[i], want);
      spare += give[i];
    }
  }
  const float t = std::min(needed, spare);
  if (t <= 0) return w;
  // Needs of 30 and 10 against 20 spare give t = 20, so the columns grow by 15 and 5 while the
  // givers lose 20 together.
  for (std::size_t i = 0; i < w.size(); ++i) {
    w[i] = w[i] + need[i] * t / std::max(needed, 1.0f) - give[i] * t / std::max(spare, 1.0f);
  }
  return w;
}

ColumnWidths CapColumnWidths(ColumnWidths w, const ColumnWidths& caps, const ColumnWidths& weights) {
  std::array<bool, 9> frozen{};
  // Handing the excess on can lift another column over its cap, hence the rounds. A capped column
  // is frozen and takes no more, so the loop ends; with no weight left, the excess is dropped.
  for (;;) {
    float excess = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (caps[i] > 0 && caps[i] < w[i]) {
        excess += w[i] - caps[i];
        w[i] = caps[i];
        frozen[i] = true;
      }
    }
    if (excess <= 0) return w;
    float total = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (!frozen[i]) total += weights[i];
    }
    if (total == 0) return w;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (!frozen[i]) w[i] = w[i] + excess * weights[i] / total;
    }
  }
}

ColumnWidths DesiredColumnWidths(const std::vector<RowTexts>& rows, float base, const MeasureText& measure) {
  ColumnWidths d{};
  // Zero wishes ask for no growth, so rebalancing returns the widths unchanged.
  if (rows.empty()) return d;
  const auto raise = [&](std::size_t i, float value) { d[i] = std::max(d[i], value); };
  const std::string chromium = locales::ProfilerowChromium();
  const float browser = measure(chromium, 12) + 19 + 5;
  const std::string pending = locales::ProfilesProxyPending();
  const std::string add_notes = locales::ProfilesAddNotes();
  for (const RowTexts& row : rows) {
    raise(1, measure(row.name, 0.875f * base) + 12);
    float x = measure(row.device, 0.8214286f * base) + 20;
    if (!row.chip.empty()) x = x + measure(row.chip, 0.75f * base) + 6;
    raise(3, x + 4);
    const std::string_view major = base::TrimSpace(row.kernel_major);
    raise(2, measure(major.empty() ? std::string_view("—") : major, 12) + browser + 4);
    float p = measure(base::TrimSpace(row.exit_ip).empty() ? std::string_view(pending) : row.exit_ip, 12);
    if (row.saved_proxy) p = std::max(p, measure(row.proxy_label, 12));
    raise(4, p + 18 + 4 + 22 + 8);
    const float n = measure(base::TrimSpace(row.notes).empty() ? std::string_view(add_notes) : row.notes, 0.75f * base);
    // Notes ask for half their text width plus 18, up to 160: a text of 200 asks for 118.
    raise(7, std::min(std::fma(0.5f, n, 18.0f), 160.0f));
  }
  return d;
}

ColumnWidths TableColumnWidths(float visible, const std::vector<RowTexts>& rows, float base,
                               const MeasureText& measure) {
  const float width = std::max(kMinTableWidth, visible);
  return CapColumnWidths(
      RebalanceColumnWidths(ProfileColumnWidths(width), kBaseColumnWidths, DesiredColumnWidths(rows, base, measure)),
      kColumnCaps, kColumnWeights);
}

// A width of 614 gives 628 / 314 = 2 columns, 613 gives 1, and narrower widths still give 1.
int CardColumns(float width) { return std::max(1, static_cast<int>((width + 14) / 314)); }

}  // namespace wrenmoor::gui::profiles
