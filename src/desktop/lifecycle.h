// The services that own background work, started in a fixed order with
// the root context and stopped in reverse. A start that fails stops the
// ones already started (last first) before its error is returned; every
// stop error is logged and never returned, and no entry is stopped twice.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace wrenmoor::desktop {

struct LifecycleEntry {
  std::string name;  // the service's type name, for the messages
  std::function<base::Error(const base::Context::Ptr& root)> start;
  std::function<base::Error()> shutdown;  // empty: nothing to stop
};

class Lifecycle {
 public:
  explicit Lifecycle(std::vector<LifecycleEntry> entries, base::log::Logger& logger = base::log::Default())
      : entries_(std::move(entries)), logger_(logger) {}
  ~Lifecycle() { Shutdown(); }
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Starts every entry in order; on the first failure rolls back and
  // returns "启动 <name> 失败: <error>".
  base::Error Start(const base::Context::Ptr& root);
  // Stops the started entries, last first, each failure logged as
  // "停止 <name> 失败: <error>".
  void Shutdown();

  std::size_t started() const noexcept { return started_; }

 private:
  std::vector<LifecycleEntry> entries_;
  base::log::Logger& logger_;
  std::size_t started_ = 0;
};

}  // namespace wrenmoor::desktop
