#include "gui/settings/settings_appearance_view.h"

#include <QColorDialog>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QVBoxLayout>
#include <cmath>
#include <string>
#include <tuple>

#include "gui/kit/accessible_controls.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/relabel.h"
#include "gui/kit/runtime_text.h"
#include "gui/settings/appearance.h"
#include "gui/settings/fragments.h"
#include "gui/settings/settings_component_cards.h"
#include "gui/settings/settings_host.h"
#include "gui/shell/app.h"
#include "locales/catalog.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

namespace st = settings;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Rounds to a whole pixel and never goes below 1, because Qt rejects a pixel size of 0: 12.4 gives
// 12 and 0.3 gives 1.
int Px(double size) { return std::max(1, static_cast<int>(std::lround(size))); }

// Takes weights on the CSS scale and maps them to three of Qt's: 600 and up is DemiBold, 500 to
// 599 Medium, anything lower Normal.
QFont FontAt(QFont f, double size, int weight = 400) {
  f.setPixelSize(Px(size));
  f.setWeight(weight >= 600 ? QFont::DemiBold : weight >= 500 ? QFont::Medium : QFont::Normal);
  return f;
}

void Paint(QLabel* label, Color color, double size, int weight = 400) {
  label->setStyleSheet(
      QStringLiteral("color: %1; font-size: %2px; font-weight: %3;").arg(Css(color)).arg(Px(size)).arg(weight));
}

// The half-point inset puts a 1 point border on pixel centres, where it stays sharp and inside
// `r`: a box from 0 to 140 gets its outline from 0.5 to 139.5. A border with alpha 0 is not drawn.
void Fill(QPainter& p, const QRectF& r, double radius, Color fill, Color border = Color{}) {
  QPainterPath path;
  path.addRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
  p.fillPath(path, ToQColor(fill));
  if (border.a > 0) {
    p.setPen(QPen(ToQColor(border), 1));
    p.drawPath(path);
  }
}

// A ring of two shadows without offset or blur around a circle of `radius`:
// `inner` spread 2, then `outer` out to spread 3.5.
void Ring(QPainter& p, QPointF centre, double radius, Color inner, Color outer) {
  // The larger disc goes first and the smaller one covers its middle, which leaves the outer
  // colour visible as a band 1.5 wide. The caller has to paint the face afterwards, since both
  // discs are filled.
  p.setPen(Qt::NoPen);
  p.setBrush(ToQColor(outer));
  p.drawEllipse(centre, radius + 3.5, radius + 3.5);
  p.setBrush(ToQColor(inner));
  p.drawEllipse(centre, radius + 2, radius + 2);
}

// The miniature window of a theme choice, drawn in a design space 140
// units wide stretched to the box; "system" is light on the left half and
// dark on the right.
void DrawThemePreview(QPainter& p, const QRectF& box, const std::pair<PreviewPalette, PreviewPalette>& halves) {
  // Only x positions and widths are scaled by this; y positions and heights are taken as they are,
  // so the box should be 80 high. A box 142 wide gives a factor of about 1.014.
  const double k = box.width() / 140.0;
  // Draws the complete window in one palette. It runs once per half under a different clip, so the
  // shapes of both halves meet exactly in the middle.
  auto shapes = [&](const PreviewPalette& c) {
    // window, title bar, sidebar, line, text, highlight, accent
    auto rect = [&](double x0, double x1, double y, double h, Color color, double radius = 0) {
      p.setBrush(ToQColor(color));
      p.drawRoundedRect(QRectF(box.left() + x0 * k, box.top() + y, (x1 - x0) * k, h), radius, radius);
    };
    p.setPen(Qt::NoPen);
    rect(0, 140, 0, 80, c[0]);
    rect(0, 140, 0, 16, c[1]);
    for (double x : {8.0, 15.0, 22.0}) rect(x, x + 4, 7, 4, WithAlpha(c[4], 0.5), 2);
    rect(4, 36, 20, 56, c[2], 6);
    // Four sidebar entries 12 apart, the second one tinted with the accent as the chosen entry.
    for (int i = 0; i < 4; ++i) rect(8, 32, 24 + 12 * i, 8, i == 1 ? WithAlpha(c[6], 0.65) : WithAlpha(c[4], 0.22), 2);
    rect(44, 72, 24, 4, c[4], 2);
    rect(108, 132, 24, 12, c[6], 2);
    // Three table rows, 12 high, start at 36, 48 and 60. The first gets the highlight, and each
    // closes with a line in its last point, so the row's fill must be drawn before it.
    for (int r = 0; r < 3; ++r) {
      const double y0 = 36 + 12 * r;
      if (r == 0) rect(44, 132, y0, 12, c[5]);
      rect(48, 74, y0 + 4, 4, WithAlpha(c[4], 0.7), 2);
      rect(82, 102, y0 + 4, 4, WithAlpha(c[4], 0.35), 2);
      rect(120, 128, y0 + 4, 4, WithAlpha(c[4], 0.45), 2);
      rect(44, 132, y0 + 11, 1, c[3]);
    }
  };
  p.save();
  QPainterPath clip;
  clip.addRoundedRect(box, 7, 7);
  p.setClipPath(clip);
  const double half = box.width() / 2;
  // This inner save is undone before the right half is clipped. Intersecting the right half with
  // the left one would leave nothing to draw.
  p.save();
  p.setClipRect(QRectF(box.left(), box.top(), half, box.height()), Qt::IntersectClip);
  shapes(halves.first);
  p.restore();
  p.setClipRect(QRectF(box.left() + half, box.top(), box.width() - half, box.height()), Qt::IntersectClip);
  shapes(halves.second);
  p.restore();
}

// A theme choice: the preview, then the scheme's icon, its label and a
// radio dot, ticked while it is the stored theme.
class ThemeCard : public Hovering<QAbstractButton> {
 public:
  static constexpr int kPadding = 6;
  static constexpr int kPreview = 80;

  ThemeCard(App& app, std::string value, QWidget* parent)
      : Hovering<QAbstractButton>(parent), app_(app), value_(std::move(value)) {
    setObjectName(Q(value_));
    setCheckable(true);
    SetAccessibleRole(this, QAccessible::RadioButton);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setMinimumWidth(0);
  }
  // Style and label are stored first because LineHeight measures with the style's font. A 16 point
  // line gives a height of 6 + 80 + 8 + 16 + 2 + 6 = 118.
  void Set(const KitStyle& style, const QString& label, bool selected) {
    style_ = style;
    label_ = label;
    setAccessibleName(label);
    setText(label);
    setChecked(selected);
    setFixedHeight(kPadding + kPreview + 8 + LineHeight() + 2 + kPadding);
    update();
  }
  // A third of the group's 480 points; narrower when the row is.
  QSize sizeHint() const override { return QSize((480 - 2 * 10 + 2) / 3, height()); }
  // A minimum width of 0 lets the row squeeze the cards when the page is narrow; the label is then
  // clipped in paintEvent.
  QSize minimumSizeHint() const override { return QSize(0, height()); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const DesignColors& c = style_.colors;
    const ThemeRecord& t = style_.theme;
    const bool on = isChecked();
    Fill(p, QRectF(rect()), 12, on ? c.accent_softer : c.control_muted,
         on || hovered() || isDown() ? c.accent_border : t.border);
    DrawThemePreview(p, QRectF(kPadding, kPadding, width() - 2 * kPadding, kPreview),
                     ThemePreviewHalves(app_.theme(), value_));
    // The row below: padding 8 above, 4 at the sides, gap 6.
    const double top = kPadding + kPreview + 8;
    const double line = LineHeight();
    const double left = kPadding + 4, right = width() - kPadding - 4;
    const icons::LineIcon& icon = value_ == "light"  ? icons::LightScheme()
                                  : value_ == "dark" ? icons::Moon()
                                                     : icons::Monitor();
    p.drawPixmap(QPointF(left, top + (line - 13) / 2),
                 icon.Pixmap(QSize(13, 13), ToQColor(t.text_muted), devicePixelRatioF()));
    const QRectF dot(right - 16, top + (line - 16) / 2, 16, 16);
    p.setPen(QPen(ToQColor(on ? t.accent : c.control_border), 1));
    p.setBrush(on ? ToQColor(t.accent) : QColor(Qt::transparent));
    p.drawEllipse(dot.adjusted(0.5, 0.5, -0.5, -0.5));
    if (on) {
      p.drawPixmap(dot.center() - QPointF(5, 5),
                   icons::Check().Pixmap(QSize(10, 10), ToQColor(t.accent_text), devicePixelRatioF()));
    }
    const QRectF text(left + 13 + 6, top, std::max(0.0, dot.left() - 6 - (left + 13 + 6)), line);
    p.save();
    p.setClipRect(text);
    p.setPen(ToQColor(t.text));
    p.setFont(LabelFont());
    p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, label_);
    p.restore();
  }

 private:
  QFont LabelFont() const { return FontAt(font(), style_.font(0.75)); }
  int LineHeight() const { return std::max(16, static_cast<int>(std::ceil(QFontMetricsF(LabelFont()).height()))); }

  App& app_;
  std::string value_;
  QString label_;
  KitStyle style_;
};

// A round button of the accent row: a 20 point face in a widget with room
// for the ring (and the 1.1 scale of a hovered preset) around it.
class Swatch : public QAbstractButton {
 public:
  // The kinds differ in their face: kSystem shows a monitor icon and can be checked, kPreset is a
  // plain disc that grows under the pointer, and kCustom shows either a colour wheel or the colour
  // in use.
  enum class Kind { kSystem, kPreset, kCustom };
  static constexpr int kFace = 20;
  // Enough for the largest drawing: a hovered preset with a ring reaches 10 × 1.1 + 3.5 = 14.5
  // from the centre, and half the widget is 15.
  static constexpr int kRoom = 5;  // beyond the face on every side
  static constexpr int kSize = kFace + 2 * kRoom;

  Swatch(Kind kind, const QString& key, QWidget* parent) : QAbstractButton(parent), kind_(kind) {
    setObjectName(key);
    setFixedSize(kSize, kSize);
    setCursor(Qt::PointingHandCursor);
    setMouseTracking(true);
  }
  // `fill`: the face (a preset's colour, the accent); `ring`: the outer
  // colour of the ring, none without one.
  void Set(const KitStyle& style, Color fill, std::optional<Color> ring, bool rainbow) {
    style_ = style;
    fill_ = fill;
    ring_ = ring;
    rainbow_ = rainbow;
    update();
  }

 protected:
  // Only the face takes the pointer; the room around it is its neighbours'.
  bool hitButton(const QPoint& pos) const override {
    return QLineF(QRectF(rect()).center(), QPointF(pos) + QPointF(0.5, 0.5)).length() <= kFace / 2.0;
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    SetHovered(hitButton(event->position().toPoint()));
    QAbstractButton::mouseMoveEvent(event);
  }
  void leaveEvent(QEvent* event) override {
    SetHovered(false);
    QAbstractButton::leaveEvent(event);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeRecord& t = style_.theme;
    const DesignColors& c = style_.colors;
    const bool active = hovered_ || isDown();
    const double scale = kind_ == Kind::kPreset && active ? 1.1 : 1.0;
    const QPointF centre = QRectF(rect()).center();
    const double radius = kFace / 2.0 * scale;
    if (ring_) Ring(p, centre, radius, t.background, *ring_);
    const QRectF face(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    p.setPen(Qt::NoPen);
    switch (kind_) {
      case Kind::kSystem: {
        const bool checked = isChecked();
        const Color background = checked ? t.accent : active ? c.control_muted : Color{};
        const Color content = checked ? t.accent_text : active ? t.text : t.text_muted;
        p.setBrush(ToQColor(background));
        p.setPen(QPen(ToQColor(checked ? t.accent : c.control_border), 1));
        p.drawEllipse(face.adjusted(0.5, 0.5, -0.5, -0.5));
        p.drawPixmap(centre - QPointF(6, 6),
                     icons::Monitor().Pixmap(QSize(12, 12), ToQColor(content), devicePixelRatioF()));
        break;
      }
      case Kind::kPreset:
        p.setBrush(ToQColor(fill_));
        p.drawEllipse(face);
        break;
      case Kind::kCustom:
        if (rainbow_) {
          QConicalGradient g(centre, 0);
          const char* stops[] = {"#ff0000", "#ffff00", "#00ff00", "#00ffff", "#0000ff", "#ff00ff", "#ff0000"};
          for (int i = 0; i < 7; ++i) g.setColorAt(i / 6.0, QColor(stops[i]));
          p.setBrush(g);
        } else {
          p.setBrush(ToQColor(fill_));
        }
        p.setPen(QPen(ToQColor(c.control_border), 1));
        p.drawEllipse(face.adjusted(0.5, 0.5, -0.5, -0.5));
        break;
    }
  }

 private:
  // Called on each mouse move, so it repaints only when the state really changes.
  void SetHovered(bool hovered) {
    if (hovered == hovered_) return;
    hovered_ = hovered;
    update();
  }

  Kind kind_;
  bool hovered_ = false;
  KitStyle style_;
  Color fill_{};
  std::optional<Color> ring_;
  bool rainbow_ = false;
};

// The accent buttons side by side, faces 8 apart; each widget reaches
// `Swatch::kRoom` past its face, so neighbours overlap where nothing shows.
class SwatchRow : public QWidget {
 public:
  explicit SwatchRow(QWidget* parent) : QWidget(parent) {}
  // Places the next button 28 further right and widens the row to match. With three buttons they
  // sit at 0, 28 and 56, and the width is 3 × 28 - 8 + 10 = 86, the right edge of the last one. A
  // widget begins 3 points past the previous face, so it never lies over that face.
  void Add(Swatch* swatch) {
    swatch->setParent(this);
    swatch->move(static_cast<int>(swatches_.size()) * (Swatch::kFace + 8), 0);
    swatches_.push_back(swatch);
    setFixedSize(static_cast<int>(swatches_.size()) * (Swatch::kFace + 8) - 8 + 2 * Swatch::kRoom, Swatch::kSize);
  }

 private:
  std::vector<Swatch*> swatches_;
};

// One toast position: a 144 by 32 face and, while chosen, a 1 point glow
// around it and a tick in its corner.
class ToastPositionButton : public Hovering<QAbstractButton> {
 public:
  ToastPositionButton(const std::string& value, const QString& label, QWidget* parent)
      : Hovering<QAbstractButton>(parent) {
    // The object name carries the preference value; Refresh compares it with the stored position
    // to decide which button is checked.
    setObjectName(Q(value));
    setText(label);
    setAccessibleName(label);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(144 + 2, 32 + 2);
  }
  void Restyle(const KitStyle& style) {
    style_ = style;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeRecord& t = style_.theme;
    const DesignColors& c = style_.colors;
    const QRectF face = QRectF(rect()).adjusted(1, 1, -1, -1);
    const bool checked = isChecked();
    const bool active = hovered() || isDown();
    if (checked) {
      // The face is cut out of the glow because its own fill is translucent when checked; a full
      // glow shape would shine through and darken it.
      QPainterPath glow;
      glow.addRoundedRect(QRectF(rect()), 9, 9);
      QPainterPath inside;
      inside.addRoundedRect(face, 8, 8);
      p.fillPath(glow.subtracted(inside), ToQColor(WithAlpha(t.accent, 0.33)));
    }
    Fill(p, face, 8, checked ? WithAlpha(t.accent, 0.15) : c.control_muted,
         checked  ? WithAlpha(t.accent, 0.8)
         : active ? c.accent_border
                  : c.control_border);
    p.setPen(ToQColor(checked || active ? t.text : t.text_muted));
    p.setFont(FontAt(font(), 11, checked ? 500 : 400));
    // The inset of 24 is the same on both sides so the text stays centred, and it clears the tick,
    // which begins 19 from the face's right edge.
    p.drawText(face.adjusted(24, 0, -24, 0), Qt::AlignCenter | Qt::TextSingleLine, text());
    if (checked) {
      p.drawPixmap(QPointF(face.right() - 8 - 11, face.top() + 10),
                   icons::Check().Pixmap(QSize(11, 11), ToQColor(t.accent), devicePixelRatioF()));
    }
  }

 private:
  KitStyle style_;
};

// The size stepper's buttons: 28 by 28 whatever their label.
class StepButton : public Button {
 public:
  using Button::Button;
  QSize sizeHint() const override { return QSize(28, 28); }
};

// Gives the lower-case "#rrggbb" form in which the accent is stored, dropping alpha. Every channel
// is padded to two digits: red 255, green 8, blue 0 becomes "#ff0800", where unpadded digits would
// no longer form a six-digit colour.
std::string HexOf(const QColor& c) {
  return QStringLiteral("#%1%2%3")
      .arg(c.red(), 2, 16, QLatin1Char('0'))
      .arg(c.green(), 2, 16, QLatin1Char('0'))
      .arg(c.blue(), 2, 16, QLatin1Char('0'))
      .toLower()
      .toStdString();
}

}  // namespace

// ---- LeadedLabel

LeadedLabel::LeadedLabel(QWidget* parent) : QLabel(parent) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Makes layouts ask heightForWidth, so the label grows taller as its column gets narrower and
  // the text wraps.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// The line count depends on the font size and the height on the leading, so the layout has to be
// told as well as the painter.
void LeadedLabel::SetLook(Color color, double size, double leading) {
  color_ = color;
  size_ = size;
  leading_ = leading;
  updateGeometry();
  update();
}

QFont LeadedLabel::TextFont() const { return FontAt(font(), size_); }

// Lays the text out as paintEvent does and counts the lines. Font, wrap mode and line width must
// stay the same in both, or the label reserves a different number of lines than it draws. Three
// lines with a leading of 19.5 make 58.5, rounded up to 59; empty text takes no height.
int LeadedLabel::heightForWidth(int width) const {
  if (text().isEmpty()) return 0;
  QTextLayout layout(text(), TextFont());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  int lines = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // At least 1, since a layout may ask before the label has any width.
    line.setLineWidth(std::max(1, width));
    ++lines;
  }
  layout.endLayout();
  return static_cast<int>(std::ceil(lines * leading_));
}

// Prefers the whole text on one line; the width is rounded up so that the text is not wrapped for
// want of a fraction of a point.
QSize LeadedLabel::sizeHint() const {
  const int width = static_cast<int>(std::ceil(QFontMetricsF(TextFont()).horizontalAdvance(text())));
  return QSize(width, heightForWidth(width));
}

// One line high and no width of its own, so a long text never keeps the row from shrinking.
QSize LeadedLabel::minimumSizeHint() const { return QSize(0, static_cast<int>(std::ceil(leading_))); }

void LeadedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QFont font = TextFont();
  QTextLayout layout(text(), font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  const double leading = leading_;
  double y = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width());
    // Half the leading above the glyphs and half below, as a line box does.
    line.setPosition(QPointF(0, y + (leading - line.height()) / 2));
    y += leading;
  }
  layout.endLayout();
  p.setPen(ToQColor(color_));
  layout.draw(&p, QPointF(0, 0));
}

// ---- AppearanceSegments

class AppearanceSegments::Segment : public QAbstractButton {
 public:
  Segment(AppearanceSegments& owner, int index, const QString& label)
      : QAbstractButton(&owner), owner_(owner), index_(index) {
    setText(label);
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    connect(this, &QAbstractButton::clicked, this, [this] {
      owner_.SetSelected(index_);
      if (owner_.picked_) owner_.picked_(index_);
    });
  }
  bool last() const { return index_ + 1 == static_cast<int>(owner_.segments_.size()); }
  QFont TextFont(bool selected) const { return FontAt(font(), owner_.style_.font(0.75), selected ? 500 : 400); }
  QSize sizeHint() const override {
    // Sized for the heavier face, so choosing a segment moves nothing.
    const QFontMetricsF metrics(TextFont(true));
    return QSize(static_cast<int>(std::ceil(metrics.horizontalAdvance(text()))) + 24 + (last() ? 0 : 1),
                 static_cast<int>(std::ceil(metrics.height())) + 12);
  }

 protected:
  void enterEvent(QEnterEvent* event) override {
    // The hover background is painted by the owner, so the owner has to be repainted, not just
    // this segment.
    owner_.update();
    QAbstractButton::enterEvent(event);
  }
  void leaveEvent(QEvent* event) override {
    owner_.update();
    QAbstractButton::leaveEvent(event);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const bool selected = index_ == owner_.selected_;
    p.setFont(TextFont(selected));
    p.setPen(ToQColor(owner_.LookOf(index_).second));
    // Leaves out the divider's point, so the text is centred in the visible part of the segment.
    p.drawText(QRectF(0, 0, width() - (last() ? 0 : 1), height()), Qt::AlignCenter | Qt::TextSingleLine, text());
  }

 private:
  friend class AppearanceSegments;
  AppearanceSegments& owner_;
  int index_;
};

AppearanceSegments::AppearanceSegments(const std::string& key, const std::vector<QString>& labels,
                                       const QString& accessible_label, QWidget* parent)
    : QFrame(parent) {
  setObjectName(Q(key));
  setAccessibleName(accessible_label);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(1, 1, 1, 1);
  row->setSpacing(0);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    auto* segment = new Segment(*this, static_cast<int>(i), labels[i]);
    segment->setObjectName(objectName() + QStringLiteral("-%1").arg(i));
    row->addWidget(segment);
    segments_.push_back(segment);
  }
  // Sizes are set after the loop because last() gives the right answer only once all segments are
  // in the list.
  Restyle(style_);
}

// Changes texts only; the number of segments is fixed at construction. Surplus labels are ignored,
// and a segment without a new label keeps its old one. The Restyle at the end is needed because
// segments have fixed sizes that must follow the new text.
void AppearanceSegments::SetLabels(const std::vector<QString>& labels, const QString& accessible_label) {
  setAccessibleName(accessible_label);
  for (std::size_t i = 0; i < labels.size() && i < segments_.size(); ++i) {
    if (segments_[i]->text() == labels[i]) continue;
    segments_[i]->setText(labels[i]);
    segments_[i]->setAccessibleName(labels[i]);
    segments_[i]->updateGeometry();
  }
  Restyle(style_);
}

// Does not call the picked callback, so Refresh can show a stored value without writing it back to
// the preferences. An index that matches no segment leaves none of them selected.
void AppearanceSegments::SetSelected(int index) {
  selected_ = index;
  update();
  for (Segment* s : segments_) s->update();
}

// Returns background and text colour. The owner paints with the first and the segment with the
// second, so both follow one decision: selected comes before hovered or pressed, and those before
// the plain look.
std::pair<Color, Color> AppearanceSegments::LookOf(int index) const {
  const ThemeRecord& t = style_.theme;
  const DesignColors& c = style_.colors;
  if (index == selected_) return {c.accent_soft, c.accent_ink};
  if (index >= 0 && index < static_cast<int>(segments_.size()) &&
      (segments_[index]->underMouse() || segments_[index]->isDown())) {
    return {c.control_muted, t.text};
  }
  return {Color{}, t.text_muted};
}

void AppearanceSegments::Restyle(const KitStyle& style) {
  style_ = style;
  for (Segment* s : segments_) {
    // The font size comes from the style, so the fixed size has to be measured again with each new
    // one.
    s->setFixedSize(s->sizeHint());
    s->update();
  }
  update();
}

void AppearanceSegments::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect());
  QPainterPath clip;
  clip.addRoundedRect(box, 8, 8);
  // The clip rounds the outer corners of the first and last segment, which are filled as plain
  // rectangles.
  p.setClipPath(clip);
  for (Segment* s : segments_) {
    const QRectF r = QRectF(s->geometry());
    p.fillRect(r, ToQColor(LookOf(s->index_).first));
    if (!s->last()) p.fillRect(QRectF(r.x() + r.width() - 1, r.top(), 1, r.height()), ToQColor(style_.theme.border));
  }
  // The frame is drawn last and without the clip, so the segment fills can't cover it. Its radius
  // of 7.5 is the clip's 8 less the half-point inset.
  p.setClipping(false);
  p.setPen(QPen(ToQColor(style_.theme.border), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 7.5, 7.5);
}

// ---- AppearanceResetDialog

AppearanceResetDialog::AppearanceResetDialog(QWidget* window, std::function<void()> on_reset)
    : ShadedDialog(window, "appearance-reset", Q(locales::Messages(AppLocale()).AppearanceResetTitle()), 384) {
  QVBoxLayout* content = modal_->content();
  title_ = new QLabel(modal_->panel());
  title_->setObjectName(QStringLiteral("appearance-reset-title"));
  content->addWidget(title_);
  content->addSpacing(8);
  body_ = new LeadedLabel(modal_->panel());
  body_->setObjectName(QStringLiteral("appearance-reset-body"));
  content->addWidget(body_);
  content->addSpacing(20);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  buttons->addStretch(1);
  cancel_ = new Button("cancel", QString(), nullptr, kButtonSecondary, modal_->panel());
  reset_ = new Button("reset", QString(), &icons::RotateCcw(), kButtonDanger, modal_->panel());
  // The labels and buttons are created without text; this function fills all of them in from the
  // current locale, together with the panel's accessible name.
  Relabel(modal_, [this] {
    const locales::Messages m(AppLocale());
    title_->setText(Q(m.AppearanceResetTitle()));
    modal_->panel()->setAccessibleName(title_->text());
    body_->setText(Q(m.AppearanceResetBody()));
    cancel_->SetLabel(Q(m.CommonCancel()));
    reset_->SetLabel(Q(m.CommonReset()));
  });
  for (Button* b : {cancel_, reset_}) {
    // Keeps both buttons at a height of 32 whatever the style says, while their text still scales
    // with the user's font size.
    b->SetLookAdjust([](const KitStyle& style, ButtonLook look, bool) {
      look.metrics.height = 32;
      look.metrics.font_size = style.font(0.75);
      return look;
    });
    buttons->addWidget(b);
  }
  content->addLayout(buttons);
  QObject::connect(cancel_, &QAbstractButton::clicked, this, [this] { modal_->Close(); });
  // An empty on_reset is allowed; confirming then just closes the dialog.
  QObject::connect(reset_, &QAbstractButton::clicked, this, [this, on_reset = std::move(on_reset)] {
    modal_->Close();
    if (on_reset) on_reset();
  });
  Restyle(KitStyle{});
}

void AppearanceResetDialog::Restyle(const KitStyle& style) {
  // The modal's own Restyle goes first, so the spacing, margins and panel look set below are the
  // ones that remain.
  modal_->Restyle(style);
  modal_->content()->setSpacing(0);
  modal_->content()->setContentsMargins(20, 20, 20, 20);
  modal_->panel()->setStyleSheet(
      QStringLiteral("QFrame#modal-panel { background: %1; border: 1px solid %2; border-radius: 12px; }")
          .arg(Css(style.colors.elevated), Css(style.colors.control_border)));
  Paint(title_, style.theme.text, style.font(0.875), 600);
  body_->SetLook(style.theme.text_muted, style.font(0.75), 1.625 * style.font(0.75));
  cancel_->Restyle(style);
  reset_->Restyle(style);
}

// ---- AppearanceView

AppearanceView::AppearanceView(App& app, SettingsHost* host, QWidget* parent)
    : QWidget(parent), app_(app), host_(host) {
  setObjectName(QStringLiteral("appearance-rows"));
  const std::string locale = AppLocale();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  theme_ = new QWidget(this);
  theme_->setObjectName(QStringLiteral("theme"));
  theme_->setAttribute(Qt::WA_StyledBackground);
  auto* theme_column = new QVBoxLayout(theme_);
  theme_column->setContentsMargins(20, 16, 20, 16);
  theme_column->setSpacing(3);
  theme_title_ = new QLabel(theme_);
  theme_hint_ = new QLabel(theme_);
  for (QLabel* l : {theme_title_, theme_hint_}) {
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    theme_column->addWidget(l);
  }
  auto* cards_box = new QWidget(theme_);
  cards_box->setObjectName(QStringLiteral("theme-cards"));
  SetAccessibleRole(cards_box, QAccessible::Grouping);
  Relabel(cards_box,
          [cards_box] { cards_box->setAccessibleName(Q(locales::Messages(AppLocale()).AppearanceTheme())); });
  cards_box->setMaximumWidth(480);
  cards_box->setMinimumWidth(0);
  auto* cards = new QHBoxLayout(cards_box);
  cards->setContentsMargins(0, 12, 0, 0);
  cards->setSpacing(10);
  for (const st::AppearanceOption& option : st::ThemeOptions(locale)) {
    auto* card = new ThemeCard(app_, option.value, cards_box);
    connect(card, &QAbstractButton::clicked, this, [this, value = option.value] {
      if (app_.prefs().theme != value) app_.SetPrefs([&](Prefs& p) { p.theme = value; });
    });
    cards->addWidget(card, 1);
    themes_.push_back(card);
  }
  theme_column->addWidget(cards_box, 0, Qt::AlignLeft);
  column->addWidget(theme_);
  row_widgets_.push_back(theme_);

  icon_ = new BrowserIconView(host_, this);
  column->addWidget(icon_);

  // Accent.
  auto* accent = new SwatchRow(this);
  accent->setObjectName(QStringLiteral("accent"));
  auto* system = new Swatch(Swatch::Kind::kSystem, QStringLiteral("system-accent"), accent);
  system->setCheckable(true);
  system_accent_ = system;
  connect(system_accent_, &QAbstractButton::clicked, this, [this] {
    CloseAccentPopover();
    FollowThemeAccent(app_);
    system_accent_->setChecked(app_.prefs().accent_mode != "custom");
  });
  accent->Add(system);
  for (std::string_view preset : st::kAccentPresets) {
    auto* swatch =
        new Swatch(Swatch::Kind::kPreset, QString::fromUtf8(preset.data(), static_cast<int>(preset.size())), accent);
    swatch->setToolTip(swatch->objectName());
    swatch->setAccessibleName(swatch->objectName());
    connect(swatch, &QAbstractButton::clicked, this, [this, value = std::string(preset)] {
      CloseAccentPopover();
      app_.SetPrefs([&](Prefs& p) {
        p.accent_color = value;
        p.accent_mode = "custom";
      });
    });
    accent->Add(swatch);
    presets_.push_back(swatch);
  }
  auto* custom = new Swatch(Swatch::Kind::kCustom, QStringLiteral("custom-accent"), accent);
  custom_accent_ = custom;
  connect(custom_accent_, &QAbstractButton::clicked, this, [this] { ToggleAccentPopover(); });
  accent->Add(custom);

  // Font, size, contrast, language, toasts.
  font_box_ = new QWidget(this);
  auto* font_row = new QHBoxLayout(font_box_);
  font_row->setContentsMargins(0, 0, 0, 0);
  auto* size = new QWidget(this);
  auto* size_row = new QHBoxLayout(size);
  size_row->setContentsMargins(0, 0, 0, 0);
  size_row->setSpacing(4);
  smaller_ = new StepButton("smaller-font", QStringLiteral("−"), nullptr, kButtonSecondary, size);
  size_ = new QLabel(size);
  size_->setObjectName(QStringLiteral("font-size"));
  size_->setFixedWidth(40);
  size_->setAlignment(Qt::AlignCenter);
  larger_ = new StepButton("larger-font", QStringLiteral("+"), nullptr, kButtonSecondary, size);
  for (Button* b : {smaller_, larger_}) {
    b->SetLookAdjust([](const KitStyle&, ButtonLook look, bool) {
      look.metrics.height = 28;
      look.metrics.padding_x = 0;
      return look;
    });
  }
  connect(smaller_, &QAbstractButton::clicked, this, [this] { StepBaseFontSize(app_, -1); });
  connect(larger_, &QAbstractButton::clicked, this, [this] { StepBaseFontSize(app_, +1); });
  size_row->addWidget(smaller_);
  size_row->addWidget(size_);
  size_row->addWidget(larger_);
  const locales::Messages m(locale);
  std::vector<QString> contrast_labels;
  for (const st::AppearanceOption& o : st::ContrastOptions(locale)) contrast_labels.push_back(Q(o.label));
  contrast_ = new AppearanceSegments("contrast", contrast_labels, Q(m.AppearanceContrast()), this);
  contrast_->OnPicked([this](int index) {
    const auto options = st::ContrastOptions(AppLocale());
    if (index < 0 || index >= static_cast<int>(options.size())) return;
    app_.SetPrefs([&](Prefs& p) { p.contrast = options[static_cast<std::size_t>(index)].value; });
  });
  std::vector<SelectOption> languages;
  for (const st::AppearanceOption& o : st::LanguageOptions(locales::Registered().Languages(), locale)) {
    languages.push_back({QVariant(Q(o.value)), Q(o.label)});
  }
  language_ = new Select(Select::Kind::kPage, "language", languages, Q(m.AppearanceLanguage()), true, this);
  language_->setFixedWidth(168);
  language_->OnChanged([this](const QVariant& value) { app_.SetLocale(value.toString().toStdString()); });
  auto* toasts = new QWidget(this);
  toasts->setObjectName(QStringLiteral("toast-position"));
  auto* toast_column = new QVBoxLayout(toasts);
  toast_column->setContentsMargins(0, 0, 0, 0);
  // Each button reaches 1 point past its face on every side.
  toast_column->setSpacing(6 - 2);
  for (std::size_t r = 0; r < st::kToastPositions.size(); ++r) {
    auto* line_box = new QWidget(toasts);
    line_box->setObjectName(QString::number(r));
    auto* line = new QHBoxLayout(line_box);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6 - 2);
    for (const auto& [value, label] : st::kToastPositions[r]) {
      auto* button = new ToastPositionButton(std::string(value),
                                             QString::fromUtf8(label.data(), static_cast<int>(label.size())), line_box);
      connect(button, &QAbstractButton::clicked, this, [this, value = std::string(value)] {
        app_.SetPrefs([&](Prefs& p) { p.toast_position = value; });
        const locales::Messages m(AppLocale());
        app_.ShowToast(Toast{.id = "position-preview",
                             .title = m.AppearanceNotifPreview(),
                             .description = {},
                             .type = "",
                             .timeout = std::chrono::milliseconds(2500)});
      });
      line->addWidget(button);
      toast_positions_.push_back(button);
    }
    toast_column->addWidget(line_box);
  }

  const std::tuple<const char*, QWidget*, int> controls[] = {
      {"accent", accent, Swatch::kRoom}, {"font", font_box_, 0},     {"font-size", size, 0},
      {"contrast", contrast_, 0},        {"language", language_, 0}, {"notification-position", toasts, 1}};
  for (const auto& [key, control, overhang] : controls) {
    LeadedLabel* title = nullptr;
    LeadedLabel* hint = nullptr;
    column->addWidget(Row(key, title, hint, control, overhang));
    rows_.emplace_back(title, hint);
  }
  column->addStretch(1);

  accent_popover_ = new FloatingPopover(custom_accent_, "accent-popover");
  accent_popover_->setFixedWidth(280);
  picker_ = new QColorDialog(accent_popover_);
  picker_->setWindowFlags(Qt::Widget);
  picker_->setOptions(QColorDialog::NoButtons | QColorDialog::DontUseNativeDialog);
  picker_->setCursor(Qt::PointingHandCursor);
  connect(picker_, &QColorDialog::currentColorChanged, this, [this](const QColor& color) {
    if (!accent_popover_->isVisible()) return;
    app_.SetPrefs([&](Prefs& p) {
      p.accent_color = HexOf(color);
      p.accent_mode = "custom";
    });
  });
  accent_popover_->content()->addWidget(picker_);
}

// `overhang`: how far the control's widget reaches past what it draws, on
// each side; the row's padding and gap make room for it.
QWidget* AppearanceView::Row(const char* key, LeadedLabel*& title, LeadedLabel*& hint, QWidget* control, int overhang) {
  auto* row = new QWidget(this);
  row->setObjectName(QString::fromUtf8(key) + QStringLiteral("-row"));
  row->setAttribute(Qt::WA_StyledBackground);
  row->setMinimumHeight(52);
  auto* line = new QHBoxLayout(row);
  // For the accent row, with an overhang of 5, the right margin becomes 15 and the gap 27. The
  // drawn faces thus keep the same 20 and 32 as a control without overhang.
  line->setContentsMargins(20, 14, 20 - overhang, 14);
  line->setSpacing(32 - overhang);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  title = new LeadedLabel(row);
  hint = new LeadedLabel(row);
  texts->addWidget(title);
  texts->addWidget(hint);
  line->addLayout(texts, 1);
  auto* end = new QHBoxLayout;
  end->setSpacing(8);
  end->addStretch(1);
  end->addWidget(control, 0, Qt::AlignVCenter);
  // The control keeps its own width and the texts take up the rest; its vertical policy is left as
  // it was.
  control->setSizePolicy(QSizePolicy::Fixed, control->sizePolicy().verticalPolicy());
  line->addLayout(end, 0);
  // Puts the row among the widgets that get a separating line in Refresh.
  row_widgets_.push_back(row);
  return row;
}

void AppearanceView::CloseAccentPopover() {
  if (accent_popover_->isVisible()) accent_popover_->hide();
}

void AppearanceView::ToggleAccentPopover() {
  if (accent_popover_->isVisible()) {
    accent_popover_->hide();
    return;
  }
  // The accent in effect before contrast: the custom colour in custom
  // mode, else the system's, else the scheme's built-in one.
  const Prefs& prefs = app_.prefs();
  // The last fallback depends on whether the current theme is dark or light.
  const Color builtin = WrenTheme(app_.theme().record().dark).accent;
  const auto [accent, ok] = ResolveAccentColor(prefs, app_.system_appearance(), builtin);
  (void)ok;
  // Signals are off while the picker receives its starting colour, so opening the popover does not
  // store that colour as a custom accent.
  picker_->blockSignals(true);
  picker_->setCurrentColor(ToQColor(accent));
  picker_->blockSignals(false);
  accent_popover_->setStyleSheet(
      QStringLiteral("QFrame#accent-popover { background: %1; }").arg(Css(style_.colors.popover)));
  accent_popover_->Open();
}

// Brings every control in line with the preferences and the given style. It can run any number of
// times: widgets are updated in place, apart from the font control, which is rebuilt when its
// number of choices changes. Call it after a change of preferences, style or language, as the view
// does not call it itself.
void AppearanceView::Refresh(const KitStyle& style) {
  style_ = style;
  const std::string locale = AppLocale();
  const locales::Messages m(locale);
  const Prefs& prefs = app_.prefs();
  const ThemeRecord& t = style.theme;
  // The 1 point line above the theme block and every row.
  for (QWidget* w : row_widgets_) {
    // The selector names this one widget, so the line is not inherited by the controls inside it.
    // Comparing first avoids setting an identical sheet, which would make Qt restyle the whole
    // subtree.
    const QString css = QStringLiteral("QWidget#%1 { border-top: 1px solid %2; }").arg(w->objectName(), Css(t.border));
    if (w->styleSheet() != css) w->setStyleSheet(css);
  }
  theme_title_->setText(Q(m.AppearanceTheme()));
  Paint(theme_title_, t.text, style.font(0.875));
  theme_hint_->setText(Q(m.AppearanceThemeHint()));
  Paint(theme_hint_, t.text_muted, style.font(0.75));
  const auto themes = st::ThemeOptions(locale);
  for (std::size_t i = 0; i < themes_.size(); ++i) {
    static_cast<ThemeCard*>(themes_[i])->Set(style, Q(themes[i].label), prefs.theme == themes[i].value);
  }
  icon_->Refresh(style);

  // Same order as the `controls` in the constructor, since rows_ is read by index below.
  const std::pair<std::string, std::string> texts[] = {
      {m.AppearanceAccent(), m.AppearanceAccentHint()},
      {m.AppearanceFont(), m.AppearanceFontHint()},
      {m.AppearanceFontSize(), m.AppearanceFontSizeHint(prefs.base_font_size)},
      {m.AppearanceContrast(), m.AppearanceContrastHint()},
      {m.AppearanceLanguage(), m.AppearanceLanguageHint()},
      {m.AppearanceNotifPos(), m.AppearanceNotifPosHint()}};
  const Color title_colour = SettingsTextColor(app_.theme(), Hex("#1f2937"), 0.8);
  // The theme's secondary text: readable on the card in either scheme.
  const Color hint_colour = t.text_muted;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    rows_[i].first->setText(Q(texts[i].first));
    rows_[i].first->SetLook(title_colour, style.font(0.875), style.font(1.25));
    rows_[i].second->setText(Q(texts[i].second));
    rows_[i].second->SetLook(hint_colour, style.font(0.75), 1.625 * style.font(0.75));
  }

  // Any mode other than "custom" counts as following the system accent.
  const bool custom = prefs.accent_mode == "custom";
  static_cast<Swatch*>(system_accent_)->Set(style, t.accent, custom ? std::nullopt : std::optional(t.accent), false);
  system_accent_->setChecked(!custom);
  system_accent_->setToolTip(Q(m.AppearanceThemeSystem()));
  system_accent_->setAccessibleName(Q(m.AppearanceAccent() + " · " + m.AppearanceThemeSystem()));
  bool preset_in_use = false;
  for (QAbstractButton* b : presets_) {
    const std::string value = b->objectName().toStdString();
    const Color color = ThemeColor(app_.theme(), ParseHexColor(value).value_or(Color{}));
    // A ring needs custom mode and exactly the same colour string; a preset's colour left over
    // from earlier gets no ring while the system accent is followed.
    const bool ringed = custom && prefs.accent_color == value;
    preset_in_use = preset_in_use || ringed;
    static_cast<Swatch*>(b)->Set(style, color, ringed ? std::optional(color) : std::nullopt, false);
  }
  // Runs after the loop because it needs the final preset_in_use. The button shows the accent
  // itself only for a custom colour that is none of the presets; in system mode, or with a preset
  // chosen, it shows the colour wheel.
  static_cast<Swatch*>(custom_accent_)->Set(style, t.accent, std::nullopt, !(custom && !preset_in_use));
  custom_accent_->setToolTip(Q(m.AppearanceAccentCustom()));
  custom_accent_->setAccessibleName(custom_accent_->toolTip());

  const auto fonts = st::FontOptions(prefs.font_family, locale);
  const bool inter = fonts.size() == 4;
  // A segment control can't change its number of segments, so a switch between four choices and
  // another number needs a new control. Otherwise the existing one just gets new labels below.
  if (!font_ || inter != font_has_inter_) {
    delete font_;
    std::vector<QString> labels;
    for (const auto& o : fonts) labels.push_back(Q(o.label));
    font_ = new AppearanceSegments("font", labels, Q(m.AppearanceFont()), font_box_);
    font_->OnPicked([this](int index) {
      // Looks the list up again from the preferences at the time of the click, so the index is not
      // applied to choices remembered from when the control was built.
      const auto options = st::FontOptions(app_.prefs().font_family, AppLocale());
      if (index < 0 || index >= static_cast<int>(options.size())) return;
      app_.SetPrefs([&](Prefs& p) { p.font_family = options[static_cast<std::size_t>(index)].value; });
    });
    font_box_->layout()->addWidget(font_);
    // In Qt a child added to a parent that is already visible stays hidden until it is shown.
    font_->show();
    font_has_inter_ = inter;
  }
  std::vector<QString> font_labels;
  for (const auto& o : fonts) font_labels.push_back(Q(o.label));
  font_->SetLabels(font_labels, Q(m.AppearanceFont()));
  font_->Restyle(style);
  font_->SetSelected(st::SegmentIndex(fonts, prefs.font_family));
  std::vector<QString> contrast_labels;
  for (const st::AppearanceOption& o : st::ContrastOptions(locale)) contrast_labels.push_back(Q(o.label));
  contrast_->SetLabels(contrast_labels, Q(m.AppearanceContrast()));
  contrast_->Restyle(style);
  // The selected segment follows the contrast ShownContrast gives for the stored value and the
  // theme's dark flag, which need not be the stored value itself.
  contrast_->SetSelected(st::SegmentIndex(st::ContrastOptions(locale), st::ShownContrast(prefs.contrast, t.dark)));
  // Each button is disabled at its end of the range, so the size can't be stepped past it from
  // here.
  smaller_->SetDisabled(!CanShrinkFont(prefs.base_font_size));
  larger_->SetDisabled(!CanGrowFont(prefs.base_font_size));
  size_->setText(QStringLiteral("%1px").arg(prefs.base_font_size));
  Paint(size_, t.text, style.font(0.75));
  language_->setAccessibleName(Q(m.AppearanceLanguage()));
  language_->SetValue(QVariant(Q(prefs.locale)));
  for (QAbstractButton* b : toast_positions_) {
    b->setChecked(b->objectName().toStdString() == prefs.toast_position);
    static_cast<ToastPositionButton*>(b)->Restyle(style);
  }
  // The step buttons and the language list are not restyled one by one above; this call passes the
  // style on for the whole view.
  RestyleAll(this, style);
}

}  // namespace wrenmoor::gui
