// The profile service: listing, reading, creating, editing, duplicating and
// deleting stored profiles, and removing a tag from all of them, for the GUI
// and the REST API. Every profile handed out carries the device description
// its kernel family derives; every write that touches a profile's kernel
// configuration runs under the browser service's locks.
//
// "profiles:changed" is emitted after every lock is released. Reads take no
// lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "db/profile.h"
#include "db/profile_page.h"

namespace wrenmoor::db {
class DB;
}

namespace wrenmoor::services {

class BrowserService;

// Changes a stored profile in place; an error stops the edit.
using ProfileEdit = std::function<base::Error(db::Profile&)>;

// The name a profile whose name is blank gets.
inline constexpr std::string_view kUnnamedProfileName = "未命名环境";

class ProfileService {
 public:
  // `browser` may be null: then writes take no kernel lock, edits with
  // browser data are refused, and a browser service of the same database
  // without a data directory derives device details and checks fingerprints.
  ProfileService(db::DB& database, BrowserService* browser);
  ~ProfileService();
  ProfileService(const ProfileService&) = delete;
  ProfileService& operator=(const ProfileService&) = delete;

  base::Result<std::vector<db::Profile>> ListProfiles();
  // One page of the list routes, each profile with its device details.
  base::Result<db::ProfilePage> ListProfilePage(const db::ProfilePageQuery& query);
  // None without error for an unknown id.
  base::Result<std::optional<db::Profile>> GetProfile(std::string_view profile_id);
  base::Result<db::Profile> CreateProfile(db::Profile profile);
  base::Error UpdateProfile(db::Profile profile);
  // Saves an edited profile with its pending cookie and tab markers: a
  // marker is written when the value changed or its replacement is asked.
  base::Error UpdateProfileWithBrowserData(db::Profile profile, bool replace_cookies, bool replace_tabs);
  base::Error DeleteProfile(std::string_view profile_id);
  // The stored profile changed by `edit` and saved as an edit is, markers
  // included, under the same guard; the profile as read back. An error of
  // `edit` writes nothing.
  base::Result<db::Profile> PatchProfile(std::string_view profile_id, const ProfileEdit& edit);
  // The name is used as given; no marker is written for the copy.
  base::Result<db::Profile> DuplicateProfile(std::string_view source_id, std::string_view new_name);
  // The number of profiles that carried the tag.
  base::Result<std::int64_t> DeleteProfileTag(std::string_view tag);

 private:
  base::Error WithDeviceDetails(db::Profile& profile);
  base::Result<db::Profile> Insert(db::Profile profile);
  // Validates, names and normalises the edited profile and stores it with
  // the markers its changes against `stored` ask for.
  base::Error StoreEdited(const db::Profile& stored, db::Profile& profile, bool replace_cookies, bool replace_tabs);

  // The device details of the last list, by a digest of kernel family and
  // fingerprint text, which alone decide them.
  struct DetailsMemo;
  std::unique_ptr<DetailsMemo> details_memo_;
  // The list keys of every profile as the store held them at one data
  // version, kept while nothing is written.
  struct ListKeys;
  struct ListKeysMemo;
  std::unique_ptr<ListKeysMemo> list_keys_;
  // The memo's keys, read again when the store moved past them.
  base::Result<std::shared_ptr<const ListKeys>> CurrentListKeys();

  db::DB& db_;
  BrowserService* browser_;
  std::unique_ptr<BrowserService> own_kernels_;
  BrowserService& kernels_;
};

}  // namespace wrenmoor::services
