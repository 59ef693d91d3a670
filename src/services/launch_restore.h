// The restore of a launch fingerprint: every successful launch keeps the
// fingerprint as it was before the launch (and the one the kernel ran
// with); a ready pre-launch check offers writing it back when the
// fingerprint has drifted since. The restore switches randomize-on-launch
// off, keeps the current proxy, cookies, tabs, extensions and launch
// arguments, and never restores the exit IP: values derived from it come
// from the pre-launch fingerprint, so the next launch derives them again.
#pragma once

#include <optional>

#include "base/error.h"
#include "base/result.h"
#include "chromium/fingerprint.h"
#include "db/profile.h"
#include "db/proxy.h"
#include "services/launch_check_stages.h"
#include "services/profile_launch_check.h"

namespace wrenmoor::services {

class BrowserService;

// What validating a restore needs of the service.
struct FingerprintRestorer {
  BrowserService& service;
  const ExitLocationApplier& apply_exit_location;
};

// The profile the restore would write, from the snapshot's launch identity;
// the error's text says why there is none.
base::Result<db::Profile> ProfileFingerprintRestoreCandidate(const ProfileLaunchSnapshot& snapshot);

// The time zone, languages, position and WebRTC address of `fp` taken from
// `saved` for each section whose mode in `saved` derives it from the exit IP.
void RestoreSavedIPDerivedInputs(chromium::Fingerprint& fp, const chromium::Fingerprint& saved);

// The checks a launch of the candidate would meet, the first error.
base::Error ValidateProfileFingerprintRestore(const FingerprintRestorer& restorer,
                                              const ProfileLaunchSnapshot& snapshot, const db::Profile& candidate,
                                              const std::optional<db::ProxyGeo>& location);

// Whether a ready check offers the restore, and why (not).
LaunchRestoreOffer ProfileFingerprintRestoreAvailability(const FingerprintRestorer& restorer,
                                                         const ProfileLaunchSnapshot& snapshot,
                                                         const std::optional<db::ProxyGeo>& location);

// Builds, validates and stores the candidate of `current`, a snapshot taken
// under the profile's configuration write guard.
base::Error WriteProfileFingerprintRestore(const FingerprintRestorer& restorer, const ProfileLaunchSnapshot& current,
                                           const std::optional<db::ProxyGeo>& location);

}  // namespace wrenmoor::services
