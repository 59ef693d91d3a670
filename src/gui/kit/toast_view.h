// The toast viewport of a window: the newest three toasts of its root,
// stacked at the edge the preference names, expanded while the pointer is
// over them or focus is inside.
#pragma once

#include <QFrame>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "gui/kit/theme.h"
#include "gui/kit/toasts.h"

class QGraphicsOpacityEffect;
class QLabel;
class QPushButton;
class QToolButton;
class QPropertyAnimation;

namespace wrenmoor::gui {

struct ToastViewportStyle {
  Color background;
  Color border;
  QString close_label;
  QString loading_label;
};

class ToastViewport : public QWidget {
 public:
  // Toasts of `root`, drawn over `parent`'s content.
  ToastViewport(ToastRoot& root, QWidget* parent);

  // Lays the toasts out for the frame (after the root was flushed).
  void Refresh(const Theme& theme, const std::string& position, const ToastViewportStyle& style);

  // Called when the pointer enters or leaves the toasts (the window then
  // draws a frame).
  void OnHoverChanged(std::function<void()> callback) { on_hover_changed_ = std::move(callback); }

  bool expanded() const noexcept { return expanded_; }
  // Whether the toasts' own timer is paused now.
  bool interacting() const;

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  struct Card {
    QFrame* frame = nullptr;
    QWidget* content = nullptr;  // what fades while the stack is collapsed
    QGraphicsOpacityEffect* opacity = nullptr;
    QPropertyAnimation* fade = nullptr;
    QLabel* icon = nullptr;
    QLabel* title = nullptr;
    QLabel* description = nullptr;
    QPushButton* action = nullptr;
    QToolButton* close = nullptr;
    QPropertyAnimation* motion = nullptr;
    double height = 0;
    bool placed = false;    // laid out once
    bool styled = false;    // drawn in the viewport's current look
    std::string icon_type;  // the type its leading icon shows
  };
  Card& CardFor(const Toast& toast);
  // Shrinks a card that is no longer drawn, then deletes it.
  void Exit(Card card, bool top);
  void FadeTo(Card& card, double opacity, bool animate);
  void Fill(Card& card, const Toast& toast, const ThemeRecord& t, const ToastViewportStyle& style);
  // Draws the card in the theme's colours.
  void Style(Card& card, const ThemeRecord& t, const ToastViewportStyle& style);

  ToastRoot& root_;
  std::map<std::string, Card> cards_;
  int exiting_ = 0;  // cards still shrinking away
  bool expanded_ = false;
  bool hovered_ = false;
  const Theme* theme_ = nullptr;
  std::string position_;
  ToastViewportStyle style_;
  // The look the cards are drawn in.
  std::optional<ThemeRecord> look_;
  double look_ratio_ = 0;
  std::function<void()> on_hover_changed_;
};

}  // namespace wrenmoor::gui
