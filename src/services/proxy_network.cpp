// Network settings, the ad-block rule downloads and their updater task.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "db/db.h"
#include "jsonutil/record.h"
#include "proxy/http_client.h"
#include "services/network_probe.h"
#include "services/proxy_service.h"

namespace wrenmoor::services {

const base::Error ErrAdBlockUpdaterStillRunning = base::Error::New("广告规则更新任务尚未退出");

namespace {

// Replaces the configured update period after a failure, so a list refreshed once a day is tried
// again after 15 minutes.
constexpr auto kFailedAttemptRetry = std::chrono::minutes(15);
constexpr auto kAdBlockDownloadTimeout = std::chrono::seconds(30);

}  // namespace

// Decodes the stored JSON over the defaults, so a missing field keeps its default and a blank
// setting gives the defaults. Normalize runs after that, on stored values too: 169 hours is
// refused here just as it is when saving.
base::Result<proxy::NetworkSettings> ReadProxyNetworkSettings(db::DB& database) {
  proxy::NetworkSettings settings = proxy::DefaultNetworkSettings();
  auto stored = database.GetSetting(kNetworkSettingsKey);
  if (!stored) return base::Fail(stored.error());
  if (!base::TrimSpace(*stored).empty() && jsonutil::DecodeInto(*stored, settings)) {
    return base::Fail(base::Error::New("代理网络设置已损坏，请重新保存"));
  }
  if (auto err = settings.Normalize()) return base::Fail(err);
  return settings;
}

// With ad blocking on, a list that is not ready in the cache is an error rather than a policy
// without rules; with it off, RuleSetPath is left unset.
base::Result<proxy::NetworkPolicy> ReadProxyNetworkPolicy(db::DB& database, const std::string& data_dir) {
  auto settings = ReadProxyNetworkSettings(database);
  if (!settings) return base::Fail(settings.error());
  proxy::NetworkPolicy policy;
  policy.Settings = std::move(*settings);
  if (policy.Settings.AdBlockEnabled) {
    auto cached = proxy::CachedAdBlockFilter(data_dir, policy.Settings.AdBlockURL);
    if (!cached) return base::Fail(cached.error());
    if (!cached->status.Ready) return base::Fail(base::Error::New("广告过滤规则未下载，请在代理设置中更新规则"));
    policy.RuleSetPath = cached->rule_set_path.string();
  }
  return policy;
}

// Computes the due time from the last attempt and the cache, without side effects. A zero time
// means that no update is planned, so callers must check the switches before comparing it with
// now.
base::Time NextAdBlockUpdate(const proxy::NetworkSettings& settings, const proxy::AdBlockStatus& cached,
                             const AdBlockAttempt& attempt_record, const base::Time& now) {
  if (!settings.AdBlockEnabled || !settings.AdBlockAutoUpdate) return {};
  // Only one attempt is stored for all lists, so a record of another URL is dropped and cannot
  // delay this one.
  const AdBlockAttempt attempt = attempt_record.source_url == settings.AdBlockURL ? attempt_record : AdBlockAttempt{};
  if (!attempt.error.empty()) return attempt.at.Add(kFailedAttemptRetry);
  // Counts from the later of the two: rules cached at 10:00 and a successful attempt at 12:00 with
  // a 24 hour period give 12:00 the next day.
  const base::Time base = attempt.at > cached.UpdatedAt ? attempt.at : cached.UpdatedAt;
  if (cached.Ready && !base.IsZero()) return base.Add(std::chrono::hours(settings.AdBlockUpdateHours));
  return now;
}

base::Time ProxyService::Now() const { return options_.now ? options_.now() : base::Time::Now(); }

base::Result<proxy::NetworkSettings> ProxyService::GetNetworkSettings() { return ReadProxyNetworkSettings(db_); }

// Normalises, fetches a list that is not cached yet, and only then stores, so a failed download
// leaves the old settings in place. The returned settings are the normalised ones.
base::Result<proxy::NetworkSettings> ProxyService::SaveNetworkSettings(proxy::NetworkSettings settings) {
  {
    std::lock_guard lock(settings_mu_);
    if (auto err = settings.Normalize()) return base::Fail(err);
    if (settings.AdBlockEnabled) {
      auto cached = proxy::CachedAdBlockFilter(data_dir_, settings.AdBlockURL);
      if (!cached) return base::Fail(cached.error());
      if (!cached->status.Ready) {
        auto ctx = base::Context::Background();
        auto downloaded = UpdateAdBlockRulesLocked(ctx, settings.AdBlockURL, Now());
        if (!downloaded) return base::Fail(downloaded.error());
      }
    }
    if (auto err = db_.SetSetting(kNetworkSettingsKey, jsonutil::Encode(settings))) {
      return base::Fail(base::Errorf("保存代理网络设置: %w", err));
    }
  }
  // Woken after settings_mu_ is released, because the pass needs that mutex to read the new
  // settings.
  WakeAdBlockUpdater();
  return settings;
}

base::Result<AdBlockUpdateStatus> ProxyService::GetAdBlockStatus(std::string_view filter_url) {
  return FilterUpdateStatus(filter_url);
}

base::Result<AdBlockUpdateStatus> ProxyService::UpdateAdBlockRules(std::string_view filter_url) {
  std::lock_guard lock(settings_mu_);
  auto ctx = base::Context::Background();
  auto downloaded = UpdateAdBlockRulesLocked(ctx, filter_url, Now());
  if (!downloaded) return base::Fail(downloaded.error());
  return FilterUpdateStatus(filter_url);
}

// No record reads as an empty attempt, but an undecodable one is an error that stops the status
// and the automatic passes. A manual update writes a new record before reading it back, which
// replaces the damaged one.
base::Result<AdBlockAttempt> ProxyService::ReadAdBlockAttempt() {
  auto stored = db_.GetSetting(kAdBlockAttemptKey);
  if (!stored) return base::Fail(stored.error());
  AdBlockAttempt attempt;
  if (base::TrimSpace(*stored).empty()) return attempt;
  if (auto err = jsonutil::DecodeInto(*stored, attempt)) return base::Fail(err);
  return attempt;
}

base::Result<AdBlockUpdateStatus> ProxyService::FilterUpdateStatus(std::string_view filter_url) {
  auto cached = proxy::CachedAdBlockFilter(data_dir_, filter_url);
  if (!cached) return base::Fail(cached.error());
  AdBlockUpdateStatus status{
      .ready = cached->status.Ready, .rule_count = cached->status.RuleCount, .updated_at = cached->status.UpdatedAt};
  auto attempt = ReadAdBlockAttempt();
  if (!attempt) return base::Fail(attempt.error());
  if (attempt->source_url == filter_url) {
    status.last_attempt_at = attempt->at;
    status.last_error = attempt->error;
  }
  auto settings = ReadProxyNetworkSettings(db_);
  if (!settings) return base::Fail(settings.error());
  if (settings->AdBlockURL == filter_url) {
    status.next_update_at = NextAdBlockUpdate(*settings, cached->status, *attempt, Now().UTC());
  }
  return status;
}

// The caller must hold settings_mu_. The attempt is stored for success and failure alike, dated
// with the time the caller passed in, and a failure to store it is returned even when the download
// worked.
base::Result<proxy::AdBlockStatus> ProxyService::UpdateAdBlockRulesLocked(const base::Context::Ptr& ctx,
                                                                          std::string_view filter_url,
                                                                          const base::Time& now) {
  proxy::HttpClientOptions client_options;
  client_options.timeout = kAdBlockDownloadTimeout;
  proxy::HttpClient client(std::move(client_options));
  auto downloaded = proxy::UpdateAdBlockFilter(ctx, data_dir_, filter_url, &client);
  const AdBlockAttempt attempt{.source_url = std::string(filter_url),
                               .at = now.UTC(),
                               .error = downloaded ? std::string() : downloaded.error().message()};
  auto encoded = jsonutil::EncodeChecked(attempt);
  if (!encoded) return base::Fail(encoded.error());
  if (auto err = db_.SetSetting(kAdBlockAttemptKey, *encoded)) {
    return base::Fail(base::Errorf("保存广告规则更新状态: %w", err));
  }
  return downloaded;
}

base::Error ProxyService::RefreshAdBlockRulesIfDue(const base::Context::Ptr& ctx, const base::Time& now) {
  std::lock_guard lock(settings_mu_);
  // Checked after the lock, so a pass that waited behind a manual download ends here if it was
  // cancelled meanwhile.
  if (auto err = ctx->Err()) return err;
  auto settings = ReadProxyNetworkSettings(db_);
  if (!settings) return settings.error();
  if (!settings->AdBlockEnabled || !settings->AdBlockAutoUpdate) return {};
  proxy::AdBlockStatus cached;
  // A failed lookup leaves cached at its defaults, so the list counts as never downloaded.
  if (auto found = proxy::CachedAdBlockFilter(data_dir_, settings->AdBlockURL)) cached = found->status;
  auto attempt = ReadAdBlockAttempt();
  if (!attempt) return attempt.error();
  if (NextAdBlockUpdate(*settings, cached, *attempt, now) > now) return {};
  auto downloaded = UpdateAdBlockRulesLocked(ctx, settings->AdBlockURL, now);
  return downloaded ? base::Error() : downloaded.error();
}

// One updater task: its context, the one-slot wake signal and the signal
// raised when it ends.
struct ProxyService::Updater {
  base::Context::Ptr ctx;
  std::mutex mu;
  std::condition_variable changed;
  bool wake = false;
  bool done = false;
  std::thread thread;
};

void ProxyService::StartAdBlockUpdater(const base::Context::Ptr& parent) {
  std::lock_guard lock(auto_update_mu_);
  if (updater_) return;
  // A task that outlived its shutdown bound is waited for here.
  if (stopped_ && stopped_->thread.joinable()) stopped_->thread.join();
  stopped_.reset();
  auto updater = std::make_shared<Updater>();
  updater->ctx = base::Context::WithCancel(parent ? parent : base::Context::Background());
  // Locking mu before notifying keeps a cancellation from slipping between the waiter's check and
  // its sleep, where the notice would be lost.
  updater->ctx->OnDone([raw = updater.get()] {
    std::lock_guard wake_lock(raw->mu);
    raw->changed.notify_all();
  });
  updater->thread = std::thread([this, raw = updater.get()] { RunAdBlockUpdater(*raw); });
  updater_ = std::move(updater);
}

// Runs a pass at once, then one after each tick or wake, until the context ends. It does not touch
// auto_update_mu_, so StartAdBlockUpdater and ServiceShutdown can join the thread while holding
// that mutex.
void ProxyService::RunAdBlockUpdater(Updater& updater) {
  const auto& ctx = updater.ctx;
  for (;;) {
    if (auto err = RefreshAdBlockRulesIfDue(ctx, Now()); err && !ctx->Done()) {
      base::log::Warn(base::Sprintf("广告规则自动更新失败：%v", err));
    }
    std::unique_lock lock(updater.mu);
    updater.changed.wait_for(lock, options_.adblock_tick, [&] { return updater.wake || ctx->Done(); });
    if (ctx->Done()) {
      updater.done = true;
      updater.changed.notify_all();
      return;
    }
    // Cleared before the next pass starts, so a wake that arrives during that pass leads to
    // another one.
    updater.wake = false;
  }
}

void ProxyService::WakeAdBlockUpdater() {
  std::shared_ptr<Updater> updater;
  {
    std::lock_guard lock(auto_update_mu_);
    updater = updater_;
  }
  if (!updater) return;
  std::lock_guard lock(updater->mu);
  // The slot is already full: five wakes during one pass lead to one further pass.
  if (updater->wake) return;
  updater->wake = true;
  updater->changed.notify_all();
}

base::Error ProxyService::ServiceShutdown() {
  std::shared_ptr<Updater> updater;
  {
    std::lock_guard lock(auto_update_mu_);
    updater = std::exchange(updater_, nullptr);
    if (!updater) return {};
    // Keeps the Updater alive past a timeout: its thread still uses it, and destroying a joinable
    // std::thread ends the program.
    stopped_ = updater;
  }
  // Cancelled before mu is taken, because the OnDone callback locks the same mutex.
  updater->ctx->Cancel();
  std::unique_lock lock(updater->mu);
  if (!updater->changed.wait_for(lock, options_.shutdown_bound, [&] { return updater->done; })) {
    return ErrAdBlockUpdaterStillRunning;
  }
  lock.unlock();
  std::lock_guard join_lock(auto_update_mu_);
  // StartAdBlockUpdater may have joined and replaced this task since the wait, hence the
  // comparison.
  if (stopped_ == updater && updater->thread.joinable()) updater->thread.join();
  if (stopped_ == updater) stopped_.reset();
  return {};
}

ProxyService::~ProxyService() {
  (void)ServiceShutdown();
  // This wait has no bound, since a task that outlived the shutdown still uses this object.
  std::lock_guard lock(auto_update_mu_);
  if (stopped_ && stopped_->thread.joinable()) stopped_->thread.join();
}

}  // namespace wrenmoor::services
