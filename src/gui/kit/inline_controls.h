// The small controls of the profile pages' inline editing: the tag chip,
// the anchored pop-over panel, menu rows, the inline search field, the
// pages' cursor and click-feedback rules, and the catalog pages' search
// field with its clear button.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QEvent>
#include <QFont>
#include <QFrame>
#include <QLineEdit>
#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "gui/kit/icons.h"
#include "gui/kit/tags.h"
#include "gui/kit/widgets.h"

class QHBoxLayout;
class QLabel;

namespace wrenmoor::gui {

// The fill of profileClickable: text at 0.05 while hovered or showing
// focus, at 0.1 while pressed (pressed wins); none when disabled or idle.
std::optional<Color> ClickFeedbackFill(const ThemeRecord& theme, bool enabled, bool hovered, bool focus_visible,
                                       bool pressed);

// profileClickable on a widget: the pointer rule and the fill of
// ClickFeedbackFill painted beneath the widget's own drawing (a background
// of its own is drawn over it). Made by ProfileClickable.
class ClickFeedback : public QObject {
  Q_OBJECT

 public:
  ClickFeedback(QAbstractButton* button, const ThemeRecord& theme, double radius);
  void SetTheme(const ThemeRecord& theme) { theme_ = theme; }
  // The fill of the current state; none while idle or disabled.
  std::optional<Color> Fill() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QAbstractButton* button_;
  ThemeRecord theme_;
  double radius_;
  bool hovered_ = false;
  bool keyboard_focus_ = false;
};
// Gives `button` the click feedback (once; a second call takes the new
// theme) and returns it.
ClickFeedback* ProfileClickable(QAbstractButton* button, const ThemeRecord& theme, double radius = 0);

// The shadow colour of inlinePopover: Backdrop with its alpha replaced by
// 255 x 0.38 x (a / 255)^2.
Color InlinePopoverShadow(Color backdrop);

// profilePointer: the pointing hand on enabled widgets, the arrow on
// disabled ones.
void ProfilePointer(QWidget* widget);
// profileDisabled: disabled or enabled, never faded, with the pointer rule.
void ProfileDisabled(QWidget* widget, bool disabled);

// A line icon of `size` in `color` as a label.
QLabel* IconLabel(QWidget* parent, const icons::LineIcon& icon, int size, Color color);

// inlinePopover: styles a pop-over panel of `width` and `radius`.
void StyleInlinePopover(QWidget* panel, const KitStyle& style, int width, int radius);

// The pointer rule of the profile pages on one of the kit's buttons: the
// arrow whenever it takes no clicks (disabled, busy, or inside a disabled
// parent), whatever lies beneath; the hand otherwise.
template <class KitButton>
class PointerRuled : public KitButton {
 public:
  using KitButton::KitButton;

 protected:
  void ApplyCursor() override { ProfilePointer(this); }
  void changeEvent(QEvent* event) override {
    KitButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) ProfilePointer(this);
  }
};

// App.profileIconButton: the kit's icon button (28 x 28, the label as
// tooltip and accessible name, a spinner while busy), never faded, with the
// pointer rule.
class ProfileIconButton : public PointerRuled<IconButton> {
 public:
  ProfileIconButton(const std::string& key, const icons::LineIcon& icon, const QString& label, bool disabled, bool busy,
                    double icon_size, QWidget* parent = nullptr);
};

// App.plainProfileIconButton: the same button.
class PlainProfileIconButton : public ProfileIconButton {
 public:
  using ProfileIconButton::ProfileIconButton;
};

// App.profileBusyButton: the kit's labelled button of `kind`, disabled with
// a spinner instead of its icon while busy, never faded, with the pointer
// rule.
class ProfileBusyButton : public PointerRuled<Button> {
 public:
  ProfileBusyButton(const std::string& key, const QString& label, const icons::LineIcon* icon, int kind, bool busy,
                    QWidget* parent = nullptr);
};

// App.tagChip: the tag in its colours, with a "remove" button only when a
// remove action is given.
class TagChipView : public QFrame, public Styled {
 public:
  TagChipView(const std::string& key, const std::string& tag, bool compact, bool disabled, std::function<void()> remove,
              QWidget* parent = nullptr);
  const TagChipColors& colors() const noexcept { return colors_; }
  QAbstractButton* remove_button() const noexcept { return remove_; }
  void Restyle(const KitStyle& style) override;
  // Shows another tag (a chip without a remove button).
  void SetTag(const std::string& tag, const KitStyle& style);
  QString text() const { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The text's box inside the frame and padding, the remove button after it.
  QRect TextBox() const;

  std::string tag_;
  bool compact_;
  bool disabled_;
  QString text_;
  QFont font_;
  int text_width_ = 0;
  QColor ink_;
  QAbstractButton* remove_ = nullptr;
  TagChipColors colors_;
};

// inlineMenuRow: a full-width row button the caller fills (content()).
class InlineMenuRow : public Hovering<QAbstractButton>, public Styled {
 public:
  InlineMenuRow(const std::string& key, const QString& label, bool disabled, QWidget* parent = nullptr);
  QHBoxLayout* content() const noexcept { return content_; }
  // The fill and text colour of the current state.
  std::pair<Color, Color> Look() const;
  void Restyle(const KitStyle& style) override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QHBoxLayout* content_;
  KitStyle style_;
};

// A row with a magnifier and a text input "input": inlineSearch (32 high,
// radius 6, padding 9) and catalogSearchField (padding 10, radius 7, gap
// 8, a "clear" button while there is text, Escape clears).
class SearchField : public QFrame, public Styled, public HeaderInputParticipant {
 public:
  enum class Kind { kInline, kCatalog };
  SearchField(Kind kind, const std::string& key, const QString& placeholder, QWidget* parent = nullptr);

  QLineEdit* input() const noexcept { return input_; }
  QAbstractButton* clear_button() const noexcept { return clear_; }
  std::string text() const { return input_->text().toStdString(); }
  void SetText(const std::string& text);
  // The placeholder, which also names the field.
  void SetPlaceholder(const QString& placeholder);
  void SetDisabled(bool disabled);
  // Runs after the user typed or cleared the text.
  void OnChanged(std::function<void(const std::string&)> changed) { changed_ = std::move(changed); }
  // The width the field takes where its row has room for it; where the row
  // has not, it narrows down to its minimum.
  void SetPreferredWidth(int width);
  // Whether the text changed since the last call.
  bool TakeChanged();
  // Border and ring of the current focus state (ring transparent: none).
  std::pair<Color, Color> Frame() const;

  void Restyle(const KitStyle& style) override;
  double HeaderMinimum() const override { return kind_ == Kind::kCatalog ? 180 : 0; }
  bool HeaderSearch() const override { return true; }
  QSize sizeHint() const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void Clear();
  void Changed();

  Kind kind_;
  int preferred_width_ = 0;
  QLabel* icon_;
  QLineEdit* input_;
  IconButton* clear_ = nullptr;
  bool changed_flag_ = false;
  bool focus_when_shown_ = false;
  std::function<void(const std::string&)> changed_;
  KitStyle style_;
};

}  // namespace wrenmoor::gui
