// CPU and resident memory of each running profile, summed over the whole
// process tree of its kernel's main process. CPU use is the growth of CPU
// time since the previous sample.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace wrenmoor::browser {

struct ProfileResources {
  double CPUPercent = 0;  // of the whole machine: 100 is every core busy
  std::uint64_t MemoryBytes = 0;
  bool CPUReady = false;
  bool MemoryReady = false;
  friend bool operator==(const ProfileResources&, const ProfileResources&) = default;
};

struct ResourceReading {
  std::uint64_t created = 0;  // process start, as the reader gives it
  double cpu_seconds = 0;     // user plus system
  std::uint64_t memory_bytes = 0;
  bool cpu_ok = false;
  bool memory_ok = false;
};

struct ResourceProcess {
  std::int32_t pid = 0;
  std::int32_t parent = 0;
  std::function<ResourceReading()> read;
};

using ResourceSource = std::function<base::Result<std::vector<ResourceProcess>>()>;
using ResourceClock = std::function<std::chrono::steady_clock::time_point()>;

// Every process of the machine with its parent, read from /proc.
base::Result<std::vector<ResourceProcess>> NativeResourceProcesses();

class ResourceSampler {
 public:
  // The machine's processes, the steady clock and its logical CPUs.
  ResourceSampler();
  ResourceSampler(ResourceSource source, ResourceClock now, int cores);

  // Figures per requested profile (profile id to main pid) whose main
  // process is listed.
  std::map<std::string, ProfileResources> Sample(const std::map<std::string, std::int32_t>& main_pids);
  // Forgets the CPU baselines: the next sample has no CPU figures.
  void Reset();

 private:
  struct Baseline {
    std::uint64_t created = 0;
    double cpu_seconds = 0;
    std::chrono::steady_clock::time_point at;
  };

  std::mutex mutex_;
  ResourceSource source_;
  ResourceClock now_;
  int cores_ = 1;
  std::unordered_map<std::int32_t, Baseline> previous_;
};

}  // namespace wrenmoor::browser
