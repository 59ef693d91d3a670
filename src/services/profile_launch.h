// The launch of a stored profile's kernel: the payload (the fingerprint
// with its exit-IP values and launch-time adjustments, the proxy endpoint,
// the kernel settings with the extension and launch arguments merged), the
// cookies and tabs the kernel must take over, the start through the kernel
// runtime, the profile's status, the pending markers committed once the
// kernel is confirmed running, and the launch identity.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "chromium/fingerprint.h"
#include "chromium/launch.h"
#include "db/proxy.h"
#include "services/larkspire_runtime.h"

namespace wrenmoor::db {
struct Extension;
struct Profile;
}  // namespace wrenmoor::db

namespace wrenmoor::services {

class BrowserService;

// Fills the values a fingerprint takes from the exit IP: the time zone, the
// languages, the position and the WebRTC public address of the sections
// whose mode asks for them. A location without a usable IP, or without the
// time zone, country or coordinates an "ip" mode needs, is refused.
base::Error ApplyLarkspireResolvedIP(chromium::Fingerprint& fp, const std::optional<db::ProxyGeo>& location);

// An extension the kernel of `family` loads: one with a directory, made for
// that family, for "chromium" or for "both".
bool LaunchLoadsExtension(std::string_view family, const db::Extension& extension);

// What the kernel is launched with.
struct ProfileLaunchPayload {
  chromium::Fingerprint fingerprint{};
  std::optional<chromium::ProxyEndpoint> proxy{};  // none: direct
  chromium::LaunchSettings settings{};
};

// The service's kernel launch; every entry runs with the kernel lock held.
class KernelProfileLauncher final : public ProfileLauncher {
 public:
  explicit KernelProfileLauncher(BrowserService& service) : service_(service) {}

  base::Error LaunchLocked(const db::Profile& profile) override;
  base::Error LaunchCheckedLocked(const db::Profile& profile, const std::optional<db::ProxyGeo>& location,
                                  std::span<const std::string> camera_paths) override;

  // The payload of a stored profile. Without a location one is looked up
  // when the fingerprint needs it; `used` gets the location applied (none
  // when none was needed).
  base::Result<ProfileLaunchPayload> Payload(const db::Profile& stored, const std::optional<db::ProxyGeo>& location,
                                             std::optional<db::ProxyGeo>* used);
  // The exit location through the endpoint (none or a direct one: the
  // direct connection's).
  base::Result<db::ProxyGeo> ProxyGeo(const std::optional<chromium::ProxyEndpoint>& endpoint);
  base::Result<db::ProxyGeo> DirectGeo();

 private:
  base::Error Launch(const db::Profile& profile, const std::optional<db::ProxyGeo>& location,
                     std::span<const std::string> camera_paths);

  BrowserService& service_;
};

}  // namespace wrenmoor::services
