// The profiles repository: profiles with their display numbers, the locked
// snapshot and the repair of missing numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "db/db.h"
#include "db/profile.h"
#include "db/profile_page.h"

namespace wrenmoor::db {

// The members of a profile that a status pass reads.
struct ProfileState {
  std::string id;
  KernelID kernel_family;
  std::string status;
};

class Profiles {
 public:
  explicit Profiles(DB& db) : db_(db) {}

  // All profiles, newest first; profiles created in the same second in
  // creation order.
  base::Result<std::vector<Profile>> ListProfiles();
  // The page that `query` asks for, in the list routes' order (see
  // profile_page.h), read as one snapshot; only the page's rows are
  // decoded.
  base::Result<ProfilePage> ListProfilePage(const ProfilePageQuery& query);
  // The keys a page is chosen on, of every profile, without decoding a row.
  base::Result<ProfileListKeys> ListProfileKeys();
  // The profiles of these rows (rowids, as the keys name them), in this
  // order; a row that is gone is left out.
  base::Result<std::vector<Profile>> ListProfileRows(const std::vector<std::int64_t>& rows);
  // Id, kernel family and status of every profile, in no particular order,
  // without decoding the rest.
  base::Result<std::vector<ProfileState>> ListProfileStates();
  // The profile with this ID, or nullopt when there is none.
  base::Result<std::optional<Profile>> GetProfile(std::string_view id);
  // Stores a new profile "stopped" with the next display number. Fills the
  // ID when empty, the display number, and an empty LaunchArgs when missing.
  base::Error CreateProfile(Profile& profile);
  // Writes every stored field except status, creation time and display
  // number. A profile that does not exist gives ErrNotFound and writes
  // nothing.
  base::Error UpdateProfile(Profile& profile);
  // UpdateProfile plus settings rows upserted in the same transaction.
  base::Error UpdateProfileWithSettings(Profile& profile, const std::map<std::string, std::string>& settings);
  // Removes the profile with its assignments, display number and traffic
  // sessions; the number is never handed out again. A missing ID is no error.
  base::Error DeleteProfile(std::string_view id);
  base::Error UpdateProfileStatus(std::string_view id, std::string_view status);
  // Calls `callback` with every profile while this handle holds the
  // database write lock: other writers wait (and fail after the busy
  // timeout). The callback may read through the handle but must not write
  // through it.
  base::Error WithLockedProfiles(const std::function<base::Error(const std::vector<Profile>&)>& callback);
  // Removes the tag (trimmed) from every profile; the number of profiles
  // changed. A blank tag gives ErrEmptyTag.
  base::Result<std::int64_t> DeleteProfileTag(std::string_view tag);
  // Gives every profile without a display number one (repair.cpp); only with
  // a verified backup of the database at `backup`.
  base::Error RecoverProfileDisplayIDs(const std::string& backup);

 private:
  DB& db_;
};

}  // namespace wrenmoor::db
