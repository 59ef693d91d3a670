// The kernel lock of the browser service, in two modes: held whole by the
// operations that change what every profile runs on (kernel installs,
// updates and removals, the icon theme, the camera settings), and held
// for a few profiles at a time by their launches, stops and configuration
// writes, so that independent profiles go side by side while a profile
// never sees two of them at once. Neither mode is re-entrant; either may be
// released on another thread than the one that took it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wrenmoor::services {

class KernelLocks {
 public:
  // The whole lock: waits until no profile is held; a waiting whole lock
  // keeps new profile holders back.
  void LockAll();
  bool TryLockAll();
  void UnlockAll();

  // The profiles named, all at once: waits while the whole lock is held or
  // wanted, or one of them is held.
  void LockProfiles(std::span<const std::string> profile_ids);
  bool TryLockProfile(std::string_view profile_id);
  // Runs `work` holding the profile when it is free at once; whether it ran.
  bool WithProfileIfFree(std::string_view profile_id, const std::function<void()>& work);
  void UnlockProfiles(std::span<const std::string> profile_ids);

 private:
  bool ProfilesFree(std::span<const std::string> profile_ids) const;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool all_held_ = false;
  int all_waiting_ = 0;
  std::set<std::string, std::less<>> held_profiles_;
};

}  // namespace wrenmoor::services
