// The desktop application on its data directory: the store opened through
// the start-up migration, then the GUI's event loop until the user quits.
// It is a module of its own with the GUI and Qt beneath it, which the
// program loads only to run the application; this header holds no Qt.
#pragma once

#include <string>

#include "base/error.h"

namespace wrenmoor::desktop {

// The assets the desktop shell shows, compiled into the program.
struct Resources {
  std::string app_icon;           // PNG, 1024 x 1024
  std::string tray_icon;          // PNG with alpha, 1026 x 1026, a template image
  std::string logo;               // PNG, 1254 x 1254
  std::string changelog;          // Markdown, newest release first, in English
  std::string changelog_chinese;  // the same in Chinese
  std::string version;            // the fallback application version
};

// The program's own resources.
const Resources& EmbeddedResources();

// Runs the application; no error after a normal quit. Everything it opened
// (the database among them) is released before it returns, so that a
// restart after a failure finds the data directory free.
base::Error Run(const std::string& data_dir, const Resources& resources);

// What the program takes from the loaded module: Run with the embedded
// resources.
struct DesktopEntries {
  base::Error (*run)(const std::string& data_dir);
};

// The module's file name and the C function that gives its entries.
inline constexpr char kDesktopLibrary[] = "libwrenmoor_desktop.so";
inline constexpr char kDesktopEntriesSymbol[] = "wrenmoor_desktop_entries";

}  // namespace wrenmoor::desktop

extern "C" const wrenmoor::desktop::DesktopEntries* wrenmoor_desktop_entries();
