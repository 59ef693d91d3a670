#include "gui/shell/tray_sampling.h"

#include <algorithm>

#include "base/sprintf.h"
#include "services/browser_service.h"

namespace wrenmoor::gui {

namespace {

constexpr char kDash[] = "—";
constexpr std::chrono::milliseconds kFirstInterval{500};
constexpr std::chrono::milliseconds kInterval{2000};

}  // namespace

std::string TrayCPUText(double percent, bool ready) {
  if (!ready) return kDash;
  if (percent > 0 && percent < 10) return base::Sprintf("%.1f%%", percent);
  return base::Sprintf("%.0f%%", percent);
}

std::string TrayMemoryText(std::uint64_t bytes, bool ready) {
  if (!ready) return kDash;
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  if (bytes >= kGiB) return base::Sprintf("%.1f GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
  return base::Sprintf("%.0f MB", static_cast<double>(bytes) / static_cast<double>(std::uint64_t{1} << 20));
}

std::string TrayRateText(std::int64_t bytes_per_second) {
  static constexpr const char* kUnits[] = {"B/s", "KB/s", "MB/s", "GB/s"};
  double value = static_cast<double>(bytes_per_second);
  int unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  if (unit == 0) return base::Sprintf("%d %s", bytes_per_second, kUnits[0]);
  if (value < 100) return base::Sprintf("%.1f %s", value, kUnits[unit]);
  return base::Sprintf("%.0f %s", value, kUnits[unit]);
}

std::string TrayRate(const std::optional<services::ProxyTrafficStats>& stats, bool received) {
  if (!stats) return kDash;
  return TrayRateText(received ? stats->rate_rx : stats->rate_tx);
}

TileValue CPUTile(const std::string& text) {
  if (text.ends_with('%')) return {text.substr(0, text.size() - 1), "%"};
  return {text, ""};
}

TileValue MemoryTile(const std::string& text) {
  const std::size_t blank = text.find(' ');
  if (blank == std::string::npos) return {text, ""};
  return {text.substr(0, blank), text.substr(blank + 1)};
}

TrayTotals SumTray(const TraySample& sample, std::span<const std::string> running) {
  TrayTotals out;
  for (const std::string& id : running) {
    auto it = sample.resources.find(id);
    if (it == sample.resources.end()) continue;
    out.cpu += it->second.CPUPercent;
    out.memory += it->second.MemoryBytes;
    out.cpu_ready = out.cpu_ready || it->second.CPUReady;
    out.memory_ready = out.memory_ready || it->second.MemoryReady;
  }
  return out;
}

TraySample SampleTray(services::BrowserService& browser, const std::vector<std::string>& ids, bool first,
                      const base::Context::Ptr& ctx) {
  TraySample out;
  if (ctx && ctx->Done()) return out;
  if (first) browser.ResetProfileResources();
  out.resources = browser.GetProfileResources(ids);
  for (const std::string& id : ids) {
    if (ctx && ctx->Done()) break;
    if (auto stats = browser.GetProxyTrafficStats(id)) out.traffic.emplace(id, *stats);
  }
  return out;
}

void TraySampling::Attach(bool open) {
  if (ctx_) ctx_->Cancel();
  ctx_ = open ? base::Context::WithCancel(base::Context::Background()) : nullptr;
  ++generation_;
  open_ = open;
  polling_ = false;
  samples_ = 0;
  last_poll_.reset();
  first_pass_ = false;
  sample_ = {};
}

std::chrono::milliseconds TraySampling::Interval() const { return samples_ == 1 ? kFirstInterval : kInterval; }

bool TraySampling::Begin(Clock::time_point now) {
  if (!open_ || polling_) return false;
  if (last_poll_ && now - *last_poll_ < Interval()) return false;
  first_pass_ = !last_poll_.has_value();
  polling_ = true;
  last_poll_ = now;
  return true;
}

std::chrono::milliseconds TraySampling::RedrawAfterStart() const { return first_pass_ ? kFirstInterval : kInterval; }

std::chrono::milliseconds TraySampling::RedrawAfterRefusal(Clock::time_point now) const {
  std::chrono::milliseconds after = Interval();
  if (!polling_ && last_poll_) after -= std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_poll_);
  return std::max(after, std::chrono::milliseconds(1));
}

bool TraySampling::Apply(std::uint64_t generation, TraySample sample) {
  if (!open_ || generation != generation_) return false;
  polling_ = false;
  sample_ = std::move(sample);
  ++samples_;
  return true;
}

}  // namespace wrenmoor::gui
