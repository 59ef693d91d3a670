#include "services/larkspire_manager_runtime.h"

#include <shared_mutex>
#include <utility>

#include "browser/manager.h"

namespace wrenmoor::services {

namespace {

ProxyTrafficStats StatsOf(const proxy::TrafficStats& stats) {
  return {.total_rx = stats.TotalRx, .total_tx = stats.TotalTx, .rate_rx = stats.RateRx, .rate_tx = stats.RateTx};
}

}  // namespace

KernelExit KernelExitOf(browser::ExitInfo exit) {
  KernelExit out{.profile_id = std::move(exit.profile_id),
                 .session_id = std::move(exit.session_id),
                 .proxy_id = std::move(exit.proxy_id),
                 .proxy_key = std::move(exit.proxy_key),
                 .proxy_label = std::move(exit.proxy_label),
                 .started_at = exit.started_at,
                 .acknowledge_traffic = std::move(exit.acknowledge_traffic)};
  if (exit.forwarder_stats) out.stats = StatsOf(*exit.forwarder_stats);
  return out;
}

// Shared with the manager's exit tasks, which may outlive the adapter.
struct LarkspireManagerRuntime::Delivery {
  std::shared_mutex mutex;  // held shared while an exit is delivered
  ExitCallback callback;
};

LarkspireManagerRuntime::LarkspireManagerRuntime(std::shared_ptr<browser::LarkspireManager> manager)
    : manager_(std::move(manager)), delivery_(std::make_shared<Delivery>()) {}

LarkspireManagerRuntime::~LarkspireManagerRuntime() { SetOnExit(nullptr); }

std::optional<ProxyTrafficStats> LarkspireManagerRuntime::ForwarderStats(std::string_view profile_id) {
  auto stats = manager_->ForwarderStats(profile_id);
  if (!stats) return std::nullopt;
  return StatsOf(*stats);
}

bool LarkspireManagerRuntime::IsRunning(std::string_view profile_id) { return manager_->IsRunning(profile_id); }

std::optional<std::vector<std::string>> LarkspireManagerRuntime::KnownProfiles() { return manager_->ProfileIDs(); }

base::Error LarkspireManagerRuntime::SuperviseRelay(std::string_view profile_id) {
  return manager_->SuperviseRelay(profile_id);
}

base::Result<std::int64_t> LarkspireManagerRuntime::Start(browser::LarkspireLaunchOptions options) {
  return manager_->Start(std::move(options));
}

void LarkspireManagerRuntime::SetOnExit(ExitCallback callback) {
  if (!callback) {
    manager_->SetOnExit(nullptr);
    std::unique_lock lock(delivery_->mutex);
    delivery_->callback = nullptr;
    return;
  }
  {
    std::unique_lock lock(delivery_->mutex);
    delivery_->callback = std::move(callback);
  }
  // The manager hands over its queued exits in this thread.
  manager_->SetOnExit([delivery = delivery_](browser::ExitInfo exit) {
    std::shared_lock lock(delivery->mutex);
    if (delivery->callback) delivery->callback(KernelExitOf(std::move(exit)));
  });
}

base::Error LarkspireManagerRuntime::Stop(std::string_view profile_id) { return manager_->Stop(profile_id); }

base::Error LarkspireManagerRuntime::StopAll() { return manager_->StopAll(); }

std::map<std::string, std::int32_t> LarkspireManagerRuntime::ProfilePIDs(
    std::span<const std::string> profile_ids) const {
  return manager_->ProfilePIDs(profile_ids);
}

base::Result<std::optional<browser::LarkspireRuntimeInfo>> LarkspireManagerRuntime::RuntimeInfo(
    std::string_view profile_id) {
  return manager_->RuntimeInfo(profile_id);
}

}  // namespace wrenmoor::services
