// The shared controls of the pages: the button family, the icon button,
// spinners, check boxes, the setting switch, segmented controls and the
// view-mode toggle, selects with their option menus, and numbers drawn with
// tabular figures. Each is a long-lived widget that paints from the style
// of the latest frame (Restyle); its key is its objectName, its label its
// accessible name.
#pragma once

#include <QAbstractButton>
#include <QEnterEvent>
#include <QFrame>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "gui/kit/button_style.h"
#include "gui/kit/header_layout.h"
#include "gui/kit/icons.h"
#include "gui/kit/theme.h"

class QHBoxLayout;
class QLabel;
class QTimer;

namespace wrenmoor::gui {

// What the controls read of a frame's theme.
struct KitStyle {
  ThemeRecord theme = WrenTheme(false);
  DesignColors colors = RawDesignColors(WrenTheme(false));
  bool high_contrast = false;

  static KitStyle Of(const Theme& theme, bool high_contrast);
  bool operator==(const KitStyle&) const = default;
  // The spacing unit S (4 when the theme has none).
  double spacing() const { return theme.spacing > 0 ? theme.spacing : 4; }
  double font(double k) const { return FontMultiple(theme, k); }
};

// A control of the kit.
class Styled {
 public:
  virtual ~Styled() = default;
  virtual void Restyle(const KitStyle& style) = 0;
};

// Restyles `root` and every control below it.
void RestyleAll(QWidget* root, const KitStyle& style);

// A style sheet set again, even the same one, polishes every widget under
// it anew and repaints it: it is set only when it changed.
void SetSheet(QWidget* widget, const QString& sheet);

// Gives `w` the pointing hand (or its parent's cursor), touching it only
// when that changes.
void SetPointingCursor(QWidget* w, bool pointing);

// Gives `w` the focus once the events queued now have run, if it is shown
// then (a dialog closed meanwhile keeps no focus on its hidden field), or
// once it is first shown when it was only just made.
void FocusSoon(QWidget* w);

// A control that can stand in an adaptive header row.
class HeaderParticipant {
 public:
  virtual ~HeaderParticipant() = default;
  // -1: never collapses (still counts for the row's width).
  virtual int HeaderPriority() const = 0;
  virtual QString HeaderLabel() const = 0;
  virtual HeaderControl& HeaderState() = 0;
  // The row's decision for this frame.
  virtual void SetCompact(bool compact) = 0;
};

// An input registered with an adaptive header row (search fields, selects).
class HeaderInputParticipant {
 public:
  virtual ~HeaderInputParticipant() = default;
  virtual double HeaderMinimum() const = 0;
  virtual bool HeaderSearch() const = 0;
};

// A widget that redraws when the pointer enters or leaves it.
template <class Base>
class Hovering : public Base {
 public:
  using Base::Base;
  bool hovered() const noexcept { return hovered_; }

 protected:
  void enterEvent(QEnterEvent* event) override {
    hovered_ = true;
    this->update();
    Base::enterEvent(event);
  }
  void leaveEvent(QEvent* event) override {
    hovered_ = false;
    this->update();
    Base::leaveEvent(event);
  }

 private:
  bool hovered_ = false;
};

// Draws the loading spinner of `size` at `angle` degrees.
void PaintSpinner(QPainter& painter, const QRectF& box, const QColor& color, int angle);

class LoadingIndicator : public QWidget, public Styled {
 public:
  // No colour: the muted text colour.
  LoadingIndicator(double size, std::optional<Color> color, QWidget* parent = nullptr);
  void Restyle(const KitStyle& style) override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  double size_;
  std::optional<Color> color_;
  KitStyle style_;
  QTimer* timer_;
  int angle_ = 0;
};

class Button : public Hovering<QAbstractButton>, public Styled, public HeaderParticipant {
 public:
  Button(const std::string& key, const QString& label, const icons::LineIcon* icon, int kind,
         QWidget* parent = nullptr);

  void SetLabel(const QString& label);
  // Another icon (none: a text-only button).
  void SetIcon(const icons::LineIcon* icon);
  void SetBusy(bool busy);
  // Disabled whatever its busy state (setEnabled is the button's own).
  void SetDisabled(bool disabled);
  // Sized by its row (an equal share of it) instead of its own hint.
  void SetRowSized(bool row_sized);
  // A size code (sizeButton); unset: the kind's own metrics.
  void SetSize(int size);
  bool busy() const noexcept { return busy_; }
  bool compact() const noexcept { return compact_; }
  const icons::LineIcon* icon() const noexcept { return icon_; }
  int kind() const noexcept { return kind_; }
  ButtonLook Look() const;
  // Reworks the kind's look (`hovered`: hovered and enabled), for buttons
  // a dialog draws its own way.
  using LookAdjust = std::function<ButtonLook(const KitStyle& style, ButtonLook look, bool hovered)>;
  void SetLookAdjust(LookAdjust adjust);

  void Restyle(const KitStyle& style) override;
  int HeaderPriority() const override;
  QString HeaderLabel() const override { return label_; }
  HeaderControl& HeaderState() override { return header_; }
  void SetCompact(bool compact) override;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  // The cursor of the current state: the pointer while the button takes
  // clicks, else that of what lies beneath.
  virtual void ApplyCursor();
  void changeEvent(QEvent* event) override;

 private:
  ButtonMetrics Metrics() const;
  void Changed();

  std::string key_;
  QString label_;
  const icons::LineIcon* icon_;
  int kind_;
  int size_ = -1;
  bool busy_ = false;
  bool disabled_ = false;
  bool row_sized_ = false;
  bool compact_ = false;
  HeaderControl header_;
  KitStyle style_;
  LookAdjust adjust_;
  QTimer* spin_;
  int angle_ = 0;
};

class IconButton : public Hovering<QAbstractButton>, public Styled, public HeaderParticipant {
 public:
  IconButton(const std::string& key, const icons::LineIcon& icon, const QString& label, double icon_size = 14,
             QWidget* parent = nullptr);

  void SetLabel(const QString& label);
  void SetBusy(bool busy);
  void SetDisabled(bool disabled);

  void Restyle(const KitStyle& style) override;
  int HeaderPriority() const override { return -1; }
  QString HeaderLabel() const override { return label_; }
  HeaderControl& HeaderState() override { return header_; }
  void SetCompact(bool) override {}
  QSize sizeHint() const override { return QSize(28, 28); }

  // Background and icon colour of the current state.
  std::pair<Color, Color> Look() const;
  // Reworks that look (`hovered`: under the pointer, enabled and not
  // pressed), for icon buttons a view draws its own way.
  using LookAdjust =
      std::function<std::pair<Color, Color>(const KitStyle& style, std::pair<Color, Color> look, bool hovered)>;
  void SetLookAdjust(LookAdjust adjust);

 protected:
  void paintEvent(QPaintEvent* event) override;
  // As Button's.
  virtual void ApplyCursor();
  void changeEvent(QEvent* event) override;

 private:
  void Changed();

  const icons::LineIcon& icon_;
  QString label_;
  double icon_size_;
  bool busy_ = false;
  bool disabled_ = false;
  HeaderControl header_;
  KitStyle style_;
  LookAdjust adjust_;
  QTimer* spin_;
  int angle_ = 0;
};

// checkboxControl: the application's own check box with a label.
class CheckBox : public Hovering<QAbstractButton>, public Styled {
 public:
  CheckBox(const QString& label, QWidget* parent = nullptr);
  void Restyle(const KitStyle& style) override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  KitStyle style_;
};

// pageCheckbox: the check box of page forms, with a mixed state.
class PageCheckBox : public Hovering<QAbstractButton>, public Styled {
 public:
  PageCheckBox(const QString& label, QWidget* parent = nullptr);
  void SetMixed(bool mixed);
  bool mixed() const noexcept { return mixed_; }
  void Restyle(const KitStyle& style) override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  KitStyle style_;
  bool mixed_ = false;
};

// settingSwitch: 36 x 20 unless resized; the track is fully rounded.
class SettingSwitch : public Hovering<QAbstractButton>, public Styled {
 public:
  SettingSwitch(const QString& label, QWidget* parent = nullptr);
  void Restyle(const KitStyle& style) override;
  QSize sizeHint() const override { return QSize(36, 20); }

  // The track colour of the current state.
  Color Track() const;
  // Reworks that colour (`hovered`, `pressed`: only while enabled), for
  // switches a view tints its own way.
  using LookAdjust = std::function<Color(const KitStyle& style, Color track, bool hovered, bool pressed)>;
  void SetLookAdjust(LookAdjust adjust);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  KitStyle style_;
  LookAdjust adjust_;
};

// segmentedControl and pillTabs (centred), and the two icon segments of
// the view-mode toggle.
class SegmentedControl : public QFrame, public Styled {
 public:
  SegmentedControl(const std::string& key, const std::vector<QString>& labels, const QString& accessible_label,
                   QWidget* parent = nullptr);
  // The view-mode toggle of the profile and proxy lists: the table and
  // card icons.
  static SegmentedControl* ViewModeToggle(const std::string& key, QWidget* parent = nullptr);

  void SetSelected(int index);
  int selected() const noexcept { return selected_; }
  // The control switches between pages: a screen reader hears a tab list
  // of page tabs rather than a group of radio buttons.
  void SetTabs();
  // Shows or hides one segment (a choice that does not apply now).
  void SetSegmentShown(int index, bool shown);
  // New texts for the labelled segments, e.g. after a language change.
  void SetLabels(const std::vector<QString>& labels);
  // Runs when the user picks a segment.
  void OnPicked(std::function<void(int)> picked) { picked_ = std::move(picked); }
  void Restyle(const KitStyle& style) override;

  // The colours of a segment in its state: background, border, text.
  struct SegmentLook {
    Color background, border, text;
  };
  SegmentLook LookOf(int index) const;

 private:
  class Segment;
  std::vector<Segment*> segments_;
  int selected_ = 0;
  std::function<void(int)> picked_;
  KitStyle style_;
};

// Keeps `mode` ("card" or anything else: table) in step with a view-mode
// toggle; `changed` runs after a pick rewrote it.
void BindViewMode(SegmentedControl* toggle, std::string& mode, std::function<void()> changed);

// option: one choice of a select.
struct SelectOption {
  QVariant value;
  QString label;
  const icons::LineIcon* icon = nullptr;
  bool disabled = false;
  bool operator==(const SelectOption&) const = default;
};

// appSelect and pageSelect: the closed control shows the label of the
// option whose value equals the bound value (else the value as text); a
// click opens the option list in a pop-over menu.
class Select : public Hovering<QAbstractButton>, public Styled, public HeaderInputParticipant {
 public:
  enum class Kind { kApp, kPage };
  Select(Kind kind, const std::string& key, std::vector<SelectOption> options, const QString& accessible_label,
         bool compact, QWidget* parent = nullptr);

  void SetOptions(std::vector<SelectOption> options);
  void SetValue(const QVariant& value);
  const QVariant& value() const noexcept { return value_; }
  const std::vector<SelectOption>& options() const noexcept { return options_; }
  // The option shown: the first whose value equals the bound value (page
  // selects) or the last (app selects); -1 for none.
  int CurrentIndex() const;
  // That option's label, else the value as text.
  QString CurrentLabel() const;
  // Runs after the user chose an option (not a disabled one).
  void OnChanged(std::function<void(const QVariant&)> changed) { changed_ = std::move(changed); }
  // Chooses the option at `index` as a click in the menu does.
  bool Choose(int index);
  // Whether the app select is a menu button (shared labels, an icon or a
  // disabled option).
  bool MenuButton() const;
  bool open() const noexcept { return open_; }
  // The header row minimum of glassHeaderSelectMinimum: the label measured
  // at `font_size` plus `extra` plus 2. Unset: the select's own font size
  // with 42 (page selects) or 36 (app selects, none in the menu form).
  void SetHeaderMinimum(double font_size, double extra);

  void Restyle(const KitStyle& style) override;
  double HeaderMinimum() const override;
  bool HeaderSearch() const override { return false; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void OpenMenu();
  void OpenPagePopup();

  Kind kind_;
  std::vector<SelectOption> options_;
  QVariant value_;
  bool compact_;
  bool open_ = false;
  double header_font_ = 0, header_extra_ = 0;
  std::function<void(const QVariant&)> changed_;
  KitStyle style_;
};

// The floating menu panel of page selects (pagePopover).
void StylePagePopover(QWidget* panel, const KitStyle& style, int window_width);

// numericText: runs of digits and of other text, tabular figures.
class NumericText : public QWidget, public Styled {
 public:
  NumericText(double font_size, QWidget* parent = nullptr);
  void SetText(const QString& text);
  void SetColor(std::optional<Color> color);
  void SetWeight(int weight);
  void SetFontSize(double font_size);
  QString text() const { return text_; }
  const std::vector<NumericRun>& runs() const noexcept { return runs_; }
  void Restyle(const KitStyle& style) override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont RunFont() const;
  void Changed();

  double font_size_;
  std::optional<Color> color_;
  int weight_ = 0;
  QString text_;
  std::vector<NumericRun> runs_;
  KitStyle style_;
};

// The pointer cursor exactly when the control is not disabled.
inline bool PageControlCursor(bool disabled) { return !disabled; }

}  // namespace wrenmoor::gui
