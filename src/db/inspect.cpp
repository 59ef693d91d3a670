// The read-only inspection of a database file's schema version.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/sprintf.h"
#include "base/temp_dir.h"
#include "db/migrate.h"
#include "sqliteuri/uri.h"

namespace wrenmoor::db {

namespace fs = std::filesystem;

namespace {

std::string JoinPath(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / fs::path(name)).string();
}

// `format` (with one %w) wrapping "<op> <path>: <reason>".
base::Error Errno(std::string_view format, std::string_view op, const std::string& path, int e) {
  return base::Errorf(format, base::PathError(op, path, e));
}

// Copies source to a new file destination (exclusive, 0600). The source is
// read through SQLite's own file layer: while a connection of this process
// holds locks on that file, SQLite keeps the descriptor open instead of
// closing it, so the copy costs no connection its record locks.
base::Error CopySchemaInspectionFile(const std::string& source, const std::string& destination) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  std::string full(static_cast<std::size_t>(vfs->mxPathname) + 1, '\0');
  // SQLITE_OK_SYMLINK: the name went through a symbolic link, which SQLite
  // followed; the full name is the file's own.
  const int named = vfs->xFullPathname(vfs, source.c_str(), static_cast<int>(full.size()), full.data());
  if (named != SQLITE_OK && named != SQLITE_OK_SYMLINK) {
    return Errno("read schema inspection source: %w", "open", source, errno);
  }
  full.resize(std::char_traits<char>::length(full.c_str()));
  // A main database name in SQLite's layout, for the file layer's URI lookups.
  sqlite3_filename name = sqlite3_create_filename(full.c_str(), "", "", 0, nullptr);
  if (name == nullptr) return Errno("read schema inspection source: %w", "open", source, ENOMEM);
  std::unique_ptr<char[]> storage(new char[static_cast<std::size_t>(vfs->szOsFile)]());
  auto* file = reinterpret_cast<sqlite3_file*>(storage.get());
  int out_flags = 0;
  errno = 0;
  int rc = vfs->xOpen(vfs, name, file, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY, &out_flags);
  const int open_errno = errno;
  sqlite3_free_filename(name);
  if (rc != SQLITE_OK) {
    if (file->pMethods != nullptr) file->pMethods->xClose(file);
    return Errno("read schema inspection source: %w", "open", source, open_errno != 0 ? open_errno : EIO);
  }
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, base::kFileMode);
  if (out < 0) {
    auto err = Errno("create schema inspection copy: %w", "open", destination, errno);
    file->pMethods->xClose(file);
    return err;
  }
  base::Error copy_err;
  sqlite3_int64 size = 0;
  if (file->pMethods->xFileSize(file, &size) != SQLITE_OK) copy_err = base::PathError("read", source, EIO);
  std::vector<char> buf(1 << 16);
  for (sqlite3_int64 offset = 0; copy_err.ok() && offset < size;) {
    const int n = static_cast<int>(std::min<sqlite3_int64>(static_cast<sqlite3_int64>(buf.size()), size - offset));
    rc = file->pMethods->xRead(file, buf.data(), n, offset);
    if (rc != SQLITE_OK) {
      // A short read means the file shrank meanwhile; the caller notices
      // the change and tries again.
      copy_err = base::PathError("read", source, EIO);
      break;
    }
    for (int done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        copy_err = base::PathError("write", destination, errno);
        break;
      }
      done += static_cast<int>(w);
    }
    offset += n;
  }
  base::Error close_out = ::close(out) == 0 ? base::Error() : base::PathError("close", destination, errno);
  base::Error close_in =
      file->pMethods->xClose(file) == SQLITE_OK ? base::Error() : base::PathError("close", source, EIO);
  return base::Join({copy_err, close_out, close_in});
}

base::Result<std::int64_t> ReadInspectedVersion(Conn& conn) {
  auto st = conn.Prepare(
      R"sql(SELECT COUNT(*), COALESCE(SUM(name='schema_migrations'),0)
        FROM sqlite_master WHERE type='table' AND
        name NOT LIKE 'sqlite_%')sql");
  base::Result<bool> row = st ? st->Step() : base::Result<bool>(base::Fail(st.error()));
  if (!row) return base::Fail(base::Errorf("inspect existing database tables: %w", row.error()));
  std::int64_t tables = *row ? st->Int64(0) : 0;
  bool marker = *row && st->Int64(1) > 0;
  if (tables == 0) return 0;
  if (!marker) return base::Fail(base::Errorf("%w: missing schema marker", ErrUnsupportedSchema));
  auto version = conn.QueryInt64(R"sql(SELECT MAX(version) FROM schema_migrations)sql");
  if (!version) return base::Fail(base::Errorf("read existing schema version: %w", version.error()));
  if (version->has_value() && **version > 0) return **version;
  return base::Fail(ValidateSchemaVersion(version->value_or(0), version->has_value()));
}

// SQLite's quick check of the whole file; its first finding refuses it.
base::Error QuickCheck(Conn& conn) {
  auto finding = conn.QueryText(R"sql(PRAGMA quick_check(1))sql");
  if (!finding) return base::Errorf("%w: quick check: %w", ErrUnsupportedSchema, finding.error());
  const std::string first = finding->value_or("");
  if (first == "ok") return {};
  return base::Errorf("%w: quick check: %w: %s", ErrUnsupportedSchema, ErrDatabaseDamaged, first);
}

}  // namespace

namespace {

// What stat says of one file: enough to notice any write, replacement or
// removal between two looks.
struct FileState {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileState&) const = default;
};

base::Result<FileState> StatFile(const std::string& path, std::string_view format) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileState{};
    return base::Fail(Errno(format, "stat", path, errno));
  }
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return FileState{true, st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

struct InspectedFiles {
  FileState db, wal;
  bool operator==(const InspectedFiles&) const = default;
};

base::Result<InspectedFiles> StatInspectedFiles(const std::string& path) {
  WRENMOOR_ASSIGN_OR_RETURN(auto db, StatFile(path, "inspect existing database: %w"));
  WRENMOOR_ASSIGN_OR_RETURN(auto wal, StatFile(path + "-wal", "inspect existing database WAL: %w"));
  return InspectedFiles{db, wal};
}

// One reading of the version: from a private copy of the database and its
// WAL when the WAL holds anything, otherwise from the file itself, opened
// immutable (SQLite takes no locks and writes nothing).
base::Result<std::int64_t> ReadSchemaVersionOnce(const std::string& path, bool through_copy, bool quick_check) {
  std::string tmp_dir;
  auto remove_tmp = [&]() -> base::Error {
    if (tmp_dir.empty()) return {};
    std::error_code ec;
    fs::remove_all(tmp_dir, ec);
    if (ec) return base::Error::New("unlinkat " + tmp_dir + ": " + ec.message());
    return {};
  };

  std::string uri;
  if (through_copy) {
    const std::string pattern = (base::SystemTempDir() / "wrenmoor-schema-check-XXXXXX").string();
    std::string tmpl = pattern;
    // The pattern, not what mkdtemp left of it: the same failure reads the
    // same each time.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return base::Fail(Errno("create schema inspection directory: %w", "mkdirtemp", pattern, errno));
    }
    tmp_dir = tmpl;
    const std::string copy = JoinPath(tmp_dir, kDatabaseFileName);
    base::Error err = CopySchemaInspectionFile(path, copy);
    if (err.ok()) err = CopySchemaInspectionFile(path + "-wal", copy + "-wal");
    if (!err.ok()) return base::Fail(base::Join({err, remove_tmp()}));
    uri = sqliteuri::FromPath(copy) + "?mode=ro";
  } else {
    uri = sqliteuri::FromPath(path) + "?mode=ro&immutable=1";
  }

  auto conn = Conn::Open(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) {
    return base::Fail(base::Join({base::Errorf("open schema inspection: %w", conn.error()), remove_tmp()}));
  }
  auto version = ReadInspectedVersion(*conn);
  if (version && *version > 0 && quick_check) {
    if (base::Error found = QuickCheck(*conn)) version = base::Fail(found);
  }
  base::Error close_err = conn->Close();
  base::Error rm_err = remove_tmp();
  if (!version) return base::Fail(base::Join({version.error(), close_err, rm_err}));
  if (!close_err.ok() || !rm_err.ok()) return base::Fail(base::Join({close_err, rm_err}));
  return version;
}

// How long an inspection waits for files that another process keeps
// writing to hold still.
constexpr auto kInspectionSettleTime = std::chrono::seconds(5);
// The pause between two readings. It is longer than the granularity of file
// times, so that a write during the later reading changes them.
constexpr auto kInspectionRetryPause = std::chrono::milliseconds(10);

}  // namespace

namespace {

base::Result<std::int64_t> InspectSchemaOf(const std::string& data_dir, bool quick_check) {
  const std::string path = JoinPath(data_dir, kDatabaseFileName);
  // Another process may write, checkpoint or remove the files while they
  // are read, so a reading counts only when the files did not change
  // around it. A refusal must moreover be seen twice, a pause apart, from
  // the same unchanged files: a write that left the file times as they were
  // cannot hide behind both readings.
  const auto deadline = std::chrono::steady_clock::now() + kInspectionSettleTime;
  std::optional<InspectedFiles> refused_at;
  std::string refusal;
  for (;;) {
    WRENMOOR_ASSIGN_OR_RETURN(auto before, StatInspectedFiles(path));
    if (!before.db.present || before.db.size == 0) return 0;
    auto version = ReadSchemaVersionOnce(path, before.wal.present && before.wal.size > 0, quick_check);
    WRENMOOR_ASSIGN_OR_RETURN(auto after, StatInspectedFiles(path));
    const bool settled = before == after;
    if (settled && version) return version;
    if (settled) {
      if (refused_at == after && refusal == version.error().message()) return version;
      refused_at = after;
      refusal = version.error().message();
    } else {
      refused_at.reset();
    }
    if (std::chrono::steady_clock::now() >= deadline) return version;
    std::this_thread::sleep_for(kInspectionRetryPause);
  }
}

}  // namespace

base::Result<std::int64_t> InspectSchema(const std::string& data_dir) { return InspectSchemaOf(data_dir, false); }

base::Result<std::int64_t> InspectSchemaAndQuickCheck(const std::string& data_dir) {
  return InspectSchemaOf(data_dir, true);
}

}  // namespace wrenmoor::db
