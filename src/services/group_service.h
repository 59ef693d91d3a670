// The group service: profile groups for the groups page, the profile list's
// filter, the profile editor and the REST API. Creates, updates and deletes
// announce "groups:changed"; an assignment that reached a profile announces
// "profiles:changed". Deletion and assignment run with the affected
// profiles closed and locked; the other operations take no lock.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "db/group.h"
#include "db/profile.h"
#include "services/group_links.h"
#include "services/service.h"

namespace wrenmoor::db {
class DB;
}

namespace wrenmoor::services {

class BrowserService;

// "分组名称须为 1–200 字节，颜色须为十六进制色值，图标须为支持的预设或图片"
extern const base::Error ErrInvalidGroupInput;
// "分组名称不能包含空字符（NUL）"
extern const base::Error ErrGroupNameHasNul;

inline constexpr std::size_t kMaxGroupNameBytes = 200;

// Trims the name (1 to 200 bytes), checks the colour (empty, equal to the
// stored one, or "#RRGGBB") and normalises the icon, all in place; a name
// holding a NUL is ErrGroupNameHasNul, any other failure
// ErrInvalidGroupInput.
base::Error ValidateGroupInput(db::Group& group, std::string_view stored_color);

class GroupService final : public Service {
 public:
  // `browser` may be null: deletion and assignment then fail.
  GroupService(db::DB& database, BrowserService* browser) : db_(database), browser_(browser) {}

  // Seeds the built-in groups.
  base::Error ServiceStartup(const base::Context::Ptr& startup) override;
  base::Error ServiceShutdown() override { return {}; }

  // Oldest first.
  base::Result<std::vector<db::Group>> ListGroups();
  // None without error for an unknown id.
  base::Result<std::optional<db::Group>> GetGroup(std::string_view id);
  // The group as stored (a given id is kept, an empty one gets a UUID).
  base::Result<db::Group> CreateGroup(const db::Group& group);
  // ErrNotFound for an unknown id.
  base::Error UpdateGroup(const db::Group& group);
  // The members lose their group in the same transaction; an unknown id
  // succeeds.
  base::Error DeleteGroup(std::string_view id, BeforeLockHook before_lock = {});
  // An empty group id clears the group; unknown profiles are skipped.
  base::Error AssignProfilesToGroup(std::string_view group_id, std::span<const std::string> profile_ids);
  // The members, newest first.
  base::Result<std::vector<db::Profile>> GetGroupProfiles(std::string_view group_id);

 private:
  db::DB& db_;
  BrowserService* browser_;
};

}  // namespace wrenmoor::services
