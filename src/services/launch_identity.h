// The launch identity: what one successful launch of a profile used (exit
// IP and location, kernel versions, fingerprint records, effective locale,
// what restoring its fingerprint needs), stored per profile and compared
// by the next pre-launch check.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "chromium/fingerprint.h"
#include "chromium/launch.h"
#include "db/proxy.h"
#include "jsonutil/fields.h"
#include "services/launch_fingerprint.h"
#include "services/launch_locale.h"

namespace wrenmoor::db {
class DB;
}

namespace wrenmoor::services {

inline constexpr std::string_view kLaunchIdentityKeyPrefix = "larkspire_launch_identity:";

// Wrapped by every failure to store a launch identity; the kernel already runs.
extern const base::Error ErrLaunchIdentitySave;

struct ProfileLaunchKernelIdentity {
  std::string selected{};
  std::string full_version{};
  friend bool operator==(const ProfileLaunchKernelIdentity&, const ProfileLaunchKernelIdentity&) = default;
};

struct ProfileLaunchGeoIdentity {
  std::string country_code{};
  std::string country{};
  std::string region{};
  std::string city{};
  std::string timezone{};
  std::optional<double> latitude{};
  std::optional<double> longitude{};
  friend bool operator==(const ProfileLaunchGeoIdentity&, const ProfileLaunchGeoIdentity&) = default;
};

struct ProfileLaunchRestoreSnapshot {
  std::int64_t version = 0;
  std::string profile_id{};
  std::string kernel_family{};
  chromium::Fingerprint fingerprint{};
  chromium::LaunchSettings settings{};
  bool startup_random = false;
  std::optional<chromium::Fingerprint> runtime_fingerprint{};
  friend bool operator==(const ProfileLaunchRestoreSnapshot&, const ProfileLaunchRestoreSnapshot&) = default;
};

struct ProfileLaunchIdentity {
  std::string ip{};
  std::string country_code{};
  std::string timezone{};
  base::Time started_at{};
  std::optional<ProfileLaunchFingerprint> fingerprint{};
  std::optional<ProfileLaunchFingerprint> effective_fingerprint{};
  std::optional<ProfileLaunchRestoreSnapshot> restore{};
  std::optional<ProfileLaunchKernelIdentity> kernel{};
  std::optional<ProfileLaunchGeoIdentity> geo{};
  std::optional<ProfileLaunchLocaleIdentity> locale{};
  friend bool operator==(const ProfileLaunchIdentity&, const ProfileLaunchIdentity&) = default;
};

constexpr auto JsonFields(jsonutil::Tag<ProfileLaunchKernelIdentity>) {
  using R = ProfileLaunchKernelIdentity;
  return std::tuple{jsonutil::Field("selected", &R::selected),
                    jsonutil::Field("full_version", &R::full_version, jsonutil::kOmitEmpty)};
}
constexpr auto JsonFields(jsonutil::Tag<ProfileLaunchGeoIdentity>) {
  using R = ProfileLaunchGeoIdentity;
  constexpr auto o = jsonutil::kOmitEmpty;
  return std::tuple{jsonutil::Field("country_code", &R::country_code, o),
                    jsonutil::Field("country", &R::country, o),
                    jsonutil::Field("region", &R::region, o),
                    jsonutil::Field("city", &R::city, o),
                    jsonutil::Field("timezone", &R::timezone, o),
                    jsonutil::Field("latitude", &R::latitude, o),
                    jsonutil::Field("longitude", &R::longitude, o)};
}
constexpr auto JsonFields(jsonutil::Tag<ProfileLaunchRestoreSnapshot>) {
  using R = ProfileLaunchRestoreSnapshot;
  return std::tuple{jsonutil::Field("version", &R::version),
                    jsonutil::Field("profile_id", &R::profile_id),
                    jsonutil::Field("kernel_family", &R::kernel_family),
                    jsonutil::Field("fingerprint", &R::fingerprint),
                    jsonutil::Field("settings", &R::settings),
                    jsonutil::Field("startup_random", &R::startup_random),
                    jsonutil::Field("runtime_fingerprint", &R::runtime_fingerprint, jsonutil::kOmitEmpty)};
}
constexpr auto JsonFields(jsonutil::Tag<ProfileLaunchIdentity>) {
  using R = ProfileLaunchIdentity;
  constexpr auto o = jsonutil::kOmitEmpty;
  return std::tuple{jsonutil::Field("ip", &R::ip, o),
                    jsonutil::Field("country_code", &R::country_code, o),
                    jsonutil::Field("timezone", &R::timezone, o),
                    jsonutil::Field("started_at", &R::started_at),
                    jsonutil::Field("fingerprint", &R::fingerprint, o),
                    jsonutil::Field("effective_fingerprint", &R::effective_fingerprint, o),
                    jsonutil::Field("restore", &R::restore, o),
                    jsonutil::Field("kernel", &R::kernel, o),
                    jsonutil::Field("geo", &R::geo, o),
                    jsonutil::Field("locale", &R::locale, o)};
}

base::Result<ProfileLaunchIdentity> DecodeProfileLaunchIdentity(std::string_view text);

// The canonical text of an IP address (IPv4-mapped IPv6 as IPv4), or empty.
std::string NormalizedLaunchIP(std::string_view text);
// The normalised IP of a stored identity; empty when it does not decode.
std::string KnownProfileLaunchIP(std::string_view stored_identity);

ProfileLaunchRestoreSnapshot NewProfileLaunchRestoreSnapshot(const LaunchProfile& profile,
                                                             const std::optional<chromium::Fingerprint>& used);

ProfileLaunchGeoIdentity LaunchGeoIdentity(const db::ProxyGeo& location);
std::vector<std::string> LaunchGeoIdentityChanges(std::string_view stored_identity,
                                                  const std::optional<db::ProxyGeo>& location);
std::vector<std::string> LaunchIPDerivedSettings(const chromium::Fingerprint& fp);

// The record of a launch made now. `used` is the fingerprint the launch
// ran with (counted only when its kernel major is above 0);
// `installed_full_version` the full version of the installed kernel of the
// selected version (empty when unknown).
ProfileLaunchIdentity BuildProfileLaunchIdentity(const LaunchProfile& profile,
                                                 const std::optional<db::ProxyGeo>& location,
                                                 const std::optional<chromium::Fingerprint>& used,
                                                 std::string installed_full_version, base::Time now);
// Builds and stores the record under its key; failures wrap
// ErrLaunchIdentitySave.
base::Error SaveProfileLaunchIdentity(db::DB& database, const LaunchProfile& profile,
                                      const std::optional<db::ProxyGeo>& location,
                                      const std::optional<chromium::Fingerprint>& used,
                                      std::string installed_full_version);

// What the exit-IP and network comparisons read of the launch snapshot.
struct LaunchIdentityInputs {
  std::string stored_identity{};  // the stored launch identity text
  std::string proxy_last_ip{};    // the saved proxy's last tested exit IP
};

LaunchCheckStatus LaunchKernelIdentityResult(std::string_view stored_identity, std::string_view selected,
                                             std::string_view full_version);
LaunchCheckStatus LaunchExitIPIdentityResult(const LaunchIdentityInputs& inputs, const db::ProxyGeo& location,
                                             bool direct, const chromium::Fingerprint& fp);
LaunchCheckStatus LaunchNetworkIdentityResult(const LaunchIdentityInputs& inputs, const db::ProxyGeo& location,
                                              bool direct, const chromium::Fingerprint& fp);

}  // namespace wrenmoor::services
