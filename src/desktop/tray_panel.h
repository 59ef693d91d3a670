// The tray panel's window: a frameless pop-up that starts at 340 x 600,
// hidden, is fitted to its content after the first layout and only then
// shown, below the tray icon or the pointer and kept on the screen. It follows the content's size afterwards, asking
// for each new size once.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>
#include <functional>

namespace wrenmoor::desktop {

// The panel's rectangle: its top centre at the pointer, moved inside
// `screen` (left and top edges win when it is larger).
QRect TrayPanelPlacement(QPoint pointer, QSize size, const QRect& screen);

// Where the panel's top centre goes: below the middle of the tray icon when
// the tray tells where it is (`icon` not empty), else at the pointer.
QPoint TrayPanelAnchor(const QRect& icon, QPoint pointer);

class TrayPanelWindow : public QWidget {
 public:
  // `is_current` tells whether this window is still the shell's panel; a
  // window that no longer is does nothing more. `content` is owned by the
  // window from now on.
  TrayPanelWindow(std::function<bool(const TrayPanelWindow*)> is_current, QWidget* content, QPoint pointer);

  // Runs once, when the window closes for any reason (it is deleted later).
  void OnClosed(std::function<void()> closed) { closed_ = std::move(closed); }

  bool shown() const noexcept { return shown_; }
  QSize last_asked() const noexcept { return last_asked_; }
  QWidget* content() const noexcept { return content_; }

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QSize Needed() const;
  void QueueFit();

  std::function<bool(const TrayPanelWindow*)> is_current_;
  QWidget* content_;
  QPoint pointer_;
  QSize last_asked_{340, 600};
  bool fit_queued_ = false;
  bool shown_ = false;
  std::function<void()> closed_;
};

}  // namespace wrenmoor::desktop
