// This process's memory figures from /proc/self, for the benchmarks that
// report how far a step raises the resident peak.
#pragma once

#include <fstream>
#include <string>

namespace wrenmoor::bench {

// A line of /proc/self/status in KiB ("VmHWM:" the peak resident set,
// "VmRSS:" the current one).
inline long StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == field) {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

// Starts the peak anew from the current resident set.
inline void ResetResidentPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace wrenmoor::bench
