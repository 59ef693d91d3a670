// The guard over a data directory while the migration reads it: no browser
// of the old version may run on one of its profiles, no other process may
// hold the database or a lock file, and the files must not change until
// the new database is in place.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "base/result.h"
#include "migrate/errors.h"

namespace wrenmoor::migrate {

// The profiles found running or in doubt, each once, and one finding per
// entry, both in order of discovery.
struct BrowsersRunning : base::ErrorDetail {
  std::vector<std::string> profile_ids;
  std::vector<std::string> details;
  void Add(const std::string& profile_id, std::string detail);
  // ErrBrowsersRunning, ": " and the details joined by "; "; nil without
  // details.
  base::Error ToError() const;
};

// Whether a process id names a live process (signal 0; EPERM counts as
// alive).
base::Result<bool> ProcessAlive(std::int64_t pid);

struct LockJudgement {
  bool live = false;
  std::string detail;
};
// A browser singleton link: live unless it names another host or a dead
// process. `host` is this machine's name (empty when the lookup failed with
// `host_error`).
LockJudgement SingletonLockLive(const std::string& link, const std::string& host, const base::Error& host_error);

// The profile a guarded path belongs to, or "".
std::string ProfileIDForGuardPath(const std::string& data_dir, const std::string& path);

// No error, an error carrying BrowsersRunning (Is ErrBrowsersRunning), or
// another failure. Stale locks and records are logged to `logger` (the
// process-wide log when null).
base::Error RefuseRunningBrowsers(const std::string& data_dir, base::log::Logger* logger = nullptr);

// Copies everything from the open `source_fd` (from its current offset) to
// the new file `target`: created exclusively with mode 0600, flushed, and
// removed again on failure.
base::Error CopyToNewFile(int source_fd, const std::string& source, const std::string& target);

class SourceGuard {
 public:
  // Refuses running browsers, then opens and locks the database, its side
  // files and every lock file and process record, digesting each.
  static base::Result<std::unique_ptr<SourceGuard>> Make(const std::string& data_dir,
                                                         base::log::Logger* logger = nullptr);

  SourceGuard(const SourceGuard&) = delete;
  SourceGuard& operator=(const SourceGuard&) = delete;
  ~SourceGuard() { Close(); }

  // Copies a guarded file through its locked handle to a new 0600 file.
  base::Error Copy(const std::string& source, const std::string& target);
  // Every guarded file is the same file with the same digest, and no side
  // file that was missing has appeared.
  base::Error Unchanged();
  // Closes every handle, which releases its lock.
  void Close();

  std::vector<std::string> paths() const;

 private:
  struct GuardedFile {
    base::UniqueFd fd;
    std::string path;
    struct stat info {};
    std::string digest;  // SHA-256 in hexadecimal
  };
  SourceGuard() = default;

  std::vector<GuardedFile> files_;
  std::vector<std::string> absent_;
};

}  // namespace wrenmoor::migrate
