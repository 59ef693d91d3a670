// The locale a launched browser shows (time zone, languages,
// Accept-Language, UI language, position, location permission) reduced to
// six texts, recorded with a launch and compared at the next check; and the
// normalisation of tags, lists, Accept-Language values and positions that
// the launch fingerprint record shares.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "chromium/fingerprint.h"
#include "jsonutil/fields.h"
#include "jsonutil/json.h"

namespace wrenmoor::services {

inline constexpr std::string_view kLaunchDefaultLanguages = "en-US,en";

struct ProfileLaunchLocaleIdentity {
  std::int64_t version = 0;
  std::map<std::string, std::string> values{};
  friend bool operator==(const ProfileLaunchLocaleIdentity&, const ProfileLaunchLocaleIdentity&) = default;
};

constexpr auto JsonFields(jsonutil::Tag<ProfileLaunchLocaleIdentity>) {
  using R = ProfileLaunchLocaleIdentity;
  return std::tuple{jsonutil::Field("version", &R::version), jsonutil::Field("values", &R::values)};
}

// The locale keys in comparison order with their labels.
struct LaunchLocaleKey {
  std::string_view key{};
  std::string_view label{};
};
extern const LaunchLocaleKey kLaunchLocaleKeys[6];

// Rounded to 6 decimals, then the shortest plain decimal ("0" for zero).
std::string LaunchIdentityNumber(double v);
std::string NormalizedLaunchLanguageTag(std::string_view tag);
std::string NormalizedLaunchAcceptLanguage(std::string_view text);
// "lat, lon, accuracy" of exactly three finite numbers, else empty.
std::string NormalizedLaunchPosition(std::string_view text);
// Absent: the default list; a list of values keeps its texts; a text is
// split on ",". Tags normalised, empty ones dropped.
std::vector<std::string> LaunchLocaleLanguages(const jsonutil::Json& value);
std::vector<std::string> LaunchTypedLanguages(const std::optional<std::vector<std::string>>& languages);

// `launched` is true for the fingerprint a launch used (its IP-derived values
// filled in); with false the keys whose mode is "ip" are left out.
ProfileLaunchLocaleIdentity EffectiveLaunchLocale(bool launched, const chromium::Fingerprint& fp);

// What differs from the locale of the stored launch identity, one text per
// key: "<label> <previous> → <current>".
std::vector<std::string> LaunchEffectiveLocaleChanges(std::string_view stored_identity,
                                                      const chromium::Fingerprint& fp);

}  // namespace wrenmoor::services
