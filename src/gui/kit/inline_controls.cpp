#include "gui/kit/inline_controls.h"

#include <QEvent>
#include <QFocusEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "gui/kit/frame_paint.h"
#include "gui/kit/label_paint.h"
#include "gui/kit/painted_lines.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/runtime_text.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

locales::Messages M() { return locales::Messages(AppLocale()); }
QString Q(const std::string& s) { return QString::fromStdString(s); }

// The factor's size of the theme's base font; 13 stands in for a base of 0.
double BaseFactor(const ThemeRecord& theme, double factor) {
  // Gives a fraction that callers pass on or round: a base of 14 times 0.75 is 10.5, which a menu
  // row rounds to 11.
  return (theme.font_size > 0 ? theme.font_size : 13) * factor;
}

// The chip's remove button: a 16 x 16 cross.
class ChipRemoveButton : public Hovering<QAbstractButton> {
 public:
  ChipRemoveButton(const TagChipColors& colors, QWidget* parent) : Hovering<QAbstractButton>(parent), colors_(colors) {
    setObjectName(QStringLiteral("remove"));
    setFixedSize(16, 16);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (isEnabled() && hovered()) PaintRoundedFrame(p, QRectF(rect()), 3, colors_.remove_hover, Color{});
    // A 12 px cross at offset 2 leaves 2 px on every side of the 16 px button.
    p.drawPixmap(QPointF(2, 2), icons::X().Pixmap(QSize(12, 12), ToQColor(colors_.text), devicePixelRatioF()));
  }

 private:
  // Refers to the chip's own colours, so a restyled chip needs only to repaint this button, not to
  // hand it new values. The chip is also its parent.
  const TagChipColors& colors_;
};

}  // namespace

// The order decides: disabled beats everything, and a press beats hover, so a button that is both
// gets 0.1 and not 0.15. No value means that nothing is painted.
std::optional<Color> ClickFeedbackFill(const ThemeRecord& theme, bool enabled, bool hovered, bool focus_visible,
                                       bool pressed) {
  if (!enabled) return std::nullopt;
  if (pressed) return WithAlpha(theme.text, 0.1);
  if (hovered || focus_visible) return WithAlpha(theme.text, 0.05);
  return std::nullopt;
}

ClickFeedback::ClickFeedback(QAbstractButton* button, const ThemeRecord& theme, double radius)
    : QObject(button), button_(button), theme_(theme), radius_(radius) {
  // ProfileClickable finds an existing filter by this name, so the two strings must stay equal.
  setObjectName(QStringLiteral("click-feedback"));
  button->installEventFilter(this);
  // The press state itself is read from `isDown()` while painting; the signals only ask for a new
  // paint.
  connect(button, &QAbstractButton::pressed, button, qOverload<>(&QWidget::update));
  connect(button, &QAbstractButton::released, button, qOverload<>(&QWidget::update));
  ProfilePointer(button);
}

std::optional<Color> ClickFeedback::Fill() const {
  return ClickFeedbackFill(theme_, button_->isEnabled(), hovered_, keyboard_focus_, button_->isDown());
}

bool ClickFeedback::eventFilter(QObject* watched, QEvent* event) {
  if (watched != button_) return false;
  switch (event->type()) {
    case QEvent::Enter:
      hovered_ = true;
      button_->update();
      break;
    case QEvent::Leave:
      hovered_ = false;
      button_->update();
      break;
    case QEvent::FocusIn: {
      // Only focus the keyboard brought is shown.
      const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
      // A click, or focus coming back with window activation, carries another reason and so clears
      // the mark.
      keyboard_focus_ = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason;
      button_->update();
      break;
    }
    case QEvent::FocusOut:
      keyboard_focus_ = false;
      button_->update();
      break;
    // The pointer shape depends on the enabled state, so it is chosen again here.
    case QEvent::EnabledChange:
      ProfilePointer(button_);
      button_->update();
      break;
    case QEvent::Paint:
      // A filter sees the event before its target, so the tint lies beneath whatever the button
      // paints afterwards. The painter must end within this block, since a widget takes one active
      // painter at a time.
      if (const std::optional<Color> fill = Fill()) {
        QPainter p(button_);
        PaintRoundedFrame(p, QRectF(button_->rect()), radius_, *fill, Color{});
      }
      break;
    default:
      break;
  }
  // Nothing is swallowed: the button still handles each of these events itself.
  return false;
}

// May be called repeatedly for one button: later calls hand the new theme to the filter already
// there, so tints do not pile up. The radius is taken only when the filter is made. The button
// owns the result.
ClickFeedback* ProfileClickable(QAbstractButton* button, const ThemeRecord& theme, double radius) {
  if (auto* existing =
          button->findChild<ClickFeedback*>(QStringLiteral("click-feedback"), Qt::FindDirectChildrenOnly)) {
    existing->SetTheme(theme);
    return existing;
  }
  return new ClickFeedback(button, theme, radius);
}

// Keeps the backdrop's colour and sets the alpha to 0.38 times the square of its own, so a fainter
// backdrop loses its shadow faster than in proportion. An alpha of 255 becomes 97, and 128 becomes
// 24.
Color InlinePopoverShadow(Color backdrop) {
  const double a = backdrop.a / 255.0;
  const float alpha = static_cast<float>(0.38 * a * a);
  Color c = backdrop;
  c.a = alpha <= 0 ? 0 : alpha >= 1 ? 255 : static_cast<std::uint8_t>(255 * alpha + 0.5f);
  return c;
}

void ProfilePointer(QWidget* widget) {
  const Qt::CursorShape shape = widget->isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor;
  // A widget without a cursor of its own reports its parent's, so the shape alone could match with
  // nothing set here; hence the attribute test. Skipping an equal shape avoids needless cursor
  // changes.
  if (!widget->testAttribute(Qt::WA_SetCursor) || widget->cursor().shape() != shape) widget->setCursor(shape);
}

// Also deletes any graphics effect the widget carries, so an effect that should stay must be set
// after this call. The enabled state comes first because ProfilePointer reads it; a widget inside
// a disabled parent still counts as disabled and keeps the arrow.
void ProfileDisabled(QWidget* widget, bool disabled) {
  widget->setEnabled(!disabled);
  widget->setGraphicsEffect(nullptr);
  widget->setWindowOpacity(1);
  ProfilePointer(widget);
}

QLabel* IconLabel(QWidget* parent, const icons::LineIcon& icon, int size, Color color) {
  auto* label = new QLabel(parent);
  label->setPixmap(icon.Pixmap(QSize(size, size), ToQColor(color)));
  label->setFixedSize(size, size);
  return label;
}

void StyleInlinePopover(QWidget* panel, const KitStyle& style, int width, int radius) {
  // At most 98 % of the window it opens over (a pop-up's parent is its
  // anchor).
  const QWidget* over = panel->parentWidget() ? panel->parentWidget()->window() : nullptr;
  // With a window 500 px wide the limit is 490, so a width of 520 is cut to 490 and 300 stays. A
  // panel without a parent keeps the full width.
  panel->setFixedWidth(over ? std::min(width, static_cast<int>(over->width() * 0.98)) : width);
  panel->setContentsMargins(0, 4, 0, 0);
  if (auto* layout = panel->layout()) {
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
  }
  // Without this attribute a plain QWidget does not paint the background from its style sheet.
  panel->setAttribute(Qt::WA_StyledBackground);
  // The rule selects by object name, so the panel must have its name before this call, and
  // children do not inherit the border. Each later `arg` fills the lowest number left: the radius
  // goes to %4, the text colour to %5.
  panel->setStyleSheet(QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: %4px; color: %5; }")
                           .arg(panel->objectName(), Css(style.colors.popover), Css(style.colors.control_border))
                           .arg(radius)
                           .arg(Css(style.theme.text)));
  auto* shadow = new QGraphicsDropShadowEffect(panel);
  shadow->setOffset(0, 8);
  shadow->setBlurRadius(28);
  shadow->setColor(ToQColor(InlinePopoverShadow(style.colors.backdrop)));
  // The panel takes ownership and deletes the effect it had, so styling it again replaces the
  // shadow.
  panel->setGraphicsEffect(shadow);
}

// ---- Profile buttons

ProfileIconButton::ProfileIconButton(const std::string& key, const icons::LineIcon& icon, const QString& label,
                                     bool disabled, bool busy, double icon_size, QWidget* parent)
    : PointerRuled<IconButton>(key, icon, label, icon_size, parent) {
  SetDisabled(disabled);
  SetBusy(busy);
  // Comes last, so that the pointer follows the enabled state the calls above leave behind.
  ProfilePointer(this);
}

ProfileBusyButton::ProfileBusyButton(const std::string& key, const QString& label, const icons::LineIcon* icon,
                                     int kind, bool busy, QWidget* parent)
    : PointerRuled<Button>(key, label, icon, kind, parent) {
  SetBusy(busy);
  ProfilePointer(this);
}

// ---- TagChipView

TagChipView::TagChipView(const std::string& key, const std::string& tag, bool compact, bool disabled,
                         std::function<void()> remove, QWidget* parent)
    : QFrame(parent), tag_(tag), compact_(compact), disabled_(disabled), text_(Q(tag)) {
  setObjectName(QString::fromStdString(key));
  setToolTip(text_);
  setAccessibleName(text_);
  setMinimumWidth(0);
  // The size hint is the widest the chip gets; a tight row may shrink it down to minimumSizeHint.
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  // Whether a chip has a remove button is settled here, by whether a callback was given; the
  // geometry methods below test `remove_` for it.
  if (remove) {
    remove_ = new ChipRemoveButton(colors_, this);
    remove_->setAccessibleName(Q(M().TagsRemoveTag(tag)));
    ProfileDisabled(remove_, disabled);
    connect(remove_, &QAbstractButton::clicked, this, [this, remove = std::move(remove)] {
      // The flag is read at the click, not when the connection is made.
      if (!disabled_) remove();
    });
  }
  // Gives the chip a font, a text width and colours before its owner passes a real style.
  Restyle(KitStyle{});
}

// Inside the 1 px border: 5 px (compact) or 7 px each side, a line of 14
// or 18 px, and the remove button 4 px after the text.
QRect TagChipView::TextBox() const {
  const int pad = compact_ ? 5 : 7;
  const int line = compact_ ? 14 : 18;
  // A compact chip 60 px wide with a 16 px button has a tail of 20: the text box starts at 6 and
  // is 60 - 2 - 10 - 20 = 28 wide, ending at 34. The button starts at 38, which leaves the 4 px
  // gap.
  const int tail = remove_ ? 4 + remove_->width() : 0;
  return QRect(1 + pad, (height() - line) / 2, std::max(0, width() - 2 - 2 * pad - tail), line);
}

QSize TagChipView::sizeHint() const {
  const int pad = compact_ ? 5 : 7;
  const int line = compact_ ? 14 : 18;
  const int text = text_width_;
  const int tail = remove_ ? 4 + remove_->width() : 0;
  const int inner = std::max(line, remove_ ? remove_->height() : 0);
  // The taller of line and button sets the height. A compact chip is 2 + 2 + 14 = 18 px high, or
  // 20 with the 16 px button; a full one is 24 either way, as its 18 px line is taller than the
  // button.
  return QSize(2 + 2 * pad + text + tail, 2 + 2 * (compact_ ? 1 : 2) + inner);
}

QSize TagChipView::minimumSizeHint() const {
  const int pad = compact_ ? 5 : 7;
  const int tail = remove_ ? 4 + remove_->width() : 0;
  // Leaves 1 px for the text, so a chip can shrink until little but its padding and button remain:
  // 33 px for a compact one with a button. The height does not shrink.
  return QSize(2 + 2 * pad + 1 + tail, sizeHint().height());
}

void TagChipView::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  if (remove_) {
    const int pad = compact_ ? 5 : 7;
    // Uses the same border and padding as TextBox; change them together or the text and the button
    // will overlap or drift apart.
    remove_->move(width() - 1 - pad - remove_->width(), (height() - remove_->height()) / 2);
  }
}

void TagChipView::Restyle(const KitStyle& style) {
  // The chip paints its frame and text itself: a search or a page switch
  // shows other tags in the same chips, and a row holds several of them.
  const TagChipColors colors = TagChip(tag_, style.theme.dark);
  const QFont f = SizedFont(QFont(), BaseFactor(style.theme, compact_ ? 0.785714 : 0.857143));
  // Measuring and a new layout are needed only for a new font; the colours below do not affect the
  // size, so they ask for a repaint alone.
  if (f != font_) {
    font_ = f;
    // Rounded up, so that an advance of 40.2 gets 41 px and the last letter is not cut.
    text_width_ = static_cast<int>(std::ceil(TextAdvance(font_, text_)));
    updateGeometry();
    update();
  }
  const QColor ink = ToQColor(colors.text);
  if (ink != ink_) {
    ink_ = ink;
    update();
  }
  if (colors != colors_) {
    colors_ = colors;
    update();
  }
  // The button paints with `colors_` by reference and cannot notice that it changed.
  if (remove_) remove_->update();
}

namespace {

// A chip's frame as its style sheet draws it, made once per size and look
// on a stand-in frame that alone carries the sheet.
QPixmap ChipFrame(QSize size, const TagChipColors& colors, int radius, qreal ratio) {
  using Key = std::tuple<int, int, quint64, quint64, int, qreal>;
  static auto& frames = *new std::map<Key, QPixmap>();
  const Key key{size.width(),
                size.height(),
                static_cast<quint64>(ToQColor(colors.fill).rgba64()),
                static_cast<quint64>(ToQColor(colors.border).rgba64()),
                radius,
                ratio};
  if (const auto known = frames.find(key); known != frames.end()) return known->second;
  QFrame stand_in;
  stand_in.setObjectName(QStringLiteral("chip-frame"));
  stand_in.setAttribute(Qt::WA_StyledBackground);
  stand_in.setAttribute(Qt::WA_DontShowOnScreen);
  stand_in.setStyleSheet(QStringLiteral("#chip-frame { background: %1; border: 1px solid %2; border-radius: %3px; }")
                             .arg(Css(colors.fill), Css(colors.border))
                             .arg(radius));
  stand_in.resize(size);
  QPixmap pixmap((QSizeF(size) * ratio).toSize());
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  stand_in.render(&pixmap, QPoint(), QRegion(), QWidget::RenderFlags());
  if (frames.size() >= 512) frames.clear();
  frames.emplace(key, pixmap);
  return pixmap;
}

}  // namespace

void TagChipView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawPixmap(0, 0, ChipFrame(size(), colors_, compact_ ? 4 : 5, devicePixelRatioF()));
  // A chip narrower than its text cuts the text at its padding.
  const QRect box = TextBox();
  p.setClipRect(box);
  PaintTextFromPicture(p, this, box, text_, font_, ink_, Qt::AlignLeft | Qt::AlignVCenter);
}

// Lets one chip show another tag without being rebuilt. The new text is measured in the present
// font, and Restyle measures again only if the font changes too. Restyle runs even for an equal
// tag, since the style may differ, and it picks the colours for the new tag.
void TagChipView::SetTag(const std::string& tag, const KitStyle& style) {
  if (tag != tag_) {
    tag_ = tag;
    text_ = Q(tag);
    text_width_ = static_cast<int>(std::ceil(TextAdvance(font_, text_)));
    setToolTip(text_);
    setAccessibleName(text_);
    updateGeometry();
    update();
  }
  Restyle(style);
}

// ---- InlineMenuRow

InlineMenuRow::InlineMenuRow(const std::string& key, const QString& label, bool disabled, QWidget* parent)
    : Hovering<QAbstractButton>(parent) {
  setObjectName(QString::fromStdString(key));
  setAccessibleName(label);
  setMinimumWidth(0);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  content_ = new QHBoxLayout(this);
  content_->setContentsMargins(12, 6, 12, 6);
  content_->setSpacing(8);
  content_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  connect(this, &QAbstractButton::pressed, this, [this] { update(); });
  connect(this, &QAbstractButton::released, this, [this] { update(); });
  ProfileDisabled(this, disabled);
}

// Gives the fill and the text colour. The press is tested first because a pressed row is usually
// hovered or focused as well. A disabled row falls through to the muted look, whatever the pointer
// does.
std::pair<Color, Color> InlineMenuRow::Look() const {
  const ThemeRecord& t = style_.theme;
  if (isEnabled() && isDown()) return {WithAlpha(t.text, 0.1), t.text};
  if (isEnabled() && (hovered() || hasFocus())) return {style_.colors.control_muted, t.text};
  return {Color{}, t.text_muted};
}

void InlineMenuRow::Restyle(const KitStyle& style) {
  style_ = style;
  const double size = BaseFactor(style.theme, 0.75);
  // Reaches the labels present now, at any depth; one added later keeps its own font until the
  // next Restyle.
  for (QLabel* label : findChildren<QLabel*>()) {
    QFont f = label->font();
    // Qt accepts only pixel sizes above zero, hence the lower bound of 1.
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
    label->setFont(f);
  }
  update();
}

// QAbstractButton does not take its size from a layout by itself, so the row asks for it here.
QSize InlineMenuRow::sizeHint() const { return layout() ? layout()->sizeHint() : QSize(0, 0); }

void InlineMenuRow::paintEvent(QPaintEvent*) {
  const auto [fill, text] = Look();
  QPainter p(this);
  if (fill.a > 0) p.fillRect(rect(), ToQColor(fill));
  for (QLabel* label : findChildren<QLabel*>()) {
    QPalette palette = label->palette();
    // Setting a palette makes the label repaint, so doing it at every paint would keep the row
    // painting; only a real change goes through. The row paints before its children, so they pick
    // up the new colour.
    if (palette.color(QPalette::WindowText) != ToQColor(text)) {
      palette.setColor(QPalette::WindowText, ToQColor(text));
      label->setPalette(palette);
    }
  }
}

// ---- SearchField

SearchField::SearchField(Kind kind, const std::string& key, const QString& placeholder, QWidget* parent)
    : QFrame(parent), kind_(kind) {
  setObjectName(QString::fromStdString(key));
  setAccessibleName(placeholder);
  setFixedHeight(32);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  const int padding = kind == Kind::kCatalog ? 10 : 9;
  row->setContentsMargins(padding, 0, padding, 0);
  row->setSpacing(kind == Kind::kCatalog ? 8 : 7);
  icon_ = new QLabel(this);
  icon_->setObjectName(QStringLiteral("search-icon"));
  icon_->setFixedSize(14, 14);
  row->addWidget(icon_, 0, Qt::AlignVCenter);
  input_ = new QLineEdit(this);
  input_->setObjectName(QStringLiteral("input"));
  input_->setPlaceholderText(placeholder);
  input_->setAccessibleName(placeholder);
  input_->setFrame(false);
  input_->setMinimumWidth(0);
  input_->setFixedHeight(kind == Kind::kCatalog ? 28 : 30);
  // The frame, not the input, draws the focus ring, so it has to watch the input's events.
  input_->installEventFilter(this);
  row->addWidget(input_, 1);
  if (kind == Kind::kCatalog) {
    clear_ = new IconButton("clear", icons::X(), Q(M().GroupsClearSearch()), 12, this);
    clear_->setFixedSize(18, 18);
    clear_->hide();
    row->addWidget(clear_, 0, Qt::AlignVCenter);
    connect(clear_, &QAbstractButton::clicked, this, [this] { Clear(); });
  } else {
    // The inline search takes the focus when it is first shown.
    focus_when_shown_ = true;
  }
  // `textEdited` fires for typing and other edits by the user but not for `setText` or `clear`, so
  // text set by the program is not reported as a change.
  connect(input_, &QLineEdit::textEdited, this, [this] { Changed(); });
  Restyle(KitStyle{});
}

void SearchField::SetPreferredWidth(int width) {
  preferred_width_ = width;
  updateGeometry();
}

QSize SearchField::sizeHint() const {
  const QSize natural = QFrame::sizeHint();
  // A preferred width of 0 or less means the layout's own width; the height always comes from the
  // layout.
  return preferred_width_ > 0 ? QSize(preferred_width_, natural.height()) : natural;
}

void SearchField::SetPlaceholder(const QString& placeholder) {
  if (placeholder == input_->placeholderText() && placeholder == input_->accessibleName()) return;
  setAccessibleName(placeholder);
  input_->setPlaceholderText(placeholder);
  input_->setAccessibleName(placeholder);
}

void SearchField::SetText(const std::string& text) {
  input_->setText(Q(text));
  // `setText` does not lead to Changed, so the clear button is brought up to date here.
  if (clear_) clear_->setVisible(!input_->text().isEmpty());
}

void SearchField::SetDisabled(bool disabled) { input_->setEnabled(!disabled); }

// Reading resets the flag: a second call gives false until the next edit.
bool SearchField::TakeChanged() { return std::exchange(changed_flag_, false); }

void SearchField::Changed() {
  changed_flag_ = true;
  if (clear_) clear_->setVisible(!input_->text().isEmpty());
  // Comes last, so the callback already finds the flag and the clear button matching the new text.
  if (changed_) changed_(text());
}

void SearchField::Clear() {
  // Emits no `textEdited`, which is why Changed is called by hand below. It runs after the focus
  // is back in the input, so the user can go on typing after a click on the button.
  input_->clear();
  input_->setFocus(Qt::OtherFocusReason);
  Changed();
}

std::pair<Color, Color> SearchField::Frame() const {
  if (input_->hasFocus()) return {style_.theme.accent, style_.colors.accent_softer};
  return {style_.colors.control_border, Color{}};
}

bool SearchField::eventFilter(QObject* watched, QEvent* event) {
  if (watched == input_) {
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) update();
    // The exchange drops the flag at the first show, so hiding and showing the field again does
    // not pull the focus back.
    if (event->type() == QEvent::Show && std::exchange(focus_when_shown_, false)) FocusSoon(input_);
    if (kind_ == Kind::kCatalog && event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      // Escape is used up only while there is text to clear. With an empty field, or with a
      // modifier held, it goes on to the input as usual.
      if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier && !input_->text().isEmpty()) {
        Clear();
        return true;
      }
    }
  }
  return QFrame::eventFilter(watched, event);
}

void SearchField::Restyle(const KitStyle& style) {
  style_ = style;
  icon_->setPixmap(icons::Search().Pixmap(QSize(14, 14), ToQColor(style.theme.text_muted), devicePixelRatioF()));
  const double size = BaseFactor(style.theme, 0.857143);
  input_->setStyleSheet(
      QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0; color: %1; font-size: %2px; }")
          .arg(Css(style.theme.text))
          .arg(std::max(1L, std::lround(size))));
  if (clear_) clear_->Restyle(style);
  update();
}

void SearchField::paintEvent(QPaintEvent*) {
  const auto [border, ring] = Frame();
  const double radius = kind_ == Kind::kCatalog ? 7 : 6;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A widget cannot paint outside itself: the focus ring lies just inside
  // the border.
  PaintRoundedFrame(p, QRectF(rect()), radius, style_.colors.control_muted, border);
  // Without focus, Frame gives an empty colour as the ring, and the border stands alone.
  if (ring.a > 0) {
    QPainterPath band;
    // A 2 px pen centred 2 px from the edge covers the band from 1 to 3 px. The radius is one less
    // than the frame's, so the corners follow it inwards.
    band.addRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), radius - 1, radius - 1);
    p.setPen(QPen(ToQColor(ring), 2));
    p.drawPath(band);
  }
}

}  // namespace wrenmoor::gui
