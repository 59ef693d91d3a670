/*
 * Upgrades an old database by building the new one beside it and swapping it in with a rename. Run
 * fills a Config and hands it to a Migration, whose Attempt takes the guard, copies the live files
 * once as a backup and once as a working copy, and feeds each registered step the file the
 * previous one produced. Execute wraps Attempt and removes the temporary directory and the ready
 * file, so Attempt can return at any point. ReplaceDatabase does the swap and needs a finished
 * backup, because its rollback copies from it.
 */
#include "migrate/migrate.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

#include "base/files.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "base/time.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/migrate.h"
#include "db/sqlite.h"
#include "migrate/guard.h"
#include "migrate/rebuild.h"

namespace wrenmoor::migrate {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDatabaseName = "wrenmoor.db";
// In WAL mode committed rows can live in -wal until a checkpoint, so a copy of the main file alone
// could lose them.
constexpr std::string_view kSideSuffixes[] = {"-wal", "-shm"};

// One registered conversion from a source schema version.
struct Step {
  // Must be above the step's key in Steps and not above db::kSchemaVersion, or Chain refuses the
  // upgrade.
  std::int64_t to = 0;
  // Gets a fresh, empty step_dir and has to leave its output there under kDatabaseName, which is
  // where Attempt looks for it.
  std::function<base::Result<Result>(const std::string& source, const std::string& step_dir)> convert;
  // Runs before the Result is merged into the run's own, so changes made to it here are carried
  // over.
  std::function<base::Error(const std::string& step_dir, Result& result)> verify;
};

// Keyed by the source version. The map is static and not modified, so the Step pointers that Chain
// hands out stay valid.
const std::map<std::int64_t, Step>& Steps() {
  static const std::map<std::int64_t, Step> steps = {
      {26, Step{27, BuildDatabase, VerifyDatabase}},
  };
  return steps;
}

// The steps from `from` to the current version, or a refusal.
base::Result<std::vector<std::pair<std::int64_t, const Step*>>> Chain(std::int64_t from) {
  std::vector<std::pair<std::int64_t, const Step*>> chain;
  // From 26 with a current version of 27 the entry for 26 is taken, current becomes 27 and the
  // loop ends with one step. From 25 or 28 there is no entry, so the upgrade is refused.
  for (std::int64_t current = from; current != db::kSchemaVersion;) {
    auto it = Steps().find(current);
    // Requiring a target above current makes the loop end, and the upper bound keeps it from
    // jumping past the version it waits for.
    if (it == Steps().end() || it->second.to <= current || it->second.to > db::kSchemaVersion || !it->second.convert ||
        !it->second.verify) {
      return base::Fail(
          base::Errorf("%w: 不支持 schema %d 升级到 schema %d", ErrMigrationRefused, from, db::kSchemaVersion));
    }
    chain.emplace_back(current, &it->second);
    current = it->second.to;
  }
  return chain;
}

// 0 when the path exists, ENOENT when it does not, another errno when the
// check failed.
int StatErrno(const std::string& path) {
  // lstat does not follow links, so a dangling symlink counts as an existing name.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

base::Error RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::PathError("remove", path, errno);
}

base::Error SyncDirectoryAt(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::PathError("open", dir, errno);
  base::Error err = SyncDirectory(fd.get());
  // The descriptor is released from its owner first, so the destructor does not close it a second
  // time, and a failing close can still be reported.
  if (::close(fd.release()) != 0) err = base::Join({err, base::PathError("close", dir, errno)});
  return err;
}

base::Error SyncFile(const std::string& path) {
  // With O_NOFOLLOW a symlink in the last path component fails the open instead of having its
  // target flushed.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return base::PathError("open", path, errno);
  base::Error err;
  if (::fsync(fd.get()) != 0) err = base::PathError("sync", path, errno);
  if (::close(fd.release()) != 0) err = base::Join({err, base::PathError("close", path, errno)});
  return err;
}

// A new directory "<prefix><random>" with mode 0700.
base::Result<std::string> MakeTempDir(const std::string& prefix) {
  // mkdir tests and creates in one step, so a name cannot be taken in between. Only a collision is
  // retried with new random digits; another error ends the loop at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = prefix + base::RandomHex(8);
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return base::Fail(base::PathError("mkdir", path, errno));
  }
  return base::Fail(base::PathError("mkdir", prefix + "*", EEXIST));
}

base::Error RemoveTree(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failures without throwing, and a path that is already gone is
  // no error.
  fs::remove_all(path, ec);
  if (ec) return base::PathError("remove", path, ec.value());
  return {};
}

// A connection with a busy timeout of 0 (read-only or read-write).
base::Result<db::Conn> OpenNoWait(const std::string& path, bool read_only) {
  // Neither mode includes SQLITE_OPEN_CREATE, so a missing file is an error and not a new empty
  // database.
  auto conn = db::Conn::Open(path, read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
  if (!conn) return conn;
  // With no timeout a locked database fails at once as busy instead of waiting for the other
  // holder.
  if (auto err = conn->ExecScript(R"sql(PRAGMA busy_timeout = 0)sql"); !err.ok()) {
    (void)conn->Close();
    return base::Fail(err);
  }
  return conn;
}

// The whole of `source` copied into the new file `target` in one step of
// SQLite's online backup.
base::Error BackupSQLite(db::Conn& source, const std::string& target) {
  auto out = db::Conn::Open(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!out) return out.error();
  sqlite3_backup* backup = sqlite3_backup_init(out->raw(), "main", source.raw(), "main");
  if (backup == nullptr) {
    base::Error err = out->LastError();
    return base::Join({err, out->Close()});
  }
  // -1 asks for all remaining pages in one call. SQLITE_DONE is then the only success; even
  // SQLITE_OK would mean that pages are left.
  const int step = sqlite3_backup_step(backup, -1);
  // Needed after a failed step too, since it frees the backup object, and it has to come before
  // the target connection is closed.
  const int finish = sqlite3_backup_finish(backup);
  base::Error err;
  if (step != SQLITE_DONE) err = db::SqliteResultError(step);
  if (finish != SQLITE_OK) err = base::Join({err, db::SqliteErrorFrom(out->raw(), finish)});
  return base::Join({err, out->Close()});
}

// The state of a single run. temp_dir_ and ready_path_ double as cleanup marks: Attempt sets them
// when the path may exist, and Execute removes whatever they name.
class Migration {
 public:
  // log_ is bound through config_, so config_ has to stay declared before it, and the logger must
  // not be null; Run sets a default before applying the options.
  Migration(std::string data_dir, Result& result, Config config)
      : data_dir_(std::move(data_dir)), result_(result), config_(std::move(config)), log_(*config_.logger) {}

  base::Error Execute() {
    base::Error err = Attempt();
    if (!ready_path_.empty()) {
      // After a successful swap the ready file has become the live database, so ENOENT is the
      // normal outcome here.
      if (::unlink(ready_path_.c_str()) != 0 && errno != ENOENT) {
        err = base::Join({err, base::PathError("remove", ready_path_, errno)});
      }
    }
    // Still set only when Attempt stopped before its own removal of the directory had succeeded.
    if (!temp_dir_.empty()) err = base::Join({err, RemoveTree(temp_dir_)});
    // Closed last, so the guard spans the replacement, a possible rollback and the cleanup.
    if (guard_) guard_->Close();
    if (err) log_.Error("data migration failed", {{"error", err.message()}, {"backup", result_.backup_path}});
    return err;
  }

 private:
  base::Error Stage(std::string_view name) {
    // Logged before the hook is asked, so the log also names a stage that the hook stopped.
    log_.Info("data migration stage", {{"stage", name}});
    if (config_.before_stage) return config_.before_stage(name);
    return {};
  }

  base::Error Attempt() {
    std::error_code ec;
    const fs::path absolute = fs::absolute(data_dir_, ec);
    if (ec) return base::PathError("abs", data_dir_, ec.value());
    // Purely textual: "/data/x/../y/" becomes "/data/y/" and then, without the slash, "/data/y".
    // Symlinks are not resolved, and the size test below keeps "/" itself intact.
    data_dir_ = absolute.lexically_normal().string();
    if (data_dir_.size() > 1 && data_dir_.ends_with('/')) data_dir_.pop_back();
    log_.Info("inspect data schema", {{"directory", data_dir_}});
    auto version = db::InspectSchema(data_dir_);
    if (!version) return version.error();
    // Both are set to the version found, so a run that fails later still reports an unchanged
    // to_version.
    result_.from_version = result_.to_version = *version;
    if (*version == 0 || *version == db::kSchemaVersion) {
      log_.Info("data migration not needed", {{"version", *version}});
      return {};
    }
    // Resolved before the guard and the backup, so an unsupported version is refused before this
    // run creates a file.
    auto chain = Chain(*version);
    if (!chain) return chain.error();

    const std::string db_path = (fs::path(data_dir_) / kDatabaseName).string();
    WRENMOOR_RETURN_IF_ERROR(Stage("guard"));
    auto guard = SourceGuard::Make(data_dir_, &log_);
    if (!guard) return guard.error();
    guard_ = std::move(*guard);

    WRENMOOR_RETURN_IF_ERROR(Stage("backup"));
    auto backup = BackupSource(db_path, *version);
    if (!backup) return backup.error();
    // Stored as soon as the backup is complete, so that the error record of a later failure can
    // name it. Cleanup does not remove it.
    result_.backup_path = *backup;
    log_.Info("data migration backup ready", {{"backup", *backup}});

    // Made inside the data directory so that the result can later be renamed over the live
    // database; rename does not work across file systems.
    auto temp = MakeTempDir((fs::path(data_dir_) / ".wrenmoor-migrate-").string());
    if (!temp) return temp.error();
    temp_dir_ = *temp;

    WRENMOOR_RETURN_IF_ERROR(Stage("snapshot"));
    auto snapshot = SnapshotSource(db_path);
    if (!snapshot) return snapshot.error();

    // The input of the next step: first the snapshot, then the database each step has written.
    std::string source = *snapshot;
    for (const auto& [from, step] : *chain) {
      log_.Info("upgrade data schema", {{"from", from}, {"to", step->to}});
      const std::string step_dir = (fs::path(temp_dir_) / base::Sprintf("schema%d", step->to)).string();
      if (::mkdir(step_dir.c_str(), 0700) != 0) return base::PathError("mkdir", step_dir, errno);
      WRENMOOR_RETURN_IF_ERROR(Stage("convert"));
      auto converted = step->convert(source, step_dir);
      if (!converted) return converted.error();
      Result step_result = std::move(*converted);
      WRENMOOR_RETURN_IF_ERROR(Stage("verify"));
      WRENMOOR_RETURN_IF_ERROR(step->verify(step_dir, step_result));
      // Only the last step's output has the schema the application opens, so intermediate
      // databases skip this check.
      if (step->to == db::kSchemaVersion) {
        log_.Info("verify migrated database with current application schema");
        WRENMOOR_RETURN_IF_ERROR(VerifyCurrentDatabase(step_dir, step_result.rows));
      }
      // These fields describe the latest step and are overwritten, while warnings and
      // cleared_snapshots add up over all steps.
      result_.rows = step_result.rows;
      result_.profiles = step_result.profiles;
      result_.validated = step_result.validated;
      result_.unsupported = step_result.unsupported;
      result_.unconfigured = step_result.unconfigured;
      result_.warnings.insert(result_.warnings.end(), step_result.warnings.begin(), step_result.warnings.end());
      result_.cleared_snapshots += step_result.cleared_snapshots;
      const std::string step_db = (fs::path(step_dir) / kDatabaseName).string();
      WRENMOOR_RETURN_IF_ERROR(Stage("checkpoint"));
      // Has to come before the file is handed on, because only the main file is moved out at the
      // end; rows still in a -wal file would be deleted with the temporary directory.
      WRENMOOR_RETURN_IF_ERROR(Checkpoint(step_db));
      // Reads the version from the written file, so a step that ends without setting its target
      // schema is caught before the next one or the swap.
      auto produced = db::InspectSchema(step_dir);
      if (!produced) return produced.error();
      if (*produced != step->to) {
        return base::Errorf("升级步骤 schema %d → %d 输出了 schema %d", from, step->to, *produced);
      }
      source = step_db;
    }

    // Both checks come after the conversion, which takes time. A change made to the live database
    // meanwhile is not in the converted copy and would be lost by the swap.
    WRENMOOR_RETURN_IF_ERROR(RefuseRunningBrowsers(data_dir_, &log_));
    WRENMOOR_RETURN_IF_ERROR(guard_->Unchanged());

    // Set before the rename so that Execute covers both outcomes. The name is a sibling of the
    // temporary directory, which can then be deleted without touching the result.
    ready_path_ = temp_dir_ + "-ready";
    if (::rename(source.c_str(), ready_path_.c_str()) != 0) return base::PathError("rename", source, errno);
    WRENMOOR_RETURN_IF_ERROR(SyncDirectoryAt(data_dir_));
    // Done before the swap, so a failure to remove the directory ends the run while the live
    // database is still the old one.
    WRENMOOR_RETURN_IF_ERROR(RemoveTree(temp_dir_));
    temp_dir_.clear();

    WRENMOOR_RETURN_IF_ERROR(Stage("replace"));
    ReplacementOperations ops = config_.replacement;
    ops.logger = &log_;
    WRENMOOR_RETURN_IF_ERROR(ReplaceDatabase(ready_path_, db_path, result_.backup_path, ops));

    // Reached only after the replacement succeeded, so migrated is never true for a run that was
    // rolled back.
    result_.to_version = db::kSchemaVersion;
    result_.migrated = true;
    for (const std::string& warning : result_.warnings) log_.Warn("data migration warning", {{"detail", warning}});
    log_.Info("data migration completed", {{"from", result_.from_version},
                                           {"to", static_cast<std::int64_t>(db::kSchemaVersion)},
                                           {"profiles", result_.profiles},
                                           {"backup", result_.backup_path}});
    return {};
  }

  // Copies the live database and each side file that is not missing through
  // the guard to `target` plus the same suffix; the copies made so far are
  // returned in `made` also on failure.
  base::Error CopyLiveFiles(const std::string& db_path, const std::string& target, std::vector<std::string>& made) {
    // The empty suffix is the main file, which is copied without an existence check. For the side
    // files only ENOENT means skip; after another lstat error the copy is still attempted.
    for (std::string_view suffix : {std::string_view(), kSideSuffixes[0], kSideSuffixes[1]}) {
      const std::string live = db_path + std::string(suffix);
      if (!suffix.empty()) {
        const int e = StatErrno(live);
        if (e == ENOENT) continue;
      }
      const std::string copy = target + std::string(suffix);
      WRENMOOR_RETURN_IF_ERROR(guard_->Copy(live, copy));
      // Listed only after the copy succeeded, so BackupSource does not delete a file that this run
      // did not make.
      made.push_back(copy);
    }
    return {};
  }

  // Picks a free name, copies, and only then confirms that the source stayed the same, so the
  // files belong to one state. On failure the copies made are removed again.
  base::Result<std::string> BackupSource(const std::string& db_path, std::int64_t version) {
    const std::string base_name = base::Sprintf("%s.schema%d.bak", db_path, version);
    std::string candidate = base_name;
    for (int counter = 0;; ++counter) {
      bool taken = false;
      // One taken name out of the three rejects the candidate. Otherwise a leftover -wal of an
      // older backup could end up beside the new main file.
      for (std::string_view suffix : {std::string_view(), kSideSuffixes[0], kSideSuffixes[1]}) {
        const std::string path = candidate + std::string(suffix);
        const int e = StatErrno(path);
        if (e == 0) {
          taken = true;
          break;
        }
        if (e != ENOENT) return base::Fail(base::PathError("lstat", path, e));
      }
      if (!taken) break;
      const base::Time now = base::Time::Now();
      const auto c = now.civil();
      // A taken "wrenmoor.db.schema26.bak" is followed by a name such as
      // "wrenmoor.db.schema26.bak.20300102T030405.000000006-0". The counter keeps candidates
      // distinct even if the clock does not advance.
      candidate = base::Sprintf("%s.%04d%02d%02dT%02d%02d%02d.%09d-%d", base_name, c.year, c.month, c.day, c.hour,
                                c.minute, c.second, now.nanosecond(), counter);
    }
    std::vector<std::string> made;
    base::Error err = CopyLiveFiles(db_path, candidate, made);
    if (!err) err = guard_->Unchanged();
    if (!err) err = SyncDirectoryAt(data_dir_);
    if (err) {
      for (const std::string& path : made) err = base::Join({err, RemoveIfPresent(path)});
      return base::Fail(err);
    }
    return candidate;
  }

  // Merges the main file and its log into one file for the first step. SQLite works on a private
  // copy because opening a WAL database, even for reading, can create or change its side files.
  base::Result<std::string> SnapshotSource(const std::string& db_path) {
    const std::string source = (fs::path(temp_dir_) / "source.db").string();
    std::vector<std::string> made;
    // The copies keep their suffixes, so SQLite finds source.db-wal next to source.db and reads
    // the rows in it.
    WRENMOOR_RETURN_IF_ERROR(CopyLiveFiles(db_path, source, made));
    const std::string snapshot = (fs::path(temp_dir_) / "snapshot.db").string();
    auto conn = OpenNoWait(source, true);
    if (!conn) return base::Fail(conn.error());
    base::Error err = BackupSQLite(*conn, snapshot);
    err = base::Join({err, conn->Close()});
    if (err) return base::Fail(err);
    return snapshot;
  }

  // The application's own open of the step's database: the whole schema
  // checked, every table's rows counted; the profiles' states as the step
  // wrote them are put back afterwards (the open resets running states).
  base::Error VerifyCurrentDatabase(const std::string& step_dir, const std::map<std::string, std::int64_t>& rows) {
    // Read through a plain connection, which is closed before the application's open can reset the
    // running states.
    std::vector<std::pair<std::string, std::string>> states;
    {
      auto conn = OpenNoWait((fs::path(step_dir) / kDatabaseName).string(), true);
      if (!conn) return conn.error();
      base::Error err;
      {
        auto st = conn->Query(R"sql(SELECT id,status FROM profiles)sql");
        if (!st) {
          err = st.error();
        } else {
          for (;;) {
            auto more = st->Step();
            if (!more) {
              err = more.error();
              break;
            }
            if (!*more) break;
            states.emplace_back(st->Text(0), st->Text(1));
          }
        }
      }
      err = base::Join({err, conn->Close()});
      if (err) return err;
    }
    auto store = db::DB::Open(step_dir);
    if (!store) return base::Errorf("应用打开迁移库失败: %w", store.error());
    base::Error err;
    for (const auto& [table, expected] : rows) {
      // A table name cannot be bound as a parameter, so it is quoted into the text.
      auto counted = (*store)->QueryInt64("SELECT COUNT(*) FROM " + QuoteIdentifier(table));
      if (!counted) {
        err = counted.error();
        break;
      }
      const std::int64_t n = counted->value_or(0);
      if (n != expected) {
        err = base::Errorf("%s 行数不一致: %d != %d", table, n, expected);
        break;
      }
    }
    if (!err && !states.empty()) {
      // One transaction for all rows, so that either every saved status is put back or none is.
      err = (*store)->InImmediateTx([&](db::Tx& tx) -> base::Error {
        for (const auto& [id, status] : states) {
          WRENMOOR_RETURN_IF_ERROR(tx->Exec(R"sql(UPDATE profiles SET status=? WHERE id=?)sql", status, id));
        }
        return {};
      });
    }
    return base::Join({err, (*store)->Close()});
  }

  // Leaves the step's database as one file without a write-ahead log.
  base::Error Checkpoint(const std::string& path) {
    auto conn = OpenNoWait(path, false);
    if (!conn) return conn.error();
    base::Error err;
    {
      // A blocked checkpoint does not fail the statement: it returns a row whose first column is
      // 1, hence the check of the value besides the two error checks.
      auto st = conn->Query(R"sql(PRAGMA wal_checkpoint(TRUNCATE))sql");
      if (!st) {
        err = st.error();
      } else if (auto row = st->Step(); !row) {
        err = row.error();
      } else if (*row && st->Int64(0) != 0) {
        err = base::Error::New("temporary database checkpoint is busy");
      }
    }
    // Leaving WAL mode removes the -wal and -shm files. It runs after the block above so that the
    // checkpoint statement is gone by then.
    if (!err) err = conn->ExecScript(R"sql(PRAGMA journal_mode=DELETE)sql");
    err = base::Join({err, conn->Close()});
    if (err) return err;
    // The content is flushed here, before a rename can make this file the live database.
    return SyncFile(path);
  }

  std::string data_dir_;
  Result& result_;
  Config config_;
  base::log::Logger& log_;
  std::unique_ptr<SourceGuard> guard_;
  std::string temp_dir_;
  std::string ready_path_;
};

}  // namespace

ReplacementOperations DefaultReplacementOperations() {
  ReplacementOperations ops;
  // Reports a missing file as an error too; ReplaceDatabase is the one that tolerates ErrNotExist.
  ops.remove = [](const std::string& path) -> base::Error {
    if (::unlink(path.c_str()) != 0) return base::PathError("remove", path, errno);
    return {};
  };
  ops.rename = [](const std::string& from, const std::string& to) -> base::Error {
    if (::rename(from.c_str(), to.c_str()) != 0) return base::PathError("rename", from, errno);
    return {};
  };
  // CopyFile creates its target exclusively, so a restore fails rather than overwriting an
  // existing file.
  ops.restore = CopyFile;
  ops.sync = SyncDirectory;
  return ops;
}

// Only the pointer is kept, so the logger has to outlive the run.
Option WithLogger(base::log::Logger* logger) {
  return [logger](Config& config) {
    if (logger != nullptr) config.logger = logger;
  };
}

base::Error Run(const std::string& data_dir, Result& result, const std::vector<Option>& options) {
  result = {};
  Config config;
  // The default comes first so that options can override it, and the replacement's logger is
  // copied after them to get the final choice.
  config.logger = &base::log::Default();
  for (const Option& option : options) option(config);
  config.replacement.logger = config.logger;
  Migration run(data_dir, result, std::move(config));
  return run.Execute();
}

base::Error SyncDirectory(int dir_fd) {
  // Only a descriptor is known here, so the error carries the reason without a path.
  if (::fsync(dir_fd) != 0) return base::Error::New(base::ErrnoReason(errno));
  return {};
}

base::Error CopyFile(const std::string& source, const std::string& target) {
  base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::PathError("open", source, errno);
  return CopyToNewFile(in.get(), source, target);
}

// Up to the removal of the side files an error returns directly, as nothing has changed yet. From
// there on errors are collected in err and lead to the rollback.
base::Error ReplaceDatabase(const std::string& ready_path, const std::string& db_path, const std::string& backup_path,
                            const ReplacementOperations& ops) {
  const std::string dir = fs::path(db_path).parent_path().string();
  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return base::PathError("open", dir, errno);
  // Flushes the directory entries, those of the ready file and the backup included, before the
  // first live file is removed.
  WRENMOOR_RETURN_IF_ERROR(ops.sync(dir_fd.get()));
  // The mode is remembered for the rollback, since the restored copy is created with 0600.
  struct stat live {};
  if (::stat(db_path.c_str(), &live) != 0) return base::PathError("stat", db_path, errno);

  base::Error err;
  bool renamed = false;
  // The old log must be gone before the new database takes the name, because SQLite would pair a
  // -wal file with whatever database it lies beside.
  for (std::string_view suffix : kSideSuffixes) {
    if (auto e = ops.remove(db_path + std::string(suffix)); e && !e.Is(base::ErrNotExist)) {
      err = e;
      break;
    }
  }
  if (!err) {
    // rename replaces the name atomically, so db_path refers to either the old file or the new
    // one.
    err = ops.rename(ready_path, db_path);
    renamed = !err;
  }
  if (!err) err = ops.sync(dir_fd.get());
  if (!err) return {};

  // The rollback.
  if (ops.logger != nullptr) {
    ops.logger->Warn("restore original database after replacement failure", {{"error", err.message()}});
  }
  std::vector<base::Error> errors = {err};
  bool recovery_required = false;
  // For failures of the rollback itself, which leave the original files not fully restored.
  auto add = [&](base::Error e) {
    errors.push_back(std::move(e));
    recovery_required = true;
  };
  // Set when the main file could not be put back. The side files are then left out, since they
  // would lie beside the new database they do not belong to.
  bool stopped = false;
  if (renamed) {
    // The backup is copied to a second name and renamed, so db_path does not hold a half-written
    // file if the copy fails.
    const std::string rollback = ready_path + ".rollback";
    if (auto e = ops.restore(backup_path, rollback)) {
      add(base::Errorf("恢复原数据库失败，保留备份供手动回滚: %w", e));
      stopped = true;
    } else if (::chmod(rollback.c_str(), live.st_mode & 07777) != 0) {
      add(base::PathError("chmod", rollback, errno));
      stopped = true;
    } else if (auto e = ops.rename(rollback, db_path)) {
      add(base::Errorf("恢复原数据库失败，保留备份供手动回滚: %w", e));
      stopped = true;
    }
    // ENOENT is normal after the rename. A failed removal is reported without asking for recovery,
    // as it says nothing about the database.
    if (::unlink(rollback.c_str()) != 0 && errno != ENOENT) {
      errors.push_back(base::PathError("remove", rollback, errno));
    }
  }
  if (!stopped) {
    for (std::string_view suffix : kSideSuffixes) {
      const std::string live_side = db_path + std::string(suffix);
      const std::string backup_side = backup_path + std::string(suffix);
      // A side file still in place was never removed and is the original. If removing -shm failed,
      // -wal is copied back from the backup and -shm is skipped here.
      if (const int e = StatErrno(live_side); e != ENOENT) {
        if (e != 0) add(base::Errorf("检查原 %s 失败: %w", suffix, base::PathError("lstat", live_side, e)));
        continue;
      }
      const int b = StatErrno(backup_side);
      // The backup lacks a side file only if the live database had none when it was copied.
      if (b == ENOENT) continue;
      if (b != 0) {
        add(base::Errorf("检查备份 %s 失败: %w", suffix, base::PathError("lstat", backup_side, b)));
        continue;
      }
      if (auto e = ops.restore(backup_side, live_side)) {
        add(base::Errorf("恢复原 %s 失败，保留备份供手动回滚: %w", suffix, e));
      }
    }
    if (auto e = ops.sync(dir_fd.get())) add(e);
  }
  if (recovery_required) errors.push_back(ErrRecoveryRequired);
  // A clean rollback leaves just the first error, which is returned as it is. Otherwise the errors
  // are joined in the order they occurred, with ErrRecoveryRequired last.
  if (errors.size() == 1) return err;
  return base::Join(std::move(errors));
}

}  // namespace wrenmoor::migrate
