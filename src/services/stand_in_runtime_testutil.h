// The kernel process manager as the browser service's runtime, starting the
// stand-in kernel headless: for the tests and benchmarks that launch it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "browser/manager.h"
#include "browser/testing/launch_fixture.h"
#include "services/larkspire_manager_runtime.h"

namespace wrenmoor::services::testing {

class StandInRuntime final : public LarkspireRuntime, public ProfilePIDSource, public ProfileRuntimeInfoSource {
 public:
  explicit StandInRuntime(const std::filesystem::path& data)
      : inner_(std::make_shared<browser::LarkspireManager>(data)) {}
  base::Result<std::int64_t> Start(browser::LarkspireLaunchOptions options) override {
    browser::testing::UseStandIn(options);
    return inner_.Start(std::move(options));
  }
  std::optional<ProxyTrafficStats> ForwarderStats(std::string_view id) override { return inner_.ForwarderStats(id); }
  bool IsRunning(std::string_view id) override { return inner_.IsRunning(id); }
  void SetOnExit(ExitCallback callback) override { inner_.SetOnExit(std::move(callback)); }
  base::Error Stop(std::string_view id) override { return inner_.Stop(id); }
  base::Error StopAll() override { return inner_.StopAll(); }
  std::map<std::string, std::int32_t> ProfilePIDs(std::span<const std::string> ids) const override {
    return inner_.ProfilePIDs(ids);
  }
  base::Result<std::optional<browser::LarkspireRuntimeInfo>> RuntimeInfo(std::string_view id) override {
    return inner_.RuntimeInfo(id);
  }
  browser::LarkspireManager& manager() const { return inner_.manager(); }

 private:
  LarkspireManagerRuntime inner_;
};

}  // namespace wrenmoor::services::testing
