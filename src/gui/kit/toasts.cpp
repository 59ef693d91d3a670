#include "gui/kit/toasts.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/sprintf.h"

namespace wrenmoor::gui {
namespace {

std::mutex toast_counter_mu;
std::int64_t toast_counter = 0;

// The lifetime of a toast whose timeout counts: 0 means the default.
ToastDuration Lifetime(const Toast& t) {
  return t.timeout == ToastDuration::zero() ? kDefaultToastLifetime : t.timeout;
}

bool KeepsDeadline(const Toast& t) { return !t.pause_on_interaction && t.timeout >= ToastDuration::zero(); }

}  // namespace

std::string NextToastID() {
  std::lock_guard lock(toast_counter_mu);
  return base::Sprintf("toast-%d", ++toast_counter);
}

ToastDuration ToastLifetimeForKind(std::string_view kind) {
  if (kind == "error" || kind == "warning") return std::chrono::seconds(8);
  if (kind == "loading") return ToastDuration(-1);
  return kDefaultToastLifetime;
}

void ToastList::Add(Toast toast, ToastTime now) {
  timers_[toast.id] = Timer{ToastDuration::zero(), now};
  auto it = std::find_if(toasts_.begin(), toasts_.end(), [&](const Toast& t) { return t.id == toast.id; });
  if (it != toasts_.end()) {
    *it = std::move(toast);
  } else {
    toasts_.push_back(std::move(toast));
  }
}

void ToastList::Close(std::string_view id) {
  std::vector<Toast> closed;
  for (auto it = toasts_.begin(); it != toasts_.end();) {
    if (id.empty() || it->id == id) {
      timers_.erase(it->id);
      closed.push_back(std::move(*it));
      it = toasts_.erase(it);
    } else {
      ++it;
    }
  }
  for (Toast& t : closed) {
    if (t.on_close) t.on_close();
  }
}

void ToastList::Advance(ToastTime now, bool paused) {
  std::vector<std::string> expired;
  for (const Toast& t : toasts_) {
    Timer& timer = timers_[t.id];
    if (!paused && now > timer.last) timer.elapsed += now - timer.last;
    timer.last = now;
    if (t.timeout >= ToastDuration::zero() && timer.elapsed >= Lifetime(t)) expired.push_back(t.id);
  }
  for (const std::string& id : expired) Close(id);
}

std::optional<ToastDuration> ToastList::NextExpiry() const {
  std::optional<ToastDuration> next;
  for (const Toast& t : toasts_) {
    if (t.timeout < ToastDuration::zero()) continue;
    auto it = timers_.find(t.id);
    const ToastDuration left = Lifetime(t) - (it == timers_.end() ? ToastDuration::zero() : it->second.elapsed);
    if (!next || left < *next) next = left;
  }
  return next;
}

std::vector<const Toast*> ToastList::Visible() const {
  std::vector<const Toast*> out;
  const std::size_t first = toasts_.size() > 3 ? toasts_.size() - 3 : 0;
  for (std::size_t i = first; i < toasts_.size(); ++i) out.push_back(&toasts_[i]);
  return out;
}

void ToastList::PressAction(std::string_view id) {
  auto it = std::find_if(toasts_.begin(), toasts_.end(), [&](const Toast& t) { return t.id == id; });
  if (it == toasts_.end()) return;
  const std::function<void()> action = it->on_action;
  const std::string closing = it->id;
  if (action) action();
  Close(closing);
}

ToastRoot::ToastRoot(ClockFunc clock, RedrawFunc request_redraw)
    : clock_(std::move(clock)), request_redraw_(std::move(request_redraw)) {
  frame_time_ = clock_();
}

std::string ToastRoot::AddToast(Toast toast) {
  if (toast.id.empty()) toast.id = NextToastID();
  const std::string id = toast.id;
  toast.on_close = [this, id, inner = std::move(toast.on_close)] {
    deadlines_.erase(id);
    if (inner) inner();
  };
  if (!KeepsDeadline(toast)) {
    deadlines_.erase(id);
  } else {
    const ToastDuration lifetime = Lifetime(toast);
    deadlines_[id] = frame_time_ + lifetime;
    if (request_redraw_) request_redraw_(lifetime);
  }
  list_.Add(std::move(toast), frame_time_);
  return id;
}

void ToastRoot::CloseToast(std::string_view id) {
  if (id.empty()) {
    deadlines_.clear();
  } else if (auto it = deadlines_.find(id); it != deadlines_.end()) {
    deadlines_.erase(it);
  }
  list_.Close(id);
}

void ToastRoot::FlushToasts() {
  std::vector<std::string> due;
  for (const auto& [id, deadline] : deadlines_) {
    if (deadline <= frame_time_) due.push_back(id);
  }
  for (const std::string& id : due) CloseToast(id);
  std::optional<ToastDuration> next;
  for (const auto& [id, deadline] : deadlines_) {
    const ToastDuration left = deadline - frame_time_;
    if (left > ToastDuration::zero() && (!next || left < *next)) next = left;
  }
  if (next && request_redraw_) request_redraw_(*next);
}

ToastQueue::ToastQueue(ClockFunc clock, std::function<void()> redraw)
    : clock_(std::move(clock)), redraw_(std::move(redraw)) {}

std::string ToastQueue::Show(Toast toast) {
  if (toast.id.empty()) toast.id = NextToastID();
  std::optional<ToastTime> expires_at;
  if (KeepsDeadline(toast)) expires_at = clock_() + Lifetime(toast);
  const std::string id = toast.id;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(toasts_.begin(), toasts_.end(), [&](const Pending& p) { return p.toast.id == id; });
    if (it != toasts_.end()) {
      *it = Pending{std::move(toast), expires_at};
    } else {
      toasts_.push_back(Pending{std::move(toast), expires_at});
    }
  }
  if (redraw_) redraw_();
  return id;
}

std::string ToastQueue::Notify(std::string_view kind, std::string_view text) {
  Toast t;
  t.title = std::string(text);
  t.type = std::string(kind);
  t.timeout = ToastLifetimeForKind(kind);
  return Show(std::move(t));
}

void ToastQueue::Dismiss(std::string_view id) {
  if (id.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (std::find(closing_.begin(), closing_.end(), id) == closing_.end()) closing_.emplace_back(id);
  }
  if (redraw_) redraw_();
}

void ToastQueue::Flush(ToastRoot& root) {
  std::vector<Pending> toasts;
  std::vector<std::string> closing;
  {
    std::lock_guard lock(mu_);
    toasts.swap(toasts_);
    closing.swap(closing_);
  }
  std::vector<std::function<void()>> expired_callbacks;
  for (Pending& p : toasts) {
    if (!p.expires_at) {
      root.AddToast(std::move(p.toast));
    } else if (*p.expires_at > root.frame_time()) {
      p.toast.timeout = *p.expires_at - root.frame_time();
      root.AddToast(std::move(p.toast));
    } else {
      // Never shown; it still takes a shown toast of its id away.
      if (p.toast.on_close) expired_callbacks.push_back(std::move(p.toast.on_close));
      p.toast.on_close = nullptr;
      p.toast.title.clear();
      p.toast.description.clear();
      p.toast.timeout = ToastDuration(-1);
      const std::string id = root.AddToast(std::move(p.toast));
      root.CloseToast(id);
    }
  }
  for (const std::string& id : closing) root.CloseToast(id);
  root.FlushToasts();
  for (auto& callback : expired_callbacks) callback();
}

ToastPlacement PlacementForPosition(std::string_view position) {
  if (position == "top-left") return {1, true, -1};
  if (position == "top-right") return {2, true, 1};
  if (position == "bottom-center") return {3, false, 0};
  if (position == "bottom-left") return {4, false, -1};
  if (position == "bottom-right") return {5, false, 1};
  return {0, true, 0};
}

int ToastBoxWidth(int window_width) { return std::max(0, std::min(356, window_width - 48)); }

ToastStack LayoutToastStack(const std::vector<double>& heights, bool expanded) {
  constexpr double kGap = 14;
  ToastStack stack;
  const std::size_t n = heights.size();
  stack.items.resize(n);
  if (n == 0) return stack;
  double front = 0;
  for (std::size_t i = n; i-- > 0;) {
    if (heights[i] > 0) {
      front = heights[i];
      break;
    }
  }
  double newer = 0;
  double total = 0;
  for (std::size_t i = n; i-- > 0;) {
    const std::size_t depth = n - 1 - i;
    ToastStack::Item& item = stack.items[i];
    if (expanded) {
      item.offset = newer;
      item.height = heights[i];
      newer += heights[i] + kGap;
    } else {
      item.offset = kGap * depth;
      item.scale = 1 - 0.05 * depth;
      item.height = depth > 0 && front > 0 ? front : heights[i];
      item.content_visible = depth == 0;
    }
    total += heights[i];
  }
  stack.box_height = expanded ? total + kGap * (n - 1) : front + kGap * (n - 1);
  return stack;
}

}  // namespace wrenmoor::gui
