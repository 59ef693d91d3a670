// The kernel process manager: one per application. It owns the table of
// running browsers by profile id, and knows the data directory whose
// "processes" directory holds their records and locks.
//
// Thread rules: the mutex guards the table only; it is never held while a
// process is inspected or signalled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/result.h"
#include "browser/process_records.h"
#include "browser/tab_state.h"

namespace wrenmoor::browser {

// One registered browser.
struct LarkspireProcess {
  LarkspireProcessRecord record;  // pid 0 while the launch is starting
  base::UniqueFd lock;            // the profile-directory lock; none when re-attached
  bool restored = false;          // re-attached after an application restart
  LarkspireTabState tabs;         // the tab snapshot and its monitor
};

class LarkspireManager {
 public:
  using StateProbe = std::function<LarkspireProcessState(const LarkspireProcessRecord&)>;

  // Normalises the data directory and prepares its process-record
  // directory; a failure there is kept and fails every launch. Never fails.
  explicit LarkspireManager(const std::filesystem::path& data_dir);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const base::Error& construction_error() const { return construction_error_; }

  std::filesystem::path RecordPath(std::string_view profile_id) const;
  std::filesystem::path PendingTrafficRecordPath(const LarkspireProcessRecord& record) const;
  base::Result<std::filesystem::path> PrepareProfileDirectory(std::string_view profile_dir) const;
  base::Result<base::UniqueFd> AcquireProfileLock(const std::filesystem::path& prepared_dir) const;
  base::Error WriteRecord(const LarkspireProcessRecord& record) const;
  base::Result<LarkspireProcessRecord> ReadRecord(std::string_view profile_id) const;

  // Replaces the system inspection (tests).
  void SetProcessStateProbe(StateProbe probe);
  LarkspireProcessState ObservedProcessState(const LarkspireProcessRecord& record) const;

  // Adds or replaces the table entry of a profile.
  void Register(std::shared_ptr<LarkspireProcess> process);
  void Unregister(std::string_view profile_id);

  // The main pid of every requested profile whose recorded kernel runs.
  std::map<std::string, std::int32_t> ProfilePIDs(std::span<const std::string> profile_ids) const;

 private:
  std::filesystem::path data_dir_;
  base::Error construction_error_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<LarkspireProcess>, std::less<>> processes_;
  StateProbe probe_;
};

}  // namespace wrenmoor::browser
