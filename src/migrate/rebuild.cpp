/*
 * Works in two passes that share only the Result. The first opens a new database, attaches the
 * snapshot as `source` and, inside one transaction, creates the schema, takes its triggers off,
 * copies the tables, converts the profiles, restores the autoincrement counters and puts the
 * triggers back. While copying it records how many rows each table should end up with. The second
 * pass reopens the finished file read-only and compares it with those numbers, so it needs the
 * Result that the first pass filled.
 */
#include "migrate/rebuild.h"

#include <sqlite3.h>

#include <filesystem>
#include <memory>

#include "base/sprintf.h"
#include "chromium/fingerprint.h"
#include "db/db.h"
#include "db/profiles.h"
#include "db/schema.h"
#include "jsonutil/record.h"
#include "kernels/larkspire/validator.h"

namespace wrenmoor::migrate {

namespace {

using db::Conn;

constexpr std::string_view kStepDatabase = "wrenmoor.db";

std::string StepDatabasePath(const std::string& step_dir) {
  return (std::filesystem::path(step_dir) / kStepDatabase).string();
}

// A trigger's name together with its full CREATE TRIGGER text from sqlite_master, which is enough
// to create it again after the copy.
struct Trigger {
  std::string name;
  std::string statement;
};

base::Result<std::vector<Trigger>> DropTriggers(Conn& conn) {
  std::vector<Trigger> triggers;
  {
    // The names are collected first and the query goes out of scope before the drops, so
    // sqlite_master is not being read while it is changed.
    WRENMOOR_ASSIGN_OR_RETURN(
        auto rows, conn.Query(R"sql(SELECT name,sql FROM sqlite_master WHERE type='trigger' ORDER BY name)sql"));
    for (;;) {
      auto more = rows.Step();
      if (!more) return base::Fail(more.error());
      if (!*more) break;
      triggers.push_back({rows.Text(0), rows.Text(1)});
    }
  }
  for (const Trigger& t : triggers) {
    WRENMOOR_RETURN_IF_ERROR(conn.ExecScript("DROP TRIGGER " + QuoteIdentifier(t.name)));
  }
  return triggers;
}

// Takes a name that is already quoted and qualified, because quoting "source.x" as a whole would
// turn it into one identifier.
base::Result<std::int64_t> CountRows(Conn& conn, const std::string& qualified_table) {
  auto n = conn.QueryInt64("SELECT COUNT(*) FROM " + qualified_table);
  if (!n) return base::Fail(n.error());
  return n->value_or(0);
}

// The column list comes from the source and is named on both sides, so a different column order in
// the new schema does no harm and columns that exist only there get their defaults. A source
// column that the new table lacks makes the INSERT fail rather than lose data.
base::Error CopyTable(Conn& conn, const std::string& table) {
  auto columns = ColumnNames(conn, "source", table);
  if (!columns) return columns.error();
  std::string list;
  for (const auto& c : *columns) {
    if (!list.empty()) list += ',';
    list += QuoteIdentifier(c);
  }
  const std::string quoted = QuoteIdentifier(table);
  // The unqualified target resolves to the main database before the attached one. Inserting in
  // rowid order keeps the relative order of rows whose rowid is assigned afresh.
  return conn.ExecScript("INSERT INTO " + quoted + " (" + list + ") SELECT " + list + " FROM source." + quoted +
                         " ORDER BY rowid");
}

base::Error CopyTables(Conn& conn, const std::vector<std::string>& tables, Result& result) {
  for (const std::string& table : tables) {
    auto count = CountRows(conn, "source." + QuoteIdentifier(table));
    if (!count) return count.error();
    // Recorded before the special cases below, so that Verify also checks the tables that
    // CopyTable does not handle.
    result.rows[table] = *count;
    // Profiles need converting, so WriteProfiles inserts them later; only their expected count is
    // taken here.
    if (table == "profiles") continue;
    if (table == "schema_migrations") {
      // Rows that the schema script may have put here are removed first, so the table holds just
      // the source's history and its count matches.
      WRENMOOR_RETURN_IF_ERROR(conn.ExecScript(R"sql(DELETE FROM schema_migrations)sql"));
      // Only the version number changes and the time stays: source rows 25 and 26 become 25 and
      // 27, still two rows.
      WRENMOOR_RETURN_IF_ERROR(conn.ExecScript(R"sql(INSERT INTO schema_migrations (version, applied_at)
		SELECT CASE WHEN version=26 THEN 27 ELSE version END, applied_at FROM source.schema_migrations ORDER BY rowid)sql"));
      continue;
    }
    if (auto err = CopyTable(conn, table)) return base::Errorf("复制业务表 %s: %w", table, err);
  }
  return {};
}

// The JSON columns of a converted profile.
struct ProfileTexts {
  std::string fingerprint;
  std::string settings;
  std::string proxy;
  std::string open_urls;
  std::string tags;
};

// The first three encoders can fail and pass their error on. An absent proxy or URL list is stored
// as the JSON text null, not as an SQL NULL.
base::Result<ProfileTexts> EncodeConverted(const ConvertedProfile& p) {
  ProfileTexts out;
  WRENMOOR_ASSIGN_OR_RETURN(out.fingerprint, chromium::EncodeFingerprint(p.fingerprint));
  WRENMOOR_ASSIGN_OR_RETURN(out.settings, jsonutil::EncodeChecked(p.settings));
  WRENMOOR_ASSIGN_OR_RETURN(out.proxy, jsonutil::EncodeChecked(p.proxy));
  out.open_urls = jsonutil::Encode(p.open_urls);
  out.tags = jsonutil::Encode(p.tags);
  return out;
}

base::Error WriteProfiles(Conn& conn, Result& result) {
  auto rows = ReadLegacyProfiles(conn);
  if (!rows) return rows.error();
  // One prepared statement serves all rows. Its 18 columns and placeholders must stay in step with
  // the 18 values given to BindAll below.
  WRENMOOR_ASSIGN_OR_RETURN(auto insert, conn.Prepare(R"sql(INSERT INTO profiles (
		id, name, kernel_family, group_id, proxy_id, extension_group_id, fingerprint, launch_args, notes, status,
		created_at, updated_at, kernel_settings, cookies, platform, open_urls, tags, proxy
	) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?))sql"));
  for (const LegacyProfile& row : *rows) {
    auto converted = ConvertProfile(row);
    // The first profile that cannot be converted ends the whole build, since Build rolls back on
    // this error.
    if (!converted) return base::Errorf("环境 %s: %w", row.Label(), converted.error());
    const std::string label = row.Label();
    for (const auto& w : converted->warnings) result.warnings.push_back(label + "：" + w);
    auto texts = EncodeConverted(converted->profile);
    if (!texts) return texts.error();
    const ConvertedProfile& p = converted->profile;
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    WRENMOOR_RETURN_IF_ERROR(insert.Reset());
    WRENMOOR_RETURN_IF_ERROR(insert.BindAll(row.id, row.name, chromium::kKernelLarkspire, row.group_id, row.proxy_id,
                                            row.extension_group_id, texts->fingerprint, row.launch_args, row.notes,
                                            row.status, row.created_at, row.updated_at, texts->settings, p.cookies,
                                            p.platform, texts->open_urls, texts->tags, texts->proxy));
    WRENMOOR_RETURN_IF_ERROR(insert.Run());
    ++result.profiles;
  }
  return {};
}

base::Error Build(Conn& conn, const std::string& source_path, Result& result) {
  WRENMOOR_RETURN_IF_ERROR(conn.ExecScript(R"sql(PRAGMA foreign_keys=OFF)sql"));
  WRENMOOR_RETURN_IF_ERROR(conn.Exec(R"sql(ATTACH DATABASE ? AS source)sql", source_path));
  auto tables = TableNames(conn, "source");
  if (!tables) return tables.error();

  WRENMOOR_RETURN_IF_ERROR(conn.ExecScript(R"sql(BEGIN)sql"));
  // Some SQLite errors end the transaction by themselves, and a ROLLBACK would then fail, hence
  // the autocommit test. The result of the ROLLBACK is dropped so that the caller sees the first
  // error.
  auto rollback = [&](base::Error err) {
    if (!conn.Autocommit()) (void)conn.ExecScript(R"sql(ROLLBACK)sql");
    return err;
  };
  if (auto err = conn.ExecScript(db::schema::Script())) return rollback(base::Errorf("创建 schema 27: %w", err));
  // The triggers must be off before the first row is copied, because they would judge rows while
  // the tables are still half filled, such as a proxy stored ahead of the upstream it names.
  auto triggers = DropTriggers(conn);
  if (!triggers) return rollback(triggers.error());
  if (auto err = CopyTables(conn, *tables, result)) return rollback(err);

  if (auto err = conn.ExecScript(R"sql(DELETE FROM settings WHERE key GLOB 'larkspire_launch_identity:*')sql")) {
    return rollback(err);
  }
  // Has to be read straight after the DELETE, since it reports on the latest change only.
  const std::int64_t cleared = conn.Changes();
  // Keeps the expected count true: with 4 settings copied and 3 identities deleted, Verify must
  // find 1.
  if (auto it = result.rows.find("settings"); it != result.rows.end()) it->second -= cleared;
  result.cleared_snapshots = cleared;
  if (cleared > 0) result.warnings.push_back(base::Sprintf("清除 %d 条旧启动身份快照，首次启动时重新复核", cleared));

  if (auto err = WriteProfiles(conn, result)) return rollback(err);
  // The copying has already moved these counters, but only to the highest id still present. If ids
  // 1 to 3 were issued and 3 was deleted, the copy leaves 2 where the source has 3, and id 3 would
  // be issued again. This must follow the last insert.
  if (auto err = conn.ExecScript(R"sql(DELETE FROM sqlite_sequence)sql")) return rollback(err);
  if (auto err = conn.ExecScript(R"sql(INSERT INTO sqlite_sequence SELECT * FROM source.sqlite_sequence)sql")) {
    return rollback(err);
  }
  // Comes after all data changes but before COMMIT, so a trigger that cannot be created undoes the
  // build as well.
  for (const Trigger& t : *triggers) {
    if (auto err = conn.ExecScript(t.statement)) return rollback(err);
  }
  if (auto err = conn.ExecScript(R"sql(COMMIT)sql")) return rollback(err);
  // Runs after COMMIT because SQLite will not detach a database that is still part of an open
  // transaction.
  return conn.ExecScript(R"sql(DETACH DATABASE source)sql");
}

// The first column of every row, as text.
base::Result<std::vector<std::string>> FirstColumnTexts(db::Stmt& rows) {
  std::vector<std::string> out;
  for (;;) {
    auto more = rows.Step();
    if (!more) return base::Fail(more.error());
    if (!*more) return out;
    out.push_back(rows.Text(0));
  }
}

}  // namespace

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

// substr compares the prefix literally, whereas the underscore in a LIKE pattern would match any
// character. The filter also leaves out sqlite_sequence, which Build copies itself.
base::Result<std::vector<std::string>> TableNames(Conn& conn, std::string_view schema) {
  WRENMOOR_ASSIGN_OR_RETURN(
      auto rows,
      conn.Query("SELECT name FROM " + QuoteIdentifier(schema) +
                 R"sql(.sqlite_master WHERE type='table' AND substr(name,1,7)<>'sqlite_' ORDER BY name)sql"));
  return FirstColumnTexts(rows);
}

base::Result<std::vector<std::string>> ColumnNames(Conn& conn, std::string_view schema, std::string_view table) {
  WRENMOOR_ASSIGN_OR_RETURN(auto rows,
                            conn.Query(R"sql(SELECT name FROM pragma_table_info(?,?) ORDER BY cid)sql", table, schema));
  return FirstColumnTexts(rows);
}

base::Result<std::vector<LegacyProfile>> ReadLegacyProfiles(Conn& conn) {
  // Must match the first ten columns of the SELECT, as the NULL error takes the column's name from
  // here.
  static constexpr std::string_view kColumns[] = {"id",          "name",  "browser_type", "fingerprint", "larkspire",
                                                  "launch_args", "notes", "status",       "created_at",  "updated_at"};
  // The LEFT JOIN keeps profiles that have no display number; their display_id stays empty.
  WRENMOOR_ASSIGN_OR_RETURN(auto rows, conn.Query(R"sql(SELECT p.id, p.name, p.browser_type, p.fingerprint, p.larkspire,
		p.launch_args, p.notes, p.status, CAST(p.created_at AS TEXT), CAST(p.updated_at AS TEXT),
		p.group_id, p.proxy_id, p.extension_group_id, d.display_id
	FROM source.profiles p LEFT JOIN source.profile_display_ids d ON d.profile_id = p.id
	ORDER BY p.rowid)sql"));
  std::vector<LegacyProfile> out;
  for (;;) {
    auto more = rows.Step();
    if (!more) return base::Fail(more.error());
    if (!*more) return out;
    // Columns 0 to 9 must hold a value, so a NULL fingerprint fails at index 3. Columns 10 to 13
    // may be NULL and are read as optionals.
    for (int col = 0; col < 10; ++col) {
      if (rows.IsNull(col)) {
        return base::Fail(
            base::Errorf("sql: Scan error on column index %d, name %q: converting NULL to string is unsupported", col,
                         kColumns[col]));
      }
    }
    LegacyProfile& p = out.emplace_back();
    p.id = rows.Text(0);
    p.name = rows.Text(1);
    p.browser_type = rows.Text(2);
    p.fingerprint = rows.Text(3);
    p.larkspire = rows.Text(4);
    p.launch_args = rows.Text(5);
    p.notes = rows.Text(6);
    p.status = rows.Text(7);
    p.created_at = rows.Text(8);
    p.updated_at = rows.Text(9);
    p.group_id = rows.OptText(10);
    p.proxy_id = rows.OptText(11);
    p.extension_group_id = rows.OptText(12);
    p.display_id = rows.OptInt64(13);
  }
}

base::Result<Result> BuildDatabase(const std::string& source_path, const std::string& step_dir) {
  auto conn = Conn::OpenFile(StepDatabasePath(step_dir));
  if (!conn) return base::Fail(conn.error());
  Result result;
  base::Error err = Build(*conn, source_path, result);
  // Close runs whether or not the build worked, and a failing close makes the whole call fail.
  err = base::Join({err, conn->Close()});
  if (err) return base::Fail(err);
  return result;
}

namespace {

// Nothing but the kernel family and, when present, the launch-random switch.
bool IsEmptyConfiguration(chromium::Fingerprint fp) {
  // The fingerprint is passed by value, so clearing the switch leaves the caller's object as it
  // was.
  fp.generation.randomize_on_launch.reset();
  chromium::Fingerprint empty;
  empty.kernel.family = std::string(chromium::kKernelLarkspire);
  return fp == empty;
}

// Decodes each stored fingerprint, encodes it and decodes it again, then compares the typed
// values, so differences in JSON formatting do not count. The validator's answer and the kernel
// major then choose a counter or an error.
base::Error CheckProfiles(db::DB& store, Result& result) {
  auto profiles = db::Profiles(store).ListProfiles();
  if (!profiles) return profiles.error();
  const kernels::larkspire::Validator validator;
  for (const db::Profile& p : *profiles) {
    auto stored = chromium::DecodeFingerprint(p.fingerprint.json);
    if (!stored) return stored.error();
    auto encoded = chromium::EncodeFingerprint(*stored);
    if (!encoded) return encoded.error();
    auto decoded = chromium::DecodeFingerprint(*encoded);
    if (!decoded) return decoded.error();
    if (!(*decoded == *stored)) return base::Error::New("typed 指纹 round-trip 丢失数据");
    auto invalid = validator.ValidateSaved(*decoded);
    const std::int64_t major = decoded->kernel.major;
    if (!invalid) {
      // Majors above 139 have to pass validation: 140 failing is an error, while 120 failing is
      // only counted as unsupported. Major 0 means no kernel was chosen, which is accepted only
      // for an otherwise empty fingerprint.
      ++result.validated;
    } else if (major > 139) {
      return base::Errorf("环境 %s 保存校验: %w", p.id, invalid);
    } else if (major != 0) {
      ++result.unsupported;
    } else if (IsEmptyConfiguration(*decoded)) {
      ++result.unconfigured;
    } else {
      return base::Errorf("环境 %s 缺少内核且指纹并非空配置", p.id);
    }
  }
  return {};
}

base::Error Verify(db::DB& store, Result& result) {
  for (const auto& [table, expected] : result.rows) {
    auto counted = store.QueryInt64("SELECT COUNT(*) FROM " + QuoteIdentifier(table));
    if (!counted) return counted.error();
    const std::int64_t n = counted->value_or(0);
    if (n != expected) return base::Errorf("%s 行数不一致: %d != %d", table, n, expected);
  }
  auto integrity = store.WithConn([](Conn& c) -> base::Result<std::vector<std::string>> {
    WRENMOOR_ASSIGN_OR_RETURN(auto rows, c.Query(R"sql(PRAGMA integrity_check)sql"));
    return FirstColumnTexts(rows);
  });
  if (!integrity) return integrity.error();
  // SQLite answers with the single row "ok" when it finds nothing wrong, and with one row per
  // problem otherwise.
  if (integrity->size() != 1 || integrity->front() != "ok") return base::Error::New("迁移库 integrity_check 失败");
  auto violations = store.WithConn([](Conn& c) -> base::Result<bool> {
    WRENMOOR_ASSIGN_OR_RETURN(auto rows, c.Query(R"sql(PRAGMA foreign_key_check)sql"));
    return rows.Step();
  });
  if (!violations) return violations.error();
  if (*violations) return base::Error::New("迁移库存在无效外键");
  return CheckProfiles(store, result);
}

}  // namespace

// Needs the Result of the matching BuildDatabase call, because tables absent from `rows` are not
// counted. The counters are added to, not reset, so a second call with the same Result would
// double them.
base::Error VerifyDatabase(const std::string& step_dir, Result& result) {
  auto store = db::DB::OpenReadOnly(StepDatabasePath(step_dir));
  if (!store) return store.error();
  base::Error err = Verify(**store, result);
  return base::Join({err, (*store)->Close()});
}

}  // namespace wrenmoor::migrate
