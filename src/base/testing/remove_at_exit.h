// Removal at exit of directories kept by fixtures that are never destroyed.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace wrenmoor::base::testing {

namespace detail {

struct ExitRemovals {
  std::mutex mu;
  std::vector<std::string> paths;
};

inline ExitRemovals& PathsRemovedAtExit() {
  static auto* removals = new ExitRemovals;
  return *removals;
}

inline void RemoveListedPaths() {
  ExitRemovals& removals = PathsRemovedAtExit();
  std::lock_guard lock(removals.mu);
  for (const std::string& path : removals.paths) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
}

}  // namespace detail

// Removes path with everything in it when the program exits normally: for
// the directory of a shared fixture that is made once and never destroyed
// (so that its own destructor never runs).
inline void RemoveAtExit(std::string path) {
  static const bool registered = std::atexit(detail::RemoveListedPaths) == 0;
  (void)registered;
  detail::ExitRemovals& removals = detail::PathsRemovedAtExit();
  std::lock_guard lock(removals.mu);
  removals.paths.push_back(std::move(path));
}

}  // namespace wrenmoor::base::testing
