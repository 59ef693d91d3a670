/*
 * Turns a process listing into memory and CPU figures per profile. The native source reads the
 * machine's processes once, and the sampler indexes that listing by pid and by parent, then walks
 * down from each requested main pid, summing what it finds. Memory is ready from one sample, while
 * CPU needs a baseline left by the sample before, so the sampler keeps state between calls under a
 * mutex.
 */
#include "browser/resources.h"

#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "browser/native.h"

namespace wrenmoor::browser {

base::Result<std::vector<ResourceProcess>> NativeResourceProcesses() {
  // One stat read per process gives the parent, the CPU times, the start
  // and the resident set; the reading hands out what that read found.
  WRENMOOR_ASSIGN_OR_RETURN(auto stats, ListNativeProcessStats());
  std::vector<ResourceProcess> out;
  out.reserve(stats.size());
  const double hz = static_cast<double>(NativeClockTicks());
  const std::uint64_t page_size = NativePageSize();
  for (const auto& st : stats) {
    ResourceReading reading;
    reading.memory_bytes = st.resident_pages * page_size;
    reading.memory_ok = true;
    reading.created = st.start_ticks;
    // Ticks become seconds here: 250 ticks at 100 ticks per second are 2.5 seconds.
    reading.cpu_seconds = static_cast<double>(st.user_ticks + st.system_ticks) / hz;
    reading.cpu_ok = true;
    out.push_back(ResourceProcess{st.pid, st.parent, [reading] { return reading; }});
  }
  return out;
}

ResourceSampler::ResourceSampler()
    : ResourceSampler(
          NativeResourceProcesses, [] { return std::chrono::steady_clock::now(); },
          static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN))) {}

ResourceSampler::ResourceSampler(ResourceSource source, ResourceClock now, int cores)
    : source_(std::move(source)), now_(std::move(now)), cores_(cores) {}

void ResourceSampler::Reset() {
  std::lock_guard lock(mutex_);
  previous_.clear();
}

std::map<std::string, ProfileResources> ResourceSampler::Sample(const std::map<std::string, std::int32_t>& main_pids) {
  std::lock_guard lock(mutex_);
  std::map<std::string, ProfileResources> result;
  std::unordered_map<std::int32_t, Baseline> baselines;
  // The destructor installs the new baselines on every way out, early returns included. An empty
  // request or a failed listing therefore leaves no history, and pids not read this time drop out.
  // It runs before the lock is released, being declared after it.
  struct Replace {
    std::unordered_map<std::int32_t, Baseline>& previous;
    std::unordered_map<std::int32_t, Baseline>& next;
    ~Replace() { previous = std::move(next); }
  } replace{previous_, baselines};

  if (main_pids.empty()) return result;
  auto listing = source_();
  if (!listing) return result;

  std::unordered_map<std::int32_t, const ResourceProcess*> by_pid;
  std::unordered_map<std::int32_t, std::vector<std::int32_t>> children;
  by_pid.reserve(listing->size());
  for (const auto& process : *listing) {
    by_pid.emplace(process.pid, &process);
    children[process.parent].push_back(process.pid);
  }
  const auto now = now_();
  // At least one core, since sysconf can return -1 and a zero would divide by zero.
  const double divisor = static_cast<double>(std::max(cores_, 1));

  for (const auto& [profile_id, main_pid] : main_pids) {
    if (main_pid <= 0 || !by_pid.contains(main_pid)) continue;
    ProfileResources figures;
    std::unordered_set<std::int32_t> visited;
    std::vector<std::int32_t> stack{main_pid};
    while (!stack.empty()) {
      const std::int32_t pid = stack.back();
      stack.pop_back();
      // A pid counts once per profile, which also ends the walk when parent links form a cycle.
      if (!visited.insert(pid).second) continue;
      if (auto it = children.find(pid); it != children.end()) {
        stack.insert(stack.end(), it->second.begin(), it->second.end());
      }
      auto found = by_pid.find(pid);
      if (found == by_pid.end() || !found->second->read) continue;
      const ResourceReading reading = found->second->read();
      if (reading.memory_ok) {
        figures.MemoryBytes += reading.memory_bytes;
        figures.MemoryReady = true;
      }
      if (!reading.cpu_ok) continue;
      // Stored before the checks below, so a new or restarted process has a baseline next time.
      // The old value stays readable in previous_, even for another profile whose tree shares this
      // pid.
      baselines[pid] = Baseline{reading.created, reading.cpu_seconds, now};
      auto before = previous_.find(pid);
      // A different start mark means the pid was reused, and the two CPU times are unrelated.
      if (before == previous_.end() || before->second.created != reading.created) continue;
      const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - before->second.at).count();
      const double elapsed = static_cast<double>(elapsed_ns) / 1e9;
      if (elapsed <= 0 || reading.cpu_seconds < before->second.cpu_seconds) continue;
      figures.CPUPercent += (reading.cpu_seconds - before->second.cpu_seconds) / elapsed * 100 / divisor;
      figures.CPUReady = true;
    }
    result[profile_id] = figures;
  }
  return result;
}

}  // namespace wrenmoor::browser
