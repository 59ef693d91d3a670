// The data dialogs' jobs in tests: on the proxies page's stand-in for the
// event loop (jobs on threads of their own, completions run by the thread
// that pumps it), counting the completions run; and a gate a wrapped
// back-end call waits at until the test opens it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "gui/datadialogs/env.h"
#include "gui/proxies/testing/loop.h"

namespace wrenmoor::gui::datadialogs::testing {

class TestLoop : public JobRunner {
 public:
  void Start(std::function<std::function<void()>()> work) override;

  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return loop_.RunUntil(done, timeout);
  }
  bool Drain() { return loop_.Drain(); }
  int started() const { return loop_.started(); }
  // Completions run so far (event loop).
  int finished() const { return finished_; }

 private:
  proxies::testing::TestLoop loop_;
  int finished_ = 0;
};

class Gate {
 public:
  // Blocks until Open; tells `Waiting` that a caller arrived.
  void Pass();
  void Open();
  bool Waiting(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

}  // namespace wrenmoor::gui::datadialogs::testing
