// The tab bookkeeping of one running browser: the last snapshot of its
// page tabs (what is written back when the kernel leaves its tab file
// empty), whether the launch opened no tab, and the task that keeps the
// snapshot fresh while the browser runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace wrenmoor::browser {

// Set once to end a task; the task sleeps on it between rounds.
class LarkspireStopSignal {
 public:
  void Stop();
  bool stopped() const;
  // Sleeps until `deadline` or the stop; true when stopped.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopped_ = false;
};

class LarkspireTabState {
 public:
  LarkspireTabState() = default;
  LarkspireTabState(const LarkspireTabState&) = delete;
  LarkspireTabState& operator=(const LarkspireTabState&) = delete;
  // Stops the monitor task and waits for its end.
  ~LarkspireTabState();

  // Stores a copy of tab list bytes as the snapshot.
  void SetSnapshot(std::string_view bytes);
  // The launch opened no URL and did not ask the kernel to restore its tabs.
  void SetEmptyTabsStart(bool empty);

  struct ForExit {
    std::optional<std::string> snapshot;
    bool empty_tabs_start = false;
  };
  ForExit RestoreSnapshotForExit() const;

  // Runs `task` on its own thread until StopMonitor (a running task is
  // stopped first).
  void RunMonitor(std::function<void(const LarkspireStopSignal& stop)> task);
  // Signals the task to stop and waits until it has ended. Safe to call
  // without a task and more than once.
  void StopMonitor();

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> snapshot_;
  bool empty_tabs_start_ = false;

  mutable std::mutex monitor_mutex_;
  std::unique_ptr<LarkspireStopSignal> stop_;
  std::thread monitor_;
};

}  // namespace wrenmoor::browser
