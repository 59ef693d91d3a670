// The subscription service behind the subscriptions page: subscription
// sources with their settings, refreshes that download a source and store
// its nodes (following the policy-path sources of Surge configurations into
// subscriptions of their own), the import of nodes as saved proxies, the
// pruning of vanished nodes, the import of a pasted Surge configuration's
// sources, the background scheduler of due refreshes and node tests.
//
// Every source has a lock of its own (the empty key guards creations). The
// short steps of a refresh run under it: its start, the checks that nothing
// changed meanwhile and the final store; downloads and parsing run outside
// it. A refresh that was overtaken by a newer one, or by an edit of the
// settings, stores nothing. A failed refresh changes neither the nodes nor
// the imported proxies.
//
// Threads: every method may be called from any thread. Background work
// (the scheduler, its two refresh workers) runs from ServiceStartup to
// ServiceShutdown; node tests run on the caller's thread with a pool of
// four (connectivity) or two (throughput) probe threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "db/subscription.h"
#include "jsonutil/fields.h"
#include "proxy/node.h"
#include "proxy/probe.h"
#include "proxy/subscription.h"
#include "services/service.h"

namespace wrenmoor::db {
class DB;
}

namespace wrenmoor::services {

// "应用正在退出"
extern const base::Error ErrApplicationClosing;
// "该订阅正在检测或测速，请等待完成或停止当前任务"
extern const base::Error ErrSubscriptionTestRunning;

// The result of one node of a node test, also the payload of
// "subscription:probe-progress".
struct SubscriptionProbeItem {
  std::string SubscriptionID{};
  std::string NodeID{};
  std::string Mode{};    // "connect" or "speed"
  std::string Status{};  // "ok", "fail", "cancelled" or "changed"
  std::int64_t LatencyMs = 0;
  double DownloadMbps = 0;
  std::string Error{};
  int Completed = 0;  // 1-based order of finishing; 0 for a node never probed
  int Total = 0;
  friend bool operator==(const SubscriptionProbeItem&, const SubscriptionProbeItem&) = default;
};
constexpr auto JsonFields(jsonutil::Tag<SubscriptionProbeItem>) {
  using I = SubscriptionProbeItem;
  using jsonutil::Field;
  return std::tuple{Field("subscription_id", &I::SubscriptionID),
                    Field("node_id", &I::NodeID),
                    Field("mode", &I::Mode),
                    Field("status", &I::Status),
                    Field("latency_ms", &I::LatencyMs),
                    Field("download_mbps", &I::DownloadMbps),
                    Field("error", &I::Error),
                    Field("completed", &I::Completed),
                    Field("total", &I::Total)};
}

struct SubscriptionSourcesImportResult {
  std::vector<db::ProxySubscription> Records;
  int Created = 0;
  int Skipped = 0;
  std::vector<std::string> Warnings;
};
constexpr auto JsonFields(jsonutil::Tag<SubscriptionSourcesImportResult>) {
  using R = SubscriptionSourcesImportResult;
  using jsonutil::Field;
  return std::tuple{Field("records", &R::Records), Field("created", &R::Created), Field("skipped", &R::Skipped),
                    Field("warnings", &R::Warnings)};
}

// Sets the four provider figures of `s` from a "Subscription-Userinfo"
// value ("upload=1; download=2; total=3; expire=4"); parts that are not a
// known key with a non-negative decimal are ignored.
void ApplySubscriptionUserinfo(std::string_view userinfo, db::ProxySubscription& s);

// The subscriptions the scheduler refreshes at `now`: enabled, with an
// interval, and a next refresh time that is not after now.
std::vector<std::string> DueSubscriptions(std::span<const db::ProxySubscription> subscriptions, const base::Time& now);

class SubscriptionService final : public Service {
 public:
  using Probe = std::function<base::Result<proxy::TestResult>(const base::Context::Ptr&, const proxy::Node&)>;
  using Speed = std::function<base::Result<double>(const base::Context::Ptr&, const proxy::Node&)>;

  struct Options {
    // The scheduler's clock; the system clock when empty.
    std::function<base::Time()> now{};
    std::chrono::milliseconds scheduler_tick{std::chrono::seconds(30)};
    // The bound of one download with its redirects.
    std::chrono::milliseconds download_timeout{std::chrono::seconds(25)};
    // The node probes; the engine's connectivity and throughput probes
    // when empty.
    Probe probe{};
    Speed speed{};
  };

  SubscriptionService(db::DB& database, std::string data_dir);
  SubscriptionService(db::DB& database, std::string data_dir, Options options);
  ~SubscriptionService() override;
  SubscriptionService(const SubscriptionService&) = delete;
  SubscriptionService& operator=(const SubscriptionService&) = delete;

  // Starts the scheduler. Never fails.
  base::Error ServiceStartup(const base::Context::Ptr& startup) override;
  // Cancels refreshes and node tests and waits for the background work.
  base::Error ServiceShutdown() override;

  base::Result<std::vector<db::ProxySubscription>> ListSubscriptions();
  base::Result<std::vector<db::SubscriptionNode>> ListNodes(std::string_view subscription_id);
  // Creates (empty ID) or updates a subscription; a new one, or a changed
  // URL, is refreshed at once (a failed download does not fail the save).
  base::Result<db::ProxySubscription> SaveSubscription(db::ProxySubscription s);
  base::Result<db::ProxySubscription> RefreshSubscription(std::string_view id);
  base::Error DeleteSubscription(std::string_view id);
  // Every missing node when `node_ids` is empty.
  base::Result<db::SubscriptionDeleteResult> DeleteMissingNodes(std::string_view id,
                                                                std::span<const std::string> node_ids);
  base::Result<db::SubscriptionImportResult> ImportSelected(std::string_view id, std::span<const std::string> node_ids);
  // Creates a subscription for each policy-path source of a Surge
  // configuration (an existing one of the same URL is reused) and refreshes it.
  base::Result<SubscriptionSourcesImportResult> ImportSurgeSubscriptions(std::string_view text);

  // Tests the chosen active nodes ("connect" or "speed"); blocks until the
  // job ends, also when it is cancelled.
  base::Result<std::vector<SubscriptionProbeItem>> TestSelected(std::string_view subscription_id,
                                                                std::span<const std::string> node_ids,
                                                                std::string_view mode);
  void CancelTests(std::string_view subscription_id);

  // Raises the scheduler's wake signal; never blocks.
  void WakeScheduler();

 private:
  class SyncPass;
  friend class SyncPass;

  struct RefreshStart {
    db::ProxySubscription snapshot;
    std::uint64_t value = 0;
  };
  struct Download {
    std::string body;
    std::string userinfo;
  };

  std::mutex& SourceLock(std::string_view key);
  std::atomic<std::uint64_t>& RefreshCounter(std::string_view id);
  base::Result<bool> SaveSubscriptionSettings(db::ProxySubscription& s);
  base::Result<RefreshStart> BeginSubscriptionRefresh(std::string_view id);
  base::Error CheckSubscriptionSnapshotLocked(const db::ProxySubscription& snapshot, std::uint64_t value);
  base::Error ApplySubscriptionContent(db::ProxySubscription snapshot, proxy::SubscriptionContent content,
                                       std::string_view userinfo);
  base::Result<std::pair<db::ProxySubscription, bool>> EnsurePolicySubscription(const proxy::SurgePolicySource& source);
  base::Result<Download> DownloadSubscription(const std::string& url);
  SubscriptionProbeItem ProbeNode(const base::Context::Ptr& job, SubscriptionProbeItem item,
                                  const db::SubscriptionNode& node);
  base::Context::Ptr ServiceContext();
  void RunScheduler(base::Context::Ptr ctx);
  void RunRefreshWorker(base::Context::Ptr ctx);
  void TaskStarted();
  void TaskEnded();
  base::Time Now() const;

  db::DB& db_;
  std::string data_dir_;
  Options options_;

  std::mutex ctx_mu_;
  base::Context::Ptr ctx_;
  base::Context::Ptr cancellable_;

  std::mutex locks_mu_;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks_;
  std::map<std::string, std::unique_ptr<std::atomic<std::uint64_t>>, std::less<>> refreshes_;

  // Guards jobs_, scheduled_, queue_, refreshes_finished_, closing_ and wake_.
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, base::Context::Ptr, std::less<>> jobs_;
  std::set<std::string, std::less<>> scheduled_;
  std::deque<std::string> queue_;         // scheduled refreshes waiting for a worker
  std::uint64_t refreshes_finished_ = 0;  // scheduled refreshes a worker has ended
  bool closing_ = false;
  bool wake_ = false;

  // The background threads and the running test jobs; shutdown waits until
  // none is left.
  std::mutex tasks_mu_;
  std::condition_variable tasks_done_;
  int tasks_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace wrenmoor::services
