#include "services/group_service.h"

#include <optional>
#include <utility>

#include "appevents/events.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/groups.h"
#include "db/profiles.h"
#include "services/browser_service.h"
#include "services/config_write_guards.h"

namespace wrenmoor::services {

const base::Error ErrInvalidGroupInput =
    base::Error::New("分组名称须为 1–200 字节，颜色须为十六进制色值，图标须为支持的预设或图片");
const base::Error ErrGroupNameHasNul = base::Error::New("分组名称不能包含空字符（NUL）");

base::Error ValidateGroupInput(db::Group& group, std::string_view stored_color) {
  group.Name = std::string(base::TrimSpace(group.Name));
  if (group.Name.empty() || group.Name.size() > kMaxGroupNameBytes) return ErrInvalidGroupInput;
  if (group.Name.find('\0') != std::string::npos) return ErrGroupNameHasNul;
  if (!group.Color.empty() && group.Color != stored_color && !ValidGroupColor(group.Color)) {
    return ErrInvalidGroupInput;
  }
  auto icon = db::NormalizeGroupIcon(group.Icon);
  if (!icon) return ErrInvalidGroupInput;
  group.Icon = std::move(*icon);
  return {};
}

base::Error GroupService::ServiceStartup(const base::Context::Ptr&) { return db::Groups(db_).EnsureBuiltinGroups(); }

base::Result<std::vector<db::Group>> GroupService::ListGroups() {
  db::Groups groups(db_);
  if (auto err = groups.EnsureBuiltinGroups()) return base::Fail(err);
  return groups.ListGroups();
}

base::Result<std::optional<db::Group>> GroupService::GetGroup(std::string_view id) {
  return db::Groups(db_).GetGroup(id);
}

base::Result<db::Group> GroupService::CreateGroup(const db::Group& group) {
  db::Group working{.ID = group.ID, .Name = group.Name, .Color = group.Color, .Icon = group.Icon, .CreatedAt = {}};
  if (auto err = ValidateGroupInput(working, "")) return base::Fail(err);
  db::Groups groups(db_);
  if (auto err = groups.CreateGroup(working)) return base::Fail(err);
  auto stored = groups.GetGroup(working.ID);
  if (!stored) return base::Fail(stored.error());
  if (!*stored) return base::Fail(db::ErrNotFound);
  appevents::Emit(appevents::kGroupsChanged);
  return std::move(**stored);
}

base::Error GroupService::UpdateGroup(const db::Group& group) {
  db::Groups groups(db_);
  auto stored = groups.GetGroup(group.ID);
  if (!stored) return stored.error();
  if (!*stored) return db::ErrNotFound;
  db::Group working{.ID = group.ID, .Name = group.Name, .Color = group.Color, .Icon = group.Icon, .CreatedAt = {}};
  if (auto err = ValidateGroupInput(working, (*stored)->Color)) return err;
  if (auto err = groups.UpdateGroup(working)) return err;
  appevents::Emit(appevents::kGroupsChanged);
  return {};
}

base::Error GroupService::DeleteGroup(std::string_view id, BeforeLockHook before_lock) {
  const std::string group_id(id);
  auto err = WithGroupLinkedProfilesLocked(
      browser_, db_, "group_id", group_id,
      [&](const base::Context::Ptr&, db::Conn& conn) { return conn.Exec("DELETE FROM groups WHERE id = ?", group_id); },
      std::move(before_lock));
  if (err) return err;
  appevents::Emit(appevents::kGroupsChanged);
  return {};
}

base::Error GroupService::AssignProfilesToGroup(std::string_view group_id, std::span<const std::string> profile_ids) {
  if (browser_ == nullptr) return kGroupLinkedTexts.no_browser;
  db::Profiles profiles(db_);
  std::vector<std::string> kept;
  for (const std::string& id : profile_ids) {
    auto profile = profiles.GetProfile(id);
    if (!profile) return base::Errorf("get profile %s: %w", id, profile.error());
    if (*profile) kept.push_back(id);
  }
  const std::optional<std::string> group =
      group_id.empty() ? std::nullopt : std::optional<std::string>(std::string(group_id));
  auto err = WithProfileConfigWrites(browser_, kept, [&]() -> base::Error {
    auto tx = db_.Begin();
    if (!tx) return base::Errorf("开始分组更新：%w", tx.error());
    for (const std::string& id : kept) {
      if (auto update = tx->conn().Exec("UPDATE profiles SET group_id = ?, updated_at = datetime('now') WHERE id = ?",
                                        group, id)) {
        (void)tx->Rollback();
        return base::Errorf("更新环境 %s 的分组：%w", id, update);
      }
    }
    return tx->Commit();
  });
  if (err) return err;
  if (!kept.empty()) appevents::Emit(appevents::kProfilesChanged);
  return {};
}

base::Result<std::vector<db::Profile>> GroupService::GetGroupProfiles(std::string_view group_id) {
  auto all = db::Profiles(db_).ListProfiles();
  if (!all) return base::Fail(all.error());
  std::vector<db::Profile> members;
  for (auto& profile : *all) {
    if (profile.group_id && *profile.group_id == group_id) members.push_back(std::move(profile));
  }
  return members;
}

}  // namespace wrenmoor::services
