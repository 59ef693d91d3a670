// The start-up log: "logs/startup.log" in the data directory (0700 folder,
// 0600 file, only appended to), or "startup.log" in a fresh temporary
// folder "Wrenmoor-startup-*" when that cannot be written.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wrenmoor::startup {

// Appends `bytes` to the file at `path`, creating its folder; the folder
// must be a real directory and the file, when present, a regular file.
base::Error WriteStartupFailureLog(const std::string& path, std::string_view bytes);

// Writes `bytes` to "startup.log" in a fresh temporary folder. Returns its
// path, or "" with `cause` (what made the fallback necessary, may be nil)
// and the new failure joined into `err`.
std::string FallbackStartupFailureLog(std::string_view bytes, const base::Error& cause, base::Error& err);

// Appends `bytes` to the data directory's start-up log, else to the
// fallback; "" and `err` set when neither worked. An empty data directory
// goes to the fallback at once.
std::string SaveStartupLog(const std::string& data_dir, std::string_view bytes, base::Error& err);

// Records one start-up failure: a standard-log line, then the entry
// "<time> Wrenmoor startup failed (<os>/<arch>)\n<error>\n\n" in the
// start-up log. Returns the log's path, or "" when it could not be saved.
std::string RecordStartupFailure(const std::string& data_dir, const base::Error& failure);

}  // namespace wrenmoor::startup
