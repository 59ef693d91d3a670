// The platform side of the application: the critical alert and the repair
// prompt of a failed start, which the GUI library (a module of its own, see
// base/module.h) supplies when the application runs with a display, and the
// restart of this program.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "startup/failure.h"

namespace wrenmoor::startup {

// "no graphical display is available".
extern const base::Error ErrNoDisplay;

// The critical alert: a title, the message as plain text and one button.
// It comes from the GUI library, loaded on the first dialog, and fails
// without a reachable display.
base::Error ShowStartupMessage(const std::string& title, const std::string& message, const std::string& button);

// A yes/no question whose yes button is "修复并重启".
base::Result<bool> PromptStartupDatabaseRepair(const std::string& message);

// Starts this program again (/proc/self/exe) with `args` (the arguments
// after the program path) and the same environment, standard streams on
// /dev/null; the new process is not waited for.
base::Error RestartDesktopProcess(const std::vector<std::string>& args);

// The operations Run hands the failure handling, `args` being the
// process's arguments after the program path.
StartupOperations DefaultStartupOperations(std::vector<std::string> args);

}  // namespace wrenmoor::startup
