// The launch fingerprint record: a profile's saved fingerprint, normalised,
// reduced to 24 named groups of JSON text (one per visible trait) that are
// compared byte for byte between the last successful launch and now; and
// the fingerprint stage of the pre-launch check built on it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "chromium/fingerprint.h"
#include "chromium/launch.h"
#include "jsonutil/fields.h"
#include "jsonutil/record.h"

namespace wrenmoor::services {

// A JSON value kept as its compact text.
struct RawJSON {
  std::string text{};
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

struct ProfileLaunchFingerprint {
  std::int64_t version = 0;
  std::map<std::string, RawJSON> groups{};
  // Version 2 with at least one group; anything else counts as no record.
  bool Usable() const { return version == 2 && !groups.empty(); }
  friend bool operator==(const ProfileLaunchFingerprint&, const ProfileLaunchFingerprint&) = default;
};

constexpr auto JsonFields(jsonutil::Tag<ProfileLaunchFingerprint>) {
  using R = ProfileLaunchFingerprint;
  return std::tuple{jsonutil::Field("version", &R::version), jsonutil::Field("groups", &R::groups)};
}

// What the launch record reads of a profile.
struct LaunchProfile {
  std::string id{};
  std::string kernel_family{};
  chromium::Fingerprint fingerprint{};
  chromium::LaunchSettings settings{};
};

struct LaunchFingerprintGroup {
  std::string_view key{};
  std::string_view label{};
};
extern const LaunchFingerprintGroup kLaunchFingerprintGroups[24];

bool LaunchFingerprintIsMobile(const chromium::Fingerprint& fp);
// The system is "ios", or the resolved system version begins with "iOS".
bool FingerprintEmulatesIOS(const chromium::Fingerprint& fp);
// The iOS web API normalisation: an iOS identity has no client hints and no
// memory value, and reports its real memory.
void NormalizeIOSWebAPIs(chromium::Fingerprint& fp);
// STUN and TURN both set: the only case in which WebRTC "forward" works.
bool WebRTCRelaysSet(const chromium::WebRTC& webrtc);
void NormalizeLaunchFingerprintScreen(chromium::Fingerprint& fp);
chromium::Fingerprint NormalizedSavedLaunchFingerprint(const chromium::Fingerprint& fp);
ProfileLaunchFingerprint SavedLaunchFingerprint(const LaunchProfile& profile);
// The labels, in group order, of the groups whose values differ; a group
// missing on one side counts as an empty value.
std::vector<std::string> ChangedLaunchFingerprintLabels(const ProfileLaunchFingerprint& reference,
                                                        const ProfileLaunchFingerprint& current);
// The labels of the traits re-generated at every launch.
std::vector<std::string> LaunchRandomFingerprintFields(const chromium::Fingerprint& fp);

// The kernel version a fingerprint selects: its selected version, else its
// major as decimal text, else empty.
std::string SelectedKernelVersion(const chromium::Fingerprint& fp);

struct LaunchCheckStatus {
  std::string status{};  // "passed", "warning", "blocked", ...
  std::string message{};
  friend bool operator==(const LaunchCheckStatus&, const LaunchCheckStatus&) = default;
};

// The fingerprint stage. `stored_identity` is the profile's stored launch
// identity text (empty when none); `fp` and `settings` are the typed launch
// inputs.
LaunchCheckStatus LaunchFingerprintCheckResult(const LaunchProfile& profile, std::string_view stored_identity,
                                               const std::optional<chromium::ProxyEndpoint>& endpoint,
                                               const chromium::Fingerprint& fp);

}  // namespace wrenmoor::services

namespace wrenmoor::jsonutil {

template <>
struct Codec<services::RawJSON> {
  static void Encode(Writer& w, const services::RawJSON& v) {
    if (v.text.empty()) {
      w.Null();
    } else {
      w.Raw(v.text);
    }
  }
  static void Decode(const OrderedJson& j, services::RawJSON& v, DecodeContext&) { v.text = Compact(j); }
  static bool IsEmpty(const services::RawJSON& v) { return v.text.empty(); }
  static std::string TypeName() { return "json.RawMessage"; }
};

}  // namespace wrenmoor::jsonutil
