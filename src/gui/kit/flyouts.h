// Flyouts: floating panels (action menus, searchable selects, editors)
// shown in borderless child windows of the main window, anchored to a
// widget of it, so that they can reach beyond its edges. Pages declare a
// flyout in every frame in which it is to stay open; the host closes every
// flyout a frame did not declare and every flyout whose anchor is no longer
// drawn. A window is created hidden once its anchor has a size, rendered
// once, and shown after its first layout; it follows its content's height
// up to a maximum and its anchor's rectangle.
//
// The protocol is plain code over a window port, so that tests drive it
// without windows; QtFlyoutPort puts real windows behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QPointer>

#include "base/error.h"

class QWidget;

namespace wrenmoor::gui {

struct FlyoutOptions {
  float width = 0;
  float max_height = 0;  // 0 or less: 440
  bool match_anchor_width = false;
  std::string placement;  // "bottom-start" when empty
  int gap = 0;            // 0: 4
  float radius = 0;       // exactly 0: 8
  std::function<void(QWidget* panel)> style;
  std::function<void(QWidget* popover)> fallback;
  std::function<void(QWidget* panel)> after;
  std::function<void()> on_closed;
};

// The options with their defaults applied.
FlyoutOptions WithFlyoutDefaults(FlyoutOptions options);

struct AnchorRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const AnchorRect&) const = default;
};

// The anchor's bounds in main-window coordinates, rounded halves away from
// zero.
AnchorRect RoundAnchor(double x, double y, double w, double h);

// One child window as the protocol sees it.
class FlyoutWindow {
 public:
  virtual ~FlyoutWindow() = default;
  virtual void Show() = 0;
  // Closes the window; the port then reports it through Closed.
  virtual void Close() = 0;
  virtual void Resize(int width, int height) = 0;
  virtual void Reanchor(const AnchorRect& anchor) = 0;
  // Redraws the panel with the latest declaration.
  virtual void Invalidate() = 0;
  // The window's current content size.
  virtual int width() const = 0;
  virtual int height() const = 0;
};

class FlyoutHost;

// What the host needs of the toolkit.
class FlyoutPort {
 public:
  virtual ~FlyoutPort() = default;
  // Creates the hidden child window for `state_id`.
  virtual std::unique_ptr<FlyoutWindow> Create(FlyoutHost& host, std::uint64_t state_id, const AnchorRect& anchor,
                                               const FlyoutOptions& options, int width, int height) = 0;
  // Renders a new window's content once; an error when the capture
  // failed. A window rendered this way reports its first layout.
  virtual base::Error Prepaint(FlyoutWindow& window) = 0;
  // Posts `step` to the main loop.
  virtual void Post(std::function<void()> step) = 0;
  // Redraws the main window.
  virtual void InvalidateMain() = 0;
};

// The per-anchor state of one flyout.
struct FlyoutState {
  std::uint64_t id = 0;
  std::unique_ptr<FlyoutWindow> win;
  AnchorRect anchor;
  bool* open = nullptr;
  FlyoutOptions options;
  std::function<void(QWidget* panel)> body;
  int width = 0, height = 0;
  bool seen = false;
  bool painted = false;
  bool queued = false;
  bool shown = false;
  bool input = false;  // a text field of the body changed
};

class FlyoutHost {
 public:
  explicit FlyoutHost(FlyoutPort& port) : port_(port) {}

  // The main window's frame: reset, then declarations, then the end.
  void BeginFrame();
  // Declares the flyout of `anchor` (a key the page keeps for the anchor
  // element) for this frame. Without a main window the caller draws the
  // in-window fallback instead (see `attached`).
  void Declare(const std::string& anchor, bool& open, FlyoutOptions options, std::function<void(QWidget* panel)> body);
  void EndFrame();
  // The anchor was drawn with these bounds (main-window coordinates).
  void AnchorPainted(const std::string& anchor, double x, double y, double w, double h);
  // After the main window has painted.
  void CheckAnchors();

  // The window's panel was laid out at this size (flyoutView's paint step).
  void PanelLaidOut(std::uint64_t state_id, double panel_width, double panel_height);
  // A body's text field changed (the flyoutInput setter).
  void InputChanged(std::uint64_t state_id);
  // The window has closed, whoever closed it.
  void Closed(std::uint64_t state_id);

  const FlyoutState* Find(const std::string& anchor) const;
  FlyoutState* FindId(std::uint64_t id);
  // Open flyouts and those that still own a window.
  std::size_t active() const noexcept { return active_.size(); }

 private:
  void CloseWindow(FlyoutState& s);
  void PostPrepaint(FlyoutState& s);

  FlyoutPort& port_;
  std::map<std::string, std::unique_ptr<FlyoutState>> states_;  // by anchor key
  std::map<std::uint64_t, FlyoutState*> by_id_;
  std::map<std::uint64_t, FlyoutState*> active_;
  std::uint64_t next_id_ = 1;
};

// Real child windows for the host: frameless pop-ups placed against the
// anchor in global coordinates.
class QtFlyoutPort : public FlyoutPort {
 public:
  explicit QtFlyoutPort(QWidget* main_window) : main_(main_window) {}
  std::unique_ptr<FlyoutWindow> Create(FlyoutHost& host, std::uint64_t state_id, const AnchorRect& anchor,
                                       const FlyoutOptions& options, int width, int height) override;
  base::Error Prepaint(FlyoutWindow& window) override;
  void Post(std::function<void()> step) override;
  void InvalidateMain() override;

 private:
  QWidget* main_;
};

// Declares the flyout of `anchor` for the main window's frame and, while
// the anchor is drawn, reports its bounds in `main`'s coordinates.
void DeclareFlyout(FlyoutHost& host, QWidget* main, QWidget* anchor, const std::string& key, bool& open,
                   FlyoutOptions options, std::function<void(QWidget* panel)> body);

class FloatingPopover;

// The flyout drawn without a main window: an in-window pop-over anchored to
// the anchor and bound to the same flag, styled by `fallback` (else the
// inline pop-over look with the options' width and radius) and capped at
// the maximum height; "bottom-end" puts its top-end corner on the anchor's
// bottom-end corner.
class FlyoutFallback {
 public:
  FlyoutFallback(QWidget* anchor, const std::string& key);
  ~FlyoutFallback();
  FlyoutFallback(const FlyoutFallback&) = delete;
  FlyoutFallback& operator=(const FlyoutFallback&) = delete;
  // One frame's declaration.
  void Declare(bool& open, const FlyoutOptions& options, const std::function<void(QWidget* panel)>& body);
  FloatingPopover* popover() const noexcept;

 private:
  QWidget* anchor_;
  QPointer<FloatingPopover> popover_;
  bool* open_ = nullptr;
  bool filled_ = false;
};

// Where a window of `width` x `height` sits against `anchor` (all in one
// coordinate space) for a placement name and gap.
struct FlyoutPlace {
  int x = 0, y = 0;
  bool operator==(const FlyoutPlace&) const = default;
};
FlyoutPlace PlaceFlyout(const AnchorRect& anchor, const std::string& placement, int gap, int width, int height);

// Where a window of `width` x `height` opens against `anchor` inside the
// work area `area` (all in one coordinate space): on the placement's side
// when it fits there, on the opposite side when only that one has room,
// else on the side with more room and as tall (or wide) as that room;
// moved along the anchor to stay inside the area.
struct FlyoutFit {
  int x = 0, y = 0, width = 0, height = 0;
  bool flipped = false;  // opened on the opposite side
  bool operator==(const FlyoutFit&) const = default;
};
FlyoutFit FitFlyout(const AnchorRect& anchor, const std::string& placement, int gap, int width, int height,
                    const AnchorRect& area);

// The same in global coordinates on the work area of the screen under the
// anchor (else `owner`'s screen).
FlyoutFit FitOnScreen(const AnchorRect& anchor, const QWidget* owner, const std::string& placement, int gap, int width,
                      int height);
// A widget's rectangle in global coordinates.
AnchorRect GlobalRect(const QWidget* widget);
// Places the pop-up window `popup` (laid out at its wanted size) against
// `anchor` where it fits on the screen; when it gets less height than it
// wants, its first scrolled list gives up the difference and scrolls.
FlyoutFit OpenFitted(QWidget* popup, const QWidget* anchor, const std::string& placement, int gap);

}  // namespace wrenmoor::gui
