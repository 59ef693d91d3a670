/*
 * Builds the appearance page once and brings it up to date from the stored preferences on each
 * Refresh. The constructor makes and connects the controls; their handlers write preferences or
 * the locale through the app instead of restyling the page, and Refresh then sets texts, colours
 * and checks. Theme cards and row labels are paired with their texts by index, so the order in the
 * constructor and in Refresh must agree. The font control is the exception: Refresh creates it and
 * builds it anew when the number of fonts on offer changes.
 */
#include "gui/settings_appearance_view.h"

#include <QColorDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <string>

#include "gui/app.h"
#include "gui/fragments.h"
#include "gui/qt_colors.h"
#include "gui/runtime_text.h"
#include "gui/settings/appearance.h"
#include "gui/settings_component_cards.h"
#include "gui/settings_host.h"
#include "locales/catalog.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

namespace st = settings;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Sets the label's whole style sheet, so colour, size and weight have to come together. The size
// is rounded to full pixels and kept at 1 or more: 10.5 becomes 11, and 0.3 becomes 1 instead of
// 0.
void Paint(QLabel* label, Color color, double size, int weight = 400) {
  label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: %3;")
                           .arg(Css(color))
                           .arg(std::max(1, static_cast<int>(std::lround(size))))
                           .arg(weight));
}

// The miniature window of a theme choice, drawn in a design space 140
// units wide stretched to the box; "system" is light on the left half and
// dark on the right.
void DrawThemePreview(QPainter& p, const QRectF& box, const std::pair<PreviewPalette, PreviewPalette>& halves) {
  const double k = box.width() / 140.0;
  auto shapes = [&](const PreviewPalette& c) {
    // window, title bar, sidebar, line, text, highlight, accent
    auto rect = [&](double x0, double x1, double y, double h, Color color, double radius = 0) {
      p.setBrush(ToQColor(color));
      // Only the horizontal values are stretched; heights and radii stay in pixels. In a box 280
      // wide k is 2, so the sidebar from 4 to 36 covers 8 to 72 but is still 56 high.
      p.drawRoundedRect(QRectF(box.left() + x0 * k, box.top() + y, (x1 - x0) * k, h), radius, radius);
    };
    p.setPen(Qt::NoPen);
    // Drawn from back to front, since later shapes cover earlier ones.
    rect(0, 140, 0, 80, c[0]);
    rect(0, 140, 0, 16, c[1]);
    for (double x : {8.0, 15.0, 22.0}) rect(x, x + 4, 7, 4, WithAlpha(c[4], 0.5), 2);
    rect(4, 36, 20, 56, c[2], 6);
    // Four entries at 24, 36, 48 and 60; the second one is shown as selected by the accent colour.
    for (int i = 0; i < 4; ++i) rect(8, 32, 24 + 12 * i, 8, i == 1 ? WithAlpha(c[6], 0.65) : WithAlpha(c[4], 0.22), 2);
    rect(44, 72, 24, 4, c[4], 2);
    rect(108, 132, 24, 12, c[6], 2);
    for (int r = 0; r < 3; ++r) {
      // Rows start at 36, 48 and 60. The highlight of the first is drawn before its texts so that
      // they stay visible, and the line takes the last pixel of the 12.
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
  // This inner pair limits the left clip to the first half. Without the restore, the right clip
  // would be intersected with the left one and nothing of the second half would show.
  p.save();
  p.setClipRect(QRectF(box.left(), box.top(), half, box.height()), Qt::IntersectClip);
  shapes(halves.first);
  p.restore();
  p.setClipRect(QRectF(box.left() + half, box.top(), box.width() - half, box.height()), Qt::IntersectClip);
  // Draws the complete window again at the same place, so the two palettes meet at the middle
  // without a shift.
  shapes(halves.second);
  p.restore();
}

// A theme choice drawn by hand: preview on top, label and a radio dot below. It keeps copies of
// the style and label from the last Set, because painting happens later, whenever Qt asks for it.
class ThemeCard : public QAbstractButton {
 public:
  ThemeCard(App& app, std::string value, QWidget* parent)
      : QAbstractButton(parent), app_(app), value_(std::move(value)) {
    setObjectName(Q(value_));
    setCheckable(true);
    // Adds up to 120: the 6 pixel padding, the preview of 80, a gap of 8, the label line with its
    // spare 2, and the padding again. paintEvent uses the same 6, 80 and 8, so change them
    // together.
    setMinimumHeight(6 + 80 + 8 + 18 + 2 + 6);
    setCursor(Qt::PointingHandCursor);
  }
  void Set(const KitStyle& style, const QString& label, bool selected) {
    style_ = style;
    label_ = label;
    setAccessibleName(label);
    setChecked(selected);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const DesignColors& c = style_.colors;
    const ThemeRecord& t = style_.theme;
    const bool on = isChecked();
    p.setPen(QPen(ToQColor(on || underMouse() || isDown() ? c.accent_border : t.border), 1));
    p.setBrush(ToQColor(on ? c.accent_softer : c.control_muted));
    // The half pixel inset puts the middle of the 1 pixel pen inside the widget; on the bare
    // rectangle half of the border would be cut off.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    DrawThemePreview(p, QRectF(6, 6, width() - 12, 80), ThemePreviewHalves(app_.theme(), value_));
    // Ten pixels from the right edge: in a card 150 wide the dot covers 124 to 140, and the label
    // below gets 29 to 124.
    const QRectF dot(width() - 6 - 4 - 16, 6 + 80 + 8, 16, 16);
    p.setPen(QPen(ToQColor(on ? t.accent : c.control_border), 1));
    p.setBrush(on ? ToQColor(t.accent) : Qt::transparent);
    p.drawEllipse(dot);
    p.setPen(ToQColor(t.text));
    QFont f = font();
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(style_.font(0.75)))));
    p.setFont(f);
    p.drawText(QRectF(6 + 4 + 19, 6 + 80 + 8, dot.left() - 29, 16), Qt::AlignVCenter | Qt::AlignLeft, label_);
  }

 private:
  App& app_;
  std::string value_;
  QString label_;
  KitStyle style_;
};

// A round colour button of the accent row.
class Swatch : public QAbstractButton {
 public:
  // The key becomes the object name. For presets that is the colour text itself, which Refresh
  // reads back.
  Swatch(const QString& key, QWidget* parent) : QAbstractButton(parent) {
    setObjectName(key);
    setFixedSize(28, 28);
    setCursor(Qt::PointingHandCursor);
  }
  void Set(Color fill, bool ring, Color ring_color, Color background, bool rainbow) {
    fill_ = fill;
    ring_ = ring;
    ring_color_ = ring_color;
    background_ = background;
    rainbow_ = rainbow;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    // Two discs make the ring: the outer one of radius 13.5 is covered by a background disc of 12,
    // leaving 1.5 pixels. The colour disc of radius 10 then keeps a gap, also when it grows to 11
    // under the mouse, and all of it fits the fixed 28 pixels.
    if (ring_) {
      p.setPen(Qt::NoPen);
      p.setBrush(ToQColor(ring_color_));
      p.drawEllipse(centre, 13.5, 13.5);
      p.setBrush(ToQColor(background_));
      p.drawEllipse(centre, 12, 12);
    }
    const double scale = underMouse() || isDown() ? 1.1 : 1.0;
    if (rainbow_) {
      QConicalGradient g(centre, 0);
      const char* stops[] = {"#ff0000", "#ffff00", "#00ff00", "#00ffff", "#0000ff", "#ff00ff", "#ff0000"};
      // Seven stops at sixths of the circle; the last repeats the first, so no seam shows where
      // the gradient closes.
      for (int i = 0; i < 7; ++i) g.setColorAt(i / 6.0, QColor(stops[i]));
      p.setBrush(g);
    } else {
      p.setBrush(ToQColor(fill_));
    }
    p.setPen(Qt::NoPen);
    p.drawEllipse(centre, 10 * scale, 10 * scale);
  }

 private:
  Color fill_{}, ring_color_{}, background_{};
  bool ring_ = false;
  bool rainbow_ = false;
};

// Pads each channel to two digits, so red 10, green 128 and blue 255 give "#0a80ff"; alpha is
// dropped. The case of the digits counts, because Refresh compares the stored text with the
// presets as plain strings.
std::string HexOf(const QColor& c) {
  return QStringLiteral("#%1%2%3")
      .arg(c.red(), 2, 16, QLatin1Char('0'))
      .arg(c.green(), 2, 16, QLatin1Char('0'))
      .arg(c.blue(), 2, 16, QLatin1Char('0'))
      .toLower()
      .toStdString();
}

}  // namespace

AppearanceView::AppearanceView(App& app, SettingsHost* host, QWidget* parent)
    : QWidget(parent), app_(app), host_(host) {
  setObjectName(QStringLiteral("appearance-content"));
  // Needed here for the option lists and accessible names. The titles and hints stay empty until
  // the first Refresh.
  const std::string locale = AppLocale();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* theme = new QWidget(this);
  theme->setObjectName(QStringLiteral("theme"));
  auto* theme_column = new QVBoxLayout(theme);
  theme_column->setContentsMargins(20, 16, 20, 16);
  theme_column->setSpacing(3);
  theme_title_ = new QLabel(theme);
  theme_hint_ = new QLabel(theme);
  theme_column->addWidget(theme_title_);
  theme_column->addWidget(theme_hint_);
  auto* cards = new QHBoxLayout;
  cards->setContentsMargins(0, 12, 0, 0);
  cards->setSpacing(10);
  for (const st::AppearanceOption& option : st::ThemeOptions(locale)) {
    auto* card = new ThemeCard(app_, option.value, theme);
    // The value is captured by copy, since the option list lives only as long as this loop. The
    // cards are stored in the order of ThemeOptions, on which Refresh relies.
    connect(card, &QAbstractButton::clicked, this, [this, value = option.value] {
      if (app_.prefs().theme != value) app_.SetPrefs([&](Prefs& p) { p.theme = value; });
    });
    cards->addWidget(card, 1);
    themes_.push_back(card);
  }
  auto* cards_box = new QWidget(theme);
  cards_box->setMaximumWidth(480);
  cards_box->setLayout(cards);
  theme_column->addWidget(cards_box);
  column->addWidget(theme);

  icon_ = new BrowserIconView(host_, this);
  column->addWidget(icon_);

  // Accent.
  auto* accent = new QWidget(this);
  auto* accent_row = new QHBoxLayout(accent);
  accent_row->setContentsMargins(0, 0, 0, 0);
  accent_row->setSpacing(8);
  system_accent_ = new Swatch(QStringLiteral("system-accent"), accent);
  system_accent_->setCheckable(true);
  connect(system_accent_, &QAbstractButton::clicked, this, [this] {
    CloseAccentPopover();
    FollowThemeAccent(app_);
    // A click flips the check of a checkable button before this handler runs. It is set again from
    // the stored mode, or a second click would leave the button unchecked while the theme's accent
    // is still followed.
    system_accent_->setChecked(app_.prefs().accent_mode != "custom");
  });
  accent_row->addWidget(system_accent_);
  for (std::string_view preset : st::kAccentPresets) {
    auto* swatch = new Swatch(QString::fromUtf8(preset.data(), static_cast<int>(preset.size())), accent);
    swatch->setToolTip(swatch->objectName());
    swatch->setAccessibleName(swatch->objectName());
    // Owns a string of its own, because the preset is only a view.
    connect(swatch, &QAbstractButton::clicked, this, [this, value = std::string(preset)] {
      CloseAccentPopover();
      // Both fields change together: without the "custom" mode Refresh would ring the system
      // swatch and ignore the stored colour.
      app_.SetPrefs([&](Prefs& p) {
        p.accent_color = value;
        p.accent_mode = "custom";
      });
    });
    accent_row->addWidget(swatch);
    presets_.push_back(swatch);
  }
  custom_accent_ = new Swatch(QStringLiteral("custom-accent"), accent);
  connect(custom_accent_, &QAbstractButton::clicked, this, [this] { ToggleAccentPopover(); });
  accent_row->addWidget(custom_accent_);

  // Font, size, contrast, language, toasts.
  font_box_ = new QWidget(this);
  auto* font_row = new QHBoxLayout(font_box_);
  font_row->setContentsMargins(0, 0, 0, 0);
  auto* size = new QWidget(this);
  auto* size_row = new QHBoxLayout(size);
  size_row->setContentsMargins(0, 0, 0, 0);
  size_row->setSpacing(4);
  smaller_ = new Button("smaller-font", QStringLiteral("−"), nullptr, kButtonSecondary, size);
  size_ = new QLabel(size);
  size_->setObjectName(QStringLiteral("font-size"));
  size_->setFixedWidth(40);
  size_->setAlignment(Qt::AlignCenter);
  larger_ = new Button("larger-font", QStringLiteral("+"), nullptr, kButtonSecondary, size);
  connect(smaller_, &QAbstractButton::clicked, this, [this] { StepBaseFontSize(app_, -1); });
  connect(larger_, &QAbstractButton::clicked, this, [this] { StepBaseFontSize(app_, +1); });
  size_row->addWidget(smaller_);
  size_row->addWidget(size_);
  size_row->addWidget(larger_);
  const locales::Messages m(locale);
  std::vector<QString> contrast_labels;
  for (const st::AppearanceOption& o : st::ContrastOptions(locale)) contrast_labels.push_back(Q(o.label));
  contrast_ = new SegmentedControl("contrast", contrast_labels, Q(m.AppearanceContrast()), this);
  contrast_->OnPicked([this](int index) {
    // The control reports only an index, so the list is made again to find the value, and an index
    // outside it is ignored.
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
  // The language goes through SetLocale and not through SetPrefs as the other controls do.
  language_->OnChanged([this](const QVariant& value) { app_.SetLocale(value.toString().toStdString()); });
  auto* toasts = new QWidget(this);
  toasts->setObjectName(QStringLiteral("toast-position"));
  auto* toast_column = new QVBoxLayout(toasts);
  toast_column->setContentsMargins(0, 0, 0, 0);
  toast_column->setSpacing(6);
  for (const auto& row : st::kToastPositions) {
    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    for (const auto& [value, label] : row) {
      auto* button = new Button(std::string(value), QString::fromUtf8(label.data(), static_cast<int>(label.size())),
                                nullptr, kButtonSecondary, toasts);
      button->setCheckable(true);
      button->setFixedSize(144, 32);
      connect(button, &QAbstractButton::clicked, this, [this, value = std::string(value)] {
        // Stored before the preview is shown, so that the toast can already use the new position.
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
    toast_column->addLayout(line);
  }

  // The order of these six rows must match the texts array in Refresh, which fills the titles and
  // hints by index.
  for (auto [key, control] :
       std::initializer_list<std::pair<const char*, QWidget*>>{{"accent", accent},
                                                               {"font", font_box_},
                                                               {"font-size", size},
                                                               {"contrast", contrast_},
                                                               {"language", language_},
                                                               {"notification-position", toasts}}) {
    QLabel *title = nullptr, *hint = nullptr;
    column->addWidget(Row(key, title, hint, control));
    rows_.emplace_back(title, hint);
  }
  // Takes up the spare height, so the rows stay together at the top.
  column->addStretch(1);

  // As a popup this is a window of its own that closes on a click outside, while the page still
  // owns and deletes it.
  accent_popover_ = new QFrame(this, Qt::Popup);
  accent_popover_->setObjectName(QStringLiteral("accent-popover"));
  accent_popover_->setFixedWidth(280);
  auto* popover = new QVBoxLayout(accent_popover_);
  popover->setContentsMargins(8, 8, 8, 8);
  picker_ = new QColorDialog(accent_popover_);
  // A dialog is a separate window by default; this flag lets it sit in the popover's layout. The
  // native dialog cannot be embedded, and buttons are not needed because each change is stored at
  // once.
  picker_->setWindowFlags(Qt::Widget);
  picker_->setOptions(QColorDialog::NoButtons | QColorDialog::DontUseNativeDialog);
  connect(picker_, &QColorDialog::currentColorChanged, this, [this](const QColor& color) {
    // Changes made to the picker while the popover is hidden are not the user's and must not be
    // saved.
    if (!accent_popover_->isVisible()) return;
    app_.SetPrefs([&](Prefs& p) {
      p.accent_color = HexOf(color);
      p.accent_mode = "custom";
    });
  });
  popover->addWidget(picker_);
}

// Hands the two new labels back through the reference parameters, so the caller can keep them for
// Refresh. The layout makes the control a child of the row, whatever parent it had before. The
// texts take the spare width and the control keeps its own size at the right.
QWidget* AppearanceView::Row(const char* key, QLabel*& title, QLabel*& hint, QWidget* control) {
  auto* row = new QWidget(this);
  row->setObjectName(QString::fromUtf8(key) + QStringLiteral("-row"));
  row->setMinimumHeight(52);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(20, 14, 20, 14);
  line->setSpacing(32);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  title = new QLabel(row);
  hint = new QLabel(row);
  hint->setWordWrap(true);
  texts->addWidget(title);
  texts->addWidget(hint);
  line->addLayout(texts, 1);
  line->addWidget(control, 0, Qt::AlignRight | Qt::AlignVCenter);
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
  const Prefs& prefs = app_.prefs();
  // Asks for the accent in effect, not the stored custom colour, so in theme mode the picker opens
  // on the theme's accent.
  const auto [accent, ok] = ResolveAccentColor(prefs, app_.system_appearance(), app_.theme().record().accent);
  (void)ok;
  // Setting the start colour would otherwise signal a change. Opening the popover must not store a
  // colour or switch the mode to "custom".
  picker_->blockSignals(true);
  picker_->setCurrentColor(ToQColor(accent));
  picker_->blockSignals(false);
  // A popup is placed in screen coordinates, hence the mapping; it opens 4 pixels below the
  // button.
  accent_popover_->move(custom_accent_->mapToGlobal(QPoint(0, custom_accent_->height() + 4)));
  accent_popover_->show();
}

// Can be called again at any time, since apart from the font control it only sets values on
// existing widgets. It reads the preferences anew and does not depend on which one changed.
void AppearanceView::Refresh(const KitStyle& style) {
  style_ = style;
  const std::string locale = AppLocale();
  const locales::Messages m(locale);
  const Prefs& prefs = app_.prefs();
  const ThemeRecord& t = style.theme;
  theme_title_->setText(Q(m.AppearanceTheme()));
  Paint(theme_title_, t.text, style.font(0.875));
  theme_hint_->setText(Q(m.AppearanceThemeHint()));
  Paint(theme_hint_, t.text_muted, style.font(0.75));
  const auto themes = st::ThemeOptions(locale);
  for (std::size_t i = 0; i < themes_.size(); ++i) {
    static_cast<ThemeCard*>(themes_[i])->Set(style, Q(themes[i].label), prefs.theme == themes[i].value);
  }
  icon_->Refresh(style);

  // Same order as the rows made in the constructor.
  const std::pair<std::string, std::string> texts[] = {
      {m.AppearanceAccent(), m.AppearanceAccentHint()},
      {m.AppearanceFont(), m.AppearanceFontHint()},
      {m.AppearanceFontSize(), m.AppearanceFontSizeHint(prefs.base_font_size)},
      {m.AppearanceContrast(), m.AppearanceContrastHint()},
      {m.AppearanceLanguage(), m.AppearanceLanguageHint()},
      {m.AppearanceNotifPos(), m.AppearanceNotifPosHint()}};
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    rows_[i].first->setText(Q(texts[i].first));
    Paint(rows_[i].first, t.text, style.font(0.875));
    rows_[i].second->setText(Q(texts[i].second));
    Paint(rows_[i].second, t.text_muted, style.font(0.75));
  }

  const bool custom = prefs.accent_mode == "custom";
  // In custom mode the swatch is transparent and without a ring; otherwise it shows the theme's
  // accent, ringed.
  static_cast<Swatch*>(system_accent_)
      ->Set(custom ? Color{0, 0, 0, 0} : t.accent, !custom, t.accent, t.background, false);
  system_accent_->setChecked(!custom);
  system_accent_->setToolTip(Q(m.AppearanceThemeSystem()));
  system_accent_->setAccessibleName(Q(m.AppearanceAccent() + " · " + m.AppearanceThemeSystem()));
  bool preset_in_use = false;
  for (QAbstractButton* b : presets_) {
    const std::string value = b->objectName().toStdString();
    // The drawn colour is adapted to the theme, while the comparison below uses the stored text. A
    // name that is no valid colour falls back to a default Color.
    const Color color = ThemeColor(app_.theme(), ParseHexColor(value).value_or(Color{}));
    const bool ringed = custom && prefs.accent_color == value;
    preset_in_use = preset_in_use || ringed;
    static_cast<Swatch*>(b)->Set(color, ringed, color, t.background, false);
  }
  // The rainbow gives way to the accent only when a custom colour matches no preset. With a preset
  // in use or in theme mode it stays, as the ring on another swatch already marks the choice.
  static_cast<Swatch*>(custom_accent_)->Set(t.accent, false, t.accent, t.background, !(custom && !preset_in_use));
  custom_accent_->setToolTip(Q(m.AppearanceAccentCustom()));
  custom_accent_->setAccessibleName(custom_accent_->toolTip());

  const auto fonts = st::FontOptions(prefs.font_family, locale);
  const bool inter = fonts.size() == 4;
  // The labels are given only when the control is created, so a list that goes to or from four
  // fonts needs a new control. On the first pass there is none, and deleting null does nothing;
  // later the delete also takes the old control out of its layout.
  if (!font_ || inter != font_has_inter_) {
    delete font_;
    std::vector<QString> labels;
    for (const auto& o : fonts) labels.push_back(Q(o.label));
    font_ = new SegmentedControl("font", labels, Q(m.AppearanceFont()), font_box_);
    font_->OnPicked([this](int index) {
      const auto options = st::FontOptions(app_.prefs().font_family, AppLocale());
      if (index < 0 || index >= static_cast<int>(options.size())) return;
      app_.SetPrefs([&](Prefs& p) { p.font_family = options[static_cast<std::size_t>(index)].value; });
    });
    font_box_->layout()->addWidget(font_);
    // A widget created under a parent that is already visible starts hidden.
    font_->show();
    font_has_inter_ = inter;
  }
  font_->SetSelected(st::SegmentIndex(fonts, prefs.font_family));
  // The shown contrast may depend on whether the theme is dark, so the selection follows
  // ShownContrast and not the stored value alone.
  contrast_->SetSelected(st::SegmentIndex(st::ContrastOptions(locale), st::ShownContrast(prefs.contrast, t.dark)));
  smaller_->SetDisabled(!CanShrinkFont(prefs.base_font_size));
  larger_->SetDisabled(!CanGrowFont(prefs.base_font_size));
  size_->setText(QStringLiteral("%1px").arg(prefs.base_font_size));
  Paint(size_, t.text, style.font(0.75));
  language_->SetValue(QVariant(Q(prefs.locale)));
  // The object name holds the position's value, so the buttons need no index.
  for (QAbstractButton* b : toast_positions_) b->setChecked(b->objectName().toStdString() == prefs.toast_position);
  // Comes last, so that a font control created in this pass is styled too.
  RestyleAll(this, style);
}

}  // namespace wrenmoor::gui
