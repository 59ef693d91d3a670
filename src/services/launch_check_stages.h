// What the browser service's pre-launch check runs: the launch snapshot
// (everything a launch reads, frozen), its digest, the launch inputs a
// snapshot gives, the six stage bodies and the fingerprint restore offer
// (services/launch_restore.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "chromium/fingerprint.h"
#include "chromium/launch.h"
#include "db/profile.h"
#include "db/proxy.h"
#include "services/profile_launch_check.h"

namespace wrenmoor::services {

class BrowserService;

// The fingerprint, launch settings and proxy endpoint as a launch of the
// snapshot would take them, before any exit location is applied.
struct LaunchCheckInputs {
  chromium::Fingerprint fingerprint{};
  chromium::LaunchSettings settings{};
  std::optional<chromium::ProxyEndpoint> endpoint{};
};

// Fails only when the stored fingerprint, settings or inline endpoint does
// not decode.
base::Result<LaunchCheckInputs> LaunchCheckInputsOf(const ProfileLaunchSnapshot& snapshot);

// The stored profile with its fingerprint replaced by `fp`.
base::Result<db::Profile> ProfileWithFingerprint(const db::Profile& profile, const chromium::Fingerprint& fp);

// SHA-256 of the snapshot's compact JSON form (its members keyed by their
// field names, in declaration order).
base::Result<LaunchSnapshotDigest> ProfileLaunchSnapshotDigest(const ProfileLaunchSnapshot& snapshot);

// Reads everything a launch of the profile depends on, without locks.
base::Result<ProfileLaunchSnapshot> TakeProfileLaunchSnapshot(BrowserService& service, std::string_view profile_id);

// Finds the exit of a launch through `endpoint` (none: direct).
using LaunchExitProbe = std::function<base::Result<db::ProxyGeo>(
    const base::Context::Ptr& ctx, const std::optional<chromium::ProxyEndpoint>& endpoint)>;
// Puts the values a fingerprint derives from the exit IP into it.
using ExitLocationApplier =
    std::function<base::Error(chromium::Fingerprint& fp, const std::optional<db::ProxyGeo>& location)>;

struct BrowserLaunchCheckOptions {
  // None: ProbeProfileLaunchNetwork over the service's database and data
  // directory.
  LaunchExitProbe probe;
  // None: ApplyLarkspireResolvedIP, as the launch applies it.
  ExitLocationApplier apply_exit_location;
};

// The checks of `service`, which must outlive them.
std::shared_ptr<LaunchCheckSource> NewBrowserLaunchCheckSource(BrowserService& service,
                                                               BrowserLaunchCheckOptions options);

}  // namespace wrenmoor::services
