// File examinations as the kernel files need them: without following links,
// through directory handles, and the identity of two examinations.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/result.h"

namespace wrenmoor::browser::kernelfiles {

base::Result<struct stat> Lstat(const std::filesystem::path& path);
base::Result<struct stat> Stat(const std::filesystem::path& path);
base::Result<struct stat> Fstat(int fd, const std::filesystem::path& name_for_errors);
// Examines `name` (one or more components) inside the directory handle
// without following a final link.
base::Result<struct stat> LstatAt(int dir_fd, const std::filesystem::path& name);

// Examines `name` inside the directory handle following links only while
// they stay beneath it (a link that leaves it fails as ELOOP).
base::Result<struct stat> StatBeneath(int dir_fd, const std::filesystem::path& name);

// Every link of the path resolved (the path must exist).
base::Result<std::filesystem::path> EvalSymlinks(const std::filesystem::path& path);

// The same file: device and inode agree.
bool SameFile(const struct stat& a, const struct stat& b) noexcept;
// The same unchanged file: also size, type bits and modification time.
bool SameUnchangedFile(const struct stat& a, const struct stat& b) noexcept;

// Runs right before a path that was just examined is opened, with its name
// as given; tests use it to swap the file in between. Nothing by default.
void SetBeforeOpenHook(std::function<void(const std::filesystem::path& name)> hook);
void BeforeOpen(const std::filesystem::path& name);

// Opens the directory `path` as a handle (no final link followed) and checks
// that its "." is the file `expected` examined; `changed` is the error
// given when it is not.
base::Result<base::UniqueFd> OpenDirHandleChecked(const std::filesystem::path& path, const struct stat& expected,
                                                  const base::Error& changed);
// The same for a directory `name` inside the handle `dir_fd`.
base::Result<base::UniqueFd> OpenDirHandleAtChecked(int dir_fd, const std::filesystem::path& name,
                                                    const struct stat& expected, const base::Error& changed);

}  // namespace wrenmoor::browser::kernelfiles
