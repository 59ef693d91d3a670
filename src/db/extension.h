// Installed browser extensions and named sets of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "jsonutil/fields.h"

namespace wrenmoor::db {

inline constexpr const char* kBrowserTypeLarkspire = "larkspire";
inline constexpr const char* kBrowserTypeChromium = "chromium";
inline constexpr const char* kBrowserTypeBoth = "both";
inline constexpr const char* kInstallSourceLocalFile = "local_file";
inline constexpr const char* kInstallSourceChromeWebStore = "chrome_web_store";

// "larkspire", "chromium" or "both", letter case included.
bool IsAllowedBrowserType(std::string_view type);

struct Extension {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::string homepage_url;
  std::string path;  // directory of the unpacked extension
  std::string icon_path;
  std::string browser_type;
  std::int64_t manifest_version = 0;
  std::string install_source;
  std::string source_id;  // identifier of the extension at its source
  base::Time created_at;

  friend bool operator==(const Extension&, const Extension&) = default;
};

struct ExtensionGroup {
  std::string id;
  std::string name;
  std::string browser_type;
  std::vector<Extension> extensions;
  base::Time created_at;

  friend bool operator==(const ExtensionGroup&, const ExtensionGroup&) = default;
};

constexpr auto JsonFields(jsonutil::Tag<Extension>) {
  using jsonutil::Field;
  return std::tuple{Field("id", &Extension::id),
                    Field("name", &Extension::name),
                    Field("version", &Extension::version),
                    Field("description", &Extension::description),
                    Field("author", &Extension::author),
                    Field("homepage_url", &Extension::homepage_url),
                    Field("path", &Extension::path),
                    Field("icon_path", &Extension::icon_path),
                    Field("browser_type", &Extension::browser_type),
                    Field("manifest_version", &Extension::manifest_version),
                    Field("install_source", &Extension::install_source),
                    Field("source_id", &Extension::source_id),
                    Field("created_at", &Extension::created_at)};
}

constexpr auto JsonFields(jsonutil::Tag<ExtensionGroup>) {
  using jsonutil::Field;
  return std::tuple{Field("id", &ExtensionGroup::id), Field("name", &ExtensionGroup::name),
                    Field("browser_type", &ExtensionGroup::browser_type),
                    Field("extensions", &ExtensionGroup::extensions), Field("created_at", &ExtensionGroup::created_at)};
}

class Conn;

// Checks, in list order, that every extension exists (ErrNotFound) and has
// an allowed browser type (ErrUnsupportedBrowserType); the first failure
// ends the check. Runs on any connection, inside a transaction or not.
base::Error ValidateExtensionAssignments(Conn& conn, const std::vector<std::string>& extension_ids);

// Replaces a profile's own assignments inside the caller's transaction: a
// missing list keeps them; a present one (even empty) is validated, then
// replaces them, repeated IDs stored once.
base::Error ReplaceProfileExtensions(Conn& tx, std::string_view profile_id,
                                     const std::optional<std::vector<std::string>>& extension_ids);

}  // namespace wrenmoor::db
