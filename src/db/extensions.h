// The extensions repository: extensions, extension groups and what each
// profile loads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "db/db.h"
#include "db/extension.h"

namespace wrenmoor::db {

struct Profile;

class Extensions {
 public:
  explicit Extensions(DB& db) : db_(db) {}

  // All extensions by name.
  base::Result<std::vector<Extension>> ListExtensions();
  // Fills an empty ID, browser type ("larkspire") and install source
  // ("local_file"); another browser type than the allowed three gives
  // ErrUnsupportedBrowserType and writes nothing.
  base::Error CreateExtension(Extension& extension);
  base::Result<bool> ExtensionExistsByNameVersion(std::string_view name, std::string_view version);
  // The first extension from this source, or ErrNotFound.
  base::Result<Extension> GetExtensionBySource(std::string_view install_source, std::string_view source_id);
  // Removes the extension from every profile and group; an absent ID succeeds.
  base::Error DeleteExtension(std::string_view id);
  // The extensions assigned to the profile one by one, by name.
  base::Result<std::vector<Extension>> GetProfileExtensions(std::string_view profile_id);
  base::Error AssignExtensionToProfile(std::string_view profile_id, std::string_view extension_id);
  base::Error RemoveExtensionFromProfile(std::string_view profile_id, std::string_view extension_id);
  // All groups by name, each with its extensions by name.
  base::Result<std::vector<ExtensionGroup>> ListExtensionGroups();
  // Inserts the group (not its members), always as "larkspire".
  base::Error CreateExtensionGroup(ExtensionGroup& group);
  // Renames a group.
  base::Error UpdateExtensionGroup(std::string_view id, std::string_view name);
  // The group's extensions by name; empty for a group that does not exist.
  base::Result<std::vector<Extension>> GetExtensionGroupExtensions(std::string_view group_id);
  base::Error AddExtensionToGroup(std::string_view group_id, std::string_view extension_id);
  // Sets (or clears, with nullopt) the profile's extension group.
  base::Error SetProfileExtensionGroup(std::string_view profile_id, const std::optional<std::string>& group_id);
  // The extensions the profile loads: its group's when it names one,
  // otherwise its own.
  base::Result<std::vector<Extension>> GetEffectiveProfileExtensions(const Profile& profile);
  // Creates or renames a group and replaces its members on the caller's
  // connection, inside whatever transaction the caller holds.
  static base::Error WriteExtensionGroup(Conn& conn, ExtensionGroup& group);

 private:
  DB& db_;
};

}  // namespace wrenmoor::db
