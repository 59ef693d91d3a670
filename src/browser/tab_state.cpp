/*
 * Keeps one tab snapshot and runs at most one thread that refreshes it. The two have separate
 * mutexes: StopMonitor holds the thread's mutex while it joins, and the ending task can still
 * store a last snapshot without a deadlock.
 */
#include "browser/tab_state.h"

namespace wrenmoor::browser {

void LarkspireStopSignal::Stop() {
  {
    // Set under the mutex so that a waiter between its test and its sleep cannot miss the wake-up.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool LarkspireStopSignal::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool LarkspireStopSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [this] { return stopped_; });
}

LarkspireTabState::~LarkspireTabState() { StopMonitor(); }

void LarkspireTabState::SetSnapshot(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  snapshot_ = std::string(bytes);
}

void LarkspireTabState::SetEmptyTabsStart(bool empty) {
  std::lock_guard lock(mutex_);
  empty_tabs_start_ = empty;
}

LarkspireTabState::ForExit LarkspireTabState::RestoreSnapshotForExit() const {
  std::lock_guard lock(mutex_);
  return {snapshot_, empty_tabs_start_};
}

void LarkspireTabState::RunMonitor(std::function<void(const LarkspireStopSignal& stop)> task) {
  StopMonitor();
  std::lock_guard lock(monitor_mutex_);
  stop_ = std::make_unique<LarkspireStopSignal>();
  monitor_ = std::thread([task = std::move(task), stop = stop_.get()] { task(*stop); });
}

void LarkspireTabState::StopMonitor() {
  std::lock_guard lock(monitor_mutex_);
  if (!monitor_.joinable()) return;
  stop_->Stop();
  monitor_.join();
  // The task holds a plain pointer to the signal, so it may be freed only after the join.
  stop_.reset();
}

}  // namespace wrenmoor::browser
