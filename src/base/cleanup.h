// Clean-up steps that run on every way out of a scope.
//
//   base::Cleanups cleanups;
//   cleanups.Add([&] { lock.Release(); });
//   cleanups.Add([&] { ::unlinkat(dir, temp, 0); });
//   ...  // on return: the temporary file is removed, then the lock released
//
// Steps run in the reverse order of their registration, once each, when the
// object is destroyed or Run() is called; a dismissed step never runs.
// Steps must not throw.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace wrenmoor::base {

class Cleanups {
 public:
  Cleanups() = default;
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;
  ~Cleanups() { Run(); }

  // Registers a step; the returned index dismisses it.
  std::size_t Add(std::function<void()> step) {
    steps_.push_back(std::move(step));
    return steps_.size() - 1;
  }
  // The step will not run (a finished operation keeps what it made).
  void Dismiss(std::size_t index) {
    if (index < steps_.size()) steps_[index] = nullptr;
  }
  // Runs the pending steps now, the last registered first.
  void Run() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      if (step) step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace wrenmoor::base
