// The linked-profile writes of groups, extension groups and extensions:
// which profiles such a change reaches, and the transaction that closes and
// locks them around it (services/linked_profiles.h) with the groups' texts.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "db/sqlite.h"
#include "services/linked_profiles.h"

namespace wrenmoor::db {
class DB;
}

namespace wrenmoor::services {

class BrowserService;

// "分组的环境归属持续变化，请重试" and the rest of the groups' texts.
extern const LinkedProfileTexts kGroupLinkedTexts;

// The profiles whose `column` ("group_id" or "extension_group_id") names
// the group, ordered by id; another column fails with "不支持的分组关联列".
base::Result<std::vector<std::string>> GroupLinkedProfileIDs(db::Conn& conn, std::string_view column,
                                                             std::string_view group_id);

// The profiles that load any of the extensions, on their own list or
// through their extension group, in ascending byte order without repeats.
base::Result<std::vector<std::string>> ExtensionAffectedProfileIDs(db::Conn& conn,
                                                                   std::span<const std::string> extension_ids);

// For tests: runs after each attempt's first read, before any lock.
using BeforeLockHook = std::function<void(int attempt)>;

base::Error WithGroupLinkedProfilesLocked(BrowserService* browser, db::DB& database, std::string_view column,
                                          std::string_view group_id, LinkedChange change,
                                          BeforeLockHook before_lock = {});

base::Error WithExtensionAffectedProfilesLocked(BrowserService* browser, db::DB& database,
                                                std::vector<std::string> extension_ids, LinkedChange change,
                                                std::function<void()> after_commit, BeforeLockHook before_lock = {});

}  // namespace wrenmoor::services
