// Re-attachment after an application restart and the pending traffic of
// kernels that ended while no manager watched them: reported as exits and
// removed from disk only once the consumer acknowledges them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/log.h"
#include "base/sprintf.h"
#include "browser/kernelfiles/catalog_rows.h"
#include "browser/launch_guards.h"
#include "browser/manager.h"
#include "browser/relay.h"
#include "jsonutil/record.h"
#include "kernelversion/major.h"

namespace wrenmoor::browser {
namespace fs = std::filesystem;

namespace {

bool SameTrafficRecord(const LarkspireProcessRecord& a, const LarkspireProcessRecord& b) {
  return a.identity == b.identity && a.session_id == b.session_id && a.profile_id == b.profile_id;
}

// The relative path of `path` inside `dir`, lexically; empty when outside.
bool LexicallyInside(const fs::path& dir, const fs::path& path) {
  const fs::path relative = path.lexically_normal().lexically_relative(dir.lexically_normal());
  const std::string text = relative.generic_string();
  return !relative.empty() && text != "." && text != ".." && !text.starts_with("../");
}

}  // namespace

void LarkspireManager::RemoveUnownedRelayFiles() {
  const fs::path dir = data_dir_ / kProcessesDirName;
  std::error_code ec;
  std::vector<fs::path> relay_files;
  std::set<std::string> owned;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (name.starts_with(".relay-")) {
      relay_files.push_back(it->path());
      continue;
    }
    if (it->path().extension() != ".json") continue;
    auto record = ReadLarkspireProcessRecord(it->path());
    if (!record || !record->relay) continue;
    const std::string config = fs::path(record->relay->config_path).filename().string();
    owned.insert(config);
    owned.insert(config + ".ready");
    owned.insert(fs::path(LarkspireRelaySnapshotPath(*record->relay)).filename().string());
  }
  if (ec) return;
  // Ready files first: stopping their relay needs the configuration beside.
  std::stable_partition(relay_files.begin(), relay_files.end(),
                        [](const fs::path& path) { return path.filename().string().ends_with(".json.ready"); });
  const auto now = fs::file_time_type::clock::now();
  for (const fs::path& path : relay_files) {
    const std::string name = path.filename().string();
    if (owned.contains(name)) continue;
    // A temporary of a live relay's next snapshot or ready file is renamed
    // within moments; only old ones are left over.
    if (name.starts_with(".relay-stats-") || name.starts_with(".relay-ready-")) {
      std::error_code time_ec;
      const auto written = fs::last_write_time(path, time_ec);
      if (time_ec || now - written < std::chrono::seconds(60)) continue;
    } else if (name.ends_with(".json.ready")) {
      // A relay that announced itself for a launch no record names.
      const fs::path config = path.parent_path() / path.stem();
      auto ready = base::ReadFile(path, 1 << 16);
      auto decoded = ready ? jsonutil::Decode<LarkspireRelayReady>(*ready)
                           : base::Result<LarkspireRelayReady>(base::Fail(ready.error()));
      auto settings = ReadLarkspireRelayConfig(config);
      if (decoded && settings) {
        const LarkspireRelayRecord relay{decoded->pid,        decoded->identity,     decoded->executable,
                                         decoded->proxy_port, decoded->control_port, settings->token,
                                         config.string(),     settings->stats_path};
        if (MatchingLarkspireRelayProcess(relay)) {
          if (auto err = StopLarkspireRelay(relay)) {
            base::log::Warn(base::Sprintf("停止无记录的 Larkspire 代理转发失败: %v", err));
            continue;
          }
          // Its last snapshot, written as it stopped.
          (void)RemoveLarkspireRelayTrafficSnapshot(relay);
        }
      }
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      base::log::Warn(
          base::Sprintf("清理无记录的 Larkspire 代理转发文件失败: %v", base::PathError("remove", path, errno)));
    }
  }
}

void LarkspireManager::RecoverProcesses() {
  const fs::path dir = data_dir_ / kProcessesDirName;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return;
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
    const fs::path path = entry.path();
    if (path.extension() != ".json") continue;
    auto record = ReadLarkspireProcessRecord(path);
    if (!record || record->profile_id.empty()) continue;
    const bool is_record = path == RecordPath(record->profile_id);
    const bool is_pending = path == PendingTrafficRecordPath(*record);
    if (!is_record && !is_pending) continue;
    if (is_pending) {
      if (record->relay && !record->session_id.empty()) {
        if (auto err = RecoverStoppedTraffic(*record)) {
          base::log::Warn(base::Sprintf("恢复待结算的 Larkspire 代理流量失败: %v", err));
        }
      }
      continue;
    }
    const std::string major = LarkspireNativeKernelVersion(record->executable);
    if (!major.empty() && kernelversion::Major(major) < kernelfiles::kMinSupportedMajor) continue;
    if (ObservedProcessState(*record) == LarkspireProcessState::kGone) {
      if (record->relay && !record->session_id.empty()) {
        if (auto err = RecoverStoppedTraffic(*record)) {
          base::log::Warn(base::Sprintf("恢复已退出的 Larkspire 代理流量失败: %v", err));
        }
      }
      continue;
    }
    if (record->relay) {
      auto relay = EnsureLarkspireRelay(*record->relay, record->profile_dir, path.string());
      if (!relay) {
        base::log::Warn(base::Sprintf("恢复 Larkspire 本地代理转发失败: %v", relay.error()));
      } else {
        record->relay = *relay;
        if (auto err = WriteRecord(*record)) {
          base::log::Warn(base::Sprintf("保存恢复的 Larkspire 代理转发记录失败: %v", err));
        }
      }
    }
    auto process = std::make_shared<LarkspireProcess>();
    process->record = *record;
    process->restored = true;
    if (auto snapshot = guards_->InitialTabsSnapshot(record->profile_dir); snapshot && *snapshot) {
      process->tabs.SetSnapshot(**snapshot);
    }
    Register(process);
    guards_->StartTabsMonitor(*process);
    StartPollingMonitor(process);
  }
}

base::Error LarkspireManager::RecoverStoppedTraffic(const LarkspireProcessRecord& record) {
  if (!record.relay || record.session_id.empty()) return base::Error::New("Larkspire 代理流量恢复记录不完整");
  const fs::path records = data_dir_ / kProcessesDirName;
  if (!LexicallyInside(data_dir_, record.profile_dir) ||
      fs::path(record.relay->config_path).parent_path().lexically_normal() != records.lexically_normal()) {
    return base::Error::New("Larkspire 代理流量恢复路径无效");
  }
  std::optional<proxy::TrafficStats> live;
  if (auto stats = LarkspireRelayStats(*record.relay)) live = *stats;
  if (auto err = StopLarkspireRelay(*record.relay)) return base::Errorf("停止已退出的 Larkspire 代理转发: %w", err);
  std::optional<proxy::TrafficStats> figures = live;
  if (auto snapshot = ReadLarkspireRelayTrafficSnapshot(*record.relay))
    figures = LarkspireFinalTraffic(live, *snapshot);
  if (!figures) return base::Error::New("Larkspire 代理流量快照不可用");
  ExitInfo exit = LarkspireExitInfoOf(record);
  exit.forwarder_stats = figures;
  exit.acknowledge_traffic = [this, record] { return AcknowledgeTraffic(record); };
  Emit(std::move(exit));
  return base::kOk;
}

base::Error LarkspireManager::ArchivePendingTraffic(const LarkspireProcessRecord& record) {
  if (record.session_id.empty() || !record.relay) return base::Error::New("Larkspire 待结算代理流量记录不完整");
  std::lock_guard lock(mutex_);
  const fs::path current_path = RecordPath(record.profile_id);
  auto current = ReadLarkspireProcessRecord(current_path);
  if (!current) return current.error().Is(base::ErrNotExist) ? base::kOk : current.error();
  if (current->identity != record.identity || current->session_id != record.session_id) {
    return base::Error::New("Larkspire 待结算代理流量记录已变化");
  }
  const fs::path pending_path = PendingTrafficRecordPath(record);
  auto pending = ReadLarkspireProcessRecord(pending_path);
  if (!pending) {
    if (!pending.error().Is(base::ErrNotExist)) return pending.error();
    if (::rename(current_path.c_str(), pending_path.c_str()) != 0) {
      return base::PathError("rename", current_path, errno);
    }
    return base::kOk;
  }
  if (!SameTrafficRecord(*pending, record)) return base::Error::New("Larkspire 待结算代理流量记录冲突");
  if (::unlink(current_path.c_str()) != 0) return base::PathError("remove", current_path, errno);
  return base::kOk;
}

base::Error LarkspireManager::AcknowledgeTraffic(const LarkspireProcessRecord& record) {
  if (!record.relay) return base::kOk;
  {
    std::lock_guard lock(mutex_);
    for (const fs::path& path : {RecordPath(record.profile_id), PendingTrafficRecordPath(record)}) {
      auto on_disk = ReadLarkspireProcessRecord(path);
      if (!on_disk) {
        if (on_disk.error().Is(base::ErrNotExist)) continue;
        return on_disk.error();
      }
      if (!SameTrafficRecord(*on_disk, record)) continue;
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", path, errno);
    }
  }
  return RemoveLarkspireRelayTrafficSnapshot(*record.relay);
}

}  // namespace wrenmoor::browser
