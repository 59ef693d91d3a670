// The platform side of the program: the loader of its modules (the shared
// libraries of the desktop application and its GUI, which only the
// application maps, so that relay mode never loads Qt), the critical alert
// and the repair prompt of a failed start, which the GUI library supplies
// when the application runs with a display, and the restart of this program.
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

// The address of `symbol` in the module `library` (a file name, found
// through the program's run path), which is loaded on first use and stays
// loaded. Its references to the back end bind to the program's own copy.
base::Result<void*> ModuleSymbol(const char* library, const char* symbol);

// The entry table a module hands out through its C function `symbol`.
template <typename Entries>
base::Result<const Entries*> ModuleEntries(const char* library, const char* symbol) {
  base::Result<void*> found = ModuleSymbol(library, symbol);
  if (!found) return base::Fail(found.error());
  return reinterpret_cast<const Entries* (*)()>(*found)();
}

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
