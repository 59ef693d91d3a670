#include "services/kernel_locks.h"

namespace wrenmoor::services {

void KernelLocks::LockAll() {
  std::unique_lock lock(mutex_);
  ++all_waiting_;
  changed_.wait(lock, [&] { return !all_held_ && held_profiles_.empty(); });
  --all_waiting_;
  all_held_ = true;
}

bool KernelLocks::TryLockAll() {
  std::lock_guard lock(mutex_);
  if (all_held_ || !held_profiles_.empty()) return false;
  all_held_ = true;
  return true;
}

void KernelLocks::UnlockAll() {
  {
    std::lock_guard lock(mutex_);
    all_held_ = false;
  }
  changed_.notify_all();
}

bool KernelLocks::ProfilesFree(std::span<const std::string> profile_ids) const {
  if (all_held_ || all_waiting_ > 0) return false;
  for (const auto& id : profile_ids) {
    if (held_profiles_.contains(id)) return false;
  }
  return true;
}

void KernelLocks::LockProfiles(std::span<const std::string> profile_ids) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ProfilesFree(profile_ids); });
  held_profiles_.insert(profile_ids.begin(), profile_ids.end());
}

bool KernelLocks::TryLockProfile(std::string_view profile_id) {
  std::lock_guard lock(mutex_);
  const std::string id(profile_id);
  if (!ProfilesFree(std::span(&id, 1))) return false;
  held_profiles_.insert(id);
  return true;
}

bool KernelLocks::WithProfileIfFree(std::string_view profile_id, const std::function<void()>& work) {
  if (!TryLockProfile(profile_id)) return false;
  const std::string id(profile_id);
  struct Release {
    KernelLocks& locks;
    const std::string& id;
    ~Release() { locks.UnlockProfiles(std::span(&id, 1)); }
  } release{*this, id};
  work();
  return true;
}

void KernelLocks::UnlockProfiles(std::span<const std::string> profile_ids) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& id : profile_ids) {
      if (auto it = held_profiles_.find(id); it != held_profiles_.end()) held_profiles_.erase(it);
    }
  }
  changed_.notify_all();
}

}  // namespace wrenmoor::services
