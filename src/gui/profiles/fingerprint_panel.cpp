#include "gui/profiles/fingerprint_panel.h"

#include <QBoxLayout>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

#include "gui/kit/qt_colors.h"
#include "gui/kit/scrolled.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Room around the panel for its shadow (offset 0 × 8, blur 32).
constexpr int kShadowSide = 32;
// The blur reaches 32 each way and the shadow sits 8 lower, so 32 - 8 = 24 are needed above and 32
// + 8 = 40 below. A smaller margin would cut the shadow off.
constexpr int kShadowTop = 24;
constexpr int kShadowBottom = 40;
constexpr int kWidth = 430;
constexpr int kLabelWidth = 74;
constexpr int kRowsMaxHeight = 465;

QFont Sized(QFont f, int size, int weight = QFont::Normal) {
  f.setPixelSize(size);
  f.setWeight(static_cast<QFont::Weight>(weight));
  return f;
}

void Colour(QWidget* w, Color c) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, ToQColor(c));
  w->setPalette(p);
}

}  // namespace

FingerprintPanel::FingerprintPanel(QWidget* anchor, const profiles::FingerprintSummary& summary, const KitStyle& style)
    : QFrame(anchor, Qt::ToolTip | Qt::FramelessWindowHint) {
  setObjectName("fingerprint-panel");
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(kShadowSide, kShadowTop, kShadowSide, kShadowBottom);
  panel_ = new QFrame(this);
  panel_->setObjectName("fingerprint-details");
  panel_->setStyleSheet(QStringLiteral("QFrame#fingerprint-details { background: %1; border: 1px solid %2; "
                                       "border-radius: 9px; }")
                            .arg(Css(style.colors.popover), Css(style.theme.border)));
  auto* shadow = new QGraphicsDropShadowEffect(panel_);
  shadow->setOffset(0, 8);
  shadow->setBlurRadius(32);
  shadow->setColor(QColor(0, 0, 0, 69));
  panel_->setGraphicsEffect(shadow);
  outer->addWidget(panel_);
  auto* column = new QVBoxLayout(panel_);
  column->setContentsMargins(15, 13, 15, 13);
  column->setSpacing(11);
  auto* title = new QLabel(Q(locales::ProfilesFingerprintDetails()), panel_);
  title->setObjectName("fingerprint-title");
  title->setFont(Sized(title->font(), 12, QFont::DemiBold));
  Colour(title, style.theme.text);
  column->addWidget(title);
  auto* scroll = new QScrollArea(panel_);
  scroll->setObjectName("fingerprint-rows");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ClearScrolledBackground(scroll);
  auto* body = new QWidget();
  auto* rows = new QVBoxLayout(body);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(7);
  for (const auto& [label, value] : summary.details) {
    auto* row = new QWidget(body);
    row->setObjectName(Q(label));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    auto* name = new QLabel(Q(label), row);
    name->setObjectName("label");
    name->setFixedWidth(kLabelWidth);
    name->setWordWrap(true);
    name->setFont(Sized(name->font(), 11));
    Colour(name, style.theme.text_muted);
    line->addWidget(name, 0, Qt::AlignTop);
    auto* text = new QLabel(row);
    text->setObjectName("value");
    text->setTextFormat(Qt::RichText);
    text->setText(QStringLiteral("<div style=\"line-height: 150%;\">%1</div>").arg(Q(value).toHtmlEscaped()));
    text->setWordWrap(true);
    text->setMinimumWidth(0);
    text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    text->setFont(Sized(text->font(), 11));
    Colour(text, style.theme.text);
    line->addWidget(text, 1, Qt::AlignTop);
    rows->addWidget(row);
  }
  rows->addStretch(1);
  scroll->setWidget(body);
  column->addWidget(scroll, 1);
}

FingerprintHover::FingerprintHover(QWidget* anchor, profiles::FingerprintSummary summary, KitStyle style)
    : QObject(anchor), anchor_(anchor), summary_(std::move(summary)), style_(std::move(style)) {
  anchor->installEventFilter(this);
}

void FingerprintHover::Popup() {
  if (!panel_) panel_ = std::make_unique<FingerprintPanel>(anchor_, summary_, style_);
  const QWidget* window = anchor_->window();
  // A window 400 wide gives 392, one of 1000 gives the full 430. The size is worked out at each
  // opening because the window may have changed.
  const int width = std::max(1, std::min(kWidth, static_cast<int>(0.98 * window->width())));
  const int max_height = std::max(1, static_cast<int>(0.8 * window->height()));
  QFrame* panel = panel_->panel();
  panel->setFixedWidth(width);
  // The rows scroll beyond 465 or beyond what the window leaves them.
  auto* rows = panel->findChild<QScrollArea*>("fingerprint-rows");
  // The height around the rows: top and bottom margins, the gap under the title and the title
  // itself.
  const int chrome = panel->layout()->contentsMargins().top() + panel->layout()->contentsMargins().bottom() +
                     panel->layout()->spacing() + panel->findChild<QLabel*>("fingerprint-title")->sizeHint().height();
  // 30 is the panel's two side margins of 15. The scroll bar's width is taken off even if no bar
  // shows, so the text still fits once one does. The result is not positive when the layout has no
  // height for width, and the size hint then serves.
  const int wanted = rows->widget()->heightForWidth(width - 30 - rows->verticalScrollBar()->sizeHint().width());
  // For a window 600 high and 52 around the rows, they get at most 480 - 52 = 428 instead of 465.
  // The inner max keeps the upper bound from falling below 1, which std::clamp requires.
  rows->setFixedHeight(std::clamp(wanted > 0 ? wanted : rows->widget()->sizeHint().height(), 1,
                                  std::max(1, std::min(kRowsMaxHeight, max_height - chrome))));
  panel_->adjustSize();
  const QPoint at = anchor_->mapToGlobal(QPoint(0, anchor_->height() + 7));
  // Moves the window back by its shadow margins, so the visible frame's corner, not the window's,
  // lands 7 below the anchor.
  panel_->move(at - QPoint(kShadowSide, kShadowTop));
  panel_->show();
  panel_->raise();
}

// Only the tooltip event is consumed, which keeps the usual tooltip away. The closing events are
// passed on, so a press on the cell still does its work.
bool FingerprintHover::eventFilter(QObject* watched, QEvent* event) {
  if (watched != anchor_) return false;
  switch (event->type()) {
    case QEvent::ToolTip:
      Popup();
      return true;
    case QEvent::Leave:
    case QEvent::Hide:
    case QEvent::MouseButtonPress:
    case QEvent::Wheel:
      if (panel_) panel_->hide();
      break;
    default:
      break;
  }
  return false;
}

void FingerprintHover::Set(const profiles::FingerprintSummary& summary) {
  // An equal summary changes nothing, so a refresh does not close an open panel.
  if (summary == summary_) return;
  summary_ = summary;
  anchor_->setAccessibleDescription(Q(profiles::FingerprintDescription(summary_)));
  panel_.reset();
}

// Each call adds another watcher to the anchor; to show a new summary, call Set on the returned
// one. The anchor owns it, so the caller must not delete it.
FingerprintHover* AttachFingerprintPanel(QWidget* anchor, const profiles::FingerprintSummary& summary,
                                         const KitStyle& style) {
  anchor->setAccessibleDescription(Q(profiles::FingerprintDescription(summary)));
  return new FingerprintHover(anchor, summary, style);
}

}  // namespace wrenmoor::gui
