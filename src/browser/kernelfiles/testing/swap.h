// For tests of reads that examine a path and then open it: the path
// replaced by a copy of itself (same content, another inode).
#pragma once

#include <filesystem>

namespace wrenmoor::browser::kernelfiles::testing {

// Moves `path` to `path` + ".swapped" and copies it back.
inline void SwapForACopy(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const fs::path moved = path.string() + ".swapped";
  fs::rename(path, moved);
  fs::copy(moved, path, fs::copy_options::recursive);
}

}  // namespace wrenmoor::browser::kernelfiles::testing
