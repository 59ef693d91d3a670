// The tray panel's figures without the toolkit: the texts of CPU, memory
// and traffic rates, the sampling schedule of an open panel (at once, after
// 500 ms, then every 2 s) with its generations, and one sampling pass over
// the browser service.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "browser/resources.h"
#include "services/larkspire_runtime.h"

namespace wrenmoor::services {
class BrowserService;
}

namespace wrenmoor::gui {

// "—" unless ready; "%.1f%%" above 0 and below 10, else "%.0f%%".
std::string TrayCPUText(double percent, bool ready);
// "—" unless ready; "%.1f GB" from 1 GiB on, else "%.0f MB".
std::string TrayMemoryText(std::uint64_t bytes, bool ready);
// Bytes per second over "B/s", "KB/s", "MB/s", "GB/s" (at most three
// divisions by 1024): "%d %s" undivided, "%.1f %s" below 100, else "%.0f %s".
std::string TrayRateText(std::int64_t bytes_per_second);
// "—" without statistics, else the received or the sent rate.
std::string TrayRate(const std::optional<services::ProxyTrafficStats>& stats, bool received);

// The value and unit of a statistics tile: "12" and "%" from "12%", "1.5"
// and "GB" from "1.5 GB"; "—" has no unit.
struct TileValue {
  std::string value;
  std::string unit;
};
TileValue CPUTile(const std::string& text);
TileValue MemoryTile(const std::string& text);

struct TraySample {
  std::map<std::string, browser::ProfileResources> resources;
  std::map<std::string, services::ProxyTrafficStats> traffic;
};

// The summed figures of the running profiles.
struct TrayTotals {
  double cpu = 0;
  std::uint64_t memory = 0;
  bool cpu_ready = false;
  bool memory_ready = false;
};
TrayTotals SumTray(const TraySample& sample, std::span<const std::string> running);

// One pass: the sampler reset on the first poll of a panel, the resources
// of `ids`, then each one's relay traffic until `ctx` is cancelled.
TraySample SampleTray(services::BrowserService& browser, const std::vector<std::string>& ids, bool first,
                      const base::Context::Ptr& ctx);

class TraySampling {
 public:
  using Clock = std::chrono::steady_clock;

  // A panel was attached (true) or detached: the previous pass is
  // cancelled, a new generation starts with nothing sampled.
  void Attach(bool open);
  // Whether a pass may start at `now`; when it may, it is in flight from now.
  bool Begin(Clock::time_point now);
  // When the panel should be drawn again: after a pass that just started
  // (500 ms after the first, else 2 s), or, the gate having refused, the
  // rest of the interval, at least 1 ms.
  std::chrono::milliseconds RedrawAfterStart() const;
  std::chrono::milliseconds RedrawAfterRefusal(Clock::time_point now) const;
  // A pass of `generation` ended; false (and dropped) when the panel closed
  // or another one opened meanwhile.
  bool Apply(std::uint64_t generation, TraySample sample);

  bool open() const noexcept { return open_; }
  bool polling() const noexcept { return polling_; }
  int samples() const noexcept { return samples_; }
  std::uint64_t generation() const noexcept { return generation_; }
  // The pass that began last is the first of this attach (it resets the
  // service's sampler).
  bool first_pass() const noexcept { return first_pass_; }
  const base::Context::Ptr& context() const noexcept { return ctx_; }
  const TraySample& sample() const noexcept { return sample_; }

 private:
  std::chrono::milliseconds Interval() const;

  base::Context::Ptr ctx_;
  bool open_ = false;
  std::uint64_t generation_ = 0;
  bool polling_ = false;
  int samples_ = 0;
  std::optional<Clock::time_point> last_poll_;
  bool first_pass_ = false;
  TraySample sample_;
};

}  // namespace wrenmoor::gui
