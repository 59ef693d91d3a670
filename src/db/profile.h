// The stored browser profile and the identity-model values it carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "jsonutil/fields.h"

namespace wrenmoor::db {

// A value of the identity model (fingerprint, launch settings, inline proxy,
// device details) that the store keeps as its JSON text without looking
// inside. `json` is one JSON object; the default is the empty object.
struct IdentityJSON {
  std::string json = "{}";
  friend bool operator==(const IdentityJSON&, const IdentityJSON&) = default;
};

struct Fingerprint : IdentityJSON {};
struct LaunchSettings : IdentityJSON {};
struct ProxyEndpoint : IdentityJSON {};
struct DeviceDetails : IdentityJSON {};

// Kernel family identifier.
using KernelID = std::string;

// Status values of a profile row.
inline constexpr const char* kProfileStatusRunning = "running";
inline constexpr const char* kProfileStatusStopped = "stopped";
inline constexpr const char* kProfileStatusError = "error";

struct Profile {
  std::string id;
  std::int64_t display_id = 0;
  // Attached by the profile service to the records it hands out; never stored.
  std::optional<DeviceDetails> device_details;
  std::string name;
  KernelID kernel_family;
  std::optional<std::string> group_id;
  std::optional<std::string> proxy_id;
  std::optional<std::string> extension_group_id;
  // Extensions assigned to the profile itself. Always present on read; on
  // write, a missing list keeps the assignments as they are.
  std::optional<std::vector<std::string>> extension_ids;
  Fingerprint fingerprint;
  LaunchSettings kernel_settings;
  std::string cookies;
  std::optional<std::vector<std::string>> open_urls;
  std::optional<std::vector<std::string>> tags;
  std::string platform;
  // Inline proxy used when no saved proxy is chosen.
  std::optional<ProxyEndpoint> proxy;
  std::optional<std::vector<std::string>> launch_args;
  std::string notes;
  std::string status;
  base::Time created_at;
  base::Time updated_at;

  friend bool operator==(const Profile&, const Profile&) = default;
};

// JSON form: members in this order; device_details and proxy are left out
// when absent (encoding needs db/profile_json.h for the identity values).
constexpr auto JsonFields(jsonutil::Tag<Profile>) {
  using jsonutil::Field;
  return std::tuple{Field("id", &Profile::id),
                    Field("display_id", &Profile::display_id),
                    Field("device_details", &Profile::device_details, jsonutil::kOmitEmpty),
                    Field("name", &Profile::name),
                    Field("kernel_family", &Profile::kernel_family),
                    Field("group_id", &Profile::group_id),
                    Field("proxy_id", &Profile::proxy_id),
                    Field("extension_group_id", &Profile::extension_group_id),
                    Field("extension_ids", &Profile::extension_ids),
                    Field("fingerprint", &Profile::fingerprint),
                    Field("kernel_settings", &Profile::kernel_settings),
                    Field("cookies", &Profile::cookies),
                    Field("open_urls", &Profile::open_urls),
                    Field("tags", &Profile::tags),
                    Field("platform", &Profile::platform),
                    Field("proxy", &Profile::proxy, jsonutil::kOmitEmpty),
                    Field("launch_args", &Profile::launch_args),
                    Field("notes", &Profile::notes),
                    Field("status", &Profile::status),
                    Field("created_at", &Profile::created_at),
                    Field("updated_at", &Profile::updated_at)};
}

}  // namespace wrenmoor::db
