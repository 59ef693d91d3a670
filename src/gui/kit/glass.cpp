#include "gui/kit/glass.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "gui/kit/flyouts.h"
#include "gui/kit/qt_colors.h"

namespace wrenmoor::gui {
namespace {

constexpr char kPlainProperty[] = "plainGlassControls";

bool IsPlain(const QWidget* w) { return w->property(kPlainProperty).toBool(); }

constexpr int kModalShadowBlur = 30;
constexpr int kModalShadowDrop = 10;
constexpr int kModalShadowAlpha = 77;

// One pass of a box blur of `radius` over the rows (or, `vertical`, the
// columns) of an 8-bit alpha image.
void BoxBlur(QImage& alpha, int radius, bool vertical) {
  const int lines = vertical ? alpha.width() : alpha.height();
  const int length = vertical ? alpha.height() : alpha.width();
  const qsizetype stride = alpha.bytesPerLine();
  std::vector<int> line(static_cast<std::size_t>(length));
  const int window = 2 * radius + 1;
  for (int l = 0; l < lines; ++l) {
    uchar* first = vertical ? alpha.bits() + l : alpha.scanLine(l);
    const qsizetype step = vertical ? stride : 1;
    for (int i = 0; i < length; ++i) line[static_cast<std::size_t>(i)] = first[i * step];
    const auto at = [&](int i) { return i < 0 || i >= length ? 0 : line[static_cast<std::size_t>(i)]; };
    int sum = 0;
    for (int i = -radius; i <= radius; ++i) sum += at(i);
    for (int i = 0; i < length; ++i) {
      first[i * step] = static_cast<uchar>(sum / window);
      sum += at(i + radius + 1) - at(i - radius);
    }
  }
}

// The soft shadow of a rounded panel of `size`, `blur` wide on each side:
// three box blurs come close to a Gaussian one.
QImage PanelShadow(QSize size, double corner, int blur) {
  QImage alpha(size.width() + 2 * blur, size.height() + 2 * blur, QImage::Format_Alpha8);
  alpha.fill(0);
  {
    QPainter p(&alpha);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 255));
    p.drawRoundedRect(QRectF(blur, blur, size.width(), size.height()), corner, corner);
  }
  const int radius = std::max(1, blur / 3);
  for (int pass = 0; pass < 3; ++pass) {
    BoxBlur(alpha, radius, false);
    BoxBlur(alpha, radius, true);
  }
  QImage shadow(alpha.size(), QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < alpha.height(); ++y) {
    const uchar* from = alpha.constScanLine(y);
    auto* to = reinterpret_cast<QRgb*>(shadow.scanLine(y));
    for (int x = 0; x < alpha.width(); ++x) to[x] = qRgba(0, 0, 0, from[x] * kModalShadowAlpha / 255);
  }
  return shadow;
}

// A widget's name, or its class's where it has none.
QString NameOf(const QWidget* w) {
  return w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
}

// The names from `top` down to `w`; none when `w` is not below `top`.
QStringList NamesBelow(const QWidget* top, const QWidget* w) {
  QStringList names;
  for (; w && w != top; w = w->parentWidget()) names.prepend(NameOf(w));
  if (w != top) names.clear();
  return names;
}

bool TakesFocus(const QWidget* w) { return w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus); }

// The control below `window` that stands where one of `path` stood, at
// `center`: a row made again names its controls as before.
QWidget* Successor(QWidget* window, const QStringList& path, QPoint center, const QWidget* outside) {
  QWidget* found = nullptr;
  int nearest = std::numeric_limits<int>::max();
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (NameOf(w) != path.back() || (outside && outside->isAncestorOf(w)) || !TakesFocus(w) ||
        NamesBelow(window, w) != path) {
      continue;
    }
    const int distance = (w->mapTo(window, w->rect().center()) - center).manhattanLength();
    if (distance < nearest) {
      nearest = distance;
      found = w;
    }
  }
  return found;
}

// Where the focus was before the control holding it was hidden, and the
// control Qt moved it to then. A view that makes its rows again hides the
// old ones, often from a click on one of their buttons: the focus goes on
// to the control that took the hidden one's place, and a dialog that the
// same click opens goes back there when it closes.
class StrandedFocus : public QObject {
 public:
  struct Place {
    QPointer<QWidget> window;
    QStringList path;
    QPoint center;
  };

  static StrandedFocus& Get() {
    static QPointer<StrandedFocus> stranded;
    if (!stranded) stranded = new StrandedFocus(qApp);
    return *stranded;
  }

  // Where the focus was stranded from, if `focus` is where it went.
  const Place* From(const QWidget* focus) const {
    return !place_.path.isEmpty() && place_.window && moved_to_ == focus ? &place_ : nullptr;
  }

 private:
  explicit StrandedFocus(QObject* parent) : QObject(parent) {
    connect(qApp, &QApplication::focusChanged, this, &StrandedFocus::Changed);
  }

  void Changed(QWidget* old, QWidget* now) {
    // A dialog closing hides its controls: no row was made again there.
    bool stranded = old && !old->isVisible() && !old->isWindow();
    for (QWidget* w = old; stranded && w && !w->isWindow(); w = w->parentWidget()) {
      if (dynamic_cast<FloatingModal*>(w)) stranded = false;
    }
    if (!stranded) {
      place_ = {};
      moved_to_ = nullptr;
      return;
    }
    // A rebuild hides row after row: the focus may be moved on again from
    // where it landed; it was stranded from the first.
    const bool again = !place_.path.isEmpty() && moved_to_ == old;
    if (!again) {
      QWidget* window = old->window();
      place_ = {window, NamesBelow(window, old), old->mapTo(window, old->rect().center())};
    }
    moved_to_ = now;
    // Once the rebuild is done; only what the same event did counts.
    if (!settle_queued_) {
      settle_queued_ = true;
      QMetaObject::invokeMethod(this, &StrandedFocus::Settle, Qt::QueuedConnection);
    }
  }

  void Settle() {
    settle_queued_ = false;
    const Place place = std::exchange(place_, {});
    QWidget* landed = std::exchange(moved_to_, nullptr);
    if (place.path.isEmpty() || !place.window || QApplication::focusWidget() != landed) return;
    if (QWidget* successor = Successor(place.window, place.path, place.center, nullptr)) {
      successor->setFocus(Qt::OtherFocusReason);
    }
  }

  Place place_;
  QPointer<QWidget> moved_to_;
  bool settle_queued_ = false;
};

// Follows the window's size.
void Cover(QWidget* overlay) {
  if (QWidget* window = overlay->parentWidget()) overlay->setGeometry(window->rect());
}

}  // namespace

int TitleBarHeight(const QWidget* window) {
  if (!window) return 0;
  const QVariant v = window->property("titleBarHeight");
  return v.isValid() ? v.toInt() : 0;
}

void MarkPlainControls(QWidget* container) { container->setProperty(kPlainProperty, true); }

QVBoxLayout* GlassPage(QWidget* page) {
  auto* box = new QWidget(page);
  box->setObjectName(QStringLiteral("glass-page"));
  box->setMinimumSize(0, 0);
  box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* box_layout = new QVBoxLayout(box);
  box_layout->setContentsMargins(0, 0, 0, 0);
  auto* content = new QWidget(box);
  content->setObjectName(QStringLiteral("content"));
  content->setMinimumHeight(0);
  box_layout->addWidget(content);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (!page->layout()) {
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
  }
  page->layout()->addWidget(box);
  return column;
}

// ---- FloatingModal

FloatingModal::FloatingModal(QWidget* window) : QWidget(window) {
  StrandedFocus::Get();
  setObjectName(QStringLiteral("modal-backdrop"));
  setFocusPolicy(Qt::StrongFocus);
  panel_ = new QFrame(this);
  panel_->setObjectName(QStringLiteral("modal-panel"));
  content_ = new QVBoxLayout(panel_);
  // The backdrop draws the panel's shadow: a shadow effect on the panel
  // would paint all of it again for each change inside it (a caret's blink).
  panel_->installEventFilter(this);
  window->installEventFilter(this);
  // The panel draws in the window's font: under a style sheet it would keep
  // the application's, whatever the window was given since.
  panel_->setFont(window->font());
  hide();
  Restyle(style_);
}

void FloatingModal::SetPanelWidth(int width, double max_fraction) {
  panel_width_ = width;
  max_fraction_ = max_fraction;
  Place();
}

void FloatingModal::SetPanelHeight(int height, double max_fraction) {
  if (height == panel_height_ && max_fraction == max_height_fraction_) return;
  panel_height_ = height;
  max_height_fraction_ = max_fraction;
  Place();
}

void FloatingModal::Restyle(const KitStyle& style) {
  style_ = style;
  const double s = style.spacing();
  const int pad = static_cast<int>(std::lround(5 * s));
  content_->setContentsMargins(pad, pad, pad, pad);
  content_->setSpacing(static_cast<int>(std::lround(3 * s)));
  panel_->setStyleSheet(QStringLiteral("QFrame#modal-panel { background: %1; border-radius: %2px; }")
                            .arg(Css(style.theme.background))
                            .arg(2.5 * s));
  Place();
}

void FloatingModal::Open() {
  if (open_) return;
  open_ = true;
  before_ = QApplication::focusWidget();
  before_path_.clear();
  if (const StrandedFocus::Place* from = StrandedFocus::Get().From(before_);
      from && parentWidget() && from->window == parentWidget()->window()) {
    // What opened it was hidden as its view made its rows again.
    before_ = nullptr;
    before_path_ = from->path;
    before_center_ = from->center;
  } else if (before_ && parentWidget() && !isAncestorOf(before_)) {
    QWidget* window = parentWidget()->window();
    before_path_ = NamesBelow(window, before_);
    before_center_ = before_->mapTo(window, before_->rect().center());
  }
  if (shade_) {
    shade_->show();
    shade_->raise();
  }
  Cover(this);
  Place();
  show();
  raise();
  // A dialog waits for the user: its window comes to the front, over the
  // browsers the program started.
  if (QWidget* window = parentWidget() ? parentWidget()->window() : nullptr; window && window->isVisible()) {
    if (window->isMinimized()) window->showNormal();
    window->raise();
    window->activateWindow();
  }
  setFocus(Qt::OtherFocusReason);
}

void FloatingModal::Close() {
  if (!open_) return;
  open_ = false;
  hide();
  if (shade_) shade_->hide();
  // The focus goes back to where it was before, often what opened it; to
  // the control that took its place where its row was made again.
  QWidget* back = before_ && before_->isVisible() && before_->isEnabled() ? before_.data() : nullptr;
  if (!back && !before_path_.isEmpty() && parentWidget()) {
    back = Successor(parentWidget()->window(), before_path_, before_center_, this);
  }
  if (back) back->setFocus(Qt::OtherFocusReason);
  before_ = nullptr;
  before_path_.clear();
  if (closed_) closed_();
}

int FloatingModal::AvailableHeight() const {
  const QWidget* window = parentWidget();
  if (!window) return 0;
  const int top = TitleBarHeight(window) > 0 ? std::max(48, TitleBarHeight(window)) : 0;
  // Below the title bar, with the same margin above and below.
  return std::max(0, static_cast<int>(window->height() - top - 10 * style_.spacing()));
}

void FloatingModal::Place() {
  QWidget* window = parentWidget();
  if (!window) return;
  const double s = style_.spacing();
  const int top = TitleBarHeight(window) > 0 ? std::max(48, TitleBarHeight(window)) : 0;
  const int max_w = static_cast<int>(window->width() - 10 * s);
  const int max_h = AvailableHeight();
  int w = panel_width_ > 0 ? panel_width_ : panel_->sizeHint().width();
  w = std::min({w, max_w, static_cast<int>(window->width() * max_fraction_)});
  panel_->setMaximumSize(std::max(0, max_w), std::max(0, max_h));
  panel_->setMinimumHeight(0);
  panel_->setFixedWidth(std::max(0, w));
  int h = panel_->heightForWidth(w) > 0 ? panel_->heightForWidth(w) : panel_->sizeHint().height();
  if (panel_height_ > 0) h = std::min(panel_height_, static_cast<int>(window->height() * max_height_fraction_));
  h = std::min(h, std::max(0, max_h));
  const int area = height() - top;
  panel_->setGeometry((width() - w) / 2, top + std::max(0, (area - h) / 2), w, h);
}

void FloatingModal::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int top = TitleBarHeight(parentWidget()) > 0 ? std::max(48, TitleBarHeight(parentWidget())) : 0;
  p.fillRect(rect().adjusted(0, top, 0, 0), QColor(0, 0, 0, 102));
  if (!panel_->isVisible() || panel_->size().isEmpty()) return;
  const double corner = 2.5 * style_.spacing();
  if (shadow_for_ != panel_->size() || shadow_corner_ != corner) {
    shadow_ = PanelShadow(panel_->size(), corner, kModalShadowBlur);
    shadow_for_ = panel_->size();
    shadow_corner_ = corner;
  }
  p.drawImage(panel_->pos() + QPoint(-kModalShadowBlur, kModalShadowDrop - kModalShadowBlur), shadow_);
}

// A click on the backdrop never closes an application dialog.
void FloatingModal::mousePressEvent(QMouseEvent* event) { event->accept(); }

void FloatingModal::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    if (!dismiss_ || dismiss_()) Close();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool FloatingModal::focusNextPrevChild(bool next) {
  // Closing: the focus leaves for the window.
  if (!open_ || !isVisible()) return QWidget::focusNextPrevChild(next);
  const auto takes_tab = [this](QWidget* w) {
    return panel_->isAncestorOf(w) && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) &&
           !w->focusProxy();
  };
  QWidget* from = focusWidget();
  if (!from || !panel_->isAncestorOf(from)) from = this;
  QWidget* w = from;
  do {
    w = next ? w->nextInFocusChain() : w->previousInFocusChain();
    if (takes_tab(w)) {
      w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      return true;
    }
  } while (w != from);
  return true;
}

bool FloatingModal::eventFilter(QObject* watched, QEvent* event) {
  // The shadow moves and grows with the panel.
  if (watched == panel_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) update();
  if (watched == parentWidget() && event->type() == QEvent::Resize && open_) {
    Cover(this);
    Place();
  }
  if (watched == parentWidget() && event->type() == QEvent::FontChange) panel_->setFont(parentWidget()->font());
  // Content that changed its size while the dialog shows: the panel follows.
  if (watched == panel_ && event->type() == QEvent::LayoutRequest && open_) Place();
  return QWidget::eventFilter(watched, event);
}

// ---- ModalShade

ModalShade::ModalShade(QWidget* window) : QWidget(window) {
  setObjectName(QStringLiteral("modal-shade"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  window->installEventFilter(this);
  Cover(this);
  hide();
}

void ModalShade::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, 85));
}

bool ModalShade::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) Cover(this);
  return QWidget::eventFilter(watched, event);
}

// ---- FloatingPopover

FloatingPopover::FloatingPopover(QWidget* anchor, const std::string& key)
    : QFrame(anchor, Qt::Popup | Qt::FramelessWindowHint), anchor_(anchor) {
  setObjectName(QString::fromStdString(key));
  content_ = new QVBoxLayout(this);
  content_->setContentsMargins(8, 8, 8, 8);
}

void FloatingPopover::Open(bool end_aligned) {
  adjustSize();
  OpenFitted(this, anchor_, end_aligned ? "bottom-end" : "bottom-start", 0);
  show();
}

void FloatingPopover::hideEvent(QHideEvent* event) {
  QFrame::hideEvent(event);
  if (closed_) closed_();
}

// ---- HeaderRowLayout

HeaderRowLayout::HeaderRowLayout(QWidget* parent) : QHBoxLayout(parent) {}

bool HeaderRowLayout::SetWrapping(bool wrapping) {
  if (wrapping == wrapping_) return false;
  wrapping_ = wrapping;
  invalidate();
  if (QWidget* w = parentWidget()) w->updateGeometry();
  return true;
}

bool HeaderRowLayout::hasHeightForWidth() const { return wrapping_ || QHBoxLayout::hasHeightForWidth(); }

WrapResult HeaderRowLayout::Wrap(int width, std::vector<QLayoutItem*>& items) const {
  std::vector<WrapItem> wrap;
  for (int i = 0; i < count(); ++i) {
    QLayoutItem* item = itemAt(i);
    if (QSpacerItem* spacer = item->spacerItem()) {
      items.push_back(item);
      wrap.push_back(WrapItem{static_cast<double>(spacer->sizeHint().width()), 0, true,
                              (spacer->expandingDirections() & Qt::Horizontal) != 0});
      continue;
    }
    if (item->isEmpty()) continue;
    const QSize hint = item->sizeHint().expandedTo(item->minimumSize()).boundedTo(item->maximumSize());
    const int w = std::min(hint.width(), std::max(width, item->minimumSize().width()));
    const int h = item->hasHeightForWidth() ? item->heightForWidth(w) : hint.height();
    items.push_back(item);
    wrap.push_back(WrapItem{static_cast<double>(w), static_cast<double>(h)});
  }
  return WrapRow(wrap, width, std::max(0, spacing()));
}

int HeaderRowLayout::heightForWidth(int width) const {
  if (!wrapping_) return QHBoxLayout::heightForWidth(width);
  if (width != cached_width_) {
    const QMargins m = contentsMargins();
    std::vector<QLayoutItem*> items;
    cached_height_ =
        static_cast<int>(std::ceil(Wrap(width - m.left() - m.right(), items).height)) + m.top() + m.bottom();
    cached_width_ = width;
  }
  return cached_height_;
}

int HeaderRowLayout::minimumHeightForWidth(int width) const {
  return wrapping_ ? heightForWidth(width) : QHBoxLayout::minimumHeightForWidth(width);
}

QSize HeaderRowLayout::minimumSize() const {
  if (!wrapping_) return QHBoxLayout::minimumSize();
  // As narrow as the widest item's minimum; as tall as one line.
  int width = 0;
  for (int i = 0; i < count(); ++i) {
    QLayoutItem* item = itemAt(i);
    if (!item->isEmpty()) width = std::max(width, item->minimumSize().width());
  }
  const QMargins m = contentsMargins();
  return QSize(width + m.left() + m.right(), QHBoxLayout::minimumSize().height());
}

Qt::Orientations HeaderRowLayout::expandingDirections() const {
  return wrapping_ ? Qt::Orientations() : QHBoxLayout::expandingDirections();
}

void HeaderRowLayout::setGeometry(const QRect& rect) {
  if (!wrapping_) {
    QHBoxLayout::setGeometry(rect);
    return;
  }
  QLayout::setGeometry(rect);
  const QRect area = rect.marginsRemoved(contentsMargins());
  std::vector<QLayoutItem*> items;
  const WrapResult lines = Wrap(area.width(), items);
  // The lines sit in the middle of a taller row.
  const int top = area.top() + std::max(0, static_cast<int>((area.height() - lines.height) / 2));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const WrapPlacement& p = lines.items[i];
    items[i]->setGeometry(QRect(area.left() + static_cast<int>(std::lround(p.x)),
                                top + static_cast<int>(std::lround(p.y)), static_cast<int>(std::lround(p.width)),
                                static_cast<int>(std::lround(p.height))));
  }
}

void HeaderRowLayout::invalidate() {
  cached_width_ = -1;
  QHBoxLayout::invalidate();
}

// ---- HeaderRow

HeaderRow::HeaderRow(double reserve, QWidget* parent) : QWidget(parent), reserve_(reserve) {
  setObjectName(QStringLiteral("header-row"));
  QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setMinimumWidth(0);
  row_ = new HeaderRowLayout(this);
  row_->setContentsMargins(0, 0, 0, 0);
  row_->setSpacing(8);
  row_->setSizeConstraint(QLayout::SetNoConstraint);
}

bool HeaderRow::adaptive() const {
  const QWidget* w = window();
  return w && AdaptiveHeader(w->width());
}

std::vector<HeaderRow::Entry> HeaderRow::Collect() const {
  std::vector<Entry> out;
  std::function<void(QLayout*, int)> walk = [&](QLayout* layout, int top) {
    for (int i = 0; i < layout->count(); ++i) {
      QLayoutItem* item = layout->itemAt(i);
      const int index = top >= 0 ? top : i;
      if (QLayout* inner = item->layout()) {
        walk(inner, index);
        continue;
      }
      QWidget* w = item->widget();
      if (!w || IsPlain(w)) continue;
      auto* control = dynamic_cast<HeaderParticipant*>(w);
      auto* input = dynamic_cast<HeaderInputParticipant*>(w);
      if (control || input) {
        out.push_back(Entry{w, control, input, index});
      } else if (w->layout()) {
        walk(w->layout(), index);
      }
    }
  };
  walk(row_, -1);
  return out;
}

void HeaderRow::Refresh() {
  entries_ = Collect();
  const bool adaptive_now = adaptive();
  if (!adaptive_now) overflow_wrap_ = false;
  row_->SetWrapping(!adaptive_now || overflow_wrap_);
  if (form_) form_(adaptive_now && !overflow_wrap_);
  if (!adaptive_now) {
    for (const Entry& e : entries_) {
      if (e.control) e.control->SetCompact(false);
      if (e.input) e.widget->setMinimumWidth(static_cast<int>(std::ceil(e.input->HeaderMinimum())));
    }
    return;
  }
  layout_.Begin();
  for (const Entry& e : entries_) {
    if (e.control)
      layout_.Control(e.control->HeaderState(), e.control->HeaderPriority(), e.control->HeaderLabel().toStdString());
    if (e.input) layout_.Input(e.widget, e.input->HeaderMinimum(), e.input->HeaderSearch());
  }
  const bool reset = layout_.End(style_.theme.font_size);
  std::size_t item = 0, input = 0;
  for (const Entry& e : entries_) {
    if (e.control) {
      const HeaderItem& declared = layout_.items()[item++];
      e.control->SetCompact(declared.compact);
      if (e.control->HeaderPriority() >= 0 || dynamic_cast<Button*>(e.widget)) e.widget->setFixedHeight(32);
    }
    if (e.input) {
      const HeaderInput& declared = layout_.inputs()[input++];
      e.widget->setMinimumWidth(static_cast<int>(std::ceil(layout_.InputMinimum(declared))));
      e.widget->setFixedHeight(32);
    }
  }
  if (reset) {
    QTimer::singleShot(0, this, [this] { Refresh(); });
    return;
  }
  ScheduleStep();
}

void HeaderRow::ScheduleStep() {
  if (step_pending_) return;
  step_pending_ = true;
  QTimer::singleShot(0, this, [this] { Step(); });
}

// After the layout: the natural right edge of every registered control,
// with the row's items at their preferred widths one after the other.
void HeaderRow::Step() {
  step_pending_ = false;
  // A hidden row's children measure nothing; it steps again once shown.
  if (!adaptive() || !isVisible()) return;
  std::vector<double> item_rights, input_rights;
  std::vector<double> top_right(row_->count(), 0);
  double x = row_->contentsMargins().left();
  for (int i = 0; i < row_->count(); ++i) {
    QLayoutItem* item = row_->itemAt(i);
    if (item->spacerItem() && item->expandingDirections() & Qt::Horizontal) {
      top_right[i] = x;
      continue;
    }
    int w = item->sizeHint().width();
    if (QWidget* widget = item->widget(); widget && !widget->isVisible()) w = 0;
    if (auto* in = item->widget() ? dynamic_cast<HeaderInputParticipant*>(item->widget()) : nullptr) {
      w = std::max(w, item->widget()->minimumWidth());
      (void)in;
    }
    x += w;
    top_right[i] = x;
    if (w > 0) x += row_->spacing();
  }
  for (const Entry& e : entries_) {
    // A control whose row item is gone since the last collection.
    if (e.top_index < 0 || static_cast<std::size_t>(e.top_index) >= top_right.size()) continue;
    const double right = top_right[e.top_index];
    if (e.control) item_rights.push_back(right);
    if (e.input) input_rights.push_back(right);
  }
  if (overflow_wrap_) {
    // Wrapped with everything collapsed: one line again once it fits.
    if (width() > unwrap_above_) {
      overflow_wrap_ = false;
      Refresh();
    }
    return;
  }
  if (layout_.Fit(0, width(), reserve_, item_rights, input_rights)) {
    Refresh();
    return;
  }
  // Nothing left to collapse and still too wide: the row wraps rather than
  // squeezing its controls below their widths.
  double right = 0;
  for (double r : top_right) right = std::max(right, r);
  if (layout_.Exhausted() && right > width() - reserve_ + 0.5) {
    overflow_wrap_ = true;
    unwrap_above_ = right + reserve_ + 24;
    Refresh();
  }
}

void HeaderRow::Restyle(const KitStyle& style) {
  style_ = style;
  Refresh();
}

void HeaderRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Refresh();
}

bool HeaderRow::event(QEvent* event) {
  if (event->type() == QEvent::Show || event->type() == QEvent::ParentChange) {
    QWidget* w = window();
    if (w != watched_) {
      if (watched_) watched_->removeEventFilter(this);
      watched_ = w != this ? w : nullptr;
      if (watched_) watched_->installEventFilter(this);
    }
  }
  const bool handled = QWidget::event(event);
  // A child was shown, hidden or changed its size hint after the last
  // step measured the row (a page fills its toolbar as its data arrives,
  // perhaps while another page shows): the row is measured again.
  if ((event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show) && adaptive()) ScheduleStep();
  return handled;
}

bool HeaderRow::eventFilter(QObject* watched, QEvent* event) {
  // The window crossed the adaptive width while the row kept its size.
  if (watched == watched_ && event->type() == QEvent::Resize && adaptive() == row_->wrapping()) Refresh();
  return QWidget::eventFilter(watched, event);
}

// ---- BatchActions

BatchActions::BatchActions(const QString& label, QWidget* parent) : QWidget(parent), label_(label) {
  setObjectName(QStringLiteral("glass-batch-actions"));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  inline_ = new QWidget(this);
  inline_->setObjectName(QStringLiteral("batch-actions-inline"));
  actions_layout_ = new QHBoxLayout(inline_);
  actions_layout_->setContentsMargins(0, 0, 0, 0);
  actions_layout_->setSpacing(8);
  row->addWidget(inline_);
  menu_ = new Button("batch-menu", label, &icons::Ellipsis(), kButtonGhost, this);
  MarkPlainControls(menu_);
  menu_->hide();
  row->addWidget(menu_);
  popover_ = new FloatingPopover(menu_, "batch-actions");
  connect(menu_, &QAbstractButton::clicked, this, [this] {
    if (popover_->isVisible()) {
      popover_->hide();
    } else {
      popover_->Open();
    }
  });
}

void BatchActions::Restyle(const KitStyle& style) {
  popover_->setStyleSheet(QStringLiteral("QFrame#batch-actions { background: %1; border: 1px solid %2;"
                                         " border-radius: 10px; }")
                              .arg(Css(style.colors.popover), Css(style.colors.control_border)));
}

void BatchActions::SetCompact(bool compact) {
  if (compact == compact_) return;
  compact_ = compact;
  if (compact) {
    popover_->content()->addWidget(inline_);
    menu_->show();
  } else {
    popover_->hide();
    menu_->hide();
    static_cast<QHBoxLayout*>(layout())->insertWidget(0, inline_);
    inline_->show();
  }
  updateGeometry();
}

QSize BatchActions::sizeHint() const {
  if (compact_) return menu_->sizeHint();
  return inline_->sizeHint();
}

}  // namespace wrenmoor::gui
