// bench-deps: gui
// The GUI's start-up tables (report), and frames of a 100,000-row adaptive
// table scrolled a page at a time by key presses (goal: 16 ms a frame), on
// Qt's offscreen platform.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <cstdlib>

#include "gui/kit/data_table.h"
#include "gui/kit/package_tables.h"
#include "gui_application.h"

namespace {

using namespace wrenmoor::gui;

QApplication& Application() { return wrenmoor::bench::GuiApplication(); }

void BM_PackageTables(benchmark::State& state) {
  for (auto _ : state) {
    // The tables live inside the loop body, so each timed iteration covers freeing them as well as
    // building them.
    PackageTables tables = BuildPackageTables();
    benchmark::DoNotOptimize(tables.fonts.size());
  }
}
BENCHMARK(BM_PackageTables)->Unit(benchmark::kMillisecond);

TableColumn Column(std::string id, double width, double min) {
  TableColumn c;
  // The title copies the id before the next line moves it away; in the other order it would read a
  // moved-from string.
  c.title = id;
  c.id = std::move(id);
  c.width = width;
  c.min_width = min;
  return c;
}

void BM_TableScrollFrame(benchmark::State& state) {
  // Qt needs the application object before the first QWidget is constructed.
  Application();
  TableListState list;
  list.sort = SortOrder{"name", false};
  AdaptiveTableStyle style;
  style.inset = 12;
  style.gap = 8;
  style.cell_padding = 8;
  style.sticky = true;
  style.min_width = 900;
  QWidget window;
  window.resize(1100, 720);
  // The window owns the layout and the table as children, so its destructor frees both.
  auto* column = new QVBoxLayout(&window);
  auto* table = new AdaptiveDataTable(
      list,
      {Column("name", 0, 160), Column("host", 0, 160), Column("type", 90, 0), Column("latency", 90, 0),
       Column("traffic", 110, 0), Column("actions", 96, 0)},
      style,
      [](QWidget* cell, int row, int col) {
        cell->layout()->addWidget(new QLabel(QStringLiteral("row %1 / %2").arg(row).arg(col), cell));
      },
      &window);
  column->addWidget(table);
  table->SetRowCount(100000);
  window.show();
  QApplication::processEvents();
  QScrollBar* bar = table->rows()->verticalScrollBar();
  std::int64_t moved = 0;
  for (auto _ : state) {
    const int before = bar->value();
    // At the bottom the next frame jumps back to row 0 instead of paging. If nothing can scroll,
    // maximum is 0 and this branch runs every time without moving.
    if (before >= bar->maximum()) {
      bar->setValue(0);
    } else {
      QTest::keyClick(table->rows(), Qt::Key_PageDown);
    }
    // repaint() draws at once, which keeps the painting inside the timed iteration.
    window.repaint();
    QApplication::processEvents();
    // The jump to the top counts as a move too. The counter below divides by the iterations, so
    // 190 moves in 200 frames reports 0.95.
    moved += bar->value() != before ? 1 : 0;
  }
  state.counters["rows"] = 100000;
  // Frames that scrolled (all of them unless the key press went nowhere).
  state.counters["scrolled"] = benchmark::Counter(static_cast<double>(moved), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TableScrollFrame)->Unit(benchmark::kMillisecond);

}  // namespace
