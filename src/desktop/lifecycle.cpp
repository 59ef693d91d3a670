/*
 * Walks entries_ forward to start and backward to stop, with started_ as the shared cursor; it
 * rises only after a success, so the entry whose start failed is never stopped.
 */
#include "desktop/lifecycle.h"

#include "base/sprintf.h"

namespace wrenmoor::desktop {

base::Error Lifecycle::Start(const base::Context::Ptr& root) {
  for (const LifecycleEntry& entry : entries_) {
    if (auto err = entry.start(root)) {
      Shutdown();
      return base::Errorf("启动 %s 失败: %w", entry.name, err);
    }
    ++started_;
  }
  return {};
}

void Lifecycle::Shutdown() {
  while (started_ > 0) {
    // Counts down before the call, so a failing stop is not tried again.
    const LifecycleEntry& entry = entries_[--started_];
    if (!entry.shutdown) continue;
    if (auto err = entry.shutdown()) logger_.Error(base::Sprintf("停止 %s 失败: %v", entry.name, err));
  }
}

}  // namespace wrenmoor::desktop
