// One page of the profile list as the list routes send it: newest first,
// profiles created at the same time by id in byte order, after a search
// and the filters below; and the small keys of every stored profile that a
// page is chosen on before any row is read whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/string_map.h"
#include "db/profile.h"

namespace wrenmoor::db {

struct ProfilePageQuery {
  // Lower-cased text that the lower-cased name or the id contains, or that
  // is the display number's decimal text; empty finds every profile.
  std::string search;
  // Only profiles in this group (on this saved proxy); empty: all.
  std::string group_id;
  std::string proxy_id;
  // When set, asked once for every profile that passed the search and the
  // filters above; only the ids it keeps are listed and counted.
  std::function<bool(const std::string& id)> keep;
  // The page: at most `limit` profiles from position `offset` of the kept
  // ones.
  std::size_t offset = 0;
  std::size_t limit = 0;
};

struct ProfilePage {
  std::vector<Profile> items;
  // Every kept profile, not only the page's.
  std::size_t total = 0;
};

// What a page is chosen on, for one stored profile.
struct ProfileListKey {
  std::int64_t row = 0;  // the rowid, or the index in a list of records
  std::int64_t created_sec = 0;
  std::int64_t created_nsec = 0;
  std::int64_t display_id = 0;
  // Index + 1 of the group's (saved proxy's) id in ProfileListKeys::ids; 0
  // for none.
  std::uint32_t group = 0;
  std::uint32_t proxy = 0;
  std::string id;
  std::string name;
  // The name as a search compares it.
  std::string lowered_name;
};

struct ProfileListKeys {
  // The group and saved proxy ids that the keys name, each once.
  std::vector<std::string> ids;
  // In list order.
  std::vector<ProfileListKey> keys;
};

// The rows of the page that `query` asks of `keys`, in list order, and the
// number of kept profiles.
struct ProfilePageRows {
  std::vector<std::int64_t> rows;
  std::size_t total = 0;
};
ProfilePageRows SelectProfilePage(const ProfileListKeys& keys, const ProfilePageQuery& query);

// Gathers the keys one profile at a time.
class ProfileListKeysBuilder {
 public:
  // `key` without its group and proxy references, which come from the ids.
  void Add(ProfileListKey key, std::optional<std::string_view> group_id, std::optional<std::string_view> proxy_id);
  // The keys in list order.
  ProfileListKeys Take();

 private:
  std::uint32_t Reference(std::optional<std::string_view> id);
  ProfileListKeys keys_;
  base::StringMap<std::uint32_t> references_;
};

// The page that `query` asks of `all` (every stored profile, in any order).
ProfilePage CutProfilePage(std::vector<Profile> all, const ProfilePageQuery& query);

}  // namespace wrenmoor::db
