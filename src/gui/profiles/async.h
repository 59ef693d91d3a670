// Background work of the profile list's models with its completion on the
// event loop.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "gui/profiles/env.h"

namespace wrenmoor::gui::profiles {

// Runs `work` in the background and `done` with its value on the event
// loop, while `alive` still is.
template <class T>
void Async(JobRunner& jobs, const std::shared_ptr<bool>& alive, std::function<T()> work, std::function<void(T)> done) {
  jobs.Start([alive = std::weak_ptr<bool>(alive), work = std::move(work),
              done = std::move(done)]() mutable -> std::function<void()> {
    auto value = std::make_shared<T>(work());
    return [alive, value, done = std::move(done)]() mutable {
      if (alive.lock()) done(std::move(*value));
    };
  });
}

}  // namespace wrenmoor::gui::profiles
