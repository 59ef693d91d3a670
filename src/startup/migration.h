// The database at every start: the migration of an older data directory
// first (its log kept with the start-up log, or saved apart when it
// failed), then the store's own open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "db/db.h"
#include "migrate/result.h"

namespace wrenmoor::startup {

// What a failed migration leaves for the alert. Carried by the error
// "upgrade database: <inner>", which wraps the migration's error.
struct MigrationFailure : base::ErrorDetail {
  migrate::Result result;
  base::Error err;
  // The file holding the migration's log; "" when it could not be saved.
  std::string log_path;
  // Up to three labels "#<number> <name>" of profiles still running, the
  // number of distinct profiles reported and whether they were read (once,
  // also when the read failed).
  mutable std::vector<std::string> profile_labels;
  mutable std::int64_t profile_count = 0;
  mutable bool profiles_read = false;

  // Reads the labels from a private copy of the data directory's database,
  // unless already read; a failure is logged to `logger` as a warning.
  void ReadProfileLabels(const std::string& data_dir, base::log::Logger& logger) const;
};

// The migration error for `failure` (its err the migration's error).
base::Error MakeMigrationError(std::shared_ptr<MigrationFailure> failure);

// Runs the migration on data_dir with a logger that writes key=value lines
// to the standard error stream and keeps them: after a completed migration
// they are appended to the start-up log; after a failure they are saved in
// a fresh temporary folder and the error carries a MigrationFailure.
base::Error MigrateData(const std::string& data_dir, migrate::Result& result);

// MigrateData, then the store's open ("open database: %w").
base::Result<std::unique_ptr<db::DB>> OpenDatabase(const std::string& data_dir, migrate::Result& result);

}  // namespace wrenmoor::startup
