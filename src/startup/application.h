// The application module: start-up and the back end beneath it (migration,
// the store, the services, the REST API), with the desktop shell and the GUI
// as modules above it. The program loads it unless it runs as the proxy
// relay child of a profile's kernel, so that the relay maps none of it.
#pragma once

#include <string>
#include <vector>

namespace wrenmoor::startup {

// What the program takes from the loaded module: the application with the
// program's arguments, the program path first; the result is the exit code.
struct ApplicationEntries {
  int (*run)(const std::vector<std::string>& args);
};

// The module's file name and the C function that gives its entries.
inline constexpr char kApplicationLibrary[] = "libwrenmoor_application.so";
inline constexpr char kApplicationEntriesSymbol[] = "wrenmoor_application_entries";

}  // namespace wrenmoor::startup

extern "C" const wrenmoor::startup::ApplicationEntries* wrenmoor_application_entries();
