#include "gui/kit/select_popup.h"

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "gui/kit/accessible_controls.h"
#include "gui/kit/flyouts.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/scrolled.h"

namespace wrenmoor::gui {
namespace {

constexpr int kMinimumWidth = 140;
constexpr int kMaximumHeight = 320;
constexpr int kListHeight = 310;
constexpr int kListPadding = 4;

}  // namespace

int SelectPopupWidth(int trigger_width, int window_width) {
  int width = std::max(kMinimumWidth, trigger_width);
  if (window_width > 24) width = std::min(width, window_width - 24);
  return width;
}

class SelectPopup::RowButton : public Hovering<QAbstractButton> {
 public:
  RowButton(SelectPopup& owner, int index) : Hovering<QAbstractButton>(nullptr), owner_(owner), index_(index) {
    const Row& row = owner.options_[static_cast<std::size_t>(index)];
    setObjectName(QStringLiteral("option-%1").arg(index));
    setAccessibleName(row.label);
    // Checked when it is the bound value; a click chooses it whatever it was.
    SetAccessibleRole(this, QAccessible::MenuItem);
    setCheckable(true);
    setChecked(index == owner.selected_);
    setEnabled(!row.disabled);
    if (!row.disabled) setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setMinimumHeight(owner.compact_ ? 28 : 32);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::pressed, this, [this] { update(); });
    connect(this, &QAbstractButton::clicked, this, [this] { owner_.Pick(index_); });
  }
  QSize sizeHint() const override {
    const Row& row = owner_.options_[static_cast<std::size_t>(index_)];
    const double text = QFontMetricsF(Font()).horizontalAdvance(row.label);
    const double width = 8 + 14 + 6 + (row.icon ? 14 + 6 : 0) + text + 8;
    return QSize(static_cast<int>(std::ceil(width)), owner_.compact_ ? 28 : 32);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Row& row = owner_.options_[static_cast<std::size_t>(index_)];
    const ThemeRecord& t = owner_.style_.theme;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const Color background = owner_.RowBackground(index_);
    if (background.a > 0) {
      QPainterPath path;
      path.addRoundedRect(QRectF(rect()), 5, 5);
      p.fillPath(path, ToQColor(background));
    }
    const bool selected = index_ == owner_.selected_;
    QColor text = ToQColor(t.text);
    if (row.disabled) text.setAlphaF(text.alphaF() * 0.5);
    double x = 8;
    const double mid = (height() - 14) / 2.0;
    // The mark keeps its place on every row so that the labels line up.
    if (selected) p.drawPixmap(QPointF(x, mid), icons::Check().Pixmap(QSize(14, 14), text, devicePixelRatioF()));
    x += 14 + 6;
    if (row.icon) {
      p.drawPixmap(QPointF(x, mid), row.icon->Pixmap(QSize(14, 14), text, devicePixelRatioF()));
      x += 14 + 6;
    }
    p.setFont(Font());
    p.setPen(text);
    const QRectF label(x, 0, std::max(0.0, width() - x - 8), height());
    p.drawText(label, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
               QFontMetricsF(Font()).elidedText(row.label, Qt::ElideRight, label.width()));
  }

 private:
  QFont Font() const {
    QFont f = font();
    f.setPixelSize(owner_.compact_ ? 12 : 13);
    f.setWeight(index_ == owner_.selected_ ? QFont::Medium : QFont::Normal);
    return f;
  }

  SelectPopup& owner_;
  int index_;
};

SelectPopup::SelectPopup(QWidget* trigger, std::vector<Row> rows, int selected, bool compact, const KitStyle& style,
                         std::function<void(int)> choose, std::function<void()> closed)
    : QFrame(trigger, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint),
      trigger_(trigger),
      options_(std::move(rows)),
      selected_(selected),
      compact_(compact),
      style_(style),
      choose_(std::move(choose)),
      closed_(std::move(closed)) {
  setObjectName(trigger->objectName() + QStringLiteral("-menu"));
  setAccessibleName(trigger->accessibleName());
  SetAccessibleRole(this, QAccessible::PopupMenu);
  setAttribute(Qt::WA_DeleteOnClose);
  setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 8px; }")
                    .arg(objectName(), Css(style.colors.popover), Css(style.colors.control_border)));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(1, 1, 1, 1);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("options"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ClearScrolledBackground(scroll_);
  auto* list = new QWidget;
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(kListPadding, kListPadding, kListPadding, kListPadding);
  column->setSpacing(0);
  for (int i = 0; i < static_cast<int>(options_.size()); ++i) {
    auto* row = new RowButton(*this, i);
    column->addWidget(row);
    rows_.push_back(row);
  }
  scroll_->setWidget(list);
  outer->addWidget(scroll_);
  const int content = list->sizeHint().height();
  scroll_->setFixedHeight(std::min(content, kListHeight));
  const int window_width = trigger->window() ? trigger->window()->width() : 0;
  setFixedWidth(SelectPopupWidth(trigger->width(), window_width));
  setMaximumHeight(kMaximumHeight);
  adjustSize();
}

void SelectPopup::Open() {
  // Where the screen leaves less room than the list asks, the list takes
  // the room there is and scrolls.
  OpenFitted(this, trigger_, "bottom-start", 5);
  show();
  setFocus(Qt::PopupFocusReason);
  if (selected_ >= 0) scroll_->ensureWidgetVisible(rows_[static_cast<std::size_t>(selected_)], 0, kListPadding);
}

QAbstractButton* SelectPopup::row(int index) const { return rows_.at(static_cast<std::size_t>(index)); }

Color SelectPopup::RowBackground(int index) const {
  if (index < 0 || index >= row_count()) return Color{};
  const RowButton* row = rows_[static_cast<std::size_t>(index)];
  const bool enabled = !options_[static_cast<std::size_t>(index)].disabled;
  if (enabled && (index == highlighted_ || row->hovered() || row->isDown())) return style_.colors.accent_soft;
  if (index == selected_) return style_.colors.accent_softer;
  return Color{};
}

void SelectPopup::Highlight(int index) {
  highlighted_ = index;
  if (index >= 0) scroll_->ensureWidgetVisible(rows_[static_cast<std::size_t>(index)], 0, kListPadding);
  for (RowButton* row : rows_) row->update();
}

void SelectPopup::Pick(int index) {
  if (index < 0 || index >= row_count() || options_[static_cast<std::size_t>(index)].disabled) return;
  // Closed first: the choice can rebuild or delete the select that owns
  // this list, and the callback outlives the list as a copy.
  auto choose = choose_;
  close();
  if (choose) choose(index);
}

void SelectPopup::keyPressEvent(QKeyEvent* event) {
  const int count = row_count();
  auto step = [&](int from, int direction) {
    for (int i = from + direction; i >= 0 && i < count; i += direction) {
      if (!options_[static_cast<std::size_t>(i)].disabled) return i;
    }
    return from;
  };
  switch (event->key()) {
    case Qt::Key_Down:
      Highlight(step(highlighted_ >= 0 ? highlighted_ : selected_, 1));
      return;
    case Qt::Key_Up:
      Highlight(step(highlighted_ >= 0 ? highlighted_ : (selected_ >= 0 ? selected_ : count), -1));
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      Pick(highlighted_);
      return;
    case Qt::Key_Escape:
      close();
      return;
    default:
      QFrame::keyPressEvent(event);
  }
}

// Tab and Shift+Tab close the list and move on from its select, as they
// do there.
bool SelectPopup::focusNextPrevChild(bool next) {
  QPointer<QWidget> trigger = trigger_;
  close();
  if (trigger) {
    trigger->setFocus(Qt::TabFocusReason);
    QKeyEvent key(QEvent::KeyPress, next ? Qt::Key_Tab : Qt::Key_Backtab, next ? Qt::NoModifier : Qt::ShiftModifier);
    QCoreApplication::sendEvent(trigger, &key);
  }
  return true;
}

void SelectPopup::hideEvent(QHideEvent* event) {
  QFrame::hideEvent(event);
  if (auto closed = std::exchange(closed_, nullptr)) closed();
}

}  // namespace wrenmoor::gui
