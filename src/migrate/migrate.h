// The upgrade of an older data directory at start: the version of its
// database is read and an old database is guarded, backed up, converted in
// a temporary copy, verified and moved into place, or rolled back from the
// backup when the replacement fails. The live database and its side files
// are only read (through the guard's locked handles) until the replacement.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "migrate/errors.h"
#include "migrate/result.h"

namespace wrenmoor::migrate {

// The file operations of the replacement, replaceable to rehearse failures.
struct ReplacementOperations {
  std::function<base::Error(const std::string& path)> remove;
  std::function<base::Error(const std::string& from, const std::string& to)> rename;
  // Copies a file to a new path (created exclusively, 0600, flushed).
  std::function<base::Error(const std::string& from, const std::string& to)> restore;
  // Flushes an open directory to disk.
  std::function<base::Error(int dir_fd)> sync;
  base::log::Logger* logger = nullptr;
};

// The defaults of the replacement's operations (without a logger).
ReplacementOperations DefaultReplacementOperations();

struct Config {
  base::log::Logger* logger = nullptr;
  // Called with each stage name before the stage runs; its error ends the
  // run.
  std::function<base::Error(std::string_view stage)> before_stage;
  ReplacementOperations replacement = DefaultReplacementOperations();
};

using Option = std::function<void(Config&)>;

// Replaces the logger (the process-wide log by default) unless null.
Option WithLogger(base::log::Logger* logger);

// Upgrades the database of data_dir to the current schema when it is older;
// `result` is filled as far as the run got. Version 0 (no database) and the
// current version need nothing. `result` starts empty on every call.
base::Error Run(const std::string& data_dir, Result& result, const std::vector<Option>& options = {});

// The replacement of the live database by the ready file, rolled back from
// the backup when a step fails; ErrRecoveryRequired is joined exactly when
// the rollback itself failed.
base::Error ReplaceDatabase(const std::string& ready_path, const std::string& db_path, const std::string& backup_path,
                            const ReplacementOperations& ops);

// A plain copy to a new file: created exclusively with mode 0600, flushed,
// removed again on failure.
base::Error CopyFile(const std::string& source, const std::string& target);

// Flushes an open directory to disk.
base::Error SyncDirectory(int dir_fd);

}  // namespace wrenmoor::migrate
