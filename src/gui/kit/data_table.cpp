#include "gui/kit/data_table.h"

#include <QEnterEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

#include "gui/kit/accessible_controls.h"
#include "gui/kit/glass.h"
#include "gui/kit/painted_lines.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/scrolled.h"
#include "gui/kit/self_placed.h"

namespace wrenmoor::gui {
namespace {

int Px(double v) { return static_cast<int>(std::lround(v)); }

Qt::Alignment AlignOf(ColumnAlign align) {
  switch (align) {
    case ColumnAlign::kCenter:
      return Qt::AlignHCenter | Qt::AlignVCenter;
    case ColumnAlign::kEnd:
      return Qt::AlignRight | Qt::AlignVCenter;
    default:
      return Qt::AlignLeft | Qt::AlignVCenter;
  }
}

QWidget* CellBox(QWidget* parent, int column, double left, double right, ColumnAlign align) {
  auto* cell = new QWidget(parent);
  cell->setObjectName(QString::number(column));
  SetAccessibleRole(cell, QAccessible::Cell);
  auto* layout = new QHBoxLayout(cell);
  layout->setContentsMargins(Px(left), 0, Px(right), 0);
  layout->setSpacing(6);
  layout->setAlignment(AlignOf(align));
  MarkPlainControls(cell);
  return cell;
}

// Shows what a cell function made in a box already shown, as a layout
// would; one it hid stays hidden.
void ShowNewChildren(QWidget* box) {
  for (QWidget* child : box->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (!child->testAttribute(Qt::WA_WState_ExplicitShowHide)) child->show();
  }
}

// A body cell that places its one widget itself (see placed_cells).
class PlacedCell : public SelfPlaced {
 public:
  PlacedCell(QWidget* parent, int column, int left, int right, Qt::Alignment align)
      : SelfPlaced(parent), left_(left), right_(right), align_(align) {
    setObjectName(QString::number(column));
    SetAccessibleRole(this, QAccessible::Cell);
    MarkPlainControls(this);
  }
  void Place() override {
    const QRect box = rect().adjusted(left_, 0, -right_, 0);
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (child->isHidden()) continue;
      // One that grows or ignores its hint takes the width; another its
      // hint's, at the column's alignment.
      const QSize hint = child->sizeHint();
      const QSizePolicy::Policy policy = child->sizePolicy().horizontalPolicy();
      const bool fixed = !(policy & (QSizePolicy::ExpandFlag | QSizePolicy::IgnoreFlag));
      const int hinted = std::clamp(hint.width(), child->minimumWidth(), child->maximumWidth());
      const int width = fixed ? std::min(hinted, box.width()) : box.width();
      int height = child->hasHeightForWidth() ? child->heightForWidth(width) : -1;
      if (height < 0) height = hint.expandedTo(child->minimumSizeHint()).height();
      height = std::clamp(height, child->minimumHeight(), child->maximumHeight());
      height = std::min(height, box.height());
      int x = box.x();
      if (fixed && (align_ & Qt::AlignHCenter)) x += (box.width() - width) / 2;
      if (fixed && (align_ & Qt::AlignRight)) x += box.width() - width;
      child->setGeometry(x, box.y() + (box.height() - height) / 2, width, height);
    }
  }

 private:
  int left_;
  int right_;
  Qt::Alignment align_;
};

// Takes a widget out of the table at once and deletes it on the main loop:
// it may be the one whose event handler is rebuilding the table.
void Discard(QWidget* widget) {
  widget->hide();
  widget->setParent(nullptr);
  widget->deleteLater();
}

void ClearCell(QWidget* cell) {
  for (QWidget* child : cell->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) Discard(child);
}

// The header's strip and row: a fill and an optional line along the
// bottom, painted rather than given a sheet (a sheet would restyle every
// cell made in them).
class HeaderBox : public QWidget {
 public:
  using QWidget::QWidget;
  void SetLook(const QColor& fill, const QColor& bottom_line) {
    if (fill == fill_ && bottom_line == bottom_line_) return;
    fill_ = fill;
    bottom_line_ = bottom_line;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), fill_);
    if (bottom_line_.alpha() > 0) p.fillRect(QRect(0, height() - 1, width(), 1), bottom_line_);
  }

 private:
  QColor fill_{Qt::transparent};
  QColor bottom_line_{Qt::transparent};
};

// The sort button of a sortable header cell.
class SortButton : public QAbstractButton {
 public:
  SortButton(const QString& title, int state, const KitStyle& style, QWidget* parent)
      : QAbstractButton(parent), state_(state), style_(style) {
    setText(title);
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(28);
  }
  // -1: not sorted by this column, 0 ascending, 1 descending.
  int state() const noexcept { return state_; }
  QSize sizeHint() const override {
    QFont f = font();
    f.setPixelSize(11);
    f.setWeight(QFont::Medium);
    return QSize(static_cast<int>(std::ceil(QFontMetricsF(f).horizontalAdvance(text()))) + 5 + 10 + 2, 28);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ThemeRecord& t = style_.theme;
    const Color text = underMouse() || isDown() ? t.text : t.text_muted;
    QPainter p(this);
    QFont f = font();
    f.setPixelSize(11);
    f.setWeight(QFont::Medium);
    p.setFont(f);
    p.setPen(ToQColor(text));
    const double title = QFontMetricsF(f).horizontalAdvance(this->text());
    p.drawText(QRectF(0, 0, title + 1, height()), Qt::AlignVCenter | Qt::TextSingleLine, this->text());
    const icons::LineIcon& icon = state_ < 0    ? icons::ArrowUpDown()
                                  : state_ == 0 ? icons::ArrowUp()
                                                : icons::ArrowDown();
    const Color color = state_ < 0 ? WithAlpha(t.text_muted, 0.55) : style_.colors.accent_ink;
    p.drawPixmap(QPointF(title + 5, (height() - 10) / 2.0),
                 icon.Pixmap(QSize(10, 10), ToQColor(color), devicePixelRatioF()));
  }
  void enterEvent(QEnterEvent* e) override {
    update();
    QAbstractButton::enterEvent(e);
  }
  void leaveEvent(QEvent* e) override {
    update();
    QAbstractButton::leaveEvent(e);
  }

 private:
  int state_;
  KitStyle style_;
};

}  // namespace

// ---- Row

class AdaptiveDataTable::Row : public QWidget {
 public:
  Row(AdaptiveDataTable& table, QWidget* parent) : QWidget(parent), table_(table) {
    setObjectName(QStringLiteral("row"));
    SetAccessibleRole(this, QAccessible::Row);
    sticky_ = new Sticky(*this);
    sticky_->setObjectName(QStringLiteral("fixed-actions"));
    sticky_->hide();
  }
  int index = -1;
  std::string key;  // the row key its cells were made for
  bool hovered = false;
  std::vector<QWidget*> cells;
  QWidget* sticky_content = nullptr;

  class Sticky : public QWidget {
   public:
    explicit Sticky(Row& row) : QWidget(&row), row_(row) {
      auto* layout = new QHBoxLayout(this);
      layout->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      layout->setSpacing(6);
      MarkPlainControls(this);
    }
    bool edge = false;

   protected:
    void paintEvent(QPaintEvent*) override {
      QPainter p(this);
      p.fillRect(rect(), ToQColor(row_.table_.RowBackground(row_)));
      // The row's line runs on under the column.
      p.fillRect(QRect(0, height() - 1, width(), 1), ToQColor(row_.table_.kit_.theme.border));
      if (edge) {
        p.fillRect(QRect(0, 0, 1, height()), ToQColor(row_.table_.kit_.theme.border));
      }
    }

   private:
    Row& row_;
  };
  Sticky* sticky_;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), ToQColor(table_.RowBackground(*this)));
    p.fillRect(QRect(0, height() - 1, width(), 1), ToQColor(table_.kit_.theme.border));
  }
  void enterEvent(QEnterEvent* e) override {
    hovered = true;
    update();
    sticky_->update();
    QWidget::enterEvent(e);
  }
  void leaveEvent(QEvent* e) override {
    hovered = false;
    update();
    sticky_->update();
    QWidget::leaveEvent(e);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && table_.style_.click && index >= 0 && rect().contains(e->pos())) {
      table_.style_.click(index);
    }
    QWidget::mouseReleaseEvent(e);
  }

 private:
  AdaptiveDataTable& table_;
};

// ---- RowsView

class AdaptiveDataTable::RowsView : public QAbstractScrollArea {
 public:
  explicit RowsView(AdaptiveDataTable& table) : QAbstractScrollArea(&table), table_(table) {
    setObjectName(QStringLiteral("rows"));
    setFrameShape(QFrame::NoFrame);
    setMinimumHeight(0);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  }
  void UpdateRanges() {
    const int row_h = std::max(1, Px(table_.style_.row_height));
    verticalScrollBar()->setRange(0, std::max(0, table_.rows_ * row_h - viewport()->height()));
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setSingleStep(row_h);
    horizontalScrollBar()->setRange(0, std::max(0, Px(table_.table_width_) - viewport()->width()));
    horizontalScrollBar()->setPageStep(viewport()->width());
    // The bars for the new ranges at once; the view's resize measures the
    // table again.
    if (!placing_bars_) {
      placing_bars_ = true;
      PlaceScrollBars(this);
      placing_bars_ = false;
    }
  }

 protected:
  void scrollContentsBy(int, int) override {
    table_.state_.memory.scroll = QPoint(horizontalScrollBar()->value(), verticalScrollBar()->value());
    table_.BindRows();
  }
  bool viewportEvent(QEvent* e) override {
    if (e->type() == QEvent::Resize) {
      // A bar that a measure shows or hides resizes the view again: the
      // table is measured at the width it ends at.
      if (measuring_) {
        measure_again_ = true;
      } else {
        measuring_ = true;
        for (int i = 0; i < 3; ++i) {
          measure_again_ = false;
          table_.Measure();
          if (!measure_again_) break;
        }
        measuring_ = false;
      }
    }
    return QAbstractScrollArea::viewportEvent(e);
  }

 private:
  AdaptiveDataTable& table_;
  bool measuring_ = false;
  bool measure_again_ = false;
  bool placing_bars_ = false;
};

// ---- AdaptiveDataTable

AdaptiveDataTable::AdaptiveDataTable(TableListState& state, std::vector<TableColumn> columns, AdaptiveTableStyle style,
                                     TableCellFn cell, QWidget* parent)
    : QWidget(parent), state_(state), columns_(std::move(columns)), style_(std::move(style)), cell_(std::move(cell)) {
  setObjectName(QStringLiteral("adaptive-table"));
  SetAccessibleRole(this, QAccessible::Table);
  setMinimumSize(0, 0);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  header_strip_ = new HeaderBox(this);
  header_strip_->setObjectName(QStringLiteral("table-header"));
  header_row_ = new HeaderBox(header_strip_);
  header_row_->setObjectName(QStringLiteral("header-row"));
  SetAccessibleRole(header_row_, QAccessible::Row);
  rows_view_ = new RowsView(*this);
  Layout();
}

AdaptiveDataTable::~AdaptiveDataTable() = default;

QAbstractScrollArea* AdaptiveDataTable::rows() const noexcept { return rows_view_; }

void AdaptiveDataTable::SetRowCount(int rows) {
  rows_ = std::max(0, rows);
  rows_view_->UpdateRanges();
  if (style_.row_key) {
    BindRows();
  } else {
    Reload();
  }
}

void AdaptiveDataTable::Reload() {
  for (Row* row : pool_) row->index = -1;
  BindRows();
}

void AdaptiveDataTable::Restyle(const KitStyle& style) {
  kit_ = style;
  static_cast<HeaderBox*>(header_strip_)->SetLook(ToQColor(style.colors.table_header), QColor(Qt::transparent));
  QFont f = font();
  f.setPixelSize(12);
  setFont(f);
  BuildHeader();
  Reload();
}

void AdaptiveDataTable::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Layout();
}

void AdaptiveDataTable::Layout() {
  const int header_h = Px(style_.header_height);
  header_strip_->setGeometry(0, 0, width(), header_h);
  rows_view_->setGeometry(0, header_h, width(), std::max(0, height() - header_h));
  Measure();
}

// The visible width of the rows from the latest layout (the remembered one
// before the first), and everything that follows from it.
void AdaptiveDataTable::Measure() {
  AdaptiveTableMemory& memory = state_.memory;
  double measured = laid_out_ ? rows_view_->viewport()->width() : 0;
  if (measured > 0) {
    memory.width = measured;
  } else {
    measured = memory.width;
  }
  if (remembered_width_ != measured) remembered_width_ = measured;
  measured_ = measured;
  const double table_width = std::max(style_.min_width, measured);
  std::vector<double> widths =
      style_.track_widths ? style_.track_widths(table_width)
                          : AdaptiveTrackWidths(columns_, style_.weights,
                                                TrackSpace(table_width, style_.inset, style_.gap, columns_.size()));
  // The same tracks keep the header and, with row keys, the rows' cells.
  const bool moved = !style_.row_key || !header_built_ || table_width != table_width_ || widths != widths_;
  table_width_ = table_width;
  widths_ = std::move(widths);
  if (header_stale_ || !header_built_ || !style_.row_key) {
    BuildHeader();
  } else if (moved) {
    PlaceHeader();
  }
  rows_view_->UpdateRanges();
  if (memory.scroll != QPoint() && rows_view_->verticalScrollBar()->value() == 0 &&
      rows_view_->horizontalScrollBar()->value() == 0) {
    rows_view_->horizontalScrollBar()->setValue(memory.scroll.x());
    rows_view_->verticalScrollBar()->setValue(memory.scroll.y());
  }
  if (moved) {
    Reload();
  } else {
    BindRows();
  }
}

void AdaptiveDataTable::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  laid_out_ = true;
  Layout();
}

void AdaptiveDataTable::Retitle(const std::vector<std::string>& titles) {
  for (std::size_t i = 0; i < columns_.size() && i < titles.size(); ++i) columns_[i].title = titles[i];
  BuildHeader();
}

void AdaptiveDataTable::BuildHeader() {
  header_built_ = true;
  // A table that its window would not show (another page of a stack holds
  // the place) makes its header when it is shown.
  header_stale_ = !isVisibleTo(window());
  if (header_stale_) return;
  for (QWidget* child : header_row_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) Discard(child);
  const int header_h = Px(style_.header_height);
  header_row_->setGeometry(-rows_view_->horizontalScrollBar()->value(), 0, Px(table_width_), header_h);
  static_cast<HeaderBox*>(header_row_)->SetLook(ToQColor(kit_.colors.table_header), ToQColor(kit_.theme.border));
  double x = style_.inset;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const TableColumn& column = columns_[i];
    const double left = i == 0 && style_.first_padding > 0 ? style_.first_padding : style_.cell_padding;
    QWidget* cell = CellBox(header_row_, static_cast<int>(i), left, style_.cell_padding, column.align);
    SetAccessibleRole(cell, QAccessible::ColumnHeader);
    PlaceHeaderCell(cell, i, x, header_h);
    x += widths_[i] + style_.gap;
    if (style_.header && style_.header(cell, static_cast<int>(i))) continue;
    if (!column.sortable || !state_.sort) {
      auto* title = new QLabel(QString::fromStdString(column.title), cell);
      SetLabelLook(title, 11, QFont::Medium, ToQColor(kit_.theme.text_muted));
      cell->layout()->addWidget(title);
      continue;
    }
    const int sort_state = state_.sort->column != column.id ? -1 : state_.sort->descending ? 1 : 0;
    auto* button = new SortButton(QString::fromStdString(column.title), sort_state, kit_, cell);
    button->setObjectName(QStringLiteral("sort-") + QString::fromStdString(column.id));
    cell->layout()->addWidget(button);
    connect(button, &QAbstractButton::clicked, this, [this, id = column.id] {
      state_.sort = ClickHeader(*state_.sort, id);
      QMetaObject::invokeMethod(
          this, [this] { BuildHeader(); }, Qt::QueuedConnection);
      if (sorted_) sorted_();
    });
  }
  for (QWidget* child : header_row_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) child->show();
}

// The header cells on the tracks as they are now (their content stays).
void AdaptiveDataTable::PlaceHeader() {
  const int header_h = Px(style_.header_height);
  header_row_->setGeometry(-rows_view_->horizontalScrollBar()->value(), 0, Px(table_width_), header_h);
  double x = style_.inset;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (QWidget* cell = header_row_->findChild<QWidget*>(QString::number(i), Qt::FindDirectChildrenOnly)) {
      PlaceHeaderCell(cell, i, x, header_h);
    }
    x += widths_[i] + style_.gap;
  }
}

Color AdaptiveDataTable::RowBackground(const Row& row) const {
  // A table given no row colours takes the page's: its background, 4 %
  // towards the text under the pointer and 8 % towards the accent when
  // chosen. The sticky column paints the same, so it must be opaque.
  const ThemeRecord& t = kit_.theme;
  const bool own = style_.background.a > 0;
  if (style_.chosen && row.index >= 0 && style_.chosen(row.index)) {
    return own ? style_.selected : Mix(t.background, t.accent, 0.08);
  }
  if (row.hovered) return own ? style_.hover : Mix(t.background, t.text, 0.04);
  return own ? style_.background : t.background;
}

QRect AdaptiveDataTable::StickyBox(int height) const {
  const double scroll_x = rows_view_->horizontalScrollBar()->value();
  const double o = widths_.back() + style_.inset + style_.gap;
  const double left = StickyColumnLeft(table_width_, measured_, widths_.back(), style_.inset, style_.gap, scroll_x);
  return QRect(Px(left), 0, Px(o), height);
}

QMargins AdaptiveDataTable::StickyPadding() const {
  const double right_pad = style_.inset + (style_.last_padding > 0 ? style_.last_padding : style_.cell_padding);
  return QMargins(Px(style_.gap + style_.cell_padding), 0, Px(right_pad), 0);
}

void AdaptiveDataTable::PlaceStickyHeader(QWidget* cell) {
  // The header spans the rows' vertical scroll bar too: the title's fill
  // reaches the header's end, its titles stay over the rows' column.
  const int beyond = std::max(0, header_strip_->width() - rows_view_->viewport()->width());
  QRect box = StickyBox(Px(style_.header_height));
  box.setWidth(box.width() + beyond);
  QMargins padding = StickyPadding();
  padding.setRight(padding.right() + beyond);
  if (cell->geometry() != box) cell->setGeometry(box);
  if (cell->layout()->contentsMargins() != padding) cell->layout()->setContentsMargins(padding);
}

void AdaptiveDataTable::PlaceHeaderCell(QWidget* cell, std::size_t column, double x, int height) {
  if (!(style_.sticky && column + 1 == columns_.size())) {
    cell->setGeometry(Px(x), 0, Px(widths_[column]), height);
    return;
  }
  // The sticky column's title stays over the rows' sticky column, on the
  // header's own fill, whatever scrolls beneath.
  PlaceStickyHeader(cell);
  cell->setAutoFillBackground(true);
  QPalette palette = cell->palette();
  palette.setColor(QPalette::Window, ToQColor(kit_.colors.table_header));
  cell->setPalette(palette);
  cell->raise();
}

void AdaptiveDataTable::PlaceSticky(Row& row) {
  if (!style_.sticky || widths_.empty()) {
    row.sticky_->hide();
    return;
  }
  row.sticky_->layout()->setContentsMargins(StickyPadding());
  const QRect box = StickyBox(row.height());
  row.sticky_->setGeometry(box);
  // A cell the block covers paints only what shows left of it: nothing of
  // it under the block's edge and shadow.
  for (std::size_t c = 0; c + 1 < row.cells.size(); ++c) {
    QWidget* cell = row.cells[c];
    const int shown = box.left() - cell->x();
    const int kept = std::clamp(shown, 0, cell->width());
    // A covered cell is told each time (what it holds may be new).
    if (style_.shown_width && (kept < cell->width() || cell->property("shown-width") != kept)) {
      cell->setProperty("shown-width", kept);
      style_.shown_width(cell, static_cast<int>(c), kept);
    }
    if (shown >= cell->width()) {
      if (!cell->mask().isEmpty()) cell->clearMask();
    } else {
      // An empty mask would be none: a cell wholly under the block keeps a
      // point outside itself.
      const QRegion visible = shown > 0 ? QRegion(0, 0, shown, cell->height()) : QRegion(-1, -1, 1, 1);
      if (cell->mask() != visible) cell->setMask(visible);
    }
  }
  const bool edge = measured_ < table_width_;
  if (edge != row.sticky_->edge) {
    row.sticky_->edge = edge;
    if (edge) {
      auto* shadow = new QGraphicsDropShadowEffect(row.sticky_);
      shadow->setOffset(-6, 0);
      shadow->setBlurRadius(10);
      // Qt has no shadow spread: a lighter shadow stands for the inset one.
      shadow->setColor(QColor(0, 0, 0, 64));
      row.sticky_->setGraphicsEffect(shadow);
    } else {
      row.sticky_->setGraphicsEffect(nullptr);
    }
  }
  row.sticky_->show();
  row.sticky_->raise();
}

void AdaptiveDataTable::BindRows() {
  QWidget* viewport = rows_view_->viewport();
  const int row_h = std::max(1, Px(style_.row_height));
  const int scroll_y = rows_view_->verticalScrollBar()->value();
  const int scroll_x = rows_view_->horizontalScrollBar()->value();
  header_row_->move(-scroll_x, 0);
  if (style_.sticky && !widths_.empty()) {
    if (QWidget* cell =
            header_row_->findChild<QWidget*>(QString::number(columns_.size() - 1), Qt::FindDirectChildrenOnly)) {
      PlaceStickyHeader(cell);
    }
  }
  // The rows the viewport shows, a partly shown one at either end included.
  const int first = scroll_y / row_h;
  const int count = std::max(1, (scroll_y + std::max(1, viewport->height()) - 1) / row_h - first + 1);
  while (static_cast<int>(pool_.size()) < count) pool_.push_back(new Row(*this, viewport));
  const bool pointer = style_.click || state_.selectable;
  const int pool = static_cast<int>(pool_.size());
  // A row keeps its widget while it stays in view: index i lives in slot
  // i modulo the pool.
  for (int slot = 0; slot < pool; ++slot) {
    Row& row = *pool_[slot];
    int index = first - first % pool + slot;
    if (index < first) index += pool;
    if (index >= first + count || index >= rows_) {
      row.hide();
      row.index = -1;
      continue;
    }
    row.setGeometry(-scroll_x, index * row_h - scroll_y, Px(table_width_), row_h);
    SetPointingCursor(&row, pointer);
    std::string key = style_.row_key ? style_.row_key(index) : std::string();
    const bool rebuild = row.index != index || row.cells.size() != columns_.size() || key != row.key;
    const bool reuse = rebuild && style_.reuse_cells && style_.row_key && row.cells.size() == columns_.size() &&
                       (!style_.sticky || row.sticky_content);
    if (reuse) {
      row.index = index;
      row.key = std::move(key);
      double x = style_.inset;
      for (std::size_t c = 0; c < columns_.size(); ++c) {
        QWidget* cell = row.cells[c];
        cell->setGeometry(Px(x), Px(style_.padding_y), Px(widths_[c]), std::max(0, row_h - Px(2 * style_.padding_y)));
        x += widths_[c] + style_.gap;
        const bool sticky_cell = style_.sticky && c + 1 == columns_.size();
        if (!sticky_cell) {
          cell_(cell, index, static_cast<int>(c));
          if (style_.placed_cells) {
            ShowNewChildren(cell);
            static_cast<PlacedCell*>(cell)->Place();
          }
        }
      }
      if (style_.sticky) cell_(row.sticky_content, index, static_cast<int>(columns_.size() - 1));
    } else if (rebuild) {
      row.index = index;
      row.key = std::move(key);
      for (QWidget* c : row.cells) Discard(c);
      row.cells.clear();
      double x = style_.inset;
      for (std::size_t c = 0; c < columns_.size(); ++c) {
        const bool sticky_cell = style_.sticky && c + 1 == columns_.size();
        QWidget* cell;
        if (sticky_cell) {
          // Its place only: the sticky box above it holds what it shows.
          cell = new QWidget(&row);
          cell->setObjectName(QString::number(c));
          SetAccessibleRole(cell, QAccessible::Cell);
        } else {
          const double left = c == 0 && style_.first_padding > 0 ? style_.first_padding : style_.cell_padding;
          if (style_.placed_cells) {
            cell = new PlacedCell(&row, static_cast<int>(c), Px(left), Px(style_.cell_padding),
                                  AlignOf(columns_[c].align));
          } else {
            cell = CellBox(&row, static_cast<int>(c), left, style_.cell_padding, columns_[c].align);
          }
        }
        cell->setGeometry(Px(x), Px(style_.padding_y), Px(widths_[c]), std::max(0, row_h - Px(2 * style_.padding_y)));
        x += widths_[c] + style_.gap;
        // A new cell places its widget when it is first shown and sized.
        if (!sticky_cell) {
          cell_(cell, index, static_cast<int>(c));
          cell->show();
        }
        row.cells.push_back(cell);
      }
      ClearCell(row.sticky_);
      if (style_.sticky && !columns_.empty()) {
        cell_(row.sticky_, index, static_cast<int>(columns_.size() - 1));
        ShowNewChildren(row.sticky_);
        row.sticky_content = row.sticky_;
      }
      RestyleAll(&row, kit_);
    }
    PlaceSticky(row);
    row.show();
    // A kept row looks as before (its key covers the chosen state).
    if (rebuild || !style_.row_key) row.update();
  }
}

std::vector<QWidget*> AdaptiveDataTable::VisibleRows() const {
  std::vector<Row*> rows;
  for (Row* row : pool_) {
    if (row->isVisible() && row->index >= 0) rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end(), [](const Row* a, const Row* b) { return a->index < b->index; });
  return std::vector<QWidget*>(rows.begin(), rows.end());
}

int AdaptiveDataTable::RowIndexOf(const QWidget* row) const {
  for (const Row* r : pool_) {
    if (r == row) return r->index;
  }
  return -1;
}

}  // namespace wrenmoor::gui
