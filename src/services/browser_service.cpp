#include "services/browser_service.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "appevents/events.h"
#include "base/files.h"
#include "base/log.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "browser/catalog.h"
#include "browser/manager.h"
#include "browser/resources.h"
#include "browser/traffic_identity.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/profile.h"
#include "db/profiles.h"
#include "db/proxies.h"
#include "db/traffic_sessions.h"
#include "jsonutil/record.h"
#include "kernels/larkspire/kernel.h"
#include "services/larkspire_manager_runtime.h"
#include "services/launch_check_stages.h"
#include "services/network_probe.h"
#include "services/profile_launch.h"
#include "services/profile_launch_checks.h"

namespace wrenmoor::services {

struct ServicePatterns {
  RE2 ffmpeg_version{R"((?m)^ffmpeg version ([0-9A-Za-z][0-9A-Za-z._+-]{0,127})(?:\s|$))"};
  RE2 group_color{"^#[0-9a-fA-F]{6}$"};
  RE2 proxy_credentials{R"((?i)(https?|socks[45]h?)://[^\s/]*@)"};
  RE2 internal_node_url{"(?i)wrenproxy://[A-Za-z0-9_=+/-]*"};
  RE2 crios_version{R"(\bCriOS/([0-9]+(?:\.[0-9]+){3})\b)"};
};

namespace {

const ServicePatterns& CompiledPatterns() {
  static const ServicePatterns* patterns = [] {
    auto* p = new ServicePatterns;
    for (const RE2* re :
         {&p->ffmpeg_version, &p->group_color, &p->proxy_credentials, &p->internal_node_url, &p->crios_version}) {
      if (!re->ok()) {
        base::log::Error("service pattern does not compile", {{"pattern", re->pattern()}});
        std::abort();
      }
    }
    return p;
  }();
  return *patterns;
}

// Compiled when the program loads.
[[maybe_unused]] const ServicePatterns& kLoadedPatterns = CompiledPatterns();

// A runtime without kernels.
class IdleRuntime final : public LarkspireRuntime {
 public:
  std::optional<ProxyTrafficStats> ForwarderStats(std::string_view) override { return std::nullopt; }
  bool IsRunning(std::string_view) override { return false; }
  std::optional<std::vector<std::string>> KnownProfiles() override { return std::vector<std::string>{}; }
  void SetOnExit(ExitCallback) override {}
  base::Error Stop(std::string_view) override { return {}; }
  base::Error StopAll() override { return {}; }
};

// The kernel process manager over the data directory, which takes back the
// kernels an earlier run left; a service without a data directory has none.
std::shared_ptr<LarkspireRuntime> DefaultRuntime(const std::string& data_dir) {
  if (data_dir.empty()) return std::make_shared<IdleRuntime>();
  return std::make_shared<LarkspireManagerRuntime>(std::make_shared<browser::LarkspireManager>(data_dir));
}

struct CountryLocale {
  std::string_view country, locale;
};
constexpr CountryLocale kCountryLocales[] = {
    {"AR", "es-AR"}, {"AU", "en-AU"}, {"BD", "bn-BD"}, {"BE", "nl-BE"}, {"BR", "pt-BR"}, {"CA", "en-CA"},
    {"CH", "de-CH"}, {"CL", "es-CL"}, {"CN", "zh-CN"}, {"CO", "es-CO"}, {"DE", "de-DE"}, {"DK", "da-DK"},
    {"EG", "ar-EG"}, {"ES", "es-ES"}, {"FI", "fi-FI"}, {"FR", "fr-FR"}, {"GB", "en-GB"}, {"HK", "zh-HK"},
    {"ID", "id-ID"}, {"IE", "en-IE"}, {"IL", "he-IL"}, {"IN", "en-IN"}, {"IT", "it-IT"}, {"JP", "ja-JP"},
    {"KR", "ko-KR"}, {"MX", "es-MX"}, {"MY", "ms-MY"}, {"NG", "en-NG"}, {"NL", "nl-NL"}, {"NO", "nb-NO"},
    {"NZ", "en-NZ"}, {"PE", "es-PE"}, {"PH", "en-PH"}, {"PL", "pl-PL"}, {"PT", "pt-PT"}, {"RU", "ru-RU"},
    {"SA", "ar-SA"}, {"SE", "sv-SE"}, {"SG", "en-SG"}, {"TH", "th-TH"}, {"TR", "tr-TR"}, {"TW", "zh-TW"},
    {"UA", "uk-UA"}, {"US", "en-US"}, {"VN", "vi-VN"}, {"ZA", "en-ZA"},
};

}  // namespace

const ServicePatterns& Patterns() { return CompiledPatterns(); }

std::string FFmpegVersionOf(std::string_view output) {
  std::string version;
  if (!RE2::PartialMatch(output, Patterns().ffmpeg_version, &version)) return "";
  return version;
}

bool ValidGroupColor(std::string_view color) { return RE2::FullMatch(color, Patterns().group_color); }

const re2::RE2& ProxyCredentialsPattern() { return Patterns().proxy_credentials; }

const re2::RE2& InternalNodeURLPattern() { return Patterns().internal_node_url; }

std::string CriOSVersion(std::string_view user_agent) {
  std::string version;
  if (!RE2::PartialMatch(user_agent, Patterns().crios_version, &version)) return "";
  return version;
}

std::string LocaleForCountry(std::string_view country_code, std::string_view fallback) {
  const std::string code = base::ToUpper(base::TrimSpace(country_code));
  for (const auto& row : kCountryLocales) {
    if (row.country == code) return std::string(row.locale);
  }
  if (!base::TrimSpace(fallback).empty()) return std::string(fallback);
  return "en-US";
}

std::vector<std::string> LanguagesForLocale(std::string_view locale) {
  std::string text(base::TrimSpace(locale));
  if (text.empty()) text = "en-US";
  const std::string base_language = text.substr(0, text.find('-'));
  if (!base_language.empty() && base_language != text) return {text, base_language};
  return {text};
}

bool ValidLarkspireProfileID(std::string_view id) {
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

base::Result<LaunchProfile> TypedLaunchProfile(const db::Profile& profile) {
  LaunchProfile typed{.id = profile.id, .kernel_family = profile.kernel_family};
  auto fp = chromium::DecodeFingerprint(profile.fingerprint.json);
  if (!fp.has_value()) return base::Fail(fp.error());
  typed.fingerprint = std::move(*fp);
  auto settings = jsonutil::Decode<chromium::LaunchSettings>(profile.kernel_settings.json);
  if (!settings.has_value()) return base::Fail(settings.error());
  typed.settings = std::move(*settings);
  return typed;
}

BrowserService::BrowserService(db::DB& database, std::string data_dir, Options options)
    : database_(database),
      data_dir_(std::move(data_dir)),
      ctx_(base::Context::WithCancel(base::Context::Background())),
      runtime_(options.runtime ? std::move(options.runtime) : DefaultRuntime(data_dir_)),
      launcher_(options.launcher ? std::move(options.launcher) : std::make_shared<KernelProfileLauncher>(*this)),
      ffmpeg_options_(std::move(options.ffmpeg)),
      ffmpeg_factory_(options.ffmpeg_factory ? std::move(options.ffmpeg_factory) : NewManagedFFmpegRuntime),
      ffmpeg_data_source_url_(std::move(options.ffmpeg_data_source_url)),
      ffmpeg_probe_timeout_(options.ffmpeg_probe_timeout),
      monitor_interval_(options.monitor_interval),
      kernel_catalog_(options.kernel_catalog
                          ? std::move(options.kernel_catalog)
                          : std::make_shared<browser::KernelCatalog>(browser::KernelDistributionSettings{})),
      kernel_trash_(std::move(options.kernel_trash)),
      now_(options.now ? std::move(options.now) : std::chrono::steady_clock::now),
      manifests_(options.manifests),
      before_kernel_trash_(std::move(options.before_kernel_trash)),
      kernel_update_guarded_(std::move(options.kernel_update_guarded)),
      launch_checks_(std::make_unique<ProfileLaunchChecks>(
          *this, LaunchCheckOptions{
                     .source = options.launch_checks
                                   ? std::move(options.launch_checks)
                                   : NewBrowserLaunchCheckSource(*this, {.probe = std::move(options.launch_probe)}),
                     .clock = std::move(options.launch_check_clock),
                     .deadline = options.launch_check_deadline})) {
  std::vector<std::filesystem::path> roots;
  if (!data_dir_.empty()) roots.push_back(std::filesystem::path(data_dir_) / "browsers" / "larkspire");
  if (auto err = registry_.Register(kernels::larkspire::NewBinding(std::move(roots)))) {
    base::log::Error("register the Larkspire binding", {{"error", err.message()}});
    std::abort();
  }
  runtime_->SetOnExit([this](const KernelExit& exit) { HandleExit(exit); });
}

BrowserService::~BrowserService() {
  launch_checks_.reset();
  context()->Cancel();
  if (monitor_.joinable()) {
    monitor_.request_stop();
    monitor_.join();
  }
  {
    std::unique_lock lock(tasks_mu_);
    tasks_done_.wait(lock, [&] { return tasks_running_ == 0; });
  }
  runtime_->SetOnExit(nullptr);
}

void BrowserService::Spawn(std::function<void()> task) {
  {
    std::lock_guard lock(tasks_mu_);
    ++tasks_running_;
  }
  std::thread([this, task = std::move(task)]() mutable {
    task();
    task = nullptr;
    // The last touch of the service: it may go away once this is seen.
    std::lock_guard lock(tasks_mu_);
    if (--tasks_running_ == 0) tasks_done_.notify_all();
  }).detach();
}

base::Context::Ptr BrowserService::context() const {
  std::lock_guard lock(ctx_mu_);
  return ctx_;
}

base::Error BrowserService::ServiceStartup(const base::Context::Ptr& startup) {
  {
    std::lock_guard lock(ctx_mu_);
    ctx_ = base::Context::WithCancel(startup ? startup : base::Context::Background());
  }
  if (!monitor_.joinable()) monitor_ = std::jthread([this](std::stop_token stop) { Monitor(stop); });
  return {};
}

base::Error BrowserService::ServiceShutdown() {
  base::Error err = runtime_->StopAll();
  context()->Cancel();
  if (monitor_.joinable()) {
    monitor_.request_stop();
    monitor_.join();
  }
  return err;
}

void BrowserService::Monitor(std::stop_token stop) {
  auto ctx = context();
  // A ticker: one refresh at once, then one per period counted from the
  // start; a pass longer than a period skips the ticks it missed.
  auto next = base::Context::Clock::now();
  for (;;) {
    if (stop.stop_requested() || ctx->Done()) return;
    RefreshProfileStatuses();
    const auto now = base::Context::Clock::now();
    next += monitor_interval_;
    if (next <= now) next = now + monitor_interval_;
    if (!ctx->SleepUntil(next)) return;
  }
}

// The profiles of a pass over every profile that later passes must look
// at: those stored other than stopped, and those the runtime runs. Every
// other profile is stopped and runs no kernel, which a pass leaves alone.
std::vector<db::ProfileState> WatchedProfiles(const std::vector<db::ProfileState>& profiles,
                                              LarkspireRuntime& runtime) {
  std::vector<db::ProfileState> watched;
  for (const auto& profile : profiles) {
    if (profile.status != db::kProfileStatusStopped || runtime.IsRunning(profile.id)) watched.push_back(profile);
  }
  return watched;
}

// Whether the last pass's watched profiles cover every profile the
// runtime may run now.
bool WatchCovers(const std::vector<db::ProfileState>& watched, const std::vector<std::string>& known) {
  std::set<std::string_view> ids;
  for (const auto& profile : watched) ids.insert(profile.id);
  for (const auto& id : known) {
    if (!ids.contains(id)) return false;
  }
  return true;
}

// Holds status_watch_mu_ only to look at and keep what the passes share: a
// pass over every profile of a large store takes a while. What a pass
// writes follows the runtime, asked under each profile's lock, so a stored
// status read a moment earlier only decides whether a write is needed.
std::optional<std::vector<db::ProfileState>> BrowserService::ProfilesToRefresh() {
  // A pass reads every profile again unless nothing was committed since
  // the last one that did and the runtime runs only profiles it watches.
  {
    std::lock_guard lock(status_watch_mu_);
    const auto version = database_.DataVersion();
    const auto known = runtime_->KnownProfiles();
    if (status_watch_.done && version && *version == status_watch_.version && known &&
        WatchCovers(status_watch_.watched, *known)) {
      return status_watch_.watched;
    }
  }
  const auto version = database_.DataVersion();
  auto profiles = db::Profiles(database_).ListProfileStates();
  std::vector<db::ProfileState> watched;
  if (profiles.has_value()) watched = WatchedProfiles(*profiles, *runtime_);
  std::lock_guard lock(status_watch_mu_);
  status_watch_.done = profiles.has_value() && version.has_value();
  if (!profiles.has_value()) return std::nullopt;
  status_watch_.watched = std::move(watched);
  if (version) status_watch_.version = *version;
  return std::move(*profiles);
}

void BrowserService::RefreshProfileStatuses() {
  auto profiles = ProfilesToRefresh();
  if (!profiles) return;
  std::map<std::string, bool, std::less<>> bound;
  for (const auto& profile : *profiles) {
    auto family = bound.find(profile.kernel_family);
    if (family == bound.end()) {
      family = bound.emplace(profile.kernel_family, registry_.Lookup(profile.kernel_family).has_value()).first;
    }
    if (!family->second) continue;
    // A profile being launched or stopped gets its status from that road;
    // it is looked at again at the next refresh.
    kernel_locks_.WithProfileIfFree(profile.id, [&] { RefreshProfileStatus(profile); });
  }
}

void BrowserService::RefreshProfileStatus(const db::ProfileState& profile) {
  const bool running = runtime_->IsRunning(profile.id);
  if (running) {
    if (auto err = runtime_->SuperviseRelay(profile.id)) {
      base::log::Warn(base::Sprintf("环境的本地代理转发无法恢复: %v", err), {{"profile", profile.id}});
      if (profile.status != db::kProfileStatusError &&
          db::Profiles(database_).UpdateProfileStatus(profile.id, db::kProfileStatusError).ok()) {
        appevents::Emit(appevents::kProfilesChanged);
      }
      return;
    }
  }
  if (running && profile.status != db::kProfileStatusRunning) {
    (void)db::Profiles(database_).UpdateProfileStatus(profile.id, db::kProfileStatusRunning);
  } else if (!running && profile.status == db::kProfileStatusRunning) {
    (void)db::Profiles(database_).UpdateProfileStatus(profile.id, db::kProfileStatusStopped);
  }
}

base::Result<std::optional<db::Profile>> BrowserService::ReadProfile(std::string_view id) {
  return db::Profiles(database_).GetProfile(id);
}

base::Error BrowserService::LaunchProfile(std::string_view profile_id) {
  auto profile = ReadProfile(profile_id);
  if (!profile.has_value()) return base::Errorf("读取环境：%w", profile.error());
  if (!*profile) return db::ErrNotFound;
  if (auto binding = Binding((*profile)->kernel_family); !binding.has_value()) return binding.error();
  if (!launcher_) return base::Error::New("浏览器内核启动尚不可用");
  ProfileKernelLock lock(*this, profile_id);
  return launcher_->LaunchLocked(**profile);
}

base::Result<ProfileLaunchCheck> BrowserService::BeginProfileLaunchCheck(std::string_view profile_id, bool shared) {
  return launch_checks_->Begin(profile_id, shared);
}

base::Result<ProfileLaunchCheck> BrowserService::GetProfileLaunchCheck(std::string_view job_id) {
  return launch_checks_->Get(job_id);
}

base::Error BrowserService::CancelProfileLaunchCheck(std::string_view job_id) { return launch_checks_->Cancel(job_id); }

base::Error BrowserService::RestoreProfileLaunchFingerprint(std::string_view job_id) {
  return launch_checks_->RestoreFingerprint(job_id);
}

std::optional<LaunchCheckPoll> BrowserService::PollProfileLaunchCheck(std::string_view job_id) {
  return launch_checks_->Poll(job_id);
}

void BrowserService::DiscardProfileLaunchCheck(std::string_view job_id) { launch_checks_->Discard(job_id); }

std::size_t BrowserService::ProfileLaunchCheckJobs() { return launch_checks_->Count(); }

base::Error BrowserService::LaunchCheckedProfile(std::string_view job_id, bool confirm_warnings,
                                                 const base::Context::Ptr& ctx) {
  return launch_checks_->Launch(ctx ? ctx : base::Context::Background(), job_id, confirm_warnings);
}

base::Error LarkspireRuntime::SuperviseRelay(std::string_view) { return {}; }

std::optional<std::vector<std::string>> LarkspireRuntime::KnownProfiles() { return std::nullopt; }

base::Result<std::int64_t> LarkspireRuntime::Start(browser::LarkspireLaunchOptions) {
  return base::Fail(base::Error::New("浏览器内核启动尚不可用"));
}

base::Error ProfileLauncher::LaunchCheckedLocked(const db::Profile&, const std::optional<db::ProxyGeo>&,
                                                 std::span<const std::string>) {
  return base::Error::New("浏览器内核启动尚不可用");
}

base::Error BrowserService::StopProfile(std::string_view profile_id) {
  auto profile = ReadProfile(profile_id);
  if (!profile.has_value()) return profile.error();
  if (!*profile) return db::ErrNotFound;
  if (auto binding = Binding((*profile)->kernel_family); !binding.has_value()) return binding.error();
  return StopLarkspireProfile(profile_id);
}

base::Error BrowserService::StopLarkspireProfile(std::string_view profile_id) {
  ProfileKernelLock lock(*this, profile_id);
  if (auto err = runtime_->Stop(profile_id)) return err;
  return db::Profiles(database_).UpdateProfileStatus(profile_id, db::kProfileStatusStopped);
}

base::Error BrowserService::DeleteLarkspireProfile(std::string_view profile_id) {
  {
    ProfileKernelLock lock(*this, profile_id);
    if (auto err = runtime_->Stop(profile_id)) return err;
    if (auto err = db::Profiles(database_).DeleteProfile(profile_id)) return err;
  }
  appevents::Emit(appevents::kProfilesChanged);
  return {};
}

bool BrowserService::IsProfileRunning(std::string_view profile_id) {
  // The runtime first: a profile list asks this of every profile it shows,
  // and only a running kernel needs its row looked up.
  if (!IsStoredProfileRunning(profile_id)) return false;
  auto stored = database_.QueryInt64(R"sql(SELECT EXISTS(SELECT 1 FROM profiles WHERE id=?))sql", profile_id);
  return stored.has_value() && stored->value_or(0) != 0;
}

bool BrowserService::IsStoredProfileRunning(std::string_view profile_id) {
  return ValidLarkspireProfileID(profile_id) && runtime_->IsRunning(profile_id);
}

std::optional<std::vector<std::string>> BrowserService::RunningProfileIDs() {
  auto known = runtime_->KnownProfiles();
  if (!known) return std::nullopt;
  std::erase_if(*known, [&](const std::string& id) { return !IsStoredProfileRunning(id); });
  return known;
}

std::map<std::string, bool> BrowserService::GetProfileRunningStates(std::span<const std::string> profile_ids) {
  std::map<std::string, bool> states;
  for (const auto& id : profile_ids) {
    if (ValidLarkspireProfileID(id)) states[id] = runtime_->IsRunning(id);
  }
  return states;
}

std::optional<ProxyTrafficStats> BrowserService::GetProxyTrafficStats(std::string_view profile_id) {
  return runtime_->ForwarderStats(profile_id);
}

base::Result<db::TrafficHistoryPage> BrowserService::GetProfileTrafficHistoryPage(std::string_view profile_id, int page,
                                                                                  int page_size) {
  return db::TrafficSessions(database_).ListProfileTrafficPage(profile_id, page, page_size);
}

base::Result<db::TrafficHistoryPage> BrowserService::GetProxyTrafficHistoryPage(std::string_view proxy_id, int page,
                                                                                int page_size) {
  return db::TrafficSessions(database_).ListProxyTrafficPage(proxy_id, page, page_size);
}

base::Result<ProfileTrafficTotals> BrowserService::GetProfileTrafficTotals(std::string_view profile_id) {
  auto profile = ReadProfile(profile_id);
  if (!profile.has_value()) return base::Fail(profile.error());
  if (!*profile) return base::Fail(db::ErrNotFound);
  auto endpoint = ProfileActionProxy(**profile);
  if (!endpoint.has_value()) return base::Fail(endpoint.error());
  auto settings = jsonutil::Decode<chromium::LaunchSettings>((*profile)->kernel_settings.json);
  if (!settings.has_value()) return base::Fail(settings.error());
  auto identity = browser::LarkspireTrafficProxyIdentity((*profile)->proxy_id.value_or(""), *endpoint, *settings);
  if (!identity.has_value()) return base::Fail(identity.error());
  auto totals = db::TrafficSessions(database_).ProfileProxyTrafficTotals(profile_id, identity->key);
  if (!totals.has_value()) return base::Fail(totals.error());
  return ProfileTrafficTotals{identity->key, totals->RxBytes, totals->TxBytes};
}

base::Error BrowserService::PersistTrafficSession(const KernelExit& exit) {
  if (!exit.stats || (exit.stats->total_rx == 0 && exit.stats->total_tx == 0)) return {};
  auto profile = ReadProfile(exit.profile_id);
  if (!profile.has_value()) return profile.error();
  if (!*profile) return {};
  const base::Time now = base::Time::Now();
  db::TrafficSession session;
  session.ID = exit.session_id;
  session.ProfileID = exit.profile_id;
  session.ProxyID = exit.proxy_id;
  session.ProxyKey = exit.proxy_key;
  session.ProxyLabel = exit.proxy_label;
  session.StartedAt = exit.started_at == base::Time{} ? now : exit.started_at;
  session.StoppedAt = now;
  session.RxBytes = exit.stats->total_rx;
  session.TxBytes = exit.stats->total_tx;
  auto inserted = db::TrafficSessions(database_).FinalizeTrafficSession(session);
  if (!inserted.has_value()) return inserted.error();
  return {};
}

void BrowserService::HandleExit(const KernelExit& exit) {
  if (auto err = PersistTrafficSession(exit)) {
    base::log::Warn(base::Sprintf("保存 Larkspire 代理流量失败: %v", err));
  } else if (exit.acknowledge_traffic) {
    if (auto ack = exit.acknowledge_traffic()) {
      base::log::Warn(base::Sprintf("确认 Larkspire 代理流量结算失败: %v", ack));
    }
  }
  if (!runtime_->IsRunning(exit.profile_id)) {
    (void)db::Profiles(database_).UpdateProfileStatus(exit.profile_id, db::kProfileStatusStopped);
  }
}

base::Result<db::Profile> BrowserService::ProfileForActions(std::string_view profile_id) {
  auto profile = ReadProfile(profile_id);
  if (!profile.has_value()) return base::Fail(base::Errorf("读取环境：%w", profile.error()));
  if (!*profile) return base::Fail(db::ErrNotFound);
  return std::move(**profile);
}

base::Result<std::optional<chromium::ProxyEndpoint>> BrowserService::ProfileActionProxy(const db::Profile& profile) {
  std::optional<chromium::ProxyEndpoint> inline_endpoint;
  if (profile.proxy) {
    auto decoded = jsonutil::Decode<chromium::ProxyEndpoint>(profile.proxy->json);
    if (!decoded.has_value()) return base::Fail(decoded.error());
    inline_endpoint = std::move(*decoded);
  }
  const std::string saved_id = profile.proxy_id.value_or("");
  if (saved_id.empty()) return inline_endpoint;
  auto saved = db::Proxies(database_).GetProxy(saved_id);
  if (!saved.has_value()) return base::Fail(saved.error());
  if (!*saved) return base::Fail(base::Error::New("关联代理不存在，请重新选择代理"));
  if ((*saved)->SubscriptionMissing) return base::Fail(base::Error::New("关联节点已从订阅移除，请选择其他代理"));
  auto endpoint = ProxyEndpointWithUpstream(database_, **saved);
  if (!endpoint.has_value()) return base::Fail(endpoint.error());
  endpoint->ip_channel = inline_endpoint ? inline_endpoint->ip_channel : std::string();
  return std::optional<chromium::ProxyEndpoint>(std::move(*endpoint));
}

}  // namespace wrenmoor::services
