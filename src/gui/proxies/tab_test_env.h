// For the tests of the proxies page's models: jobs that run when the test
// lets them, a clock the test moves, and the toasts, redraws, timers and
// clipboard writes the models asked for.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gui/proxies/tab_env.h"

namespace wrenmoor::gui::proxies::testing {

// Jobs wait until the test runs them, oldest first.
class ManualJobs : public JobRunner {
 public:
  void Start(std::function<std::function<void()>()> work) override { works.push_back(std::move(work)); }
  // Runs the oldest job's work; its completion is returned for later.
  std::function<void()> Work() {
    auto w = std::move(works.front());
    works.pop_front();
    return w();
  }
  void RunNext() { Work()(); }
  void RunAll() {
    while (!works.empty()) RunNext();
  }
  std::size_t pending() const { return works.size(); }
  std::deque<std::function<std::function<void()>()>> works;
};

struct Timer {
  base::Time due;
  std::function<void()> fire;
};

class TestTab {
 public:
  TestTab() {
    env.jobs = &jobs;
    env.now = [this] { return now; };
    env.redraw_after = [this](std::chrono::milliseconds d) { redraws.push_back(d); };
    env.after = [this](std::chrono::milliseconds d, std::function<void()> fire) {
      timers.push_back({now.Add(d), std::move(fire)});
    };
    env.notify = [this](std::string_view kind, std::string_view text) {
      toasts.push_back(std::string(kind) + ": " + std::string(text));
      return "t" + std::to_string(toasts.size());
    };
    env.dismiss = [this](std::string_view id) { dismissed.emplace_back(id); };
    env.clipboard = [this](std::string_view text) {
      clipboard = std::string(text);
      return base::Error();
    };
    env.new_id = [this] { return "00000000-0000-4000-8000-" + std::to_string(100000000000 + ++ids); };
  }

  // Moves the clock and fires the timers that are due, in order.
  void Advance(std::chrono::milliseconds d) {
    const base::Time until = now.Add(d);
    for (;;) {
      auto next = timers.end();
      for (auto it = timers.begin(); it != timers.end(); ++it) {
        if (it->due <= until && (next == timers.end() || it->due < next->due)) next = it;
      }
      if (next == timers.end()) break;
      now = std::max(now, next->due);
      auto fire = std::move(next->fire);
      timers.erase(next);
      fire();
    }
    now = until;
  }

  ManualJobs jobs;
  TabEnv env;
  base::Time now = base::Time::Unix(1767225600);
  std::vector<std::chrono::milliseconds> redraws;
  std::vector<Timer> timers;
  std::vector<std::string> toasts;
  std::vector<std::string> dismissed;
  std::string clipboard;
  int ids = 0;
};

}  // namespace wrenmoor::gui::proxies::testing
