#include "startup/migration.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "base/temp_dir.h"
#include "db/sqlite.h"
#include "migrate/guard.h"
#include "migrate/migrate.h"
#include "startup/startup_log.h"
#include "startup/text_logger.h"

namespace wrenmoor::startup {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLabels = 3;

struct Label {
  std::string id;
  std::int64_t display_id = 0;
  std::string name;
};

// The profiles with their display numbers, in number order, read from a
// private copy of the database (the live file is never opened by SQLite).
base::Result<std::vector<Label>> ReadProfilesFromCopy(const std::string& data_dir) {
  std::error_code ec;
  std::string tmpl = (base::SystemTempDir() / "wrenmoor-running-profiles-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::PathError("mkdtemp", tmpl, errno));
  const fs::path dir = tmpl;
  const std::string live = (fs::path(data_dir) / db::kDatabaseFileName).string();
  const std::string copy = (dir / db::kDatabaseFileName).string();
  base::Error err = migrate::CopyFile(live, copy);
  if (!err) {
    if (auto wal = migrate::CopyFile(live + "-wal", copy + "-wal"); wal && !wal.Is(base::ErrNotExist)) err = wal;
  }
  std::vector<Label> labels;
  if (!err) {
    auto conn = db::Conn::Open(copy, SQLITE_OPEN_READONLY);
    if (!conn) {
      err = conn.error();
    } else {
      err = conn->ExecScript(R"sql(PRAGMA busy_timeout = 0)sql");
      if (!err) {
        auto rows = conn->Query(R"sql(SELECT p.id, d.display_id, p.name FROM profiles p
		JOIN profile_display_ids d ON d.profile_id = p.id ORDER BY d.display_id)sql");
        if (!rows) {
          err = rows.error();
        } else {
          for (;;) {
            auto more = rows->Step();
            if (!more) {
              err = more.error();
              break;
            }
            if (!*more) break;
            labels.push_back({rows->Text(0), rows->Int64(1), rows->Text(2)});
          }
        }
      }
      err = base::Join({err, conn->Close()});
    }
  }
  fs::remove_all(dir, ec);
  if (ec) err = base::Join({err, base::PathError("remove", dir, ec.value())});
  if (err) return base::Fail(err);
  return labels;
}

}  // namespace

void MigrationFailure::ReadProfileLabels(const std::string& data_dir, base::log::Logger& logger) const {
  if (profiles_read) return;
  profiles_read = true;
  const auto* running = err.As<migrate::BrowsersRunning>();
  if (running == nullptr || running->profile_ids.empty()) return;
  std::vector<std::string> wanted;
  for (const std::string& id : running->profile_ids) {
    if (!id.empty() && std::find(wanted.begin(), wanted.end(), id) == wanted.end()) wanted.push_back(id);
  }
  const auto count = static_cast<std::int64_t>(wanted.size());
  auto rows = ReadProfilesFromCopy(data_dir);
  if (!rows) {
    logger.Warn("read running profile labels for migration refusal", {{"error", rows.error().message()}});
    return;
  }
  std::vector<std::string> labels;
  for (const Label& row : *rows) {
    auto it = std::find(wanted.begin(), wanted.end(), row.id);
    if (it == wanted.end() || row.display_id <= 0) continue;
    std::string name;
    for (const std::string& field : base::Fields(row.name)) {
      if (!name.empty()) name += ' ';
      name += field;
    }
    labels.push_back(std::string(base::TrimSpace(base::Sprintf("#%d %s", row.display_id, name))));
    wanted.erase(it);
    if (labels.size() == kMaxLabels) break;
  }
  profile_labels = std::move(labels);
  profile_count = count;
}

base::Error MakeMigrationError(std::shared_ptr<MigrationFailure> failure) {
  base::Error inner = failure->err;
  return base::Error::Wrapping(base::Sprintf("upgrade database: %v", inner), {inner}, std::move(failure));
}

base::Error MigrateData(const std::string& data_dir, migrate::Result& result) {
  TextLogger logger;
  base::Error err = migrate::Run(data_dir, result, {migrate::WithLogger(&logger)});
  if (err) {
    auto failure = std::make_shared<MigrationFailure>();
    failure->result = result;
    failure->err = err;
    failure->ReadProfileLabels(data_dir, logger);
    logger.Error("database upgrade failed", {{"error", err.message()}, {"backup", result.backup_path}});
    base::Error save_err;
    failure->log_path = FallbackStartupFailureLog(logger.Buffer(), {}, save_err);
    if (!failure->log_path.empty()) {
      base::log::Info(base::Sprintf("迁移日志: %s", failure->log_path));
    } else {
      base::log::Error(base::Sprintf("保存迁移日志失败: %v", save_err));
    }
    return MakeMigrationError(std::move(failure));
  }
  if (result.migrated) {
    base::Error save_err;
    if (SaveStartupLog(data_dir, logger.Buffer(), save_err).empty()) {
      base::log::Error(base::Sprintf("保存迁移日志失败: %v", save_err));
    }
  }
  return {};
}

base::Result<std::unique_ptr<db::DB>> OpenDatabase(const std::string& data_dir, migrate::Result& result) {
  WRENMOOR_RETURN_IF_ERROR(MigrateData(data_dir, result));
  auto store = db::DB::Open(data_dir);
  if (!store) return base::Fail(base::Errorf("open database: %w", store.error()));
  return store;
}

}  // namespace wrenmoor::startup
