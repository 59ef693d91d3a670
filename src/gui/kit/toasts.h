// Toasts: short notifications over a window. Three layers, none of them
// tied to a widget:
//   - ToastList, a window's ordered list keyed by id with its own expiry,
//     which pauses while the user interacts with the toasts;
//   - ToastRoot, the window's side of the component: hard deadlines by
//     frame time, generated ids, closing by id;
//   - ToastQueue, the application's thread-safe queue of pending toasts and
//     ids to close, moved into a root once per frame by Flush.
// Time comes from the root's clock, so tests drive it by hand.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenmoor::gui {

using ToastDuration = std::chrono::nanoseconds;
// A point on the clock of the root (nanoseconds since its epoch).
using ToastTime = std::chrono::nanoseconds;

inline constexpr ToastDuration kDefaultToastLifetime = std::chrono::seconds(4);

struct Toast {
  std::string id;
  std::string title;
  std::string description;
  std::string type;          // "success", "error", "warning", "info", "loading"
  ToastDuration timeout{0};  // 0: 4 s; negative: never expires
  std::string action;
  std::function<void()> on_action;
  std::function<void()> on_close;
  std::any data;  // a leading-element builder of the view, when set
  bool pause_on_interaction = false;
};

// "toast-%d" with the next number of a process-wide counter (from 1).
std::string NextToastID();

// The lifetime `notify` gives a kind: 8 s for errors and warnings, none
// (negative) for loading toasts, 4 s otherwise.
ToastDuration ToastLifetimeForKind(std::string_view kind);

// A window's toasts, oldest first.
class ToastList {
 public:
  // Adds the toast, or replaces the one with its id in place.
  void Add(Toast toast, ToastTime now);
  // Closes the toast with `id` (every toast for ""), running on_close.
  void Close(std::string_view id);
  // Lets time pass for the list's own expiry; paused time does not count.
  void Advance(ToastTime now, bool paused);
  // The time until the list's own timer closes its next toast, counted
  // without pauses; none when no toast expires.
  std::optional<ToastDuration> NextExpiry() const;
  // The toasts that are drawn: the newest three, oldest first.
  std::vector<const Toast*> Visible() const;
  const std::vector<Toast>& all() const noexcept { return toasts_; }
  // Presses the action button: on_action, then the toast closes.
  void PressAction(std::string_view id);

 private:
  struct Timer {
    ToastDuration elapsed{0};
    ToastTime last{0};
  };
  std::vector<Toast> toasts_;
  std::map<std::string, Timer, std::less<>> timers_;
};

// One window root's toasts with hard deadlines.
class ToastRoot {
 public:
  using ClockFunc = std::function<ToastTime()>;
  using RedrawFunc = std::function<void(ToastDuration after)>;
  ToastRoot(ClockFunc clock, RedrawFunc request_redraw);

  // Starts a frame at the clock's time.
  void BeginFrame() { frame_time_ = clock_(); }
  ToastTime frame_time() const noexcept { return frame_time_; }

  std::string AddToast(Toast toast);
  void CloseToast(std::string_view id);
  // Closes the toasts whose deadline has come; asks for one redraw at the
  // next deadline.
  void FlushToasts();

  ToastList& list() noexcept { return list_; }
  const std::map<std::string, ToastTime, std::less<>>& deadlines() const noexcept { return deadlines_; }

 private:
  ClockFunc clock_;
  RedrawFunc request_redraw_;
  ToastTime frame_time_{0};
  ToastList list_;
  std::map<std::string, ToastTime, std::less<>> deadlines_;
};

// The application's pending toasts, filled from any thread.
class ToastQueue {
 public:
  using ClockFunc = std::function<ToastTime()>;
  // `redraw` asks the main window (when attached) for a frame.
  ToastQueue(ClockFunc clock, std::function<void()> redraw);

  std::string Show(Toast toast);
  std::string Notify(std::string_view kind, std::string_view text);
  void Dismiss(std::string_view id);
  // Moves the pending toasts and closings into `root` (once per frame, on
  // the main loop, after BeginFrame).
  void Flush(ToastRoot& root);

 private:
  struct Pending {
    Toast toast;
    std::optional<ToastTime> expires_at;
  };
  ClockFunc clock_;
  std::function<void()> redraw_;
  std::mutex mu_;
  std::vector<Pending> toasts_;
  std::vector<std::string> closing_;
};

// Where the viewport sits for a ToastPosition preference.
struct ToastPlacement {
  int code = 0;  // 0 top-center, 1 top-left, 2 top-right, 3 bottom-center, 4 bottom-left, 5 bottom-right
  bool top = true;
  int alignment = 0;  // -1 start, 0 centre, +1 end
};
ToastPlacement PlacementForPosition(std::string_view position);

// Width of the toast box in a window `window_width` wide.
int ToastBoxWidth(int window_width);

// The stacked layout of the drawn toasts, from their laid-out heights
// (oldest first; 0 when not yet laid out).
struct ToastStack {
  struct Item {
    double offset = 0;  // along the edge's direction, away from the edge
    double scale = 1;
    double height = 0;  // drawn height (the front height for peeking toasts)
    bool content_visible = true;
  };
  std::vector<Item> items;  // oldest first, as given
  double box_height = 0;
};
ToastStack LayoutToastStack(const std::vector<double>& heights, bool expanded);

}  // namespace wrenmoor::gui
