#include "gui/datadialogs/testing/loop.h"

#include <utility>

namespace wrenmoor::gui::datadialogs::testing {

void TestLoop::Start(std::function<std::function<void()>()> work) {
  loop_.Start([this, work = std::move(work)]() -> std::function<void()> {
    return [this, done = work()] {
      done();
      ++finished_;
    };
  });
}

void Gate::Pass() {
  std::unique_lock lock(mu_);
  ++waiting_;
  cv_.notify_all();
  cv_.wait(lock, [this] { return open_; });
}

void Gate::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

bool Gate::Waiting(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return waiting_ > 0; });
}

}  // namespace wrenmoor::gui::datadialogs::testing
