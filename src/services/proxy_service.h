// The proxy service behind the proxy library: saved proxies and their
// upstream chains, the network settings with the ad-block rule updater, the
// proxy tests and their history, import, export and clipboard copies.
//
// Every update or deletion of a saved proxy runs as a linked-profile write
// (services/linked_profiles.h): the profiles that reach the proxy, directly
// or through upstream links, are closed and locked for the change.
//
// Threads: every method may be called from any thread. The ad-block updater
// is one background thread, from ServiceStartup to ServiceShutdown;
// network-settings saves, manual rule updates and its passes are serialised.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "chromium/launch.h"
#include "db/proxy.h"
#include "geo/geolite.h"
#include "jsonutil/fields.h"
#include "proxy/adblock.h"
#include "proxy/network.h"
#include "proxy/node.h"
#include "services/linked_profiles.h"
#include "services/proxy_test_result.h"
#include "services/service.h"

namespace wrenmoor::db {
class DB;
}

namespace wrenmoor::services {

class BrowserService;

inline constexpr std::string_view kAdBlockAttemptKey = "proxy:adblock-update-attempt";

// "订阅代理由订阅同步更新，请到订阅页管理"
extern const base::Error ErrSubscriptionProxyManaged;
// "当前环境无法访问系统剪贴板"
extern const base::Error ErrClipboardUnavailable;
// "检测期间代理配置已变更，请重新检测"
extern const base::Error ErrProxyChangedDuringTest;
// "广告规则更新任务尚未退出"
extern const base::Error ErrAdBlockUpdaterStillRunning;

struct AdBlockUpdateStatus {
  bool ready = false;
  std::int64_t rule_count = 0;
  base::Time updated_at{};
  base::Time next_update_at{};
  base::Time last_attempt_at{};
  std::string last_error{};
  friend bool operator==(const AdBlockUpdateStatus&, const AdBlockUpdateStatus&) = default;
};
constexpr auto JsonFields(jsonutil::Tag<AdBlockUpdateStatus>) {
  using S = AdBlockUpdateStatus;
  return std::tuple{jsonutil::Field("ready", &S::ready),
                    jsonutil::Field("rule_count", &S::rule_count),
                    jsonutil::Field("updated_at", &S::updated_at),
                    jsonutil::Field("next_update_at", &S::next_update_at),
                    jsonutil::Field("last_attempt_at", &S::last_attempt_at),
                    jsonutil::Field("last_error", &S::last_error)};
}

// The last ad-block download of any list.
struct AdBlockAttempt {
  std::string source_url{};
  base::Time at{};
  std::string error{};
  friend bool operator==(const AdBlockAttempt&, const AdBlockAttempt&) = default;
};
constexpr auto JsonFields(jsonutil::Tag<AdBlockAttempt>) {
  return std::tuple{jsonutil::Field("source_url", &AdBlockAttempt::source_url),
                    jsonutil::Field("at", &AdBlockAttempt::at), jsonutil::Field("error", &AdBlockAttempt::error)};
}

// When the automatic download of the saved list is next due; the zero time
// for never.
base::Time NextAdBlockUpdate(const proxy::NetworkSettings& settings, const proxy::AdBlockStatus& cached,
                             const AdBlockAttempt& attempt, const base::Time& now);

struct ProxyTestItem {
  std::string id{};
  std::string ip{};
  std::string country{};
  std::int64_t latency_ms = 0;
  std::string error{};
  friend bool operator==(const ProxyTestItem&, const ProxyTestItem&) = default;
};
constexpr auto JsonFields(jsonutil::Tag<ProxyTestItem>) {
  return std::tuple{jsonutil::Field("id", &ProxyTestItem::id), jsonutil::Field("ip", &ProxyTestItem::ip),
                    jsonutil::Field("country", &ProxyTestItem::country),
                    jsonutil::Field("latency_ms", &ProxyTestItem::latency_ms),
                    jsonutil::Field("error", &ProxyTestItem::error)};
}

struct ImportProxiesResult {
  std::int64_t imported = 0;
  std::vector<std::string> errors{};
  friend bool operator==(const ImportProxiesResult&, const ImportProxiesResult&) = default;
};
constexpr auto JsonFields(jsonutil::Tag<ImportProxiesResult>) {
  return std::tuple{jsonutil::Field("imported", &ImportProxiesResult::imported),
                    jsonutil::Field("errors", &ImportProxiesResult::errors)};
}

// Writes a text to the clipboard.
using ClipboardWrite = std::function<base::Error(std::string_view text)>;
// The location of an exit IP in the data directory's GeoLite database.
using ExitLookup = std::function<std::optional<geo::GeoIPResult>(const std::string& data_dir, const std::string& ip)>;

// The chain of a record, first hop first and the record last: the stored
// chain of its id; without id, the stored chain of its upstream with the
// record appended; without either, the record alone.
base::Result<std::vector<db::Proxy>> ResolveProxyChain(db::DB& database, const db::Proxy& proxy);
// The same chain as engine nodes.
base::Result<std::vector<proxy::Node>> ResolveProxyNodes(db::DB& database, const db::Proxy& proxy);
proxy::Node NodeOfProxy(const db::Proxy& proxy);

// The stored network settings over the defaults, normalised.
base::Result<proxy::NetworkSettings> ReadProxyNetworkSettings(db::DB& database);
// The settings with the compiled ad-block rule set when ad-block is on.
base::Result<proxy::NetworkPolicy> ReadProxyNetworkPolicy(db::DB& database, const std::string& data_dir);

class ProxyService final : public Service {
 public:
  struct Options {
    // The updater's clock; the system clock when empty.
    std::function<base::Time()> now{};
    // The updater's period, and how long shutdown waits for it.
    std::chrono::milliseconds adblock_tick{std::chrono::seconds(60)};
    std::chrono::milliseconds shutdown_bound{std::chrono::seconds(5)};
    // The number of proxies TestAllProxies tests at once.
    int test_workers = 10;
    // For tests: passed to every linked-profile write (see LinkedProfileWrite).
    std::function<void(int attempt)> before_linked_lock{};
  };

  // `browser` may be null: then proxy updates and deletions are refused.
  ProxyService(db::DB& database, std::string data_dir, BrowserService* browser);
  ProxyService(db::DB& database, std::string data_dir, BrowserService* browser, Options options);
  ~ProxyService() override;
  ProxyService(const ProxyService&) = delete;
  ProxyService& operator=(const ProxyService&) = delete;

  // Restores the subscription proxies' test history, then starts the
  // ad-block updater. Never fails.
  base::Error ServiceStartup(const base::Context::Ptr& startup) override;
  // Stops the updater and waits for it within the shutdown bound.
  base::Error ServiceShutdown() override;

  // Records.
  base::Result<std::vector<db::Proxy>> ListProxies();
  base::Result<std::optional<db::Proxy>> GetProxy(std::string_view id);
  base::Result<std::string> GetProxyURI(std::string_view id);
  base::Result<db::Proxy> CreateProxy(db::Proxy proxy);
  base::Error UpdateProxy(db::Proxy proxy);
  base::Error DeleteProxy(std::string_view id);
  base::Error ResetProxyTraffic(std::string_view id);
  base::Result<std::map<std::string, std::int64_t>> GetProxyProfileCounts();

  // Network settings and ad-block rules.
  base::Result<proxy::NetworkSettings> GetNetworkSettings();
  base::Result<proxy::NetworkSettings> SaveNetworkSettings(proxy::NetworkSettings settings);
  base::Result<AdBlockUpdateStatus> GetAdBlockStatus(std::string_view filter_url);
  base::Result<AdBlockUpdateStatus> UpdateAdBlockRules(std::string_view filter_url);

  // Tests.
  base::Result<TestProxyResult> TestProxy(std::string_view id);
  base::Result<TestProxyResult> TestProxyWithGeo(std::string_view id, const ExitLookup& lookup);
  base::Result<std::vector<ProxyTestItem>> TestAllProxies();
  base::Result<std::int64_t> RestoreSubscriptionProxyHistory();

  // Import, export and clipboard.
  ImportProxiesResult ImportProxies(std::string_view text);
  base::Result<ImportProxiesResult> ImportProxiesJSON(std::string_view text);
  base::Result<ImportProxiesResult> ImportProxiesJSONFile(const std::string& path);
  base::Result<std::string> ExportProxies();
  base::Result<std::string> ExportProxiesJSON();
  base::Result<std::string> ExportProxiesJSONFile(const std::string& path);
  base::Error CopyProxyURI(std::string_view id);
  base::Error CopyProxyURI(std::string_view id, const ClipboardWrite& write);
  base::Result<std::int64_t> CopyExportedProxyURIs();
  base::Result<std::int64_t> CopyExportedProxyURIs(const ClipboardWrite& write);

  // The ad-block pieces the updater runs, open to tests with a given time.
  base::Result<AdBlockUpdateStatus> FilterUpdateStatus(std::string_view filter_url);
  base::Error RefreshAdBlockRulesIfDue(const base::Context::Ptr& ctx, const base::Time& now);
  void WakeAdBlockUpdater();

 private:
  base::Error WithLinkedProfilesLocked(std::string_view proxy_id, LinkedChange change);
  base::Result<AdBlockAttempt> ReadAdBlockAttempt();
  // The caller holds settings_mu_.
  base::Result<proxy::AdBlockStatus> UpdateAdBlockRulesLocked(const base::Context::Ptr& ctx,
                                                              std::string_view filter_url, const base::Time& now);
  base::Error StoreProxyChainTestResult(const std::vector<db::Proxy>& chain, std::string_view status,
                                        const std::optional<db::ProxyGeo>& geo);
  void StartAdBlockUpdater(const base::Context::Ptr& parent);
  struct Updater;
  void RunAdBlockUpdater(Updater& updater);
  base::Time Now() const;

  db::DB& db_;
  std::string data_dir_;
  BrowserService* browser_;
  Options options_;
  std::mutex settings_mu_;

  // The updater task while it runs, and one that was stopped but had not
  // ended within the shutdown bound (joined later).
  std::mutex auto_update_mu_;
  std::shared_ptr<Updater> updater_;
  std::shared_ptr<Updater> stopped_;
};

}  // namespace wrenmoor::services
