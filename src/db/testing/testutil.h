// Helpers shared by the store's tests.
#pragma once

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/testing/temp_dir.h"
#include "db/sqlite.h"

extern char** environ;

namespace wrenmoor::db::testing {

using base::testing::TempDir;

// The bytes of a file, or nullopt when it does not exist.
inline std::optional<std::string> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The database, its WAL and its shared-memory file, as they are on disk.
struct FileSet {
  std::optional<std::string> db, wal, shm;
  static FileSet Of(const std::string& db_path) {
    return {ReadBytes(db_path), ReadBytes(db_path + "-wal"), ReadBytes(db_path + "-shm")};
  }
  bool operator==(const FileSet&) const = default;
};

// Damages a database file as a failing disk does: inverts the last 64 bytes
// of the root page of a table or index, the cells SQLite reads first. The
// file must be closed (no WAL).
inline void FlipRootPage(const std::string& db_path, const std::string& object) {
  std::int64_t page = 0, page_size = 0;
  {
    auto conn = Conn::Open(db_path, SQLITE_OPEN_READONLY);
    ASSERT_TRUE(conn.has_value());
    auto root = conn->QueryInt64("SELECT rootpage FROM sqlite_master WHERE name = ?", object);
    auto size = conn->QueryInt64("PRAGMA page_size");
    ASSERT_TRUE(root && root->has_value() && size && size->has_value()) << object;
    page = **root;
    page_size = **size;
  }
  std::fstream file(db_path, std::ios::in | std::ios::out | std::ios::binary);
  const std::streamoff at = page * page_size - 64;
  std::string bytes(64, '\0');
  file.seekg(at);
  file.read(bytes.data(), 64);
  for (char& b : bytes) b = static_cast<char>(~b);
  file.seekp(at);
  file.write(bytes.data(), 64);
  ASSERT_TRUE(file.good());
}

// Runs the sqlite3 command-line shell on a database; its exit status.
inline int SqliteShell(const std::string& db_path, const std::string& sql) {
  std::vector<std::string> args = {"sqlite3", "-bail", db_path, sql};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sqlite3", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Forks `count` processes, lets them all go at the same moment, and runs
// body(i) in process i; a false result or an error text printed by body
// makes that process exit 1. The exit statuses, in order (-1: no normal exit).
inline std::vector<int> RunTogether(int count, const std::function<bool(int)>& body) {
  std::vector<int> statuses;
  int gate[2];
  if (::pipe(gate) != 0) return statuses;
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      (void)!::read(gate[0], &byte, 1);  // returns when the parent closes the pipe
      const bool ok = body(i);
      std::fflush(nullptr);
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    const bool exited = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status);
    statuses.push_back(exited ? WEXITSTATUS(status) : -1);
  }
  statuses.resize(static_cast<std::size_t>(count), -1);
  return statuses;
}

}  // namespace wrenmoor::db::testing
