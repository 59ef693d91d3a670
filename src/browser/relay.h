// The proxy relay child: the application's own executable started once per
// launch with "--larkspire-proxy-relay=<configuration>". It offers the
// kernel a SOCKS5 endpoint on 127.0.0.1 that forwards through the launch's
// upstream chain, serves an authenticated control API, checkpoints the
// launch's traffic every second and ends by itself once the kernel has
// gone. This header also holds the relay's files and the parent's side:
// start, readiness, re-attachment, statistics, stop and clean-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "browser/process_records.h"
#include "jsonutil/fields.h"
#include "proxy/network.h"
#include "proxy/runtime.h"

namespace wrenmoor::browser {

inline constexpr std::string_view kLarkspireRelaySwitch = "--larkspire-proxy-relay=";

struct LarkspireRelayConfig {
  std::string profile_dir;
  std::string process_record_path;
  std::optional<std::vector<std::string>> upstreams;  // null: direct
  std::int64_t proxy_port = 0;
  std::string token;
  std::string stats_path;
  std::int64_t base_rx = 0;
  std::int64_t base_tx = 0;
  std::optional<proxy::NetworkPolicy> network_policy;
};

constexpr auto JsonFields(jsonutil::Tag<LarkspireRelayConfig>) {
  using C = LarkspireRelayConfig;
  return std::tuple{jsonutil::Field("profile_dir", &C::profile_dir),
                    jsonutil::Field("process_record_path", &C::process_record_path),
                    jsonutil::Field("upstreams", &C::upstreams),
                    jsonutil::Field("proxy_port", &C::proxy_port),
                    jsonutil::Field("token", &C::token),
                    jsonutil::Field("stats_path", &C::stats_path, jsonutil::kOmitEmpty),
                    jsonutil::Field("base_rx", &C::base_rx, jsonutil::kOmitEmpty),
                    jsonutil::Field("base_tx", &C::base_tx, jsonutil::kOmitEmpty),
                    jsonutil::Field("network_policy", &C::network_policy, jsonutil::kOmitEmpty)};
}

struct LarkspireRelayReady {
  std::int64_t pid = 0;
  std::string identity;
  std::string executable;
  std::int64_t proxy_port = 0;
  std::int64_t control_port = 0;
};

constexpr auto JsonFields(jsonutil::Tag<LarkspireRelayReady>) {
  using R = LarkspireRelayReady;
  return std::tuple{jsonutil::Field("pid", &R::pid), jsonutil::Field("identity", &R::identity),
                    jsonutil::Field("executable", &R::executable), jsonutil::Field("proxy_port", &R::proxy_port),
                    jsonutil::Field("control_port", &R::control_port)};
}

// ---- The relay's files and path rules -----------------------------------

base::Error CheckLarkspireRelayConfigPath(std::string_view path);
base::Error ValidateLarkspireRelayPaths(std::string_view profile_dir, std::string_view record_path);
base::Error ValidateLarkspireRelayStatsPath(std::string_view stats_path, std::string_view dir);

base::Result<LarkspireRelayConfig> ReadLarkspireRelayConfig(const std::filesystem::path& path);
// Writes `data` to the open file `fd` (fsync when asked) and closes it;
// on any failure the file is removed by `name`.
base::Error WriteLarkspireRelayFile(int fd, const std::filesystem::path& name, std::string_view data, bool sync);
// {"total_rx":rx,"total_tx":tx} and a line feed, through a synced temporary
// renamed over `path`.
base::Error WriteLarkspireRelayTrafficSnapshot(const std::filesystem::path& path, std::int64_t rx, std::int64_t tx);
// Publishes the ready file as a hard link to a complete temporary file; an
// existing ready file is never replaced.
base::Error WriteLarkspireRelayReady(const std::filesystem::path& ready_path, const LarkspireRelayReady& ready);
base::Result<LarkspireProcessRecord> ReadLarkspireRelayBrowserRecord(const std::filesystem::path& path);

// ---- The relay process --------------------------------------------------

// The whole life of the relay; returns when it ends.
base::Error RunLarkspireProxyRelay(const std::filesystem::path& config_path);

// Statistics as the control API writes them: TotalRx, TotalTx, RateRx,
// RateTx and a line feed.
std::string LarkspireRelayStatsJSON(const proxy::TrafficStats& stats);

// ---- The parent's side ----------------------------------------------------

// The program started in relay mode: this program's own executable unless
// a test names another (the built application).
void SetLarkspireRelayProgram(std::filesystem::path program);

// The snapshot path of a record: stats_path, else config_path + ".stats".
std::string LarkspireRelaySnapshotPath(const LarkspireRelayRecord& record);

base::Result<std::string> WriteLarkspireRelayConfig(const std::filesystem::path& dir,
                                                    const LarkspireRelayConfig& config);
base::Error RemoveLarkspireRelayConfig(std::string_view config_path);

base::Result<LarkspireRelayRecord> StartLarkspireRelayWithTraffic(
    const std::string& profile_dir, const std::string& record_path, const std::vector<std::string>& upstreams,
    std::int64_t proxy_port, const std::string& snapshot_path, std::int64_t base_rx, std::int64_t base_tx,
    const std::optional<proxy::NetworkPolicy>& policy);
base::Result<LarkspireRelayRecord> AwaitLarkspireRelayReady(int pid, const std::string& config_path,
                                                            const std::string& snapshot_path, const std::string& token);
base::Result<LarkspireRelayRecord> EnsureLarkspireRelay(const LarkspireRelayRecord& record,
                                                        const std::string& profile_dir, const std::string& record_path);

bool MatchingLarkspireRelayProcess(const LarkspireRelayRecord& record);

struct LarkspireRelayResponse {
  int status = 0;
  std::string body;
};
base::Result<LarkspireRelayResponse> LarkspireRelayRequest(const LarkspireRelayRecord& record, std::string_view method,
                                                           std::string_view path);
base::Result<proxy::TrafficStats> LarkspireRelayStats(const LarkspireRelayRecord& record);
base::Error StopLarkspireRelay(const LarkspireRelayRecord& record);

base::Result<proxy::TrafficStats> ReadLarkspireRelayTrafficSnapshot(const LarkspireRelayRecord& record);
base::Error RemoveLarkspireRelayTrafficSnapshot(const LarkspireRelayRecord& record);

// The traffic that stands for a launch: the snapshot (with zero rates)
// when there is no live value or both its totals are at least the live
// ones, else the live value.
proxy::TrafficStats LarkspireFinalTraffic(const std::optional<proxy::TrafficStats>& live,
                                          const std::optional<proxy::TrafficStats>& snapshot);

}  // namespace wrenmoor::browser
