// What the user sees and what stays on disk when a start fails: the
// migration's own alert (naming the browsers that still run), the repair of
// a database whose display numbers are incomplete followed by a restart, and
// the generic alert with the start-up log for everything else. Each case
// gives the process's exit code.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "startup/migration.h"

namespace wrenmoor::startup {

using ShowMessage =
    std::function<base::Error(const std::string& title, const std::string& message, const std::string& button)>;

// The five platform operations the failure handling uses.
struct StartupOperations {
  ShowMessage show;
  // Asks whether to repair the database and restart.
  std::function<base::Result<bool>(const std::string& message)> prompt_repair;
  std::function<base::Error(const std::string& data_dir)> repair;
  std::function<base::Error()> restart;
  // Records a failure in the start-up log and shows the generic alert.
  std::function<void(const std::string& data_dir, const base::Error& err)> report;
};

// The exit code for a failed start, after the alert, the prompt or the
// report that the error calls for.
int HandleStartupFailure(const std::string& data_dir, const base::Error& err, const StartupOperations& ops);

// The alert of a failed or refused migration; 0 for a refusal because
// browsers of the previous version still run, else 1.
int HandleMigrationFailure(const std::string& data_dir, const MigrationFailure& failure, const ShowMessage& show);

// The language of the migration alert: "locale" of the data directory's
// "ui-settings.json" when set, else the current interface language.
std::string MigrationLocale(const std::string& data_dir);

// The migration alert's message in `locale`.
std::string MigrationFailureMessage(const MigrationFailure& failure, const std::string& locale);

// Records the failure and shows the generic alert through `show`.
void ReportStartupFailure(const std::string& data_dir, const base::Error& err, const ShowMessage& show);

}  // namespace wrenmoor::startup
