// The subscription service: its lifecycle, the per-source locks and refresh
// counters, settings saves, deletions, node imports and the step that
// stores a parsed body as nodes.
#include "services/subscription_service.h"

#include <limits>
#include <utility>

#include "appevents/events.h"
#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/subscriptions.h"
#include "jsonutil/record.h"
#include "proxy/url.h"

namespace wrenmoor::services {

const base::Error ErrApplicationClosing = base::Error::New("应用正在退出");
const base::Error ErrSubscriptionTestRunning = base::Error::New("该订阅正在检测或测速，请等待完成或停止当前任务");

namespace {

constexpr std::uint64_t kMaxIntervalMinutes = 43200;
constexpr std::size_t kMaxImportNodes = 5000;

void AnnounceChange(std::string_view id) { appevents::Emit(appevents::kSubscriptionsChanged, std::string(id)); }

bool ValidSubscriptionURL(std::string_view text) {
  auto url = proxy::ParseURL(text);
  if (!url) return false;
  const std::string scheme = base::ToLower(url->scheme);
  return (scheme == "http" || scheme == "https") && !url->Hostname().empty();
}

}  // namespace

void ApplySubscriptionUserinfo(std::string_view userinfo, db::ProxySubscription& s) {
  for (std::string_view part : base::Split(userinfo, ";")) {
    part = base::TrimSpace(part);
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    auto value = base::ParseInt(base::TrimSpace(part.substr(eq + 1)), 10, 64);
    if (!value || *value < 0) continue;
    const std::string key = base::ToLower(part.substr(0, eq));
    if (key == "upload") {
      s.UploadBytes = *value;
    } else if (key == "download") {
      s.DownloadBytes = *value;
    } else if (key == "total") {
      s.TotalBytes = *value;
    } else if (key == "expire") {
      s.ExpiresAt = *value;
    }
  }
}

std::vector<std::string> DueSubscriptions(std::span<const db::ProxySubscription> subscriptions, const base::Time& now) {
  std::vector<std::string> due;
  for (const auto& s : subscriptions) {
    if (!s.Enabled || s.RefreshIntervalMinutes <= 0 || s.NextRefreshAt.empty()) continue;
    auto next = base::ParseRFC3339(s.NextRefreshAt);
    if (next && *next <= now) due.push_back(s.ID);
  }
  return due;
}

SubscriptionService::SubscriptionService(db::DB& database, std::string data_dir)
    : SubscriptionService(database, std::move(data_dir), Options{}) {}

SubscriptionService::SubscriptionService(db::DB& database, std::string data_dir, Options options)
    : db_(database), data_dir_(std::move(data_dir)), options_(std::move(options)), ctx_(base::Context::Background()) {
  if (!options_.probe) {
    options_.probe = [](const base::Context::Ptr& ctx, const proxy::Node& node) {
      return proxy::TestNodeContext(ctx, node);
    };
  }
  if (!options_.speed) options_.speed = proxy::SpeedNodeContext;
}

SubscriptionService::~SubscriptionService() { (void)ServiceShutdown(); }

base::Time SubscriptionService::Now() const { return options_.now ? options_.now() : base::Time::Now(); }

base::Context::Ptr SubscriptionService::ServiceContext() {
  std::lock_guard lock(ctx_mu_);
  return ctx_;
}

void SubscriptionService::TaskStarted() {
  std::lock_guard lock(tasks_mu_);
  ++tasks_;
}

void SubscriptionService::TaskEnded() {
  std::lock_guard lock(tasks_mu_);
  if (--tasks_ == 0) tasks_done_.notify_all();
}

base::Error SubscriptionService::ServiceStartup(const base::Context::Ptr& startup) {
  base::Context::Ptr ctx;
  {
    std::lock_guard lock(ctx_mu_);
    if (cancellable_) return {};
    cancellable_ = base::Context::WithCancel(startup ? startup : base::Context::Background());
    ctx_ = cancellable_;
    ctx = ctx_;
  }
  ctx->OnDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::lock_guard lock(tasks_mu_);
  // The scheduler and its two refresh workers.
  tasks_ += 3;
  threads_.emplace_back([this, ctx] { RunScheduler(ctx); });
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this, ctx] { RunRefreshWorker(ctx); });
  return {};
}

base::Error SubscriptionService::ServiceShutdown() {
  base::Context::Ptr cancellable;
  {
    std::lock_guard lock(ctx_mu_);
    cancellable = cancellable_;
  }
  if (cancellable) cancellable->Cancel();
  std::vector<base::Context::Ptr> jobs;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (const auto& [id, job] : jobs_) jobs.push_back(job);
  }
  for (const auto& job : jobs) job->Cancel();
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(tasks_mu_);
    tasks_done_.wait(lock, [this] { return tasks_ == 0; });
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
  return {};
}

std::mutex& SubscriptionService::SourceLock(std::string_view key) {
  std::lock_guard lock(locks_mu_);
  auto it = locks_.find(key);
  if (it == locks_.end()) it = locks_.emplace(std::string(key), std::make_unique<std::mutex>()).first;
  return *it->second;
}

std::atomic<std::uint64_t>& SubscriptionService::RefreshCounter(std::string_view id) {
  std::lock_guard lock(locks_mu_);
  auto it = refreshes_.find(id);
  if (it == refreshes_.end()) {
    it = refreshes_.emplace(std::string(id), std::make_unique<std::atomic<std::uint64_t>>(0)).first;
  }
  return *it->second;
}

void SubscriptionService::WakeScheduler() {
  std::lock_guard lock(mu_);
  wake_ = true;
  changed_.notify_all();
}

base::Result<std::vector<db::ProxySubscription>> SubscriptionService::ListSubscriptions() {
  return db::Subscriptions(db_).ListProxySubscriptions();
}

base::Result<std::vector<db::SubscriptionNode>> SubscriptionService::ListNodes(std::string_view subscription_id) {
  return db::Subscriptions(db_).ListSubscriptionNodes(subscription_id);
}

base::Result<db::ProxySubscription> SubscriptionService::SaveSubscription(db::ProxySubscription s) {
  s.Name = std::string(base::TrimSpace(s.Name));
  s.URL = std::string(base::TrimSpace(s.URL));
  if (s.Name.empty()) return base::Fail(base::Error::New("请输入订阅名称"));
  if (!ValidSubscriptionURL(s.URL)) return base::Fail(base::Error::New("请输入有效的 HTTP 或 HTTPS 订阅链接"));
  if (static_cast<std::uint64_t>(s.RefreshIntervalMinutes) > kMaxIntervalMinutes) {
    return base::Fail(base::Error::New("刷新间隔应为 0 到 43200 分钟，0 表示仅手动刷新"));
  }
  auto refresh = SaveSubscriptionSettings(s);
  if (!refresh) return base::Fail(refresh.error());
  // A failed first download is recorded on the subscription; the save stands.
  if (*refresh) (void)RefreshSubscription(s.ID);
  AnnounceChange(s.ID);
  WakeScheduler();
  return db::Subscriptions(db_).GetProxySubscription(s.ID);
}

base::Result<bool> SubscriptionService::SaveSubscriptionSettings(db::ProxySubscription& s) {
  std::lock_guard lock(SourceLock(s.ID));
  bool refresh = true;
  if (!s.ID.empty()) {
    auto stored = db::Subscriptions(db_).GetProxySubscription(s.ID);
    if (!stored) return base::Fail(stored.error());
    refresh = stored->URL != s.URL;
  }
  if (auto err = db::Subscriptions(db_).SaveProxySubscription(s)) return base::Fail(err);
  return refresh;
}

base::Result<SubscriptionService::RefreshStart> SubscriptionService::BeginSubscriptionRefresh(std::string_view id) {
  std::lock_guard lock(SourceLock(id));
  auto stored = db::Subscriptions(db_).GetProxySubscription(id);
  if (!stored) return base::Fail(stored.error());
  const std::uint64_t value = RefreshCounter(id).fetch_add(1) + 1;
  return RefreshStart{.snapshot = std::move(*stored), .value = value};
}

base::Error SubscriptionService::CheckSubscriptionSnapshotLocked(const db::ProxySubscription& snapshot,
                                                                 std::uint64_t value) {
  if (RefreshCounter(snapshot.ID).load() != value) return db::ErrSubscriptionChanged;
  auto stored = db::Subscriptions(db_).GetProxySubscription(snapshot.ID);
  if (!stored) return stored.error();
  if (stored->Revision != snapshot.Revision || stored->URL != snapshot.URL) return db::ErrSubscriptionChanged;
  return {};
}

base::Error SubscriptionService::ApplySubscriptionContent(db::ProxySubscription snapshot,
                                                          proxy::SubscriptionContent content,
                                                          std::string_view userinfo) {
  std::vector<db::SubscriptionNode> nodes;
  nodes.reserve(content.Nodes.size());
  for (const auto& node : content.Nodes) {
    db::SubscriptionNode stored;
    stored.NodeKey = content.NodeKey(node);
    stored.Proxy.Name = node.Name;
    stored.Proxy.Protocol = node.Protocol;
    stored.Proxy.Host = node.Host;
    stored.Proxy.Port = node.Port;
    stored.Proxy.Username = node.Username;
    stored.Proxy.Password = node.Password;
    stored.Proxy.ConfigJSON = node.ConfigJSON;
    nodes.push_back(std::move(stored));
  }
  if (content.Skipped > 0) content.Warnings.push_back(base::Sprintf("已过滤 %d 条说明或重复记录", content.Skipped));
  snapshot.Format = content.Format;
  snapshot.Warnings = jsonutil::Encode(content.Warnings);
  snapshot.UploadBytes = snapshot.DownloadBytes = snapshot.TotalBytes = snapshot.ExpiresAt = 0;
  ApplySubscriptionUserinfo(userinfo, snapshot);
  return db::Subscriptions(db_).ApplySubscriptionRefresh(snapshot, nodes);
}

base::Error SubscriptionService::DeleteSubscription(std::string_view id) {
  CancelTests(id);
  std::lock_guard lock(SourceLock(id));
  if (auto err = db::Subscriptions(db_).DeleteProxySubscription(id)) return err;
  AnnounceChange(id);
  return {};
}

base::Result<db::SubscriptionDeleteResult> SubscriptionService::DeleteMissingNodes(
    std::string_view id, std::span<const std::string> node_ids) {
  std::lock_guard lock(SourceLock(id));
  auto result = db::Subscriptions(db_).DeleteMissingSubscriptionNodes(id, node_ids);
  if (!result) return result;
  AnnounceChange(id);
  if (result->ProxiesDeleted + result->ProxiesKept > 0) appevents::Emit(appevents::kProxiesChanged);
  return result;
}

base::Result<db::SubscriptionImportResult> SubscriptionService::ImportSelected(std::string_view id,
                                                                               std::span<const std::string> node_ids) {
  if (node_ids.empty() || node_ids.size() > kMaxImportNodes) {
    return base::Fail(base::Error::New("请选择要导入的节点，单次最多 5000 个"));
  }
  std::lock_guard lock(SourceLock(id));
  auto result = db::Subscriptions(db_).ImportSubscriptionNodes(id, node_ids);
  if (!result) return result;
  AnnounceChange(id);
  return result;
}

void SubscriptionService::RunScheduler(base::Context::Ptr ctx) {
  for (;;) {
    std::uint64_t finished_before = 0;
    {
      std::lock_guard lock(mu_);
      finished_before = refreshes_finished_;
    }
    if (auto listed = ListSubscriptions()) {
      const auto due = DueSubscriptions(*listed, Now());
      std::lock_guard lock(mu_);
      // A refresh that ended while the list was read has stored a later
      // time than the list shows: it would be queued a second time.
      if (refreshes_finished_ != finished_before) continue;
      for (const auto& id : due) {
        if (!scheduled_.insert(id).second) continue;
        queue_.push_back(id);
      }
      if (!due.empty()) changed_.notify_all();
    }
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, options_.scheduler_tick, [&] { return wake_ || ctx->Done(); });
    wake_ = false;
    if (ctx->Done()) break;
  }
  TaskEnded();
}

void SubscriptionService::RunRefreshWorker(base::Context::Ptr ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return !queue_.empty() || ctx->Done(); });
    if (ctx->Done()) break;
    const std::string id = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    (void)RefreshSubscription(id);
    lock.lock();
    scheduled_.erase(id);
    ++refreshes_finished_;
  }
  // Refreshes still queued end without running.
  for (const auto& id : queue_) scheduled_.erase(id);
  queue_.clear();
  lock.unlock();
  TaskEnded();
}

}  // namespace wrenmoor::services
