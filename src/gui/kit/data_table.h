// The adaptive data table: a header strip and a virtual list of rows on
// one grid of column tracks. Fixed columns keep their width, flexible ones
// share the rest by weight above their minimum; a window narrower than the
// table's minimum scrolls the rows sideways with the header following; an
// optional sticky last column stays at the visible right edge. Each table
// remembers its width and scroll position for the life of the process,
// keyed by its list state.
#pragma once

#include <QAbstractScrollArea>
#include <QWidget>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gui/kit/table_layout.h"
#include "gui/kit/widgets.h"

namespace wrenmoor::gui {

// What a table remembers of its list between builds: the visible width of
// the latest layout and the scroll position.
struct AdaptiveTableMemory {
  double width = 0;
  QPoint scroll;
};

// The page's list state: the sort order when the page sorts, whether rows
// can be selected, and the table's memory (kept as long as the state).
struct TableListState {
  std::optional<SortOrder> sort;
  bool selectable = false;
  AdaptiveTableMemory memory;
};

struct AdaptiveTableStyle {
  double first_padding = 0;
  double last_padding = 0;
  double min_width = 0;
  double inset = 0;
  double gap = 0;
  double cell_padding = 0;
  double header_height = 32;
  double row_height = 40;
  double padding_y = 0;
  std::vector<double> weights;
  // The track widths of a table this wide; unset: the weighted shares.
  std::function<std::vector<double>(double table_width)> track_widths;
  bool sticky = false;
  Color background, hover, selected;
  std::function<bool(int row)> chosen;
  // What a row shows, as a text that changes whenever its content or its
  // chosen state does: a row whose key is unchanged keeps its cells through
  // SetRowCount and Remeasure. Unset: every bind makes the visible rows'
  // cells anew.
  std::function<std::string(int row)> row_key;
  // With row keys: a row whose key changed keeps its cell boxes, and the
  // cell function finds in each what it drew there before (to update or to
  // replace); otherwise a rebuilt row's cells start empty.
  bool reuse_cells = false;
  // The body cells place their one widget themselves rather than lay it
  // out: it takes the cell's width within its padding (one that neither
  // grows nor ignores its hint takes its hint's, at the column's alignment)
  // and its own height for that width, centred. Its cell function makes it
  // in the cell and adds it to no layout.
  bool placed_cells = false;
  std::function<void(int row)> click;
  // Draws a header cell itself and returns true, or leaves it to the table.
  std::function<bool(QWidget* cell, int column)> header;
  // Told the width of a body cell that shows left of the sticky column:
  // while the column covers part of it, and once when that changes (the
  // cell's width when nothing covers it).
  std::function<void(QWidget* cell, int column, int shown)> shown_width;
};

// Declares the content of one body cell into `cell` (an empty box, or with
// reused cells the box as last drawn).
using TableCellFn = std::function<void(QWidget* cell, int row, int column)>;

class AdaptiveDataTable : public QWidget, public Styled {
 public:
  AdaptiveDataTable(TableListState& state, std::vector<TableColumn> columns, AdaptiveTableStyle style, TableCellFn cell,
                    QWidget* parent = nullptr);
  ~AdaptiveDataTable() override;

  void SetRowCount(int rows);
  int row_count() const noexcept { return rows_; }
  // Rebinds every visible row (the page's data changed).
  void Reload();
  // Works the widths out again, then rebinds (the track widths follow the
  // rows' content); with row keys, only the rows whose key changed are made
  // again while the widths stay.
  void Remeasure() { Measure(); }
  // Makes the header cells again (a header cell shows the page's state).
  void ReloadHeader() { BuildHeader(); }
  // Gives the columns new titles, in column order, and makes the header
  // again (the interface language changed).
  void Retitle(const std::vector<std::string>& titles);
  // Runs after a header click changed the list state's sort order.
  void OnSorted(std::function<void()> sorted) { sorted_ = std::move(sorted); }

  // The rows list (the element pages style further).
  QAbstractScrollArea* rows() const noexcept;
  QWidget* header_strip() const noexcept { return header_strip_; }
  double table_width() const noexcept { return table_width_; }
  const std::vector<double>& widths() const noexcept { return widths_; }
  // The row widgets in view, top first.
  std::vector<QWidget*> VisibleRows() const;
  int RowIndexOf(const QWidget* row) const;

  void Restyle(const KitStyle& style) override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  class RowsView;
  class Row;
  friend class RowsView;
  friend class Row;

  void Layout();
  void Measure();
  void BuildHeader();
  void PlaceHeader();
  void BindRows();
  void PlaceSticky(Row& row);
  // The sticky column's box in a row (or the header) of `height`, and the
  // padding of its content.
  QRect StickyBox(int height) const;
  QMargins StickyPadding() const;
  void PlaceHeaderCell(QWidget* cell, std::size_t column, double x, int height);
  void PlaceStickyHeader(QWidget* cell);
  Color RowBackground(const Row& row) const;

  TableListState& state_;
  std::vector<TableColumn> columns_;
  AdaptiveTableStyle style_;
  TableCellFn cell_;
  int rows_ = 0;
  bool laid_out_ = false;
  bool header_built_ = false;
  bool header_stale_ = false;
  double remembered_width_ = -1;  // the element's own "width"
  double measured_ = 0;
  double table_width_ = 0;
  std::vector<double> widths_;
  QWidget* header_strip_;
  QWidget* header_row_;
  RowsView* rows_view_;
  std::vector<Row*> pool_;
  std::function<void()> sorted_;
  KitStyle kit_;
};

}  // namespace wrenmoor::gui
