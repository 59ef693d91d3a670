// The schema step: creation of a new file and the checks every existing
// file must pass at each open.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "db/migrate.h"
#include "db/schema.h"

namespace wrenmoor::db {

namespace {

struct RequiredColumns {
  std::string_view table;
  std::vector<std::string_view> columns;
};

const std::array<RequiredColumns, 10>& RequiredSchemaColumns() {
  static const std::array<RequiredColumns, 10> kTables = {{
      {"schema_migrations", {"version", "applied_at"}},
      {"groups", {"id", "name", "color", "created_at"}},
      {"proxies",
       {"id", "name", "protocol", "host", "port", "username", "password", "created_at", "traffic_rx", "traffic_tx",
        "geo_ip", "geo_country_code", "geo_country_name", "geo_city", "last_status", "geo_region", "geo_latitude",
        "geo_longitude", "geo_time_zone"}},
      {"extension_groups", {"id", "name", "created_at", "browser_type"}},
      {"extensions",
       {"id", "name", "version", "path", "icon_path", "created_at", "browser_type", "author", "homepage_url",
        "description", "manifest_version", "install_source", "source_id"}},
      {"profiles",
       {"id", "name", "kernel_family", "group_id", "proxy_id", "fingerprint", "launch_args", "notes", "status",
        "created_at", "updated_at", "extension_group_id", "kernel_settings", "cookies", "open_urls", "tags", "platform",
        "proxy"}},
      {"profile_extensions", {"profile_id", "extension_id"}},
      {"extension_group_members", {"group_id", "extension_id"}},
      {"settings", {"key", "value"}},
      {"traffic_sessions", {"id", "profile_id", "proxy_id", "started_at", "stopped_at", "rx_bytes", "tx_bytes"}},
  }};
  return kTables;
}

// Runs a statement that must prepare and run; its rows are not read.
base::Error Runs(Conn& c, std::string_view sql) {
  auto st = c.Prepare(sql);
  if (!st) return st.error();
  return st->Run();
}

}  // namespace

base::Error ValidateSchemaVersion(std::int64_t version, bool present) {
  if (!present) return base::Errorf("%w: missing schema version", ErrUnsupportedSchema);
  if (version < kSchemaVersion) {
    return base::Errorf("%w: 数据库版本过旧（schema %d），V2 数据库层不会升级旧库", ErrUnsupportedSchema, version);
  }
  if (version > kSchemaVersion) return base::Errorf("%w: version %d", ErrUnsupportedSchema, version);
  return {};
}

namespace {

base::Result<std::vector<std::string>> ListUserTables(Conn& c) {
  auto st = c.Prepare(R"sql(SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%')sql");
  if (!st) return base::Fail(base::Errorf("inspect database tables: %w", st.error()));
  std::vector<std::string> names;
  for (;;) {
    auto row = st->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) break;
    names.push_back(st->Text(0));
  }
  return names;
}

}  // namespace

base::Error Schema::Migrate(bool repair, const std::function<base::Error()>& recover) {
  auto tables = db_.WithConn(ListUserTables);
  if (!tables) return tables.error();
  if (tables->empty()) {
    // Several processes may create one new file at the same moment; the
    // ones that lose go on with the schema the winner committed.
    bool created_meanwhile = false;
    auto err = CreateSchema(&created_meanwhile);
    if (!created_meanwhile) return err;
    tables = db_.WithConn(ListUserTables);
    if (!tables) return tables.error();
  }
  if (std::find(tables->begin(), tables->end(), "schema_migrations") == tables->end()) {
    return base::Errorf("%w: missing schema marker", ErrUnsupportedSchema);
  }

  auto version =
      db_.WithConn([](Conn& c) { return c.QueryInt64(R"sql(SELECT MAX(version) FROM schema_migrations)sql"); });
  if (!version) return base::Errorf("read schema version: %w", version.error());
  WRENMOOR_RETURN_IF_ERROR(ValidateSchemaVersion(version->value_or(0), version->has_value()));

  WRENMOOR_RETURN_IF_ERROR(VerifySchema());
  base::Error display_err = VerifyProfileDisplayIDs();
  if (!display_err.ok() && !display_err.Is(ErrMissingProfileDisplayIDs)) return display_err;

  if (display_err.ok() || repair) {
    for (auto check : {&Schema::VerifyAPIRequestLogs, &Schema::VerifyGroupIcons, &Schema::VerifyTrafficProxyIdentity,
                       &Schema::VerifyProxySubscriptions, &Schema::VerifyProxyUpstreams}) {
      WRENMOOR_RETURN_IF_ERROR((this->*check)());
    }
    if (!display_err.ok()) {
      if (!recover) return base::Error::New("profile display recovery requires a verified database backup");
      return recover();
    }
    return {};
  }
  return base::Errorf("%w: %w", ErrDatabaseRepairRequired, display_err);
}

base::Error Schema::CreateSchema(bool* created_meanwhile) {
  // The write lock from the start: the emptiness seen before is checked
  // again under it.
  auto tx = db_.BeginImmediate();
  if (!tx) return base::Errorf("begin Chromium schema: %w", tx.error());
  Conn& c = tx->conn();
  auto existing = ListUserTables(c);
  if (!existing) return existing.error();
  if (!existing->empty()) {
    *created_meanwhile = true;
    return tx->Rollback();
  }

  auto core = schema::CoreStatements();
  for (std::size_t i = 0; i < core.size(); ++i) {
    if (auto err = c.Exec(core[i]); !err.ok()) {
      return base::Errorf("create Chromium schema statement %d: %w", i + 1, err);
    }
  }
  for (auto stmt : schema::SubscriptionStatements()) {
    if (auto err = c.Exec(stmt); !err.ok()) return base::Errorf("create proxy subscription schema: %w", err);
  }
  for (auto stmt : schema::UpstreamStatements()) {
    if (auto err = c.Exec(stmt); !err.ok()) return base::Errorf("create proxy upstream schema: %w", err);
  }
  for (auto stmt : schema::DisplayIDStatements()) {
    if (auto err = c.Exec(stmt); !err.ok()) return base::Errorf("create profile sequence table: %w", err);
  }
  auto logs = schema::APIRequestLogStatements();
  for (std::size_t i = 0; i < logs.size(); ++i) {
    if (auto err = c.Exec(logs[i]); !err.ok()) {
      return base::Errorf("create API request log schema statement %d: %w", i + 1, err);
    }
  }
  if (auto err = c.Exec(R"sql(INSERT INTO schema_migrations (version) VALUES (?))sql", kSchemaVersion); !err.ok()) {
    return base::Errorf("record Chromium schema version: %w", err);
  }
  if (auto err = tx->Commit(); !err.ok()) return base::Errorf("commit Chromium schema: %w", err);

  for (auto check : {&Schema::VerifySchema, &Schema::VerifyProfileDisplayIDs, &Schema::VerifyAPIRequestLogs,
                     &Schema::VerifyGroupIcons, &Schema::VerifyTrafficProxyIdentity, &Schema::VerifyProxySubscriptions,
                     &Schema::VerifyProxyUpstreams}) {
    WRENMOOR_RETURN_IF_ERROR((this->*check)());
  }
  return {};
}

base::Error Schema::VerifySchema() {
  return db_.WithConn([](Conn& c) -> base::Error {
    for (const auto& t : RequiredSchemaColumns()) {
      std::string table(t.table);
      auto st = c.Prepare(R"sql(SELECT name FROM pragma_table_info(')sql" + table + "')");
      if (!st) return base::Errorf("inspect %s columns: %w", table, st.error());
      std::vector<std::string> present;
      for (;;) {
        auto row = st->Step();
        if (!row) return row.error();
        if (!*row) break;
        present.push_back(st->Text(0));
      }
      for (auto col : t.columns) {
        if (std::find(present.begin(), present.end(), col) == present.end()) {
          return base::Errorf("%w: %s.%s missing", ErrUnsupportedSchema, table, col);
        }
      }
    }
    return {};
  });
}

base::Error Schema::VerifyProfileDisplayIDs() {
  return db_.WithConn([](Conn& c) -> base::Error {
    auto legacy = c.QueryInt64(
        R"sql(SELECT COUNT(*) FROM sqlite_master
        WHERE type='trigger' AND name='assign_profile_display_id')sql");
    if (!legacy) return base::Errorf("inspect profile display ID trigger: %w", legacy.error());
    if (legacy->value_or(0) != 0)
      return base::Errorf("%w: legacy profile display ID trigger remains", ErrUnsupportedSchema);

    auto invalid = c.QueryInt64(
        R"sql(SELECT COUNT(*) FROM profile_display_ids
        WHERE display_id IS NULL OR display_id <= 0 OR
        typeof(display_id) != 'integer')sql");
    if (!invalid)
      return base::Errorf("%w: inspect profile display IDs: %v", ErrUnsupportedSchema, invalid.error().message());
    if (invalid->value_or(0) > 0) return base::Errorf("%w: invalid existing profile display IDs", ErrUnsupportedSchema);

    auto missing = c.QueryInt64(
        R"sql(SELECT COUNT(*) FROM profiles p
        LEFT JOIN profile_display_ids d ON d.profile_id=p.id
        WHERE d.display_id IS NULL OR d.display_id <= 0)sql");
    if (!missing)
      return base::Errorf("%w: inspect profile display IDs: %v", ErrUnsupportedSchema, missing.error().message());
    if (std::int64_t n = missing->value_or(0); n > 0) {
      return base::Errorf("%w: %d profiles lack valid display IDs: %w", ErrUnsupportedSchema, n,
                          ErrMissingProfileDisplayIDs);
    }
    return {};
  });
}

base::Error Schema::VerifyAPIRequestLogs() {
  return db_.WithConn([](Conn& c) -> base::Error {
    auto err = Runs(c,
                    R"sql(SELECT id, time, method, path, status, latency_ms, client_ip, request_id,
        route, query,
        request_bytes, response_bytes, error_code, batch_total, batch_failed
        FROM
        api_request_logs LIMIT 0)sql");
    if (!err.ok()) return base::Errorf("%w: inspect API request log columns: %v", ErrUnsupportedSchema, err.message());
    return {};
  });
}

base::Error Schema::VerifyGroupIcons() {
  return db_.WithConn([](Conn& c) -> base::Error {
    if (auto err = Runs(c, R"sql(SELECT icon FROM groups LIMIT 0)sql"); !err.ok()) {
      return base::Errorf("%w: inspect group icon column: %v", ErrUnsupportedSchema, err.message());
    }
    return {};
  });
}

base::Error Schema::VerifyTrafficProxyIdentity() {
  return db_.WithConn([](Conn& c) -> base::Error {
    auto cols = c.QueryInt64(
        R"sql(SELECT COUNT(*) FROM pragma_table_info('traffic_sessions')
        WHERE name IN ('proxy_key','proxy_label')
        AND "notnull"=1)sql");
    if (!cols) return base::Errorf("inspect traffic identity columns: %w", cols.error());
    if (cols->value_or(0) != 2) return base::Errorf("%w: traffic identity columns missing", ErrUnsupportedSchema);
    auto index = c.QueryInt64(
        R"sql(SELECT COUNT(*) FROM sqlite_master
        WHERE type='index' AND name='idx_traffic_sessions_profile_proxy')sql");
    if (!index) return base::Errorf("inspect traffic identity index: %w", index.error());
    if (index->value_or(0) != 1) return base::Errorf("%w: traffic identity index missing", ErrUnsupportedSchema);
    return {};
  });
}

base::Error Schema::VerifyProxySubscriptions() {
  return db_.WithConn([](Conn& c) -> base::Error {
    if (!Runs(c,
              R"sql(SELECT config_json,source,subscription_id,subscription_node_id,
        subscription_missing FROM
        proxies LIMIT 0)sql")
             .ok()) {
      return base::Errorf("%w: proxy subscription columns are missing", ErrUnsupportedSchema);
    }
    for (std::string_view table : {"proxy_subscriptions", "subscription_nodes"}) {
      auto n = c.QueryInt64(R"sql(SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?)sql", table);
      if (!n || n->value_or(0) != 1)
        return base::Errorf("%w: proxy subscription tables are missing", ErrUnsupportedSchema);
    }
    return {};
  });
}

base::Error Schema::VerifyProxyUpstreams() {
  return db_.WithConn([](Conn& c) -> base::Error {
    auto fk = c.QueryInt64(
        R"sql(SELECT COUNT(*) FROM pragma_foreign_key_list('proxies')
        WHERE "from"='upstream_proxy_id' AND
        "table"='proxies' AND "to"='id'
        AND on_delete='RESTRICT')sql");
    if (!fk || fk->value_or(0) != 1)
      return base::Errorf("%w: proxy upstream foreign key is missing", ErrUnsupportedSchema);
    for (std::string_view name : {"idx_proxies_upstream", "validate_proxy_upstream_insert",
                                  "validate_proxy_upstream_update", "invalidate_proxy_upstream_metadata",
                                  "invalidate_dependent_proxy_metadata", "restrict_proxy_upstream_delete"}) {
      auto n = c.QueryInt64(R"sql(SELECT COUNT(*) FROM sqlite_master WHERE name=?)sql", name);
      if (!n || n->value_or(0) != 1) {
        return base::Errorf("%w: proxy upstream schema object %s is missing", ErrUnsupportedSchema, name);
      }
    }
    return {};
  });
}

}  // namespace wrenmoor::db
