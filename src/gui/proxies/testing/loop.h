// A stand-in for the GUI event loop in the models' tests: jobs run on
// threads of their own, their completions queue up and run on the thread
// that pumps the loop, and a toast and preference record of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui/kit/prefs.h"
#include "gui/proxies/env.h"

namespace wrenmoor::gui::proxies::testing {

// A manual socks5 record at 10.0.0.1:1080, named after its id unless named.
db::Proxy P(std::string id, std::string upstream = "", std::string name = "");

class TestLoop : public JobRunner {
 public:
  TestLoop() = default;
  ~TestLoop() override;
  TestLoop(const TestLoop&) = delete;
  TestLoop& operator=(const TestLoop&) = delete;

  void Start(std::function<std::function<void()>()> work) override;

  // Runs completions until `done` holds; false after `timeout`.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Runs completions until no job is out and none is queued.
  bool Drain(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  int started() const;

  // The toasts shown so far: "kind: text".
  std::vector<std::string> toasts;
  std::vector<std::string> dismissed;
  Prefs prefs;
  int prefs_changes = 0;

  // An environment wired to this loop; `backend` may be null.
  PageEnv Env(ProxyBackend* backend);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  int out_ = 0;
  int started_ = 0;
};

}  // namespace wrenmoor::gui::proxies::testing
