// Background work of the proxies page's models.
#pragma once

#include <functional>

namespace wrenmoor::gui::proxies {

// Runs background work; the closure the work returns runs on the event loop.
class JobRunner {
 public:
  virtual ~JobRunner() = default;
  virtual void Start(std::function<std::function<void()>()> work) = 0;
};

}  // namespace wrenmoor::gui::proxies
