// Files the user exports to a directory of their choice (profile
// configuration, cookies): the destination is looked up through a handle of
// its directory, a private temporary file is written beside it and renamed
// over it, so the content appears whole or not at all and never replaces a
// directory, a link or a special file.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "browser/guard_files.h"

namespace wrenmoor::services {

// Writes all of `content` to the open file (EINTR retried); `path` names
// it in the error.
base::Error WriteAll(int fd, std::string_view content, const std::filesystem::path& path);

// `path` is `root` or lies below it (both absolute, links resolved).
bool PathWithin(const std::filesystem::path& root, const std::filesystem::path& path);

// Nil when nothing is named `name` in the directory or a regular file is;
// `not_regular` for anything else; other examination errors as they are.
base::Error CheckExportDestination(const browser::ConfinedDir& dir, const std::string& name,
                                   const base::Error& not_regular);

struct ExportWriteFailure {
  enum class Step { kNone, kCreate, kWrite, kCheck, kRename };
  Step step = Step::kNone;
  base::Error error{};
  explicit operator bool() const { return step != Step::kNone; }
};

// Creates `temp_name` in the directory exclusively with mode 0600, writes
// `content`, syncs and closes it (the errors of the three joined), runs
// `check_destination` again and renames the file to `name`. The temporary
// file is removed on every way out.
ExportWriteFailure WriteExportFile(const browser::ConfinedDir& dir, const std::string& name,
                                   const std::string& temp_name, std::string_view content,
                                   const std::function<base::Error()>& check_destination);

}  // namespace wrenmoor::services
