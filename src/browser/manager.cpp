#include "browser/manager.h"

#include <vector>

namespace wrenmoor::browser {
namespace fs = std::filesystem;

LarkspireManager::LarkspireManager(const fs::path& data_dir)
    : data_dir_(NormalizeLarkspireDataDirectory(data_dir)),
      construction_error_(PrepareLarkspireProcessDirectory(data_dir_)) {}

fs::path LarkspireManager::RecordPath(std::string_view profile_id) const {
  return LarkspireRecordPath(data_dir_, profile_id);
}

fs::path LarkspireManager::PendingTrafficRecordPath(const LarkspireProcessRecord& record) const {
  return LarkspirePendingTrafficRecordPath(data_dir_, record);
}

base::Result<fs::path> LarkspireManager::PrepareProfileDirectory(std::string_view profile_dir) const {
  return PrepareLarkspireProfileDirectory(data_dir_, profile_dir);
}

base::Result<base::UniqueFd> LarkspireManager::AcquireProfileLock(const fs::path& prepared_dir) const {
  return AcquireLarkspireProfileLock(data_dir_, prepared_dir);
}

base::Error LarkspireManager::WriteRecord(const LarkspireProcessRecord& record) const {
  return WriteLarkspireProcessRecord(RecordPath(record.profile_id), record);
}

base::Result<LarkspireProcessRecord> LarkspireManager::ReadRecord(std::string_view profile_id) const {
  return ReadLarkspireProcessRecord(RecordPath(profile_id));
}

void LarkspireManager::SetProcessStateProbe(StateProbe probe) {
  std::lock_guard lock(mutex_);
  probe_ = std::move(probe);
}

LarkspireProcessState LarkspireManager::ObservedProcessState(const LarkspireProcessRecord& record) const {
  StateProbe probe;
  {
    std::lock_guard lock(mutex_);
    probe = probe_;
  }
  return probe ? probe(record) : ObserveLarkspireProcess(record);
}

void LarkspireManager::Register(std::shared_ptr<LarkspireProcess> process) {
  std::lock_guard lock(mutex_);
  std::string id = process->record.profile_id;
  processes_[std::move(id)] = std::move(process);
}

void LarkspireManager::Unregister(std::string_view profile_id) {
  std::lock_guard lock(mutex_);
  if (auto it = processes_.find(profile_id); it != processes_.end()) processes_.erase(it);
}

std::map<std::string, std::int32_t> LarkspireManager::ProfilePIDs(std::span<const std::string> profile_ids) const {
  std::vector<LarkspireProcessRecord> records;
  {
    std::lock_guard lock(mutex_);
    for (const auto& id : profile_ids) {
      if (auto it = processes_.find(id); it != processes_.end()) records.push_back(it->second->record);
    }
  }
  std::map<std::string, std::int32_t> out;
  for (const auto& record : records) {
    if (record.pid <= 0 || record.pid > INT32_MAX) continue;
    if (ObservedProcessState(record) == LarkspireProcessState::kRunning) {
      out[record.profile_id] = static_cast<std::int32_t>(record.pid);
    }
  }
  return out;
}

}  // namespace wrenmoor::browser
