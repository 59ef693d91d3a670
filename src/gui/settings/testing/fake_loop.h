// A loop for the settings models' tests: background work runs at once on
// the caller's thread, completions and posts wait in a queue until the test
// runs them, and timers fire when the test moves the clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "gui/settings/env.h"

namespace wrenmoor::gui::settings::testing {

class FakeLoop : public Loop {
 public:
  void Start(std::function<std::function<void()>()> work) override {
    std::function<void()> done = work();
    Post(std::move(done));
  }
  void After(std::chrono::milliseconds delay, std::function<void()> op) override {
    std::lock_guard lock(mu_);
    timers_.push_back({now_ + delay, std::move(op)});
  }
  void Post(std::function<void()> op) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(op));
  }

  // Runs the queued closures, also those they queue; how many ran.
  int RunPending() {
    int ran = 0;
    while (RunOne()) ++ran;
    return ran;
  }
  // Runs only the first queued closure.
  bool RunOne() {
    std::function<void()> op;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return false;
      op = std::move(queue_.front());
      queue_.pop_front();
    }
    if (op) op();
    return true;
  }
  std::size_t queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  // Moves the clock: timers that come due run in their order, then what
  // they queued.
  void Advance(std::chrono::milliseconds by) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      now_ += by;
      std::stable_sort(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) { return a.at < b.at; });
      auto it = timers_.begin();
      while (it != timers_.end() && it->at <= now_) {
        due.push_back(std::move(it->op));
        it = timers_.erase(it);
      }
    }
    for (auto& op : due) op();
    RunPending();
  }
  std::size_t timers() {
    std::lock_guard lock(mu_);
    return timers_.size();
  }

 private:
  struct Timer {
    std::chrono::milliseconds at;
    std::function<void()> op;
  };
  std::mutex mu_;
  std::chrono::milliseconds now_{0};
  std::vector<Timer> timers_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace wrenmoor::gui::settings::testing
