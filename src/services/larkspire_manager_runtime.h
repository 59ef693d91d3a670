// The kernel process manager as the service's kernel runtime: its exits,
// relay counters and process ids in the service's own terms.
#pragma once

#include <memory>

#include "services/larkspire_runtime.h"

namespace wrenmoor::browser {
class LarkspireManager;
struct ExitInfo;
}  // namespace wrenmoor::browser

namespace wrenmoor::services {

KernelExit KernelExitOf(browser::ExitInfo exit);

class LarkspireManagerRuntime final : public LarkspireRuntime,
                                      public ProfilePIDSource,
                                      public ProfileRuntimeInfoSource {
 public:
  explicit LarkspireManagerRuntime(std::shared_ptr<browser::LarkspireManager> manager);
  ~LarkspireManagerRuntime() override;
  LarkspireManagerRuntime(const LarkspireManagerRuntime&) = delete;
  LarkspireManagerRuntime& operator=(const LarkspireManagerRuntime&) = delete;

  browser::LarkspireManager& manager() const { return *manager_; }

  std::optional<ProxyTrafficStats> ForwarderStats(std::string_view profile_id) override;
  bool IsRunning(std::string_view profile_id) override;
  base::Result<std::int64_t> Start(browser::LarkspireLaunchOptions options) override;
  // A cleared callback waits for the deliveries under way; later exits
  // wait in the manager's queue.
  void SetOnExit(ExitCallback callback) override;
  base::Error Stop(std::string_view profile_id) override;
  base::Error StopAll() override;
  base::Error SuperviseRelay(std::string_view profile_id) override;
  std::optional<std::vector<std::string>> KnownProfiles() override;
  std::map<std::string, std::int32_t> ProfilePIDs(std::span<const std::string> profile_ids) const override;
  base::Result<std::optional<browser::LarkspireRuntimeInfo>> RuntimeInfo(std::string_view profile_id) override;

 private:
  struct Delivery;

  std::shared_ptr<browser::LarkspireManager> manager_;
  std::shared_ptr<Delivery> delivery_;
};

}  // namespace wrenmoor::services
