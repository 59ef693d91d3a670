#include "gui/kit/widgets.h"

#include <QEnterEvent>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTimer>
#include <cmath>

#include "gui/kit/accessible_controls.h"
#include "gui/kit/flyouts.h"
#include "gui/kit/frame_paint.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/relabel.h"
#include "gui/kit/runtime_text.h"
#include "gui/kit/select_popup.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

constexpr int kSpinnerStep = 30;  // degrees per tick
constexpr int kSpinnerTick = 50;  // ms

QFont FontOf(const QWidget* w, double pixel_size, int weight) {
  QFont f = w->font();
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(pixel_size))));
  f.setWeight(weight >= 600 ? QFont::DemiBold : weight >= 500 ? QFont::Medium : QFont::Normal);
  return f;
}

void FillRounded(QPainter& p, const QRectF& r, double radius, Color fill, Color border, double border_width = 1) {
  const double inset = border_width / 2;
  PaintRoundedShape(p, r.adjusted(inset, inset, -inset, -inset), radius, fill, border, border_width);
}

QTimer* SpinTimer(QWidget* owner, int& angle) {
  auto* timer = new QTimer(owner);
  timer->setInterval(kSpinnerTick);
  QObject::connect(timer, &QTimer::timeout, owner, [owner, &angle] {
    angle = (angle + kSpinnerStep) % 360;
    owner->update();
  });
  return timer;
}

QString LoadingLabel() { return QString::fromStdString(locales::Messages(AppLocale()).CommonLoading()); }

}  // namespace

KitStyle KitStyle::Of(const Theme& theme, bool high_contrast) {
  return KitStyle{theme.record(), Colors(theme), high_contrast};
}

void RestyleAll(QWidget* root, const KitStyle& style) {
  if (auto* s = dynamic_cast<Styled*>(root)) s->Restyle(style);
  for (QWidget* child : root->findChildren<QWidget*>()) {
    if (auto* s = dynamic_cast<Styled*>(child)) s->Restyle(style);
  }
}

void SetSheet(QWidget* widget, const QString& sheet) {
  if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

namespace {

void FocusIfShown(QWidget* w) {
  if (w->isVisible() && w->isEnabled()) w->setFocus(Qt::OtherFocusReason);
}

// Gives its widget the focus once it is first shown, then goes.
class FocusAtShow : public QObject {
 public:
  explicit FocusAtShow(QWidget* w) : QObject(w) { w->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      auto* w = static_cast<QWidget*>(watched);
      w->removeEventFilter(this);
      deleteLater();
      QTimer::singleShot(0, w, [w] { FocusIfShown(w); });
    }
    return false;
  }
};

}  // namespace

void FocusSoon(QWidget* w) {
  QTimer::singleShot(0, w, [w] {
    // Made a moment ago and never shown, nor hidden on purpose: its layout
    // shows it next.
    if (!w->isVisible() && w->isHidden() && !w->testAttribute(Qt::WA_WState_ExplicitShowHide)) {
      new FocusAtShow(w);
      return;
    }
    FocusIfShown(w);
  });
}

void SetPointingCursor(QWidget* w, bool pointing) {
  const bool set = w->testAttribute(Qt::WA_SetCursor);
  if (pointing && (!set || w->cursor().shape() != Qt::PointingHandCursor)) {
    w->setCursor(Qt::PointingHandCursor);
  } else if (!pointing && set) {
    w->unsetCursor();
  }
}

void PaintSpinner(QPainter& painter, const QRectF& box, const QColor& color, int angle) {
  const double width = std::max(1.5, box.width() / 8);
  QPen pen(color, width);
  pen.setCapStyle(Qt::RoundCap);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(pen);
  const QRectF arc = box.adjusted(width / 2, width / 2, -width / 2, -width / 2);
  painter.drawArc(arc, -angle * 16, 270 * 16);
  painter.restore();
}

// ---- LoadingIndicator

LoadingIndicator::LoadingIndicator(double size, std::optional<Color> color, QWidget* parent)
    : QWidget(parent), size_(size), color_(color), timer_(SpinTimer(this, angle_)) {
  setAccessibleName(LoadingLabel());
  setFixedSize(sizeHint());
}

void LoadingIndicator::Restyle(const KitStyle& style) {
  style_ = style;
  setAccessibleName(LoadingLabel());
  update();
}

QSize LoadingIndicator::sizeHint() const {
  const int s = static_cast<int>(std::ceil(size_));
  return QSize(s, s);
}

void LoadingIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PaintSpinner(p, QRectF(0, 0, size_, size_), ToQColor(color_.value_or(style_.theme.text_muted)), angle_);
}

void LoadingIndicator::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  timer_->start();
}

void LoadingIndicator::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  timer_->stop();
}

// ---- Button

Button::Button(const std::string& key, const QString& label, const icons::LineIcon* icon, int kind, QWidget* parent)
    : Hovering<QAbstractButton>(parent),
      key_(key),
      label_(label),
      icon_(icon),
      kind_(kind),
      spin_(SpinTimer(this, angle_)) {
  setObjectName(QString::fromStdString(key));
  setAccessibleName(label);
  setText(label);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  Changed();
}

void Button::SetLabel(const QString& label) {
  if (label == label_) return;
  label_ = label;
  setText(label);
  setAccessibleName(label);
  Changed();
}

void Button::SetIcon(const icons::LineIcon* icon) {
  if (icon == icon_) return;
  icon_ = icon;
  Changed();
}

void Button::SetBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  Changed();
}

void Button::SetSize(int size) {
  size_ = size;
  Changed();
}

void Button::SetCompact(bool compact) {
  if (compact == compact_) return;
  compact_ = compact;
  Changed();
}

int Button::HeaderPriority() const { return ButtonHeaderPriority(kind_, key_, icon_ != nullptr, !label_.isEmpty()); }

void Button::Restyle(const KitStyle& style) {
  style_ = style;
  Changed();
}

ButtonLook Button::Look() const {
  const bool hovered_enabled = hovered() && isEnabled();
  ButtonLook look = StyleButton(style_.theme, style_.colors, kind_, ButtonState{busy_, hovered_enabled, isDown()});
  return adjust_ ? adjust_(style_, std::move(look), hovered_enabled) : look;
}

void Button::SetLookAdjust(LookAdjust adjust) {
  adjust_ = std::move(adjust);
  Changed();
}

ButtonMetrics Button::Metrics() const {
  ButtonMetrics m = Look().metrics;
  if (size_ >= 0) {
    const ButtonMetrics sized = SizeButton(style_.theme, size_);
    m.height = sized.height;
    m.padding_x = sized.padding_x;
    m.font_size = sized.font_size;
  }
  if (compact_) m.padding_x = 0;
  return m;
}

void Button::SetDisabled(bool disabled) {
  if (disabled == disabled_) return;
  disabled_ = disabled;
  Changed();
}

void Button::SetRowSized(bool row_sized) {
  row_sized_ = row_sized;
  Changed();
}

void Button::ApplyCursor() { SetPointingCursor(this, !busy_ && !disabled_ && isEnabled()); }

// A button disabled from outside (setEnabled, or a disabled parent) takes no
// clicks either.
void Button::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) ApplyCursor();
  QAbstractButton::changeEvent(event);
}

void Button::Changed() {
  setEnabled(!busy_ && !disabled_);
  ApplyCursor();
  if (busy_) {
    spin_->start();
  } else {
    spin_->stop();
  }
  setToolTip(compact_ ? label_ : QString());
  if (!row_sized_) setFixedSize(sizeHint());
  updateGeometry();
  update();
}

QSize Button::sizeHint() const {
  const ButtonMetrics m = Metrics();
  const int height = static_cast<int>(std::lround(m.height));
  if (compact_) return QSize(32, height);
  double width = 2 * m.padding_x;
  const bool has_icon = icon_ != nullptr || busy_;
  if (has_icon) width += 14;
  if (!label_.isEmpty()) {
    if (has_icon) width += m.gap;
    width += QFontMetricsF(FontOf(this, m.font_size, m.weight)).horizontalAdvance(label_);
  }
  return QSize(static_cast<int>(std::ceil(width)) + 2, height);
}

void Button::paintEvent(QPaintEvent*) {
  const ButtonLook look = Look();
  const ButtonMetrics m = Metrics();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  FillRounded(p, QRectF(rect()), m.radius, look.background, look.border);

  const QFont font = FontOf(this, m.font_size, m.weight);
  const bool has_icon = icon_ != nullptr || busy_;
  const bool show_label = !compact_ && !label_.isEmpty();
  const double text_width = show_label ? QFontMetricsF(font).horizontalAdvance(label_) : 0;
  const double content = (has_icon ? 14 : 0) + (has_icon && show_label ? m.gap : 0) + text_width;
  double x = (width() - content) / 2;
  if (has_icon) {
    const QRectF box(x, (height() - 14) / 2.0, 14, 14);
    if (busy_) {
      PaintSpinner(p, box, ToQColor(look.text), angle_);
    } else {
      p.drawPixmap(box.topLeft(), icon_->Pixmap(QSize(14, 14), ToQColor(look.icon), devicePixelRatioF()));
    }
    x += 14 + (show_label ? m.gap : 0);
  }
  if (show_label) {
    QFont f = font;
    f.setUnderline(look.underline);
    p.setFont(f);
    p.setPen(ToQColor(look.text));
    p.drawText(QRectF(x, 0, text_width + 1, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, label_);
  }
}

// ---- IconButton

IconButton::IconButton(const std::string& key, const icons::LineIcon& icon, const QString& label, double icon_size,
                       QWidget* parent)
    : Hovering<QAbstractButton>(parent),
      icon_(icon),
      label_(label),
      icon_size_(icon_size),
      spin_(SpinTimer(this, angle_)) {
  setObjectName(QString::fromStdString(key));
  setFixedSize(28, 28);
  Changed();
}

void IconButton::SetLabel(const QString& label) {
  if (label == label_) return;
  label_ = label;
  Changed();
}

// A frame that sets what the button already shows repaints nothing.
void IconButton::SetBusy(bool busy) {
  if (busy == busy_ && isEnabled() == (!disabled_ && !busy_)) return;
  busy_ = busy;
  Changed();
}

void IconButton::SetDisabled(bool disabled) {
  if (disabled == disabled_ && isEnabled() == (!disabled_ && !busy_)) return;
  disabled_ = disabled;
  Changed();
}

void IconButton::Restyle(const KitStyle& style) {
  style_ = style;
  update();
}

void IconButton::ApplyCursor() { SetPointingCursor(this, !disabled_ && !busy_ && isEnabled()); }

void IconButton::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) ApplyCursor();
  QAbstractButton::changeEvent(event);
}

void IconButton::Changed() {
  if (accessibleName() != label_) setAccessibleName(label_);
  if (toolTip() != label_) setToolTip(label_);
  setEnabled(!disabled_ && !busy_);
  ApplyCursor();
  if (busy_) {
    spin_->start();
  } else {
    spin_->stop();
  }
  update();
}

std::pair<Color, Color> IconButton::Look() const {
  const ThemeRecord& t = style_.theme;
  const bool active = !disabled_ && !busy_;
  std::pair<Color, Color> look{Color{}, t.text_muted};
  if (active && isDown()) {
    look = {WithAlpha(t.text, 0.10), t.text};
  } else if (active && hovered()) {
    look = {style_.colors.control_muted, t.text};
  }
  return adjust_ ? adjust_(style_, look, active && hovered() && !isDown()) : look;
}

void IconButton::SetLookAdjust(LookAdjust adjust) {
  adjust_ = std::move(adjust);
  update();
}

void IconButton::paintEvent(QPaintEvent*) {
  const auto [background, color] = Look();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  FillRounded(p, QRectF(rect()), 5, background, Color{}, 0);
  const QRectF box((width() - icon_size_) / 2, (height() - icon_size_) / 2, icon_size_, icon_size_);
  if (busy_) {
    PaintSpinner(p, box, ToQColor(color), angle_);
  } else {
    const int s = static_cast<int>(std::lround(icon_size_));
    p.drawPixmap(box.topLeft(), icon_.Pixmap(QSize(s, s), ToQColor(color), devicePixelRatioF()));
  }
}

// ---- CheckBox

CheckBox::CheckBox(const QString& label, QWidget* parent) : Hovering<QAbstractButton>(parent) {
  setCheckable(true);
  setText(label);
  setAccessibleName(label);
  setCursor(Qt::PointingHandCursor);
  connect(this, &QAbstractButton::toggled, this, [this] { update(); });
}

void CheckBox::Restyle(const KitStyle& style) {
  style_ = style;
  updateGeometry();
  update();
}

// The label draws in the theme's size, as the window's own texts do: a
// check box made under a style sheet would otherwise have the
// application's font.
QSize CheckBox::sizeHint() const {
  const double s = style_.spacing();
  const QFont f = FontOf(this, style_.font(1.0), 400);
  double width = 4 * s;
  if (!text().isEmpty()) width += 2 * s + QFontMetricsF(f).horizontalAdvance(text());
  return QSize(static_cast<int>(std::ceil(width)) + 1, std::max<int>(4 * s, QFontMetrics(f).height()));
}

void CheckBox::paintEvent(QPaintEvent*) {
  const ThemeRecord& t = style_.theme;
  const double s = style_.spacing();
  const double box = 4 * s;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r(0, (height() - box) / 2, box, box);
  if (isChecked()) {
    FillRounded(p, r, s, t.accent, Color{}, 0);
    QPen pen(ToQColor(CheckboxForeground(t, style_.high_contrast)), 0.5 * s);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    const QPointF points[] = {r.topLeft() + QPointF(0.22 * box, 0.52 * box),
                              r.topLeft() + QPointF(0.42 * box, 0.71 * box),
                              r.topLeft() + QPointF(0.78 * box, 0.31 * box)};
    p.drawPolyline(points, 3);
  } else {
    FillRounded(p, r, s, t.background, Mix(t.border, t.text, 0.25));
    if (hovered() && isEnabled()) FillRounded(p, r, s, Color{}, t.accent);
  }
  if (hasFocus()) {
    p.setPen(QPen(ToQColor(t.focus), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r.adjusted(-1, -1, 1, 1), s + 1, s + 1);
  }
  if (!text().isEmpty()) {
    p.setPen(ToQColor(t.text));
    p.setFont(FontOf(this, style_.font(1.0), 400));
    p.drawText(QRectF(box + 2 * s, 0, width() - box - 2 * s, height()), Qt::AlignVCenter | Qt::TextSingleLine, text());
  }
}

// ---- PageCheckBox

PageCheckBox::PageCheckBox(const QString& label, QWidget* parent) : Hovering<QAbstractButton>(parent) {
  setCheckable(true);
  setText(label);
  setAccessibleName(label);
  setCursor(Qt::PointingHandCursor);
  connect(this, &QAbstractButton::toggled, this, [this] { update(); });
  connect(this, &QAbstractButton::pressed, this, [this] { update(); });
}

void PageCheckBox::SetMixed(bool mixed) {
  mixed_ = mixed;
  update();
}

void PageCheckBox::Restyle(const KitStyle& style) {
  style_ = style;
  updateGeometry();
  update();
}

QSize PageCheckBox::sizeHint() const {
  // The box 2 in from the left with its focus ring 2 around it, the text
  // from 26.
  double width = 20;
  if (!text().isEmpty()) width = 26 + QFontMetricsF(font()).horizontalAdvance(text()) + 1;
  return QSize(static_cast<int>(std::ceil(width)), std::max(20, QFontMetrics(font()).height()));
}

void PageCheckBox::paintEvent(QPaintEvent*) {
  const ThemeRecord& t = style_.theme;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r(2, (height() - 16) / 2.0, 16, 16);
  if (hasFocus()) FillRounded(p, r.adjusted(-2, -2, 2, 2), 6, t.accent, Color{}, 0);
  if (isChecked() || mixed_) {
    FillRounded(p, r, 4, t.accent, t.accent);
    const QColor mark = ToQColor(CheckboxForeground(t, style_.high_contrast));
    if (mixed_) {
      p.setPen(Qt::NoPen);
      p.setBrush(mark);
      p.drawRoundedRect(QRectF(r.center().x() - 4, r.center().y() - 1, 8, 2), 1, 1);
    } else {
      p.drawPixmap(QPointF(r.x() + 2, r.y() + 2), icons::Check().Pixmap(QSize(12, 12), mark, devicePixelRatioF()));
    }
  } else {
    FillRounded(p, r, 4, t.surface, hovered() || isDown() ? t.accent : style_.colors.control_border);
  }
  if (!text().isEmpty()) {
    p.setPen(ToQColor(t.text));
    p.drawText(QRectF(26, 0, width() - 26, height()), Qt::AlignVCenter | Qt::TextSingleLine, text());
  }
}

// ---- SettingSwitch

SettingSwitch::SettingSwitch(const QString& label, QWidget* parent) : Hovering<QAbstractButton>(parent) {
  setCheckable(true);
  setAccessibleName(label);
  setFixedSize(36, 20);
  setCursor(Qt::PointingHandCursor);
  connect(this, &QAbstractButton::toggled, this, [this] { update(); });
}

void SettingSwitch::Restyle(const KitStyle& style) {
  style_ = style;
  update();
}

Color SettingSwitch::Track() const {
  const Color track = isChecked() ? style_.theme.accent : style_.colors.control_off;
  if (!adjust_) return track;
  return adjust_(style_, track, isEnabled() && hovered(), isEnabled() && isDown());
}

void SettingSwitch::SetLookAdjust(LookAdjust adjust) {
  adjust_ = std::move(adjust);
  update();
}

void SettingSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double w = width(), h = height();
  FillRounded(p, QRectF(0, 0, w, h), h / 2, Track(), Color{}, 0);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  const double knob = h - 4;
  p.drawEllipse(QRectF(isChecked() ? w - 2 - knob : 2, 2, knob, knob));
}

// ---- SegmentedControl

class SegmentedControl::Segment : public Hovering<QAbstractButton> {
 public:
  Segment(SegmentedControl& owner, int index, const QString& label, const icons::LineIcon* icon)
      : Hovering<QAbstractButton>(&owner), owner_(owner), index_(index), icon_(icon) {
    setText(icon ? QString() : label);
    setAccessibleName(label);
    if (icon) setToolTip(label);
    setCursor(Qt::PointingHandCursor);
    // Checked while selected: a click on the selected segment, which
    // unchecks it, checks it again.
    setCheckable(true);
    setChecked(index == owner.selected_);
    SetAccessibleRole(this, QAccessible::RadioButton);
    connect(this, &QAbstractButton::clicked, this, [this] {
      owner_.selected_ = -1;
      owner_.SetSelected(index_);
      if (owner_.picked_) owner_.picked_(index_);
    });
  }
  QSize sizeHint() const override {
    if (icon_) return QSize(28, 26);
    const QFont f = FontOf(this, owner_.style_.font(6.0 / 7.0), 500);
    return QSize(static_cast<int>(std::ceil(QFontMetricsF(f).horizontalAdvance(text()))) + 22 + 2, 26);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const SegmentLook look = owner_.LookOf(index_);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    FillRounded(p, QRectF(rect()), 4, look.background, look.border);
    if (icon_) {
      p.drawPixmap(QPointF((width() - 14) / 2.0, (height() - 14) / 2.0),
                   icon_->Pixmap(QSize(14, 14), ToQColor(look.text), devicePixelRatioF()));
      return;
    }
    p.setFont(FontOf(this, owner_.style_.font(6.0 / 7.0), 500));
    p.setPen(ToQColor(look.text));
    p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
  }

 private:
  SegmentedControl& owner_;
  int index_;
  const icons::LineIcon* icon_;
};

SegmentedControl::SegmentedControl(const std::string& key, const std::vector<QString>& labels,
                                   const QString& accessible_label, QWidget* parent)
    : QFrame(parent) {
  setObjectName(QString::fromStdString(key));
  setAccessibleName(accessible_label);
  SetAccessibleRole(this, QAccessible::Grouping);
  setFixedHeight(32);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(2, 2, 2, 2);
  row->setSpacing(2);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    auto* segment = new Segment(*this, static_cast<int>(i), labels[i], nullptr);
    segment->setObjectName(objectName() + QStringLiteral("-%1").arg(i));
    row->addWidget(segment, 0, Qt::AlignVCenter);
    segments_.push_back(segment);
  }
  Restyle(style_);
}

SegmentedControl* SegmentedControl::ViewModeToggle(const std::string& key, QWidget* parent) {
  auto* toggle = new SegmentedControl(key, {}, QString(), parent);
  const icons::LineIcon* icons[] = {&icons::List(), &icons::LayoutGrid()};
  auto* row = static_cast<QHBoxLayout*>(toggle->layout());
  for (int i = 0; i < 2; ++i) {
    auto* segment = new Segment(*toggle, i, QString(), icons[i]);
    segment->setObjectName(toggle->objectName() + QStringLiteral("-%1").arg(i));
    row->addWidget(segment, 0, Qt::AlignVCenter);
    toggle->segments_.push_back(segment);
  }
  Relabel(toggle, [toggle] {
    const locales::Messages m(AppLocale());
    toggle->setAccessibleName(QString::fromStdString(m.ProfilesViewMode()));
    const QString labels[] = {QString::fromStdString(m.ProfilesTableView()),
                              QString::fromStdString(m.ProfilesCardView())};
    for (int i = 0; i < 2; ++i) {
      toggle->segments_[i]->setAccessibleName(labels[i]);
      toggle->segments_[i]->setToolTip(labels[i]);
    }
  });
  toggle->Restyle(toggle->style_);
  return toggle;
}

void SegmentedControl::SetSelected(int index) {
  if (index == selected_) return;
  selected_ = index;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    segments_[i]->setChecked(static_cast<int>(i) == index);
    segments_[i]->update();
  }
}

void SegmentedControl::SetSegmentShown(int index, bool shown) {
  if (index < 0 || index >= static_cast<int>(segments_.size())) return;
  segments_[static_cast<std::size_t>(index)]->setVisible(shown);
}

void SegmentedControl::SetTabs() {
  SetAccessibleRole(this, QAccessible::PageTabList);
  for (Segment* s : segments_) SetAccessibleRole(s, QAccessible::PageTab);
}

void SegmentedControl::SetLabels(const std::vector<QString>& labels) {
  for (std::size_t i = 0; i < labels.size() && i < segments_.size(); ++i) {
    if (!segments_[i]->text().isEmpty() && segments_[i]->text() != labels[i]) {
      segments_[i]->setText(labels[i]);
      segments_[i]->setAccessibleName(labels[i]);
      segments_[i]->setFixedSize(segments_[i]->sizeHint());
    }
  }
}

SegmentedControl::SegmentLook SegmentedControl::LookOf(int index) const {
  const ThemeRecord& t = style_.theme;
  const DesignColors& d = style_.colors;
  if (index == selected_) return {d.accent_soft, d.accent_border, d.accent_ink};
  if (index >= 0 && index < static_cast<int>(segments_.size()) && segments_[index]->hovered()) {
    return {d.control_muted, Color{}, t.text};
  }
  return {Color{}, Color{}, t.text_muted};
}

void SegmentedControl::Restyle(const KitStyle& style) {
  style_ = style;
  setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 7px; }")
                    .arg(objectName(), Css(style.colors.control_muted), Css(style.colors.control_border)));
  for (Segment* s : segments_) {
    s->setFixedSize(s->sizeHint());
    s->update();
  }
}

void BindViewMode(SegmentedControl* toggle, std::string& mode, std::function<void()> changed) {
  toggle->SetSelected(ViewModeIndex(mode));
  toggle->OnPicked([&mode, changed = std::move(changed)](int index) {
    mode = ViewModeText(index);
    if (changed) changed();
  });
}

// ---- Select

Select::Select(Kind kind, const std::string& key, std::vector<SelectOption> options, const QString& accessible_label,
               bool compact, QWidget* parent)
    : Hovering<QAbstractButton>(parent), kind_(kind), options_(std::move(options)), compact_(compact) {
  setObjectName(QString::fromStdString(key));
  setAccessibleName(accessible_label);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  connect(this, &QAbstractButton::clicked, this, [this] { OpenMenu(); });
  Restyle(style_);
}

void Select::SetOptions(std::vector<SelectOption> options) {
  if (options == options_) return;
  options_ = std::move(options);
  Restyle(style_);
}

void Select::SetValue(const QVariant& value) {
  const bool changed = value != value_;
  value_ = value;
  const QString tip = CurrentLabel();
  if (toolTip() != tip) setToolTip(tip);
  if (changed) update();
}

int Select::CurrentIndex() const {
  int found = -1;
  for (int i = 0; i < static_cast<int>(options_.size()); ++i) {
    if (options_[static_cast<std::size_t>(i)].value != value_) continue;
    found = i;
    if (kind_ == Kind::kPage) break;
  }
  return found;
}

QString Select::CurrentLabel() const {
  const int index = CurrentIndex();
  return index >= 0 ? options_[static_cast<std::size_t>(index)].label : value_.toString();
}

bool Select::Choose(int index) {
  if (index < 0 || index >= static_cast<int>(options_.size()) || options_[index].disabled) return false;
  SetValue(options_[index].value);
  if (changed_) changed_(value_);
  return true;
}

bool Select::MenuButton() const {
  if (kind_ != Kind::kApp) return false;
  for (std::size_t i = 0; i < options_.size(); ++i) {
    if (options_[i].icon || options_[i].disabled) return true;
    for (std::size_t j = i + 1; j < options_.size(); ++j) {
      if (options_[i].label == options_[j].label) return true;
    }
  }
  return false;
}

void Select::SetHeaderMinimum(double font_size, double extra) {
  header_font_ = font_size;
  header_extra_ = extra;
}

double Select::HeaderMinimum() const {
  double font_size = header_font_;
  double extra = header_extra_;
  if (font_size <= 0) {
    // The select's own text size; the app select reports only in its
    // native form.
    if (kind_ == Kind::kApp && MenuButton()) return 0;
    font_size = kind_ == Kind::kPage ? (compact_ ? 12 : 13) : (compact_ ? style_.font(6.0 / 7.0) : style_.font(0.875));
    extra = kind_ == Kind::kPage ? 42 : 36;
  }
  const QFont f = FontOf(this, font_size, 400);
  return std::ceil(QFontMetricsF(f).horizontalAdvance(CurrentLabel()) + extra) + 2;
}

void Select::Restyle(const KitStyle& style) {
  style_ = style;
  setToolTip(CurrentLabel());
  const int height = kind_ == Kind::kPage ? (compact_ ? 30 : 36) : (compact_ ? 30 : 32);
  setFixedHeight(height);
  updateGeometry();
  update();
}

QSize Select::sizeHint() const {
  const double font_size =
      kind_ == Kind::kPage ? (compact_ ? 12 : 13) : (compact_ ? style_.font(6.0 / 7.0) : style_.font(0.875));
  const QFontMetricsF fm(FontOf(this, font_size, 400));
  double widest = 0;
  for (const SelectOption& o : options_) widest = std::max(widest, fm.horizontalAdvance(o.label));
  return QSize(static_cast<int>(std::ceil(widest)) + 20 + 8 + 14 + 2, height());
}

void Select::paintEvent(QPaintEvent*) {
  const ThemeRecord& t = style_.theme;
  const DesignColors& d = style_.colors;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  double font_size;
  if (kind_ == Kind::kPage) {
    const bool active = hovered() || hasFocus() || open_;
    FillRounded(p, QRectF(rect()), 7, t.surface, active ? t.accent : d.control_border);
    font_size = compact_ ? 12 : 13;
  } else {
    FillRounded(p, QRectF(rect()), 7, d.control_muted, d.control_border);
    font_size = compact_ ? style_.font(6.0 / 7.0) : style_.font(0.875);
  }
  p.setFont(FontOf(this, font_size, 400));
  p.setPen(ToQColor(t.text));
  p.drawText(QRectF(10, 0, width() - 20 - 8 - 14, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
             CurrentLabel());
  p.drawPixmap(QPointF(width() - 10 - 14, (height() - 14) / 2.0),
               icons::ChevronDown().Pixmap(QSize(14, 14), ToQColor(t.text_muted), devicePixelRatioF()));
}

void Select::OpenMenu() {
  if (kind_ == Kind::kPage) {
    OpenPagePopup();
    return;
  }
  auto* menu = new QMenu(this);
  menu->setObjectName(objectName() + QStringLiteral("-menu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  StylePagePopover(menu, style_, window() ? window()->width() : 0);
  for (std::size_t i = 0; i < options_.size(); ++i) {
    const SelectOption& o = options_[i];
    QAction* action = menu->addAction(o.label);
    if (o.icon) action->setIcon(QIcon(o.icon->Pixmap(QSize(14, 14), ToQColor(style_.theme.text))));
    action->setEnabled(!o.disabled);
    action->setCheckable(true);
    action->setChecked(o.value == value_);
    connect(action, &QAction::triggered, this, [this, i] { Choose(static_cast<int>(i)); });
  }
  open_ = true;
  update();
  connect(menu, &QMenu::aboutToHide, this, [this] {
    open_ = false;
    update();
  });
  const QSize wanted = menu->sizeHint();
  const FlyoutFit at = FitOnScreen(GlobalRect(this), this, "bottom-start", 5, wanted.width(), wanted.height());
  menu->popup(QPoint(at.x, at.y));
}

void Select::OpenPagePopup() {
  std::vector<SelectPopup::Row> rows;
  rows.reserve(options_.size());
  for (const SelectOption& o : options_) rows.push_back({o.label, o.icon, o.disabled});
  auto* popup = new SelectPopup(
      this, std::move(rows), CurrentIndex(), compact_, style_, [this](int index) { Choose(index); },
      [this] {
        open_ = false;
        update();
      });
  open_ = true;
  update();
  popup->Open();
}

void Select::focusInEvent(QFocusEvent* event) {
  QAbstractButton::focusInEvent(event);
  update();
}

void Select::focusOutEvent(QFocusEvent* event) {
  QAbstractButton::focusOutEvent(event);
  update();
}

void StylePagePopover(QWidget* panel, const KitStyle& style, int window_width) {
  if (window_width > 24) panel->setMaximumWidth(window_width - 24);
  panel->setAttribute(Qt::WA_TranslucentBackground);
  panel->setStyleSheet(QStringLiteral("QMenu { background: %1; border: 1px solid %2; border-radius: 10px;"
                                      " padding: 12px; color: %3; }"
                                      "QMenu::item { padding: 6px 8px; border-radius: 6px; }"
                                      "QMenu::item:selected { background: %4; }"
                                      "QMenu::item:disabled { color: %5; }")
                           .arg(Css(style.colors.popover), Css(style.colors.control_border), Css(style.theme.text),
                                Css(style.colors.control_muted), Css(style.theme.text_muted)));
}

// ---- NumericText

NumericText::NumericText(double font_size, QWidget* parent) : QWidget(parent), font_size_(font_size) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void NumericText::SetText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text);
  runs_ = NumericRuns(text.toStdString());
  Changed();
}

void NumericText::SetColor(std::optional<Color> color) {
  color_ = color;
  update();
}

void NumericText::SetWeight(int weight) {
  weight_ = weight;
  Changed();
}

void NumericText::SetFontSize(double font_size) {
  font_size_ = font_size;
  Changed();
}

void NumericText::Restyle(const KitStyle& style) {
  style_ = style;
  Changed();
}

QFont NumericText::RunFont() const {
  return FontOf(this, font_size_ > 0 ? font_size_ : 13, weight_ > 0 ? weight_ : 400);
}

void NumericText::Changed() {
  updateGeometry();
  update();
}

QSize NumericText::sizeHint() const {
  const QFontMetricsF fm(RunFont());
  double width = 0;
  for (const NumericRun& run : runs_) width += fm.horizontalAdvance(QString::fromStdString(run.text));
  return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(fm.height())));
}

// The runs side by side, each on one line, never shrunk.
void NumericText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QFont font = RunFont();
  p.setFont(font);
  p.setPen(ToQColor(color_.value_or(style_.theme.text)));
  const QFontMetricsF fm(font);
  double x = std::max(0.0, (width() - sizeHint().width()) / 2.0);
  for (const NumericRun& run : runs_) {
    const QString text = QString::fromStdString(run.text);
    const double w = fm.horizontalAdvance(text);
    p.drawText(QRectF(x, 0, w + 1, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text);
    x += w;
  }
}

}  // namespace wrenmoor::gui
