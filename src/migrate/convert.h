// One schema 26 profile row in its schema 27 form.
//
// The legacy row kept the identity and the kernel settings as two free-form
// JSON documents. Every value in them is either carried into a typed field
// or reported in one warning line; a value that is present but cannot be
// converted fails the row (and so the whole migration). The conversion
// touches no file and keeps no state between rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "chromium/fingerprint.h"
#include "chromium/launch.h"
#include "migrate/legacy_value.h"

namespace wrenmoor::migrate {

// A row of the schema 26 profiles table with its display number.
struct LegacyProfile {
  std::string id;
  std::string name;
  std::string browser_type;
  std::string fingerprint;  // the legacy fingerprint document
  std::string larkspire;    // the legacy kernel settings document
  std::string launch_args;
  std::string notes;
  std::string status;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> group_id;
  std::optional<std::string> proxy_id;
  std::optional<std::string> extension_group_id;
  std::optional<std::int64_t> display_id;

  // "#7 Shop" with a display number, else the name.
  std::string Label() const;
};

struct ConvertedProfile {
  chromium::Fingerprint fingerprint;
  chromium::LaunchSettings settings;
  std::optional<chromium::ProxyEndpoint> proxy;
  std::string cookies;
  std::string platform;
  std::optional<std::vector<std::string>> open_urls;
  std::optional<std::vector<std::string>> tags;
};

struct Conversion {
  ConvertedProfile profile;
  std::vector<std::string> warnings;  // in the order they were found
};

// The row converted, or the first failure (no partial result). A row of
// another kernel family is refused with an error wrapping
// ErrMigrationRefused.
base::Result<Conversion> ConvertProfile(const LegacyProfile& row);

// The launch settings of an `advanced` object whose unknown members are
// already gone.
base::Result<chromium::LaunchSettings> SettingsFromLegacy(const Object& advanced);

// The endpoint of a legacy proxy object; none for absent, null or {}.
base::Result<std::optional<chromium::ProxyEndpoint>> ProxyFromLegacy(const Value* proxy);

// Alias conflicts and unknown members of a proxy object and of the objects
// of its chain, which lose those members.
std::vector<std::string> ProxyWarnings(Object& proxy, std::string_view path);

// Removes the members of `advanced` that no launch setting takes.
std::vector<std::string> DropUnknownSettings(Object& advanced);

}  // namespace wrenmoor::migrate
