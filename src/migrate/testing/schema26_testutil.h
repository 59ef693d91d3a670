// Schema 26 databases for the migration tests, built from the store's own
// schema 27 statements with the profiles table in its schema 26 form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/schema.h"
#include "db/sqlite.h"
#include "migrate/convert.h"

namespace wrenmoor::migrate::testing {

inline constexpr std::string_view kLegacyProfilesTable = R"sql(CREATE TABLE profiles (
	id TEXT PRIMARY KEY,
	name TEXT NOT NULL,
	browser_type TEXT NOT NULL DEFAULT 'larkspire',
	fingerprint TEXT DEFAULT '{}',
	larkspire TEXT DEFAULT '{}',
	launch_args TEXT NOT NULL DEFAULT '[]',
	notes TEXT NOT NULL DEFAULT '',
	status TEXT NOT NULL DEFAULT 'stopped',
	created_at DATETIME NOT NULL DEFAULT (datetime('now')),
	updated_at DATETIME NOT NULL DEFAULT (datetime('now')),
	group_id TEXT REFERENCES groups(id) ON DELETE SET NULL,
	proxy_id TEXT REFERENCES proxies(id) ON DELETE SET NULL,
	extension_group_id TEXT REFERENCES extension_groups(id) ON DELETE SET NULL
))sql";

// A schema 26 database file at `path`, open while the value lives. The
// first failure of any statement is kept in error().
class Schema26Store {
 public:
  explicit Schema26Store(const std::string& path, std::int64_t version = 26) {
    auto conn = db::Conn::OpenFile(path);
    if (!conn) {
      error_ = conn.error();
      return;
    }
    conn_ = std::move(*conn);
    Exec("BEGIN");
    for (auto statements :
         {db::schema::CoreStatements(), db::schema::SubscriptionStatements(), db::schema::UpstreamStatements(),
          db::schema::DisplayIDStatements(), db::schema::APIRequestLogStatements()}) {
      for (std::string_view s : statements) {
        Exec(s.starts_with("CREATE TABLE profiles (") ? kLegacyProfilesTable : s);
      }
    }
    AddVersion(version);
    Exec("COMMIT");
  }

  void AddVersion(std::int64_t version, std::string_view applied_at = "2024-05-06 07:08:09") {
    Run("INSERT INTO schema_migrations (version, applied_at) VALUES (?,?)", version, applied_at);
  }

  // Inserts the row (and its display number when it has one).
  void AddProfile(const LegacyProfile& p) {
    Run(R"sql(INSERT INTO profiles (id, name, browser_type, fingerprint, larkspire, launch_args, notes, status,
		created_at, updated_at, group_id, proxy_id, extension_group_id) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?))sql",
        p.id, p.name, p.browser_type, p.fingerprint, p.larkspire, p.launch_args, p.notes, p.status, p.created_at,
        p.updated_at, p.group_id, p.proxy_id, p.extension_group_id);
    if (p.display_id) {
      Run("INSERT INTO profile_display_ids (display_id, profile_id) VALUES (?,?)", *p.display_id, p.id);
    }
  }

  // A larkspire row with both documents given as JSON text.
  static LegacyProfile Row(std::string id, std::string name, std::string fingerprint, std::string larkspire = "{}") {
    LegacyProfile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.browser_type = "larkspire";
    p.fingerprint = std::move(fingerprint);
    p.larkspire = std::move(larkspire);
    p.launch_args = "[]";
    p.status = "stopped";
    p.created_at = "2024-01-02 03:04:05";
    p.updated_at = "2024-01-03 03:04:05";
    return p;
  }

  void Exec(std::string_view sql) { Keep(conn_.ExecScript(sql), sql); }

  template <class... Args>
  void Run(std::string_view sql, const Args&... args) {
    Keep(conn_.Exec(sql, args...), sql);
  }

  void Close() {
    if (conn_.is_open()) Keep(conn_.Close(), "close");
  }
  db::Conn& conn() { return conn_; }
  const base::Error& error() const { return error_; }

 private:
  void Keep(base::Error err, std::string_view what) {
    if (err && error_.ok()) error_ = base::Wrap(err, what);
  }

  db::Conn conn_;
  base::Error error_;
};

}  // namespace wrenmoor::migrate::testing
