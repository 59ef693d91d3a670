// The groups repository: profile groups and the built-in presets.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "db/db.h"
#include "db/group.h"

namespace wrenmoor::db {

class Groups {
 public:
  explicit Groups(DB& db) : db_(db) {}

  // All groups, oldest first, then in insertion order.
  base::Result<std::vector<Group>> ListGroups();
  // The group, or nullopt (and no error) when there is none with that ID.
  base::Result<std::optional<Group>> GetGroup(std::string_view id);
  // Normalises the icon (a refusal writes nothing), gives an empty ID a new
  // UUID and an empty colour the default, inserts, and fills `group` in.
  base::Error CreateGroup(Group& group);
  // Normalises the icon and sets name, colour and icon; an absent ID changes
  // nothing.
  base::Error UpdateGroup(const Group& group);
  // An absent ID succeeds.
  base::Error DeleteGroup(std::string_view id);
  // Creates the built-in groups and applies the brand colour fix, each batch
  // once per database even when several processes call this at once. Groups
  // the user already has under a preset's name (in any spacing or case) are
  // adopted: only a blank icon is filled in.
  base::Error EnsureBuiltinGroups();

 private:
  DB& db_;
};

}  // namespace wrenmoor::db
