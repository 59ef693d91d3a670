// The extension repository: installed extensions, extension groups and the
// extensions a profile loads.
#include "db/extensions.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/random.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "db/extension.h"
#include "db/profile.h"

namespace wrenmoor::db {

bool IsAllowedBrowserType(std::string_view type) {
  return type == kBrowserTypeLarkspire || type == kBrowserTypeChromium || type == kBrowserTypeBoth;
}

namespace {

// The 13 columns of an extension, with the replacements for NULL; `e.` is
// the table's alias in every query.
constexpr std::string_view kExtensionColumns =
    R"sql(e.id, e.name, e.version, COALESCE(e.description,''), COALESCE(e.author,''), COALESCE(e.homepage_url,''),
    e.path, e.icon_path, COALESCE(e.browser_type,'chromium'), COALESCE(e.manifest_version,0),
    COALESCE(e.install_source,'local_file'), COALESCE(e.source_id,''), e.created_at)sql";

std::string ExtensionQuery(std::string_view rest) {
  return "SELECT " + std::string(kExtensionColumns) + R"sql( FROM extensions e)sql" + std::string(rest);
}

// Extension columns starting at `first`.
base::Result<Extension> ScanExtension(const Stmt& row, int first = 0) {
  Extension e;
  e.id = row.Text(first + 0);
  e.name = row.Text(first + 1);
  e.version = row.Text(first + 2);
  e.description = row.Text(first + 3);
  e.author = row.Text(first + 4);
  e.homepage_url = row.Text(first + 5);
  e.path = row.Text(first + 6);
  e.icon_path = row.Text(first + 7);
  e.browser_type = row.Text(first + 8);
  e.manifest_version = row.Int64(first + 9);
  e.install_source = row.Text(first + 10);
  e.source_id = row.Text(first + 11);
  WRENMOOR_ASSIGN_OR_RETURN(auto t, row.TimeValue(first + 12));
  e.created_at = t;
  return e;
}

// Every row of an extension query; `wrap` names row failures.
base::Result<std::vector<Extension>> ScanExtensions(Stmt& rows, bool wrap_row_errors) {
  std::vector<Extension> out;
  for (;;) {
    auto more = rows.Step();
    if (!more) return base::Fail(more.error());
    if (!*more) return out;
    auto e = ScanExtension(rows);
    if (!e) return base::Fail(wrap_row_errors ? base::Errorf("scan extension: %w", e.error()) : e.error());
    out.push_back(std::move(*e));
  }
}

base::Result<std::vector<Extension>> QueryExtensions(Conn& c, const std::string& sql, std::string_view arg) {
  WRENMOOR_ASSIGN_OR_RETURN(auto rows, c.Query(sql, arg));
  return ScanExtensions(rows, false);
}

}  // namespace

base::Error ValidateExtensionAssignments(Conn& conn, const std::vector<std::string>& extension_ids) {
  for (const auto& id : extension_ids) {
    auto type = conn.QueryText(R"sql(SELECT browser_type FROM extensions WHERE id=?)sql", id);
    if (!type) return type.error();
    if (!*type) return ErrNotFound;
    if (!IsAllowedBrowserType(**type)) return ErrUnsupportedBrowserType;
  }
  return {};
}

base::Error ReplaceProfileExtensions(Conn& tx, std::string_view profile_id,
                                     const std::optional<std::vector<std::string>>& extension_ids) {
  if (!extension_ids) return {};
  WRENMOOR_RETURN_IF_ERROR(ValidateExtensionAssignments(tx, *extension_ids));
  WRENMOOR_RETURN_IF_ERROR(tx.Exec(R"sql(DELETE FROM profile_extensions WHERE profile_id=?)sql", profile_id));
  for (const auto& id : *extension_ids) {
    WRENMOOR_RETURN_IF_ERROR(tx.Exec(
        R"sql(INSERT OR IGNORE INTO profile_extensions(profile_id, extension_id) VALUES(?,?))sql", profile_id, id));
  }
  return {};
}

base::Result<std::vector<Extension>> Extensions::ListExtensions() {
  return db_.WithConn([&](Conn& c) -> base::Result<std::vector<Extension>> {
    WRENMOOR_ASSIGN_OR_RETURN(auto rows, c.Query(ExtensionQuery(R"sql( ORDER BY e.name ASC)sql")));
    return ScanExtensions(rows, true);
  });
}

base::Error Extensions::CreateExtension(Extension& ext) {
  if (ext.id.empty()) ext.id = base::NewUUID();
  if (ext.browser_type.empty()) ext.browser_type = kBrowserTypeLarkspire;
  if (!IsAllowedBrowserType(ext.browser_type)) return ErrUnsupportedBrowserType;
  if (ext.install_source.empty()) ext.install_source = kInstallSourceLocalFile;
  return db_.Exec(
      R"sql(INSERT INTO extensions (id, name, version, description, author, homepage_url, path, icon_path,
      browser_type, manifest_version, install_source, source_id) VALUES (?,?,?,?,?,?,?,?,?,?,?,?))sql",
      ext.id, ext.name, ext.version, ext.description, ext.author, ext.homepage_url, ext.path, ext.icon_path,
      ext.browser_type, ext.manifest_version, ext.install_source, ext.source_id);
}

base::Result<bool> Extensions::ExtensionExistsByNameVersion(std::string_view name, std::string_view version) {
  return db_.WithConn([&](Conn& c) -> base::Result<bool> {
    auto n = c.QueryInt64(R"sql(SELECT EXISTS(SELECT 1 FROM extensions WHERE name=? AND version=?))sql", name, version);
    if (!n) return base::Fail(n.error());
    return n->value_or(0) != 0;
  });
}

base::Result<Extension> Extensions::GetExtensionBySource(std::string_view install_source, std::string_view source_id) {
  return db_.WithConn([&](Conn& c) -> base::Result<Extension> {
    WRENMOOR_ASSIGN_OR_RETURN(auto rows,
                              c.Query(ExtensionQuery(R"sql( WHERE e.install_source=? AND e.source_id=? LIMIT 1)sql"),
                                      install_source, source_id));
    auto more = rows.Step();
    if (!more) return base::Fail(more.error());
    if (!*more) return base::Fail(ErrNotFound);
    return ScanExtension(rows);
  });
}

base::Error Extensions::DeleteExtension(std::string_view id) {
  return db_.Exec(R"sql(DELETE FROM extensions WHERE id=?)sql", id);
}

base::Result<std::vector<Extension>> Extensions::GetProfileExtensions(std::string_view profile_id) {
  return db_.WithConn([&](Conn& c) {
    return QueryExtensions(
        c,
        ExtensionQuery(
            R"sql( JOIN profile_extensions pe ON pe.extension_id=e.id WHERE pe.profile_id=? ORDER BY e.name)sql"),
        profile_id);
  });
}

base::Error Extensions::AssignExtensionToProfile(std::string_view profile_id, std::string_view extension_id) {
  return db_.Exec(R"sql(INSERT OR IGNORE INTO profile_extensions(profile_id, extension_id) VALUES(?,?))sql", profile_id,
                  extension_id);
}

base::Error Extensions::RemoveExtensionFromProfile(std::string_view profile_id, std::string_view extension_id) {
  return db_.Exec(R"sql(DELETE FROM profile_extensions WHERE profile_id=? AND extension_id=?)sql", profile_id,
                  extension_id);
}

base::Result<std::vector<ExtensionGroup>> Extensions::ListExtensionGroups() {
  return db_.WithConn([&](Conn& c) -> base::Result<std::vector<ExtensionGroup>> {
    std::vector<ExtensionGroup> groups;
    std::map<std::string, std::size_t> index;
    {
      WRENMOOR_ASSIGN_OR_RETURN(
          auto rows,
          c.Query(R"sql(SELECT id, name, browser_type, created_at FROM extension_groups ORDER BY name ASC)sql"));
      for (;;) {
        auto more = rows.Step();
        if (!more) return base::Fail(more.error());
        if (!*more) break;
        ExtensionGroup g;
        g.id = rows.Text(0);
        g.name = rows.Text(1);
        g.browser_type = rows.Text(2);
        WRENMOOR_ASSIGN_OR_RETURN(auto t, rows.TimeValue(3));
        g.created_at = t;
        index.emplace(g.id, groups.size());
        groups.push_back(std::move(g));
      }
    }
    // All members in one query, distributed to their groups in name order.
    auto rows =
        c.Query(R"sql(SELECT m.group_id, )sql" + std::string(kExtensionColumns) +
                R"sql( FROM extension_group_members m JOIN extensions e ON e.id=m.extension_id ORDER BY e.name)sql");
    if (!rows) return base::Fail(rows.error());
    for (;;) {
      auto more = rows->Step();
      if (!more) return base::Fail(more.error());
      if (!*more) break;
      WRENMOOR_ASSIGN_OR_RETURN(auto e, ScanExtension(*rows, 1));
      auto it = index.find(rows->Text(0));
      if (it != index.end()) groups[it->second].extensions.push_back(std::move(e));
    }
    return groups;
  });
}

base::Error Extensions::CreateExtensionGroup(ExtensionGroup& group) {
  if (group.id.empty()) group.id = base::NewUUID();
  if (!group.browser_type.empty() && !IsAllowedBrowserType(group.browser_type)) return ErrUnsupportedBrowserType;
  group.browser_type = kBrowserTypeLarkspire;
  return db_.Exec(R"sql(INSERT INTO extension_groups (id, name, browser_type) VALUES (?,?,?))sql", group.id, group.name,
                  group.browser_type);
}

base::Error Extensions::UpdateExtensionGroup(std::string_view id, std::string_view name) {
  return db_.Exec(R"sql(UPDATE extension_groups SET name=? WHERE id=?)sql", name, id);
}

base::Result<std::vector<Extension>> Extensions::GetExtensionGroupExtensions(std::string_view group_id) {
  return db_.WithConn([&](Conn& c) {
    return QueryExtensions(
        c,
        ExtensionQuery(
            R"sql( JOIN extension_group_members m ON m.extension_id=e.id WHERE m.group_id=? ORDER BY e.name)sql"),
        group_id);
  });
}

base::Error Extensions::AddExtensionToGroup(std::string_view group_id, std::string_view extension_id) {
  return db_.Exec(R"sql(INSERT OR IGNORE INTO extension_group_members(group_id, extension_id) VALUES(?,?))sql",
                  group_id, extension_id);
}

base::Error Extensions::SetProfileExtensionGroup(std::string_view profile_id,
                                                 const std::optional<std::string>& group_id) {
  return db_.Exec(R"sql(UPDATE profiles SET extension_group_id=?, updated_at=datetime('now') WHERE id=?)sql", group_id,
                  profile_id);
}

base::Result<std::vector<Extension>> Extensions::GetEffectiveProfileExtensions(const Profile& profile) {
  if (profile.extension_group_id) return GetExtensionGroupExtensions(*profile.extension_group_id);
  return GetProfileExtensions(profile.id);
}

base::Error Extensions::WriteExtensionGroup(Conn& conn, ExtensionGroup& group) {
  group.name = std::string(base::TrimSpace(group.name));
  if (group.name.empty()) return base::Error::New("扩展分组名称不能为空");
  std::vector<std::string> members;
  members.reserve(group.extensions.size());
  for (const auto& e : group.extensions) members.push_back(e.id);
  WRENMOOR_RETURN_IF_ERROR(ValidateExtensionAssignments(conn, members));
  if (!group.id.empty()) {
    auto stored = conn.QueryText(R"sql(SELECT browser_type FROM extension_groups WHERE id=?)sql", group.id);
    if (!stored) return stored.error();
    if (!*stored) return ErrNoRows;
    if (!IsAllowedBrowserType(**stored)) return ErrUnsupportedBrowserType;
    group.browser_type = **stored;
    WRENMOOR_RETURN_IF_ERROR(conn.Exec(R"sql(UPDATE extension_groups SET name=? WHERE id=?)sql", group.name, group.id));
  } else {
    group.id = base::NewUUID();
    group.browser_type = kBrowserTypeLarkspire;
    WRENMOOR_RETURN_IF_ERROR(conn.Exec(R"sql(INSERT INTO extension_groups (id, name, browser_type) VALUES (?,?,?))sql",
                                       group.id, group.name, group.browser_type));
  }
  WRENMOOR_RETURN_IF_ERROR(conn.Exec(R"sql(DELETE FROM extension_group_members WHERE group_id=?)sql", group.id));
  for (const auto& id : members) {
    WRENMOOR_RETURN_IF_ERROR(conn.Exec(
        R"sql(INSERT OR IGNORE INTO extension_group_members(group_id, extension_id) VALUES(?,?))sql", group.id, id));
  }
  return {};
}

}  // namespace wrenmoor::db
