// The application on its data directory, run by the application module
// (startup/application.h). The result is the exit code.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "startup/failure.h"

namespace wrenmoor::startup {

using DesktopRun = std::function<base::Error(const std::string& data_dir)>;

// `args` holds the program path first. A failure of the desktop run goes to
// the failure handling with `ops`.
int Run(const std::vector<std::string>& args, const DesktopRun& desktop, const StartupOperations& ops);

// WRENMOOR_DATA_DIR trimmed, else the per-user application data folder.
base::Result<std::string> AppDataDir();

}  // namespace wrenmoor::startup
