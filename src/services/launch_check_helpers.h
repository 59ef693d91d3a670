// The checks the pre-launch stages call: the profile and its data
// directories, the launch-time random fingerprint settings, the custom
// locale against the exit location, and a dry run of the launch
// configuration that builds the launch in memory and writes nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "chromium/fingerprint.h"
#include "chromium/launch.h"
#include "db/proxy.h"
#include "services/profile_launch_check.h"

namespace wrenmoor::services {

class BrowserService;

// A valid id, not running, real data directories, the runtime record and
// the directory's marker agreeing, and no other browser holding the
// directory.
base::Error InspectLaunchProfile(BrowserService& service, const ProfileLaunchSnapshot& snapshot);

// Nothing unless the fingerprint asks for a new identity at every launch;
// then it needs a user agent, a target its family accepts and, with custom
// hardware, the hardware template it was generated from.
base::Error ValidateLaunchRandomSettings(BrowserService& service, const chromium::Fingerprint& fp);

// What a custom time zone or custom languages contradict in the exit
// location, in check order.
std::vector<std::string> LaunchLocaleWarnings(const db::ProxyGeo& location, const chromium::Fingerprint& fp);

// The launch as the kernel would get it: extensions, open URLs, extra
// arguments, the saved fingerprint, the camera runtime and the family's
// build of the launch, without writing anything.
base::Error ValidateLaunchCheckConfiguration(BrowserService& service, const ProfileLaunchSnapshot& snapshot,
                                             const std::optional<chromium::ProxyEndpoint>& endpoint,
                                             std::string_view kernel_path, std::string_view data_dir,
                                             const chromium::Fingerprint& fp, const chromium::LaunchSettings& settings);

}  // namespace wrenmoor::services
