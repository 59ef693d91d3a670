// Subscription refreshes: the download, one synchronisation pass that
// follows a Surge configuration's policy-path sources into subscriptions of
// their own (bounded in depth, count and bytes, every URL loaded once), the
// checks that keep an overtaken refresh from storing anything, and the
// import of a pasted Surge configuration's sources.
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "appevents/events.h"
#include "base/sprintf.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/subscriptions.h"
#include "jsonutil/record.h"
#include "proxy/url.h"
#include "services/direct_http.h"
#include "services/subscription_service.h"

namespace wrenmoor::services {

namespace {

constexpr int kMaxDepth = 4;
constexpr std::size_t kMaxResources = 100;
constexpr std::int64_t kMaxPassBytes = std::int64_t{32} << 20;

const base::Error ErrBodyTooLarge = base::Error::New("订阅内容超过 8 MB");
const base::Error ErrCycle = base::Error::New("Surge 策略组订阅链接存在循环引用");
const base::Error ErrLimits = base::Error::New("Surge 策略组订阅引用层级或数量超过限制");

}  // namespace

base::Result<SubscriptionService::Download> SubscriptionService::DownloadSubscription(const std::string& url) {
  if (!proxy::ParseURL(url)) return base::Fail(base::Error::New("订阅链接格式无效"));
  Download download;
  bool answered = false;
  DirectRequest request{.url = url,
                        .user_agent = std::string(proxy::kEngineName) + "/" + std::string(proxy::kEngineVersion),
                        .timeout = options_.download_timeout,
                        .follow_redirects = true,
                        .headers = {"Accept: text/plain, application/json, application/yaml, */*"},
                        .on_header =
                            [&](std::string_view name, std::string_view value) {
                              answered = true;
                              if (base::EqualFold(name, "Subscription-Userinfo") && download.userinfo.empty()) {
                                download.userinfo = std::string(value);
                              }
                            },
                        .on_body = [&](int status, std::string_view chunk) -> base::Error {
                          if (status != 200) return {};
                          if (download.body.size() + chunk.size() > proxy::kMaxSubscriptionBytes)
                            return ErrBodyTooLarge;
                          download.body.append(chunk);
                          return {};
                        }};
  const auto ctx = ServiceContext();
  auto status = DirectHTTP(ctx, request);
  if (!status) {
    if (status.error() == ErrBodyTooLarge) return base::Fail(ErrBodyTooLarge);
    if (const auto* redirect = status.error().As<RedirectFailure>()) {
      return base::Fail(base::Errorf("订阅重定向到 %s 失败：%v", redirect->target, base::Error::New(redirect->reason)));
    }
    if (!answered) {
      if (auto err = ctx->Err()) return base::Fail(err);
      return base::Fail(base::Error::New("订阅请求失败，请检查链接、DNS 或网络连接"));
    }
    return base::Fail(base::Error::New("订阅下载未完成，原有节点未变更"));
  }
  if (*status != 200) return base::Fail(base::Errorf("订阅返回 HTTP %d，原有节点未变更", *status));
  return download;
}

// One refresh (or one Surge import) with everything it loaded. Used by one
// thread only.
class SubscriptionService::SyncPass {
 public:
  struct Resource {
    std::vector<proxy::Node> available;  // what a configuration that references this URL may resolve
    bool loading = false;
    base::Error err;
  };
  using ResourcePtr = std::shared_ptr<Resource>;

  explicit SyncPass(SubscriptionService& service) : service_(service) {}

  base::Result<ResourcePtr> Sync(const db::ProxySubscription& snapshot, std::uint64_t value, int depth) {
    auto loaded = Load(snapshot, value, depth);
    if (!loaded) {
      std::lock_guard lock(service_.SourceLock(snapshot.ID));
      if (service_.RefreshCounter(snapshot.ID).load() == value) {
        (void)db::Subscriptions(service_.db_).StoreSubscriptionRefreshError(snapshot, loaded.error().message());
      }
    }
    appevents::Emit(appevents::kSubscriptionsChanged, snapshot.ID);
    return loaded;
  }

  base::Result<db::ProxySubscription> Ensure(const proxy::SurgePolicySource& source) {
    auto ensured = service_.EnsurePolicySubscription(source);
    if (!ensured) return base::Fail(ensured.error());
    auto& [record, created] = *ensured;
    if (met_set_.insert(record.ID).second) met_.push_back(record.ID);
    if (created) created_.insert(record.ID);
    return record;
  }

  // The resource of a URL loaded in this pass, or null.
  ResourcePtr Find(const std::string& url) const {
    auto it = resources_.find(url);
    return it == resources_.end() ? nullptr : it->second;
  }
  const std::vector<std::string>& met() const { return met_; }
  bool Created(const std::string& id) const { return created_.contains(id); }
  int CreatedCount() const { return static_cast<int>(created_.size()); }

 private:
  base::Error CheckSnapshot(const db::ProxySubscription& snapshot, std::uint64_t value) {
    std::lock_guard lock(service_.SourceLock(snapshot.ID));
    return service_.CheckSubscriptionSnapshotLocked(snapshot, value);
  }

  base::Result<ResourcePtr> Load(const db::ProxySubscription& snapshot, std::uint64_t value, int depth) {
    if (auto known = Find(snapshot.URL)) {
      if (known->loading) return base::Fail(ErrCycle);
      if (known->err) return base::Fail(known->err);
      return known;
    }
    if (depth > kMaxDepth || resources_.size() > kMaxResources) return base::Fail(ErrLimits);
    auto resource = std::make_shared<Resource>();
    resource->loading = true;
    resources_.emplace(snapshot.URL, resource);
    base::Error err = LoadInto(*resource, snapshot, value, depth);
    resource->loading = false;
    resource->err = err;
    if (err) return base::Fail(err);
    return resource;
  }

  base::Error LoadInto(Resource& resource, const db::ProxySubscription& snapshot, std::uint64_t value, int depth) {
    auto download = service_.DownloadSubscription(snapshot.URL);
    if (!download) return download.error();
    WRENMOOR_RETURN_IF_ERROR(CheckSnapshot(snapshot, value));
    total_bytes_ += static_cast<std::int64_t>(download->body.size());
    if (total_bytes_ > kMaxPassBytes) return base::Error::New("Surge 策略组订阅内容总量超过 32 MB");
    auto sources = proxy::ParseSurgePolicySources(download->body);
    if (!sources) return sources.error();

    std::vector<proxy::Node> external;
    for (std::size_t k = 1; k <= sources->sources.size(); ++k) {
      const auto& source = sources->sources[k - 1];
      WRENMOOR_RETURN_IF_ERROR(CheckSnapshot(snapshot, value));
      if (auto known = Find(source.URL)) {
        if (known->loading) return ErrCycle;
        if (known->err) return known->err;
        external.insert(external.end(), known->available.begin(), known->available.end());
        continue;
      }
      auto dependency = PrepareDependency(snapshot, value, source);
      if (!dependency) return dependency.error();
      auto start = service_.BeginSubscriptionRefresh(dependency->ID);
      if (!start) return start.error();
      if (start->snapshot.URL != source.URL) return db::ErrSubscriptionChanged;
      auto synced = Sync(start->snapshot, start->value, depth + 1);
      if (!synced) return base::Errorf("第 %d 个策略组订阅同步失败：%w", k, synced.error());
      const auto& nodes = (*synced)->available;
      external.insert(external.end(), nodes.begin(), nodes.end());
    }

    auto parsed = proxy::ParseSubscriptionWithExternalNodes(download->body, external);
    if (parsed.error) {
      // A Surge configuration made only of policy-path groups has no proxy
      // of its own, and that is fine.
      const bool only_groups = !sources->sources.empty() && parsed.content && parsed.content->Format == "surge" &&
                               parsed.content->Warnings.empty();
      if (!only_groups) return parsed.error;
    }
    proxy::SubscriptionContent content = std::move(*parsed.content);
    content.Warnings.insert(content.Warnings.end(), sources->warnings.begin(), sources->warnings.end());

    {
      std::lock_guard lock(service_.SourceLock(snapshot.ID));
      WRENMOOR_RETURN_IF_ERROR(service_.CheckSubscriptionSnapshotLocked(snapshot, value));
      WRENMOOR_RETURN_IF_ERROR(service_.ApplySubscriptionContent(snapshot, content, download->userinfo));
    }

    std::set<std::string, std::less<>> own_names;
    for (const auto& node : content.ReferenceNodes) own_names.insert(node.Name);
    for (auto& node : external) {
      if (!own_names.contains(node.Name)) resource.available.push_back(std::move(node));
    }
    resource.available.insert(resource.available.end(), content.ReferenceNodes.begin(), content.ReferenceNodes.end());
    return {};
  }

  base::Result<db::ProxySubscription> PrepareDependency(const db::ProxySubscription& parent, std::uint64_t value,
                                                        const proxy::SurgePolicySource& source) {
    std::lock_guard lock(service_.SourceLock(parent.ID));
    if (auto err = service_.CheckSubscriptionSnapshotLocked(parent, value)) return base::Fail(err);
    return Ensure(source);
  }

  SubscriptionService& service_;
  std::map<std::string, ResourcePtr, std::less<>> resources_;
  std::vector<std::string> met_;
  std::set<std::string, std::less<>> met_set_;
  std::set<std::string, std::less<>> created_;
  std::int64_t total_bytes_ = 0;
};

base::Result<db::ProxySubscription> SubscriptionService::RefreshSubscription(std::string_view id) {
  auto start = BeginSubscriptionRefresh(id);
  if (!start) return base::Fail(start.error());
  SyncPass pass(*this);
  if (auto synced = pass.Sync(start->snapshot, start->value, 0); !synced) return base::Fail(synced.error());
  return db::Subscriptions(db_).GetProxySubscription(id);
}

base::Result<std::pair<db::ProxySubscription, bool>> SubscriptionService::EnsurePolicySubscription(
    const proxy::SurgePolicySource& source) {
  std::lock_guard lock(SourceLock(""));
  auto listed = db::Subscriptions(db_).ListProxySubscriptions();
  if (!listed) return base::Fail(listed.error());
  for (auto& s : *listed) {
    if (s.URL == source.URL) return std::pair{std::move(s), false};
  }
  db::ProxySubscription created;
  created.Name = source.Name;
  created.URL = source.URL;
  created.RefreshIntervalMinutes = source.RefreshIntervalMinutes;
  created.Enabled = source.RefreshIntervalMinutes > 0;
  if (auto err = db::Subscriptions(db_).SaveProxySubscription(created)) return base::Fail(err);
  appevents::Emit(appevents::kSubscriptionsChanged, created.ID);
  WakeScheduler();
  return std::pair{std::move(created), true};
}

base::Result<SubscriptionSourcesImportResult> SubscriptionService::ImportSurgeSubscriptions(std::string_view text) {
  auto parsed = proxy::ParseSurgePolicySources(text);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->sources.empty()) return base::Fail(base::Error::New("Surge 配置中没有可导入的 policy-path 订阅链接"));
  SubscriptionSourcesImportResult result;
  result.Warnings = parsed->warnings;
  SyncPass pass(*this);
  for (std::size_t k = 1; k <= parsed->sources.size(); ++k) {
    const auto& source = parsed->sources[k - 1];
    auto record = pass.Ensure(source);
    if (!record) return base::Fail(record.error());
    if (!pass.Created(record->ID)) ++result.Skipped;
    auto known = pass.Find(record->URL);
    if (known && !known->err) continue;
    auto start = BeginSubscriptionRefresh(record->ID);
    if (!start) return base::Fail(start.error());
    if (start->snapshot.URL != source.URL) return base::Fail(db::ErrSubscriptionChanged);
    if (auto synced = pass.Sync(start->snapshot, start->value, 0); !synced) {
      result.Warnings.push_back(base::Sprintf("第 %d 个策略组订阅同步失败：%v", k, synced.error()));
    }
  }
  result.Created = pass.CreatedCount();
  for (std::size_t j = 1; j <= pass.met().size(); ++j) {
    auto stored = db::Subscriptions(db_).GetProxySubscription(pass.met()[j - 1]);
    if (!stored) return base::Fail(stored.error());
    if (auto warnings = jsonutil::Decode<std::vector<std::string>>(stored->Warnings)) {
      for (const auto& warning : *warnings)
        result.Warnings.push_back(base::Sprintf("第 %d 个策略组订阅：%s", j, warning));
    }
    result.Records.push_back(std::move(*stored));
  }
  return result;
}

}  // namespace wrenmoor::services
