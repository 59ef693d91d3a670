/*
 * Shows the visible toasts of a ToastRoot as a stack of animated cards along the top or bottom of
 * the parent widget. Refresh drives it: it retires cards whose toast is gone, creates and fills
 * the rest, measures them, asks LayoutToastStack for their slots and starts springs towards those.
 * Cards are kept by toast id between refreshes, so a changed toast reuses its widgets. Retired
 * cards leave the map but stay on screen until their shrinking ends. The buttons change the toast
 * list and then refresh with the arguments remembered from the last call.
 */
#include "gui/kit/toast_view.h"

#include "gui/kit/glass.h"

#include <QApplication>
#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <optional>
#include <set>

#include "gui/kit/icons.h"
#include "gui/kit/qt_colors.h"

namespace wrenmoor::gui {
namespace {

constexpr int kEdgePadding = 24;
// Between a dialog's title row and a toast moved below it.
constexpr int kDialogGap = 8;
constexpr int kToastPadding = 16;
constexpr int kSpringMs = 500;
// How far outside its slot, in pixels, a new card begins its slide.
constexpr int kEnterOffset = 64;
constexpr double kExitScale = 0.96;

// The spring every toast motion and fade runs on.
QPropertyAnimation* Spring(QObject* target, const char* property, QObject* owner) {
  auto* motion = new QPropertyAnimation(target, property, owner);
  motion->setDuration(kSpringMs);
  QEasingCurve spring(QEasingCurve::OutBack);
  // Far milder than Qt's default of about 1.7. The curve peaks 1.25% past the end value three
  // quarters of the way through, so a slide of 64 pixels overshoots by less than one.
  spring.setOvershoot(0.6);
  motion->setEasingCurve(spring);
  return motion;
}

// Null means the type has no icon, and Fill then hides the icon label.
const icons::LineIcon* LeadingIcon(const std::string& type) {
  if (type == "loading") return &icons::LoaderCircle();
  if (type == "info") return &icons::Info();
  if (type == "error") return &icons::CircleX();
  if (type == "success") return &icons::CircleCheck();
  if (type == "warning") return &icons::TriangleAlert();
  return nullptr;
}

// Loading and info share the accent through the last line.
Color LeadingColor(const std::string& type, const ThemeRecord& t) {
  if (type == "error") return t.danger;
  if (type == "success") return t.success;
  if (type == "warning") return t.warning;
  return t.accent;
}

QString Key(const std::string& id) { return QString::fromStdString(id); }

}  // namespace

// Keeps a reference to the root, which therefore has to outlive this widget.
ToastViewport::ToastViewport(ToastRoot& root, QWidget* parent) : QWidget(parent), root_(root) {
  setObjectName(QStringLiteral("wrenmoor.toasts"));
  setAttribute(Qt::WA_TranslucentBackground);
}

// Also true while the window is inactive, when the user may not be looking at the toasts. Refresh
// uses a narrower test for expanding the stack, without the inactive window.
bool ToastViewport::interacting() const {
  const QWidget* focus = QApplication::focusWidget();
  const bool focus_inside = focus && isAncestorOf(focus);
  return hovered_ || focus_inside || !window()->isActiveWindow();
}

void ToastViewport::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  QWidget::enterEvent(event);
  // Called last, so a callback that asks interacting() sees the new hover state. The stack itself
  // expands or collapses at the next Refresh.
  if (on_hover_changed_) on_hover_changed_();
}

void ToastViewport::leaveEvent(QEvent* event) {
  hovered_ = false;
  QWidget::leaveEvent(event);
  if (on_hover_changed_) on_hover_changed_();
}

// Finds the card of a toast or builds its widgets on first sight. Texts, colours and position are
// left to Fill and Refresh. Refresh keeps pointers to the returned cards while it asks for more,
// so the container must not move its elements on insertion.
ToastViewport::Card& ToastViewport::CardFor(const Toast& toast) {
  auto [it, inserted] = cards_.try_emplace(toast.id);
  Card& card = it->second;
  if (!inserted) return card;
  card.frame = new QFrame(this);
  card.frame->setObjectName(QStringLiteral("toast-") + Key(toast.id));
  card.frame->setAttribute(Qt::WA_StyledBackground);
  // Lets the style sheet pick out the card's frame; QLabel is a QFrame too, so a plain QFrame rule
  // would match the labels as well.
  card.frame->setProperty("toastCard", true);
  auto* frame_layout = new QVBoxLayout(card.frame);
  frame_layout->setContentsMargins(0, 0, 0, 0);
  card.content = new QWidget(card.frame);
  card.content->setObjectName(QStringLiteral("toast-content"));
  frame_layout->addWidget(card.content);
  // The effect sits on the content rather than the frame, so a card behind the front one can lose
  // its text and still show its background and border.
  card.opacity = new QGraphicsOpacityEffect(card.content);
  card.content->setGraphicsEffect(card.opacity);
  card.fade = Spring(card.opacity, "opacity", card.frame);
  auto* row = new QHBoxLayout(card.content);
  // The extra pixel makes room for the 1 pixel border that the style sheet draws on the frame.
  row->setContentsMargins(kToastPadding + 1, kToastPadding + 1, kToastPadding + 1, kToastPadding + 1);
  row->setSpacing(6);
  card.icon = new QLabel(card.content);
  card.icon->setObjectName(QStringLiteral("toast-icon"));
  card.icon->setFixedSize(16, 16);
  row->addWidget(card.icon, 0, Qt::AlignVCenter);
  auto* text = new QVBoxLayout;
  text->setSpacing(2);
  card.title = new QLabel(card.content);
  card.title->setObjectName(QStringLiteral("toast-title"));
  card.title->setWordWrap(true);
  card.description = new QLabel(card.content);
  card.description->setObjectName(QStringLiteral("toast-description"));
  card.description->setWordWrap(true);
  text->addWidget(card.title);
  text->addWidget(card.description);
  row->addLayout(text, 1);
  card.action = new QPushButton(card.content);
  card.action->setObjectName(QStringLiteral("toast-action"));
  card.action->setFixedHeight(24);
  card.action->setCursor(Qt::PointingHandCursor);
  row->addWidget(card.action, 0, Qt::AlignVCenter);
  card.close = new QToolButton(card.content);
  card.close->setObjectName(QStringLiteral("toast-close"));
  card.close->setFixedSize(20, 20);
  card.close->setIconSize(QSize(14, 14));
  card.close->setCursor(Qt::PointingHandCursor);
  row->addWidget(card.close, 0, Qt::AlignVCenter);
  // Copied into the handlers, since the toast and its id may be gone once the list has acted on
  // the click.
  const std::string id = toast.id;
  connect(card.action, &QPushButton::clicked, this, [this, id] {
    root_.list().PressAction(id);
    // Shows the outcome at once. This can retire the very card whose button is still handling the
    // click, which works because Exit deletes frames through deleteLater.
    if (theme_) Refresh(*theme_, position_, style_);
  });
  connect(card.close, &QToolButton::clicked, this, [this, id] {
    root_.CloseToast(id);
    if (theme_) Refresh(*theme_, position_, style_);
  });
  card.motion = Spring(card.frame, "geometry", card.frame);
  // A child created after its parent became visible stays hidden until it is shown explicitly.
  card.frame->show();
  return card;
}

// Moves the content's opacity to the target, or sets it at once without animation. Being called at
// each Refresh, it leaves a fade alone that is already heading for the same value; restarting it
// would stretch the fade out.
void ToastViewport::FadeTo(Card& card, double opacity, bool animate) {
  // The spring overshoots; the effect keeps the opacity within 0 and 1.
  if (!animate) {
    // A fade still running would overwrite the value set next.
    card.fade->stop();
    card.opacity->setOpacity(opacity);
    return;
  }
  if (card.fade->state() == QAbstractAnimation::Running && card.fade->endValue().toDouble() == opacity) return;
  if (card.fade->state() != QAbstractAnimation::Running && card.opacity->opacity() == opacity) return;
  card.fade->stop();
  // Starts from the current opacity, so a fade reversed halfway does not jump.
  card.fade->setStartValue(card.opacity->opacity());
  card.fade->setEndValue(opacity);
  card.fade->start();
}

// Takes the card by value because the caller erases its map entry right after; the frame lives on
// as a child of the viewport until the shrinking ends. A card that was never placed is dropped
// without animation.
void ToastViewport::Exit(Card card, bool top) {
  if (!card.placed) {
    card.frame->deleteLater();
    return;
  }
  // No longer a toast of the list: nothing finds, presses or announces it.
  card.frame->setObjectName(QStringLiteral("toast-exiting"));
  card.frame->setEnabled(false);
  card.frame->setAccessibleName(QString());
  card.frame->setAccessibleDescription(QString());
  const QRect from = card.frame->geometry();
  // A card 350 by 70 shrinks to 336 by 67, moving in by 7 pixels at the left. At the top it also
  // moves down by 3, which keeps its bottom edge still.
  const int width = static_cast<int>(from.width() * kExitScale + 0.5);
  const int height = static_cast<int>(from.height() * kExitScale + 0.5);
  // Shrinks towards the middle of its edge away from the window's edge.
  const int x = from.left() + (from.width() - width) / 2;
  const int y = top ? from.top() + from.height() - height : from.top();
  card.motion->stop();
  card.motion->setStartValue(from);
  card.motion->setEndValue(QRect(x, y, width, height));
  // Counts the frames still shrinking, so that Refresh does not hide the viewport under them.
  ++exiting_;
  QFrame* frame = card.frame;
  connect(card.motion, &QPropertyAnimation::finished, this, [this, frame] {
    frame->deleteLater();
    // A new toast may have arrived during the animation, so hiding also requires that no cards are
    // left.
    if (--exiting_ == 0 && cards_.empty()) hide();
  });
  card.motion->start();
}

// Applies what depends on the theme rather than on the toast. It runs once per card until Refresh
// clears the styled mark.
void ToastViewport::Style(Card& card, const ThemeRecord& t, const ToastViewportStyle& style) {
  // The first arg call fills %1 to %7, and the second then fills %8. The action button inverts the
  // theme, with the text colour as its background.
  card.frame->setStyleSheet(
      QStringLiteral("QFrame[toastCard=\"true\"] { background: %1; border: 1px solid %2; border-radius: 8px; }"
                     "QLabel { background: transparent; border: none; color: %3; }"
                     "QLabel#toast-description { color: %4; font-size: 12px; }"
                     "QLabel#toast-title { font-size: 13px; font-weight: 500; }"
                     "QPushButton#toast-action { background: %3; color: %5; border: none;"
                     " border-radius: 4px; padding: 0 8px; font-size: 12px; }"
                     "QPushButton#toast-action:pressed { background: %6; }"
                     "QToolButton#toast-close { background: transparent; border: none;"
                     " border-radius: 4px; }"
                     "QToolButton#toast-close:hover { background: %7; }"
                     "QToolButton#toast-close:pressed { background: %8; }")
          .arg(Css(style.background), Css(style.border), Css(t.text), Css(t.text_muted), Css(t.background),
               Css(WithAlpha(t.text, 0.8)), Css(WithAlpha(t.text, 0.06)))
          .arg(Css(WithAlpha(t.text, 0.1))));
  // The same mark while the card shrinks away disabled.
  const QPixmap close = icons::X().Pixmap(QSize(14, 14), ToQColor(t.text_muted), devicePixelRatioF());
  QIcon close_icon(close);
  // Without a pixmap of its own, the disabled state would get a greyed version generated by Qt.
  close_icon.addPixmap(close, QIcon::Disabled);
  card.close->setIcon(close_icon);
  card.styled = true;
  // The leading icon is tinted from the theme too, so forgetting its type makes Fill draw it
  // again.
  card.icon_type.clear();
}

// Writes the toast's current contents into the card at each Refresh. Styling has to come first,
// since it resets the icon type checked below.
void ToastViewport::Fill(Card& card, const Toast& toast, const ThemeRecord& t, const ToastViewportStyle& style) {
  if (!card.styled) Style(card, t, style);
  if (const icons::LineIcon* icon = LeadingIcon(toast.type)) {
    // Redraws the pixmap when the type changes under the same id, for instance from loading to
    // success, and otherwise keeps it.
    if (card.icon_type != toast.type) {
      card.icon->setPixmap(icon->Pixmap(QSize(16, 16), ToQColor(LeadingColor(toast.type, t)), devicePixelRatioF()));
      card.icon_type = toast.type;
    }
    card.icon->setAccessibleName(toast.type == "loading" ? style.loading_label : QString());
    card.icon->show();
  } else {
    card.icon->hide();
  }
  card.title->setText(QString::fromStdString(toast.title));
  card.description->setText(QString::fromStdString(toast.description));
  // Hidden widgets take no room in the layout, so a toast without a description or action is
  // measured smaller.
  card.description->setVisible(!toast.description.empty());
  card.action->setText(QString::fromStdString(toast.action));
  card.action->setAccessibleName(QString::fromStdString(toast.action));
  card.action->setVisible(!toast.action.empty());
  card.close->setToolTip(style.close_label);
  card.close->setAccessibleName(style.close_label);
  card.frame->setAccessibleName(QString::fromStdString(toast.title));
  card.frame->setAccessibleDescription(QString::fromStdString(toast.description));
}

namespace {

// The title row of an open dialog of `host`, with its close button: the
// first row of the dialog's panel, in `host`'s coordinates.
std::optional<QRect> DialogTitle(const QWidget& host, const FloatingModal& modal) {
  if (!modal.isVisible() || !modal.panel()->isVisible()) return std::nullopt;
  // The panel's position is relative to the modal, so the panel must be its direct child for the
  // mapping to hold.
  const QRect panel(modal.mapTo(&host, modal.panel()->pos()), modal.panel()->size());
  int height = 0;
  if (QLayoutItem* first = modal.content()->count() > 0 ? modal.content()->itemAt(0) : nullptr) {
    // QRect::bottom() is the last row inside the rectangle, hence the 1. A first row at 16 that is
    // 32 high ends at 47 and gives 48, which includes the margin above it.
    height = first->geometry().bottom() + 1;
  }
  // A dialog whose first row is its whole body keeps at least its top in view.
  constexpr int kTitleRow = 64;
  // Also covers an empty content layout and one not laid out yet, where no useful height is known.
  if (height <= 0 || height > kTitleRow) height = kTitleRow;
  return QRect(panel.topLeft(), QSize(panel.width(), std::min(height, panel.height())));
}

// A top toast that would cover an open dialog's title row shows just below
// it, so the title and the close button stay in view.
int BelowDialogTitles(const QWidget& host, QRect box) {
  // FloatingModal has no meta-object of its own for findChildren to tell it by.
  for (const QWidget* child : host.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    const auto* modal = dynamic_cast<const FloatingModal*>(child);
    if (!modal) continue;
    const std::optional<QRect> title = DialogTitle(host, *modal);
    // A title row from 40 to 87 moves the box to 87 + 1 + 8 = 96. Later dialogs are tested against
    // the moved box.
    if (title && title->intersects(box)) box.moveTop(title->bottom() + 1 + kDialogGap);
  }
  return box.top();
}

}  // namespace

// Brings the cards in line with the toast list. The order matters: retired cards go first,
// contents are filled before heights are measured, and the viewport gets its geometry before cards
// are placed inside it.
void ToastViewport::Refresh(const Theme& theme, const std::string& position, const ToastViewportStyle& style) {
  // Kept as a pointer for the button handlers, so the theme must stay alive between refreshes.
  theme_ = &theme;
  position_ = position;
  // A new theme, card colours or screen redraws every card once.
  if (!look_ || *look_ != theme.record() || style.background != style_.background || style.border != style_.border ||
      look_ratio_ != devicePixelRatioF()) {
    // A copy, so that a theme rebuilt in place still compares as different next time.
    look_ = theme.record();
    look_ratio_ = devicePixelRatioF();
    for (auto& [id, card] : cards_) card.styled = false;
  }
  // Assigned after the comparison above, which needs the previous colours.
  style_ = style;
  const QWidget* host = parentWidget();
  const std::vector<const Toast*> visible = root_.list().Visible();

  const ToastPlacement placement = PlacementForPosition(position);
  std::set<std::string> shown;
  for (const Toast* toast : visible) shown.insert(toast->id);
  for (auto it = cards_.begin(); it != cards_.end();) {
    if (shown.contains(it->first)) {
      ++it;
      continue;
    }
    // Exit takes over the frame before the entry is erased.
    Exit(std::move(it->second), placement.top);
    it = cards_.erase(it);
  }
  if (visible.empty()) {
    // If cards are still shrinking, the last one to finish hides the viewport instead.
    if (exiting_ == 0) hide();
    return;
  }

  const int box_width = ToastBoxWidth(host->width());
  std::vector<double> heights;
  std::vector<Card*> cards;
  for (const Toast* toast : visible) {
    Card& card = CardFor(*toast);
    Fill(card, *toast, theme.record(), style);
    // Wrapped labels need more height the narrower they are, so the card is measured at the width
    // of the box, before any scaling.
    card.height = card.frame->layout()->hasHeightForWidth() ? card.frame->layout()->heightForWidth(box_width)
                                                            : card.frame->layout()->sizeHint().height();
    heights.push_back(card.height);
    cards.push_back(&card);
  }
  const QWidget* focus = QApplication::focusWidget();
  expanded_ = hovered_ || (focus && isAncestorOf(focus));
  const ToastStack stack = LayoutToastStack(heights, expanded_);

  const int box_height = static_cast<int>(stack.box_height + 0.5);
  // With a host 1000 wide and a box of 350, x is 325 in the centre, 24 at the left and 626 at the
  // right.
  int x = (host->width() - box_width) / 2;
  if (placement.alignment < 0) x = kEdgePadding;
  if (placement.alignment > 0) x = host->width() - kEdgePadding - box_width;
  // Top toasts start below the window's title bar, so its logo and title
  // stay in view.
  int y = placement.top ? kEdgePadding + TitleBarHeight(host) : host->height() - kEdgePadding - box_height;
  if (placement.top) y = BelowDialogTitles(*host, QRect(x, y, box_width, box_height));
  setGeometry(x, y, box_width, box_height);

  for (std::size_t i = 0; i < cards.size(); ++i) {
    const ToastStack::Item& item = stack.items[i];
    // A scaled card is centred in the box: 350 at a scale of 0.9 is 315 wide and starts at 17.
    const int width = static_cast<int>(box_width * item.scale + 0.5);
    const int height = static_cast<int>(item.height + 0.5);
    const int card_x = (box_width - width) / 2;
    // Offsets count from the anchored edge. At the bottom they are mirrored: a box of 100, an
    // offset of 10 and a height of 60 put the card at 30.
    const int card_y =
        placement.top ? static_cast<int>(item.offset + 0.5) : box_height - static_cast<int>(item.offset + 0.5) - height;
    const QRect target(card_x, card_y, width, height);
    Card& card = *cards[i];
    // A card not placed yet takes its opacity at once, so a new toast slides in without fading.
    FadeTo(card, item.content_visible ? 1.0 : 0.0, card.placed);
    if (card.placed && card.frame->geometry() == target) continue;
    // A spring already on its way there keeps going.
    if (card.motion->state() == QAbstractAnimation::Running && card.motion->endValue().toRect() == target) continue;
    // A new toast slides in from beyond its edge.
    const QRect from =
        card.placed ? card.frame->geometry() : target.translated(0, placement.top ? -kEnterOffset : kEnterOffset);
    // Set after the start position is chosen; from here on the card moves from where it stands,
    // and Exit shrinks it instead of dropping it.
    card.placed = true;
    card.motion->stop();
    card.motion->setStartValue(from);
    card.motion->setEndValue(target);
    card.motion->start();
  }
  // Newer toasts lie above older ones.
  for (Card* card : cards) card->frame->raise();
  show();
  // Dialogs are siblings under the same host, so the viewport has to be raised to lie above one
  // opened later.
  raise();
}

}  // namespace wrenmoor::gui
