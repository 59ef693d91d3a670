/*
 * Finds the profiles that a change to a group or an extension touches and runs the change through
 * WithAffectedProfilesLocked. The two lookups return sorted ids without duplicates. The two
 * wrappers pass their lookup as a callback that takes a connection, together with the change, the
 * hooks and one shared set of error texts.
 */
#include "services/group_links.h"

#include <algorithm>
#include <utility>

namespace wrenmoor::services {

const LinkedProfileTexts kGroupLinkedTexts{
    .no_browser = base::Error::New("浏览器服务未初始化"),
    .read_failed = "读取关联环境：%w",
    .changed = base::Error::New("分组的环境归属已变化"),
    .persistent = base::Error::New("分组的环境归属持续变化，请重试"),
};

namespace {

// Appends to ids without clearing it, so several statements can fill one list. Ids read before a
// failing step remain in it, but both callers then drop the list.
base::Error CollectIDs(db::Stmt& st, std::vector<std::string>& ids) {
  for (;;) {
    auto row = st.Step();
    if (!row) return row.error();
    if (!*row) return {};
    ids.push_back(st.Text(0));
  }
}

}  // namespace

base::Result<std::vector<std::string>> GroupLinkedProfileIDs(db::Conn& conn, std::string_view column,
                                                             std::string_view group_id) {
  // A column name cannot be bound as a parameter, so the statement is picked from two fixed texts
  // and any other name is refused before a query runs.
  std::string_view sql;
  if (column == "group_id") {
    sql = "SELECT id FROM profiles WHERE group_id = ? ORDER BY id";
  } else if (column == "extension_group_id") {
    sql = "SELECT id FROM profiles WHERE extension_group_id = ? ORDER BY id";
  } else {
    return base::Fail(base::Error::New("不支持的分组关联列"));
  }
  auto st = conn.Query(sql, group_id);
  if (!st) return base::Fail(st.error());
  std::vector<std::string> ids;
  if (auto err = CollectIDs(*st, ids)) return base::Fail(err);
  return ids;
}

base::Result<std::vector<std::string>> ExtensionAffectedProfileIDs(db::Conn& conn,
                                                                   std::span<const std::string> extension_ids) {
  std::vector<std::string> ids;
  for (const std::string& extension_id : extension_ids) {
    // A profile can have the extension directly or through its extension group; UNION returns it
    // once even when both hold.
    auto st = conn.Query(R"sql(
SELECT profile_id FROM profile_extensions WHERE extension_id = ?
UNION
SELECT p.id FROM profiles p JOIN extension_group_members m ON m.group_id = p.extension_group_id
WHERE m.extension_id = ?)sql",
                         extension_id, extension_id);
    if (!st) return base::Fail(st.error());
    if (auto err = CollectIDs(*st, ids)) return base::Fail(err);
  }
  // Profiles can repeat across extensions: b, c from one and a, b from the next become a, b, c.
  // Sorting comes first because std::unique drops only adjacent duplicates.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

base::Error WithGroupLinkedProfilesLocked(BrowserService* browser, db::DB& database, std::string_view column,
                                          std::string_view group_id, LinkedChange change, BeforeLockHook before_lock) {
  const std::string column_name(column), id(group_id);
  return WithAffectedProfilesLocked(
      browser, database, kGroupLinkedTexts,
      {.affected = [&](const base::Context::Ptr&,
                       db::Conn& conn) { return GroupLinkedProfileIDs(conn, column_name, id); },
       .change = std::move(change),
       .after_commit = {},
       .before_lock = std::move(before_lock)});
}

base::Error WithExtensionAffectedProfilesLocked(BrowserService* browser, db::DB& database,
                                                std::vector<std::string> extension_ids, LinkedChange change,
                                                std::function<void()> after_commit, BeforeLockHook before_lock) {
  return WithAffectedProfilesLocked(
      browser, database, kGroupLinkedTexts,
      {.affected = [&](const base::Context::Ptr&,
                       db::Conn& conn) { return ExtensionAffectedProfileIDs(conn, extension_ids); },
       .change = std::move(change),
       .after_commit = std::move(after_commit),
       .before_lock = std::move(before_lock)});
}

}  // namespace wrenmoor::services
