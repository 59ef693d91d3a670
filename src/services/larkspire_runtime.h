// What the browser service needs of the kernel process runtime, and the
// profile operations whose steps live with the kernel launch: launching,
// stopping and the periodic status refresh. Each is one small interface so
// that the service is built and tested without knowing their insides.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "db/proxy.h"

namespace wrenmoor::db {
struct Profile;
}

namespace wrenmoor::browser {
struct LarkspireLaunchOptions;
struct LarkspireRuntimeInfo;
}  // namespace wrenmoor::browser

namespace wrenmoor::services {

// A relay's counters: bytes since the launch and bytes per second.
struct ProxyTrafficStats {
  std::int64_t total_rx = 0;
  std::int64_t total_tx = 0;
  std::int64_t rate_rx = 0;
  std::int64_t rate_tx = 0;
  friend bool operator==(const ProxyTrafficStats&, const ProxyTrafficStats&) = default;
};

// One kernel exit as the runtime delivers it, with its relay's final totals.
struct KernelExit {
  std::string profile_id{};
  std::string session_id{};
  std::string proxy_id{};  // the saved proxy of the launch, empty when none
  std::string proxy_key{};
  std::string proxy_label{};
  base::Time started_at{};  // zero when unknown
  std::optional<ProxyTrafficStats> stats{};
  // Removes the runtime's pending record of this exit's traffic; absent
  // when there is nothing to acknowledge.
  std::function<base::Error()> acknowledge_traffic;
};

using ExitCallback = std::function<void(const KernelExit&)>;

// The kernel process runtime as the service drives it.
class LarkspireRuntime {
 public:
  virtual ~LarkspireRuntime() = default;
  virtual std::optional<ProxyTrafficStats> ForwarderStats(std::string_view profile_id) = 0;
  virtual bool IsRunning(std::string_view profile_id) = 0;
  // Starts one profile's kernel and returns its pid once it is ready. A
  // runtime that cannot start kernels refuses.
  virtual base::Result<std::int64_t> Start(browser::LarkspireLaunchOptions options);
  // Exits queued before the callback was set are delivered to it then.
  virtual void SetOnExit(ExitCallback callback) = 0;
  virtual base::Error Stop(std::string_view profile_id) = 0;
  // Every running kernel; the stop errors joined.
  virtual base::Error StopAll() = 0;
  // Replaces the relay of a running kernel when it has died; an error when
  // that fails. A runtime without relays has nothing to do.
  virtual base::Error SuperviseRelay(std::string_view profile_id);
  // Every profile that may be running (the running ones among them), or
  // none when the runtime cannot tell.
  virtual std::optional<std::vector<std::string>> KnownProfiles();
};

// Offered by runtimes that know their kernels' process ids.
class ProfilePIDSource {
 public:
  virtual ~ProfilePIDSource() = default;
  virtual std::map<std::string, std::int32_t> ProfilePIDs(std::span<const std::string> profile_ids) const = 0;
};

// Offered by runtimes that can tell where a running kernel's DevTools
// endpoint is: none when the profile does not run,
// browser::ErrLarkspireEndpointNotReady while it cannot be read yet.
class ProfileRuntimeInfoSource {
 public:
  virtual ~ProfileRuntimeInfoSource() = default;
  virtual base::Result<std::optional<browser::LarkspireRuntimeInfo>> RuntimeInfo(std::string_view profile_id) = 0;
};

// The kernel launch of one profile, run with the kernel lock held.
class ProfileLauncher {
 public:
  virtual ~ProfileLauncher() = default;
  virtual base::Error LaunchLocked(const db::Profile& profile) = 0;
  // The launch of a checked snapshot's profile with the exit location the
  // check found (none: looked up when needed) and the camera runtime paths
  // the check resolved. A launcher without it refuses checked launches.
  virtual base::Error LaunchCheckedLocked(const db::Profile& profile, const std::optional<db::ProxyGeo>& location,
                                          std::span<const std::string> camera_paths);
};

}  // namespace wrenmoor::services
