// The adaptive data table in a real window under Xvfb.
#include "gui/kit/data_table.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "gui/kit/qt_colors.h"
#include "gui/testing/gui_fixture.h"

namespace wrenmoor::gui {
namespace {

TableColumn Column(std::string id, double width, double min = 0, bool sortable = false) {
  TableColumn c;
  c.title = id;
  c.id = std::move(id);
  c.width = width;
  c.min_width = min;
  c.sortable = sortable;
  return c;
}

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& env = testing::GuiEnvironment::Get();
    ASSERT_TRUE(env.ok()) << env.error();
    theme.Rebuild(Prefs{}, SystemAppearance{}, false);
    kit = KitStyle::Of(theme, false);
  }
  // Each cell shows its row and column, or what `cells` puts in it.
  AdaptiveDataTable* Open(TableListState& state, std::vector<TableColumn> columns, AdaptiveTableStyle style, int rows,
                          QSize size, TableCellFn cells = {}) {
    window = std::make_unique<QWidget>();
    window->resize(size);
    auto* column = new QVBoxLayout(window.get());
    column->setContentsMargins(0, 0, 0, 0);
    if (!cells) {
      cells = [](QWidget* cell, int row, int col) {
        auto* label = new QLabel(QStringLiteral("r%1c%2").arg(row).arg(col), cell);
        cell->layout()->addWidget(label);
      };
    }
    auto* table = new AdaptiveDataTable(
        state, std::move(columns), std::move(style),
        [this, cells = std::move(cells)](QWidget* cell, int row, int col) {
          ++cells_declared;
          cells(cell, row, col);
        },
        window.get());
    column->addWidget(table);
    table->SetRowCount(rows);
    table->Restyle(kit);
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    Settle(table, state, size);
    return table;
  }
  // Waits until the window has its size and the table has measured the
  // rows' visible width at it.
  void Settle(AdaptiveDataTable* table, const TableListState& state, QSize size) {
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          const int visible = table->rows()->viewport()->width();
          return window->size() == size && visible > 0 && state.memory.width == visible;
        },
        10000))
        << "the table never settled at " << size.width() << "x" << size.height();
    QApplication::processEvents();
  }

  Theme theme;
  KitStyle kit;
  std::unique_ptr<QWidget> window;
  int cells_declared = 0;
};

TEST_F(TableTest, TracksFollowTheWindowAndOnlyRowsInViewAreDeclared) {
  TableListState state;
  AdaptiveTableStyle style;
  style.row_height = 40;
  AdaptiveDataTable* table =
      Open(state, {Column("a", 175), Column("b", 90), Column("c", 100), Column("d", 100), Column("name", 0, 135)},
           style, 100000, QSize(600, 400));
  EXPECT_DOUBLE_EQ(table->widths()[4], 135);
  const int in_view = table->rows()->viewport()->height() / 40 + 2;
  EXPECT_LE(static_cast<int>(table->VisibleRows().size()), in_view);
  cells_declared = 0;
  table->Reload();
  EXPECT_LE(cells_declared, 5 * in_view) << "only the rows in view";
  cells_declared = 0;
  table->rows()->verticalScrollBar()->setValue(40);
  EXPECT_EQ(cells_declared, 5) << "one row scrolled in, the others kept";
  const QSize wider(700 + table->rows()->verticalScrollBar()->width(), 400);
  window->resize(wider);
  Settle(table, state, wider);
  EXPECT_DOUBLE_EQ(table->widths()[4], 235);
  const int visible = table->rows()->viewport()->width();
  EXPECT_DOUBLE_EQ(state.memory.width, visible);
  const std::vector<QWidget*> rows = table->VisibleRows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0]->width(), visible);
  auto* name = rows[0]->findChild<QWidget*>(QStringLiteral("4"));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->x(), 465);
  EXPECT_EQ(name->width(), 235);
  table->rows()->verticalScrollBar()->setValue(40 * 50000);
  EXPECT_TRUE(QTest::qWaitFor([&] { return table->RowIndexOf(table->VisibleRows()[0]) == 50000; }, 10000));
  testing::SaveGrab(*window, "table-tracks");
}

// The table, its header cells, rows and cells are heard as such.
TEST_F(TableTest, RowsAndCellsAreHeardAsATable) {
  TableListState state;
  AdaptiveDataTable* table = Open(state, {Column("a", 175), Column("b", 90)}, AdaptiveTableStyle{}, 3, QSize(600, 400));
  const std::vector<QWidget*> rows = table->VisibleRows();
  ASSERT_FALSE(rows.empty());
  QWidget* header_cell = table->header_strip()->findChild<QWidget*>(QStringLiteral("0"));
  QWidget* cell = rows[0]->findChild<QWidget*>(QStringLiteral("1"), Qt::FindDirectChildrenOnly);
  struct Case {
    const char* what;
    QWidget* widget;
    QAccessible::Role role;
  };
  for (const Case& c :
       {Case{"table", table, QAccessible::Table}, Case{"header cell", header_cell, QAccessible::ColumnHeader},
        Case{"row", rows[0], QAccessible::Row}, Case{"cell", cell, QAccessible::Cell}}) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.widget, nullptr);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(c.widget);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), c.role);
    EXPECT_TRUE(a->text(QAccessible::Description).isEmpty()) << a->text(QAccessible::Description).toStdString();
  }
}

TEST_F(TableTest, RowKeysKeepTheCellsOfUnchangedRows) {
  TableListState state;
  AdaptiveTableStyle style;
  style.row_height = 40;
  std::vector<std::string> keys(20, "same");
  style.row_key = [&keys](int row) { return keys[row]; };
  AdaptiveDataTable* table = Open(state, {Column("a", 100), Column("b", 0, 100)}, style, 20, QSize(500, 300));
  const auto first_cell = [&](int index) -> QWidget* {
    for (QWidget* row : table->VisibleRows()) {
      if (table->RowIndexOf(row) == index) return row->findChild<QWidget*>(QStringLiteral("0"));
    }
    return nullptr;
  };
  QPointer<QWidget> zero = first_cell(0), one = first_cell(1);
  ASSERT_TRUE(zero && one);
  // The same rows, counts and widths: nothing is declared again.
  cells_declared = 0;
  table->SetRowCount(20);
  table->Remeasure();
  EXPECT_EQ(cells_declared, 0);
  EXPECT_EQ(first_cell(0), zero.data());
  // A changed key remakes that row alone.
  keys[1] = "changed";
  table->SetRowCount(20);
  EXPECT_EQ(cells_declared, 2);
  EXPECT_EQ(first_cell(0), zero.data());
  EXPECT_NE(first_cell(1), one.data());
  // New widths remake every row in view; an explicit reload does too.
  cells_declared = 0;
  const QSize wider(600, 300);
  window->resize(wider);
  Settle(table, state, wider);
  const int in_view = static_cast<int>(table->VisibleRows().size());
  EXPECT_GE(cells_declared, 2 * in_view);
  cells_declared = 0;
  table->Reload();
  EXPECT_EQ(cells_declared, 2 * in_view);
}

TEST_F(TableTest, NarrowWindowsScrollSidewaysWithTheStickyColumnAtTheEdge) {
  TableListState state;
  AdaptiveTableStyle style;
  style.min_width = 900;
  style.inset = 12;
  style.gap = 8;
  style.cell_padding = 8;
  style.sticky = true;
  style.background = Hex("#ffffff");
  style.hover = Hex("#eeeeee");
  style.selected = Hex("#dde8ff");
  style.chosen = [](int row) { return row == 1; };
  AdaptiveDataTable* table =
      Open(state, {Column("name", 0, 200), Column("host", 0, 200), Column("actions", 100)}, style, 20, QSize(600, 300));
  EXPECT_DOUBLE_EQ(table->table_width(), 900);
  QScrollBar* h = table->rows()->horizontalScrollBar();
  EXPECT_GT(h->maximum(), 0);
  QWidget* row = table->VisibleRows()[0];
  auto* sticky = row->findChild<QWidget*>(QStringLiteral("fixed-actions"));
  ASSERT_NE(sticky, nullptr);
  const int o = 100 + 12 + 8;
  const int visible = table->rows()->viewport()->width();
  EXPECT_EQ(visible, 600 - table->rows()->verticalScrollBar()->width());
  EXPECT_EQ(sticky->mapTo(table->rows()->viewport(), QPoint(0, 0)).x(), visible - o);
  EXPECT_NE(sticky->graphicsEffect(), nullptr) << "the shadow while the table is wider than the view";
  EXPECT_NE(sticky->findChild<QLabel*>(), nullptr) << "the last column's content sits in the sticky box";
  h->setValue(h->maximum());
  QWidget* header_row = table->header_strip()->findChild<QWidget*>(QStringLiteral("header-row"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return header_row->x() == -h->maximum(); }, 10000));
  EXPECT_EQ(table->header_strip()->findChild<QWidget*>(QStringLiteral("header-row"))->x(), -h->maximum());
  EXPECT_EQ(sticky->mapTo(table->rows()->viewport(), QPoint(0, 0)).x(), visible - o);
  EXPECT_EQ(sticky->x(), 900 - o) << "never past its natural place";
  testing::SaveGrab(*window, "table-sticky");

  // A chosen row under the pointer shows its chosen colour.
  QWidget* chosen = table->VisibleRows()[1];
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), chosen->mapToGlobal(QPointF(5, 5)));
  QApplication::sendEvent(chosen, &enter);
  const QImage grab = chosen->grab().toImage();
  EXPECT_TRUE(testing::ColorNear(grab.pixelColor(h->maximum() + 3, 3), ToQColor(style.selected)));
  QWidget* plain = table->VisibleRows()[2];
  QApplication::sendEvent(plain, &enter);
  EXPECT_TRUE(testing::ColorNear(plain->grab().toImage().pixelColor(h->maximum() + 3, 3), ToQColor(style.hover)));

  // Wide enough: no sideways scroll, no shadow.
  window->resize(1000, 300);
  Settle(table, state, QSize(1000, 300));
  EXPECT_EQ(h->maximum(), 0);
  row = table->VisibleRows()[0];
  sticky = row->findChild<QWidget*>(QStringLiteral("fixed-actions"));
  EXPECT_EQ(sticky->graphicsEffect(), nullptr);
  EXPECT_EQ(sticky->x(), table->rows()->viewport()->width() - o);

  // Scrolling one row rebinds a row that is already shown: its sticky
  // content shows at once, as its other cells do.
  table->rows()->verticalScrollBar()->setValue(table->rows()->verticalScrollBar()->singleStep());
  for (QWidget* shown : table->VisibleRows()) {
    auto* content = shown->findChild<QWidget*>(QStringLiteral("fixed-actions"))->findChild<QLabel*>();
    ASSERT_NE(content, nullptr);
    EXPECT_TRUE(content->isVisible()) << "row " << table->RowIndexOf(shown);
    EXPECT_TRUE(shown->findChild<QWidget*>(QStringLiteral("0"))->isVisible());
  }
}

// The sideways bar shows only while the rows are wider than the view:
// not for the vertical bar's width when that bar comes or goes with the
// window's height or the row count, and from one pixel too narrow on. A
// new row count places the bars at once, before the toolkit's next turn.
TEST_F(TableTest, TheSidewaysBarShowsOnlyForRowsWiderThanTheView) {
  struct Case {
    const char* name;
    int rows;
    int width;  // of the view, beside the vertical bar when it shows
    int height;
    int later_rows;    // 0: the same
    int later_height;  // 0: the same
    int overflow;      // how far the rows reach past the view
  };
  const Case cases[] = {
      {"wide, rows fit", 3, 700, 300, 0, 0, 0},
      {"wide, rows scroll", 20, 700, 300, 0, 0, 0},
      {"the vertical bar comes with a shorter window", 5, 700, 400, 0, 200, 0},
      {"the vertical bar goes with a taller window", 5, 700, 200, 0, 400, 0},
      {"the vertical bar comes with more rows", 2, 700, 300, 20, 0, 0},
      {"the vertical bar goes with fewer rows", 20, 700, 300, 2, 0, 0},
      {"the minimum exactly", 20, 500, 300, 0, 0, 0},
      {"a pixel short of the minimum", 20, 499, 300, 0, 0, 1},
      {"a pixel short, rows fit", 2, 499, 300, 0, 0, 1},
      {"short of the minimum as the vertical bar comes", 5, 450, 400, 0, 200, 50},
      {"short of the minimum as rows are added", 2, 450, 300, 20, 0, 50},
  };
  const int bar = QApplication::style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableListState state;
    AdaptiveTableStyle style;
    style.min_width = 500;
    style.row_height = 40;
    style.header_height = 32;
    const auto scrolls_down = [&](int rows, int height) {
      return rows * 40 > height - 32 - (c.overflow > 0 ? bar : 0);
    };
    const int rows = c.later_rows ? c.later_rows : c.rows;
    const int height = c.later_height ? c.later_height : c.height;
    const auto outer = [&](int height) { return QSize(c.width + (scrolls_down(rows, height) ? bar : 0), height); };
    AdaptiveDataTable* table = Open(state, {Column("a", 0, 100), Column("b", 0, 100)}, style, c.rows, outer(c.height));
    if (c.later_height) {
      window->resize(outer(c.later_height));
      Settle(table, state, outer(c.later_height));
    }
    // Checked before any event runs.
    if (c.later_rows) table->SetRowCount(c.later_rows);
    QScrollBar* h = table->rows()->horizontalScrollBar();
    QScrollBar* v = table->rows()->verticalScrollBar();
    EXPECT_EQ(v->isVisible(), scrolls_down(rows, height));
    EXPECT_EQ(table->rows()->viewport()->width(), c.width);
    EXPECT_EQ(h->maximum(), c.overflow);
    EXPECT_EQ(h->isVisible(), c.overflow > 0);
    ASSERT_FALSE(table->VisibleRows().empty());
    EXPECT_EQ(table->VisibleRows()[0]->width(), c.width + c.overflow) << "the rows span the view";
  }
}

// A click on a row's text is a click on the row; one on a control of the
// row, in a plain or the sticky column, enabled or not (a spinning test
// button is off), is the control's alone, also when the page draws the
// row's cells again while the button is held (the release then lands on
// the new button, which never saw the press).
TEST_F(TableTest, ARowIsClickedOnlyBesideItsControls) {
  struct Case {
    const char* target;
    bool redrawn;
    int row_clicks;
    int presses;
  };
  TableListState state;
  AdaptiveTableStyle style;
  style.row_height = 40;
  style.sticky = true;
  std::vector<int> clicked;
  style.click = [&](int row) { clicked.push_back(row); };
  int presses = 0;
  AdaptiveDataTable* table =
      Open(state, {Column("name", 0, 150), Column("off", 100), Column("actions", 100)}, style, 3, QSize(600, 300),
           [&](QWidget* cell, int row, int col) {
             QWidget* w = nullptr;
             if (col == 0) {
               w = new QLabel(QStringLiteral("row %1").arg(row), cell);
               w->setObjectName(QStringLiteral("text"));
             } else {
               auto* b = new QPushButton(col == 1 ? QStringLiteral("off") : QStringLiteral("on"), cell);
               b->setObjectName(col == 1 ? QStringLiteral("off") : QStringLiteral("on"));
               b->setEnabled(col != 1);
               QObject::connect(b, &QPushButton::clicked, [&] { ++presses; });
               w = b;
             }
             cell->layout()->addWidget(w);
           });
  for (const Case& c :
       {Case{"text", false, 1, 0}, Case{"on", false, 0, 1}, Case{"on", true, 0, 0}, Case{"off", false, 0, 0}}) {
    SCOPED_TRACE(std::string(c.target) + (c.redrawn ? " redrawn" : ""));
    clicked.clear();
    presses = 0;
    QWidget* row = table->VisibleRows()[1];
    auto* target = row->findChild<QWidget*>(QString::fromLatin1(c.target));
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(target->isVisible());
    const QPoint at = target->mapTo(window.get(), target->rect().center());
    QTest::mousePress(window->windowHandle(), Qt::LeftButton, {}, at);
    if (c.redrawn) {
      table->Reload();
      QApplication::processEvents();
    }
    QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {}, at);
    QApplication::processEvents();
    EXPECT_EQ(clicked, std::vector<int>(static_cast<std::size_t>(c.row_clicks), 1));
    EXPECT_EQ(presses, c.presses);
    QTest::qWait(300);  // no double click with the next case
  }
}

TEST_F(TableTest, SortableHeadersAndRememberedWidths) {
  TableListState state;
  state.sort = SortOrder{"name", false};
  int sorted = 0;
  AdaptiveTableStyle style;
  int clicked = -1;
  style.click = [&](int row) { clicked = row; };
  AdaptiveDataTable* table = Open(state, {Column("name", 0, 0, true), Column("latency", 0, 0, true), Column("note", 0)},
                                  style, 5, QSize(640, 300));
  table->OnSorted([&] { ++sorted; });
  auto sort_button = [&](const char* id) {
    return table->header_strip()->findChild<QAbstractButton*>(QStringLiteral("sort-") + QLatin1String(id));
  };
  ASSERT_NE(sort_button("name"), nullptr);
  EXPECT_EQ(sort_button("note"), nullptr) << "not sortable: plain title";
  QTest::mouseClick(sort_button("name"), Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return *state.sort == SortOrder{"name", true}; }, 10000));
  QTest::mouseClick(sort_button("latency"), Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return *state.sort == SortOrder{"latency", false}; }, 10000));
  EXPECT_EQ(sorted, 2);

  QWidget* third = table->VisibleRows()[2];
  EXPECT_EQ(third->cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseClick(third, Qt::LeftButton, {}, QPoint(20, 10));
  EXPECT_EQ(clicked, 2);

  // The same list state later: laid out at the remembered width at once.
  window.reset();
  QWidget other;
  AdaptiveDataTable again(
      state, {Column("name", 0), Column("latency", 0), Column("note", 0)}, {}, [](QWidget*, int, int) {}, &other);
  EXPECT_DOUBLE_EQ(again.table_width(), state.memory.width);
  EXPECT_GT(again.table_width(), 600);
}

}  // namespace
}  // namespace wrenmoor::gui
