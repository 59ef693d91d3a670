// The browser service: the one road from the GUI and the REST API to
// kernels, fingerprints, launches, traffic, the camera runtime and the
// profile resources. It owns the kernel runtime, the kernel-family registry
// and the lazily made FFmpeg runtime manager.
//
// Locks: `kernel_locks_` is the kernel lock (services/kernel_locks.h): held
// for single profiles by their launches, stops, status refreshes and
// configuration writes, and whole by kernel jobs, icon theme and camera
// settings saves and the other service-wide changes; it is not re-entrant
// and may be released on another thread than the one that took it. `resources_mu_` guards only the resource sampler,
// `ffmpeg_mu_` the FFmpeg manager, its install jobs and version cache (held only briefly), `ffmpeg_catalog_mu_` a
// catalog refresh. The exit callback takes no service lock.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/result.h"
#include "chromium/launch.h"
#include "chromium/registry.h"
#include "db/profiles.h"
#include "db/proxy.h"
#include "db/traffic.h"
#include "ffmpegruntime/manager.h"
#include "services/ffmpeg_runtime_service.h"
#include "services/kernel_alignment.h"
#include "services/kernel_catalog.h"
#include "services/kernel_locks.h"
#include "services/larkspire_runtime.h"
#include "services/launch_fingerprint.h"
#include "services/runtime_record.h"
#include "services/service.h"
#include "services/system_trash.h"

namespace wrenmoor::browser {
class ResourceSampler;
struct ProfileResources;
class KernelCatalog;
class LegacyManifestCache;
struct KernelDistributionSettings;
}  // namespace wrenmoor::browser

namespace re2 {
class RE2;
}

namespace wrenmoor::db {
class DB;
struct Profile;
struct ProfileState;
}  // namespace wrenmoor::db

namespace wrenmoor::services {

struct LarkspireNativeSnapshot;
struct ProfileDataInfo;
struct TestProxyResult;
struct ProfileDataLocation;
struct ProfileLaunchCheck;
struct LaunchCheckPoll;
class LaunchCheckSource;
class ProfileLaunchChecks;

inline constexpr std::string_view kCameraRuntimeSettingsKey = "camera:runtime-settings";
inline constexpr std::string_view kBrowserIconThemeKey = "browser_icon_theme";

struct ProfileTrafficTotals {
  std::string proxy_key{};
  std::int64_t rx_bytes = 0;
  std::int64_t tx_bytes = 0;
  friend bool operator==(const ProfileTrafficTotals&, const ProfileTrafficTotals&) = default;
};

struct CameraRuntimeSettings {
  std::string ffmpeg_path{};
  friend bool operator==(const CameraRuntimeSettings&, const CameraRuntimeSettings&) = default;
};

// The locale of a country ("GB" -> "en-GB"), else the fallback, else "en-US".
std::string LocaleForCountry(std::string_view country_code, std::string_view fallback);
// "en-US" -> {"en-US", "en"}; "ja" -> {"ja"}.
std::vector<std::string> LanguagesForLocale(std::string_view locale);
// Not empty, not "." or "..", none of "/", "\", ":" and NUL.
bool ValidLarkspireProfileID(std::string_view id);
// Sorted switches: "--name" or "--name=value".
std::vector<std::string> ArgumentMapValues(const std::map<std::string, std::string>& arguments);
std::map<std::string, std::string> AppendArgumentMap(std::optional<std::map<std::string, std::string>> arguments,
                                                     std::span<const std::string> values);
bool CameraNeedsFFmpeg(const chromium::Fingerprint& fp, const chromium::LaunchSettings& settings);
base::Result<CameraRuntimeSettings> ReadCameraRuntimeSettings(db::DB& database);
base::Result<LaunchProfile> TypedLaunchProfile(const db::Profile& profile);

// The patterns compiled when the program loads.
struct ServicePatterns;
const ServicePatterns& Patterns();
// The version of `ffmpeg -version` output, empty when none.
std::string FFmpegVersionOf(std::string_view output);
bool ValidGroupColor(std::string_view color);
// A proxy URL up to the at sign that ends its user-info, for hiding
// credentials in shown launch errors.
const re2::RE2& ProxyCredentialsPattern();
// An internal node URL, hidden whole in shown launch errors.
const re2::RE2& InternalNodeURLPattern();
// The four-part CriOS version of an iOS user agent, empty when none.
std::string CriOSVersion(std::string_view user_agent);

class BrowserService final : public Service {
 public:
  struct Options {
    // The kernel process runtime; may also offer ProfilePIDSource. None:
    // a kernel process manager over the data directory.
    std::shared_ptr<LarkspireRuntime> runtime;
    // None: the kernel profile launch (services/profile_launch.h).
    std::shared_ptr<ProfileLauncher> launcher;
    // The FFmpeg manager's catalog, hosts and trash; the data directory is
    // filled in. Empty trash: the freedesktop trash.
    ffmpegruntime::ManagerOptions ffmpeg;
    // Makes the managed FFmpeg runtime; none: the FFmpeg runtime manager.
    FFmpegRuntimeFactory ffmpeg_factory;
    // The FFmpeg project's download page shown on the camera runtime card.
    std::string ffmpeg_data_source_url = kFFmpegDataSourceURL;
    // How long the version probe of a custom FFmpeg may run.
    std::chrono::milliseconds ffmpeg_probe_timeout{3000};
    // The status refresh period.
    std::chrono::milliseconds monitor_interval{3000};
    // What pre-launch checks run and compare; none: the service's own
    // stages (services/launch_check_stages.h).
    std::shared_ptr<LaunchCheckSource> launch_checks;
    // The exit probe of those stages; none: the probe through the proxy
    // engine, or a direct one.
    std::function<base::Result<db::ProxyGeo>(const base::Context::Ptr&, const std::optional<chromium::ProxyEndpoint>&)>
        launch_probe;
    // The clock of launch-check ages and the deadline of a check's task.
    std::function<std::chrono::steady_clock::time_point()> launch_check_clock;
    std::chrono::steady_clock::duration launch_check_deadline = std::chrono::seconds(30);
    // Where kernels are downloaded from; none: the built-in distribution.
    std::shared_ptr<browser::KernelCatalog> kernel_catalog;
    // Where a removed kernel directory goes; none: the checked move to the
    // system trash.
    TrashFunc kernel_trash;
    // The clock of remembered revision recoveries.
    std::function<std::chrono::steady_clock::time_point()> now;
    // The archive manifests of revision recoveries; none: the process's.
    browser::LegacyManifestCache* manifests = nullptr;
    // Tests: run right before a kernel directory's last checks before the
    // trash, and right after an update's swap guard is taken.
    std::function<void()> before_kernel_trash;
    std::function<void()> kernel_update_guarded;
  };

  BrowserService(db::DB& database, std::string data_dir, Options options);
  ~BrowserService();
  BrowserService(const BrowserService&) = delete;
  BrowserService& operator=(const BrowserService&) = delete;

  db::DB& database() { return database_; }
  const std::string& data_dir() const { return data_dir_; }
  base::Context::Ptr context() const;

  // Lifecycle.
  // Start-up derives the service context and starts the status monitor
  // (a first refresh at once, then one per period, until the context ends);
  // shutdown stops every kernel, then cancels the context.
  base::Error ServiceStartup(const base::Context::Ptr& startup) override;
  base::Error ServiceShutdown() override;

  // Launch and stop.
  base::Error LaunchProfile(std::string_view profile_id);
  base::Error StopProfile(std::string_view profile_id);
  // Under the kernel lock: the kernel stopped (its error returned, the
  // status left), then status "stopped".
  base::Error StopLarkspireProfile(std::string_view profile_id);
  // Under the kernel lock: the kernel stopped, then the profile deleted;
  // "profiles:changed" after the lock is released. The profile directory,
  // runtime record and markers stay.
  base::Error DeleteLarkspireProfile(std::string_view profile_id);
  bool IsProfileRunning(std::string_view profile_id);
  // IsProfileRunning of a profile the caller has just read from the store,
  // without looking up its row again.
  bool IsStoredProfileRunning(std::string_view profile_id);
  // The profiles that IsStoredProfileRunning finds running, asked of the
  // runtime's known profiles only; none when the runtime cannot tell them.
  std::optional<std::vector<std::string>> RunningProfileIDs();
  std::map<std::string, bool> GetProfileRunningStates(std::span<const std::string> profile_ids);
  // One status refresh round: stored "running" and "stopped" follow the runtime.
  void RefreshProfileStatuses();

  // Traffic.
  std::optional<ProxyTrafficStats> GetProxyTrafficStats(std::string_view profile_id);
  base::Result<db::TrafficHistoryPage> GetProfileTrafficHistoryPage(std::string_view profile_id, int page,
                                                                    int page_size);
  base::Result<db::TrafficHistoryPage> GetProxyTrafficHistoryPage(std::string_view proxy_id, int page, int page_size);
  base::Result<ProfileTrafficTotals> GetProfileTrafficTotals(std::string_view profile_id);
  base::Error PersistTrafficSession(const KernelExit& exit);
  void HandleExit(const KernelExit& exit);

  // Pre-launch checks (services/profile_launch_checks.h). The GUI begins
  // shared jobs, the REST API private ones; the gate launches a ready job
  // once. A null `ctx` never ends.
  base::Result<ProfileLaunchCheck> BeginProfileLaunchCheck(std::string_view profile_id, bool shared = true);
  base::Result<ProfileLaunchCheck> GetProfileLaunchCheck(std::string_view job_id);
  base::Error CancelProfileLaunchCheck(std::string_view job_id);
  // The view (untranslated) and error value of a job; none once it is gone.
  std::optional<LaunchCheckPoll> PollProfileLaunchCheck(std::string_view job_id);
  // Cancels and removes a private job.
  void DiscardProfileLaunchCheck(std::string_view job_id);
  // How many jobs the table holds (tests).
  std::size_t ProfileLaunchCheckJobs();
  base::Error LaunchCheckedProfile(std::string_view job_id, bool confirm_warnings,
                                   const base::Context::Ptr& ctx = nullptr);
  // Writes back the fingerprint of the last successful launch that a ready
  // job offers to restore; the job cannot launch afterwards.
  base::Error RestoreProfileLaunchFingerprint(std::string_view job_id);

  // Kernel bindings.
  base::Result<chromium::Binding> Binding(std::string_view family) const;
  base::Result<chromium::Fingerprint> GenerateFingerprint(std::string_view family, chromium::GenerateRequest request);
  base::Result<chromium::RandomResult> RandomFingerprint(std::string_view family, chromium::RandomRequest request);
  base::Result<std::vector<std::int64_t>> FingerprintUAChoices(std::string_view family);
  base::Result<std::vector<chromium::WebGLVendor>> FingerprintWebGLVendors(std::string_view family);
  // The device details of a stored fingerprint text; a text that does not
  // decode fails with its decoding error before an unknown family does.
  base::Result<std::optional<chromium::DeviceDetails>> FingerprintDeviceDetails(std::string_view family,
                                                                                std::string_view fingerprint_json);
  base::Result<chromium::Capabilities> KernelCapabilities(std::string_view family, const chromium::Target& target);
  base::Result<std::string> ResolveFingerprintRuntime(std::string_view family, const chromium::Fingerprint& fp);
  // The full version reported by the installed kernel of the version's
  // major; empty when none is installed.
  base::Result<std::string> InstalledKernelFullVersion(std::string_view family, std::string_view version);
  // Replaces the fingerprint's kernel facts by those of the installed kernel
  // of its major and refuses a locally generated fingerprint whose recorded
  // full version contradicts that kernel. A refusal before the final check
  // leaves the fingerprint unchanged; with no kernel of its major installed
  // nothing changes.
  base::Error AlignLocalFingerprintKernelVersion(chromium::Fingerprint& fp);
  // Registers another family (tests, and the registry's own errors).
  chromium::Registry& registry() { return registry_; }

  // The check of a profile's fingerprint and launch arguments before it is
  // stored or launched: the family's binding, the retired-kernel rule, the
  // fingerprint's family, the family's validation of the saved fingerprint
  // and of every user agent given as a launch argument.
  base::Error ValidateProfileFingerprint(const db::Profile& profile);

  // Profile data (services/profile_data.h, services/native_snapshot.h).
  // A valid id of a stored larkspire profile and its data directory, whose
  // root and own directory are real directories when they exist.
  base::Result<ProfileDataLocation> ProfileDataTarget(std::string_view profile_id);
  // The tabs and cookies a closed profile will start with; a running one
  // gives only `running`. Holds the kernel lock, then the data lock.
  base::Result<LarkspireNativeSnapshot> GetLarkspireNativeSnapshot(std::string_view profile_id);
  // The sizes of the profile directory and its caches; no lock.
  base::Result<ProfileDataInfo> GetProfileDataInfo(std::string_view profile_id);
  // Under the kernel lock, for a closed profile: every cache directory
  // checked for links, then each removed.
  base::Result<ProfileDataInfo> ClearProfileCache(std::string_view profile_id);
  // Under the kernel lock, for a closed profile: a new backup directory in
  // `parent` with the profile record and a copy of its data; the path of
  // the backup. A failed backup leaves nothing behind.
  base::Result<std::string> ExportProfileData(std::string_view profile_id, const std::string& parent);
  base::Error OpenProfileDataDirectory(std::string_view profile_id);
  // ErrProfileRunning while the profile is stored as running, the runtime
  // runs it or a kernel holds its directory.
  base::Error RequireProfileDataIdle(const db::Profile& profile, const std::string& dir);

  // Proxy endpoints.
  base::Result<db::Profile> ProfileForActions(std::string_view profile_id);
  base::Result<std::optional<chromium::ProxyEndpoint>> ProfileActionProxy(const db::Profile& profile);
  // The profile's proxy tested through the engine with the saved network
  // policy; the result is stored on its saved proxy while the profile
  // still uses the same chain. No service lock.
  base::Result<TestProxyResult> TestProfileProxy(std::string_view profile_id);
  // The profile as JSON for another installation: its effective proxy
  // inline, no saved proxy id, no status, times or device details.
  base::Result<std::string> GetProfileConfigurationExport(std::string_view profile_id);
  // That text written to `destination` (outside the data directory, never
  // over a directory or a link); the path written.
  base::Result<std::string> ExportProfileConfiguration(std::string_view profile_id, const std::string& destination);

  // Camera runtime.
  base::Result<CameraRuntimeSettings> GetCameraRuntimeSettings();
  base::Result<CameraRuntimeSettings> SaveCameraRuntimeSettings(CameraRuntimeSettings settings);
  base::Result<std::string> ResolveCameraRuntime(std::string_view saved_path, const chromium::Fingerprint& fp,
                                                 const chromium::LaunchSettings& settings);
  base::Result<std::string> LaunchCameraRuntime(const chromium::Fingerprint& fp,
                                                const chromium::LaunchSettings& settings);
  // With expected paths, a resolved path other than the first is refused
  // (the path is given with the error).
  struct CheckedCameraRuntime {
    std::string path;
    base::Error error;
  };
  CheckedCameraRuntime LaunchCameraRuntimeChecked(std::span<const std::string> expected,
                                                  const chromium::Fingerprint& fp,
                                                  const chromium::LaunchSettings& settings);
  // The managed runtime, made on first use (a failure is tried again).
  base::Result<std::shared_ptr<FFmpegRuntime>> FFmpegRuntimeManager();

  // The camera runtime card (services/ffmpeg_runtime_service.cpp).
  base::Result<FFmpegRuntimeStatus> GetFFmpegRuntimeStatus();
  // The status after a catalog refresh (a refresh failure is shown as
  // catalogError).
  base::Result<FFmpegRuntimeStatus> CheckFFmpegRuntimeUpdates();
  // The same, with the saved custom executable probed for its version.
  base::Result<FFmpegRuntimeStatus> RefreshFFmpegRuntimeStatus();
  // The running install job, or a new one.
  base::Result<FFmpegRuntimeInstallJob> BeginInstallFFmpegRuntime();
  base::Result<FFmpegRuntimeInstallJob> GetFFmpegRuntimeInstall(std::string_view job_id);
  // Under the kernel lock, with every larkspire profile locked and closed.
  base::Result<FFmpegRuntimeStatus> UninstallFFmpegRuntime();

  // Icon theme and resources.
  base::Result<std::string> GetBrowserIconTheme();
  base::Error SetBrowserIconTheme(std::string_view theme);
  std::map<std::string, browser::ProfileResources> GetProfileResources(std::span<const std::string> profile_ids);
  void ResetProfileResources();

  // The profile's kernel directory and user number, set up on first use
  // (the caller holds the kernel lock).
  base::Result<LarkspireProfileLocation> LocalLarkspireProfile(const db::Profile* profile);
  // The stored runtime record; none without a row.
  base::Result<std::optional<LarkspireRuntimeRecord>> LoadLarkspireRuntime(std::string_view profile_id,
                                                                           std::string_view expected_dir);
  // A new runtime record in one write transaction; `user_id` may be empty.
  base::Result<LarkspireRuntimeRecord> ReserveLarkspireRuntime(std::string_view profile_dir, std::string_view user_id,
                                                               std::string_view profile_id, bool ready);

  // Pending cookie and tab markers after a confirmed running start.
  base::Error CompleteLarkspireCookieImport(std::string_view profile_id, std::string_view digest, bool pending);
  base::Error CompleteLarkspireTabsReplacement(std::string_view profile_id, std::string_view digest);

  // Kernels (services/kernel_jobs.cpp, kernel_revision.cpp, kernel_uninstall.cpp).
  // The installed majors and the existing root, with the discovery error.
  struct InstalledKernels {
    LarkspireKernels kernels;
    base::Error error;
  };
  InstalledKernels GetLarkspireKernels();
  // The catalog of this host with every installed row inspected (at most
  // four at once, 20 s in all), or the first inspection error.
  base::Result<LarkspireKernelCatalog> GetAvailableLarkspireKernels();
  // The same catalog without inspection.
  base::Result<LarkspireKernelCatalog> GetLarkspireKernelDownloadChoices();
  base::Result<LarkspireInstallJob> InstallLarkspireKernel(std::string_view version);
  base::Result<LarkspireInstallJob> GetLarkspireKernelInstall(std::string_view job_id);
  base::Error OpenLarkspireKernelDirectory();
  base::Result<LarkspireInstallJob> UpdateLarkspireKernel(std::string_view version);
  // The swap guard of an update: the kernel lock and every user of the
  // version frozen until the release, which acts once, on any thread.
  base::Result<std::function<void()>> GuardLarkspireKernelUpdate(std::string_view version);
  // The record of one catalog row, installed facts inspected.
  base::Result<LarkspireKernelVersion> InspectLarkspireKernelVersion(
      const base::Context::Ptr& ctx, const browser::kernelfiles::LarkspireDownload& row);
  // The installed kernel's revision record, rebuilt where the recovery can.
  base::Result<std::optional<browser::kernelfiles::LarkspireKernelRevision>> RecoverLarkspireKernelRevision(
      const base::Context::Ptr& ctx, const browser::kernelfiles::LarkspireDownload& row);
  // The recovery's write guard: the kernel lock, refused while the
  // version's install or update job runs.
  base::Result<std::function<void()>> GuardLarkspireKernelRevision(std::string_view version);
  // How many recoveries this service started (tests).
  std::size_t revision_recoveries() const { return revision_recoveries_.load(); }

  base::Result<LarkspireKernelUsage> GetLarkspireKernelUsage(std::string_view version);
  // The GUI's removal: at least the confirmed users.
  base::Result<LarkspireKernelUninstallResult> UninstallLarkspireKernel(std::string_view version,
                                                                        std::span<const std::string> confirmed);
  // `exact`: the users must be exactly the confirmed ones (REST).
  base::Result<LarkspireKernelUninstallResult> UninstallLarkspireKernelMatching(std::string_view version,
                                                                                std::span<const std::string> confirmed,
                                                                                bool exact);
  // One profile's state for a kernel-wide operation; with `lock` its setup
  // and data locks are held until the release.
  KernelProfileLock LockLarkspireKernelProfile(std::string_view profile_id, bool lock);
  KernelUsageLocks LarkspireKernelUsageOf(std::string_view version, const std::vector<db::Profile>& profiles,
                                          bool lock);

  LarkspireRuntime& runtime() { return *runtime_; }
  ProfileLauncher* launcher() { return launcher_.get(); }

  // The whole kernel lock.
  void LockKernel() { kernel_locks_.LockAll(); }
  void UnlockKernel() { kernel_locks_.UnlockAll(); }
  bool TryLockKernel() { return kernel_locks_.TryLockAll(); }
  // The kernel lock of single profiles, for the launch, stop and
  // configuration-write roads.
  KernelLocks& kernel_locks() { return kernel_locks_; }

  // Runs `task` on a thread of its own; the service waits for its tasks
  // when it goes away.
  void Spawn(std::function<void()> task);

 private:
  base::Error ObserveRequest(const chromium::Binding& binding, chromium::GenerateRequest& request);
  base::Result<std::optional<db::Profile>> ReadProfile(std::string_view id);
  void Monitor(std::stop_token stop);
  // One profile of a refresh round, its kernel lock held.
  void RefreshProfileStatus(const db::ProfileState& profile);
  std::filesystem::path KernelRoot() const;
  base::Result<std::vector<browser::kernelfiles::LarkspireDownload>> KernelCatalogRows(
      const std::vector<std::string>& installed);
  // The running job of a version (lark_install_mu_ held).
  const LarkspireInstallJob* RunningInstallJob(std::string_view version) const;
  // What an install or update checks before and again after reading the
  // catalog: a job of the version that runs already (handed out instead),
  // else the installed kernels, which must show the version installed as
  // `installed` says. The caller holds lark_install_mu_ when `locked`.
  struct KernelJobCheck {
    std::optional<LarkspireInstallJob> running;
    LarkspireKernels kernels;
  };
  base::Result<KernelJobCheck> CheckKernelJobStart(std::string_view version, bool installed, bool locked);
  LarkspireInstallJob StartInstallJob(const browser::kernelfiles::LarkspireDownload& row, bool update);
  void RunLarkspireKernelInstallJob(const std::string& job_id, bool update,
                                    const browser::kernelfiles::LarkspireDownload& row);
  base::Result<base::UniqueFd> OpenLarkspireUninstallRoot(std::string_view version);
  base::Result<std::shared_ptr<FFmpegRuntime>> RefreshFFmpegCatalog(const base::Context::Ptr& ctx);
  std::pair<std::string, std::string> CachedFFmpegVersion(const std::string& path);
  void InstallFFmpegRuntime(std::shared_ptr<FFmpegRuntime> runtime, const std::string& job_id);
  base::Error BeginFFmpegUninstall();
  base::Error TrashLarkspireKernel(int root_fd, std::string_view version, const struct stat& version_dir);

  db::DB& database_;
  std::string data_dir_;
  mutable std::mutex ctx_mu_;
  base::Context::Ptr ctx_;
  KernelLocks kernel_locks_;
  std::shared_ptr<LarkspireRuntime> runtime_;
  std::shared_ptr<ProfileLauncher> launcher_;
  std::mutex ffmpeg_mu_;
  std::mutex ffmpeg_catalog_mu_;
  ffmpegruntime::ManagerOptions ffmpeg_options_;
  FFmpegRuntimeFactory ffmpeg_factory_;
  std::string ffmpeg_data_source_url_;
  std::chrono::milliseconds ffmpeg_probe_timeout_;
  std::shared_ptr<FFmpegRuntime> ffmpeg_runtime_;
  std::string ffmpeg_catalog_error_;
  std::map<std::string, FFmpegRuntimeInstallJob, std::less<>> ffmpeg_jobs_;
  bool ffmpeg_uninstalling_ = false;
  std::optional<FFmpegVersionCache> ffmpeg_version_cache_;
  std::mutex resources_mu_;
  std::unique_ptr<browser::ResourceSampler> resources_;
  chromium::Registry registry_;
  std::chrono::milliseconds monitor_interval_;
  std::shared_ptr<browser::KernelCatalog> kernel_catalog_;
  TrashFunc kernel_trash_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  browser::LegacyManifestCache* manifests_;
  std::function<void()> before_kernel_trash_;
  std::function<void()> kernel_update_guarded_;
  // The kernel job table, never emptied while the service lives. Taken
  // after the kernel lock when both are held.
  std::mutex lark_install_mu_;
  std::map<std::string, LarkspireInstallJob, std::less<>> lark_install_jobs_;
  std::atomic<std::size_t> revision_recoveries_{0};
  std::mutex tasks_mu_;
  std::condition_variable tasks_done_;
  std::size_t tasks_running_ = 0;
  // What the status passes keep between them (guarded by status_watch_mu_):
  // the database's data version before the last pass over every profile
  // and the profiles that pass left to watch.
  struct StatusWatch {
    bool done = false;
    std::int64_t version = 0;
    std::vector<db::ProfileState> watched;
  };
  std::mutex status_watch_mu_;
  StatusWatch status_watch_;
  // The profiles the next status pass goes over; holds status_watch_mu_
  // only around status_watch_, not while every profile is read.
  std::optional<std::vector<db::ProfileState>> ProfilesToRefresh();
  std::jthread monitor_;
  std::unique_ptr<ProfileLaunchChecks> launch_checks_;
};

// The kernel lock held for the life of the guard.
class KernelLock {
 public:
  explicit KernelLock(BrowserService& service) : service_(service) { service_.LockKernel(); }
  ~KernelLock() { service_.UnlockKernel(); }
  KernelLock(const KernelLock&) = delete;
  KernelLock& operator=(const KernelLock&) = delete;

 private:
  BrowserService& service_;
};

// The kernel lock of the given profiles held for the life of the guard.
class ProfileKernelLock {
 public:
  ProfileKernelLock(BrowserService& service, std::vector<std::string> profile_ids)
      : locks_(service.kernel_locks()), profile_ids_(std::move(profile_ids)) {
    locks_.LockProfiles(profile_ids_);
  }
  ProfileKernelLock(BrowserService& service, std::string_view profile_id)
      : ProfileKernelLock(service, std::vector<std::string>{std::string(profile_id)}) {}
  ~ProfileKernelLock() { locks_.UnlockProfiles(profile_ids_); }
  ProfileKernelLock(const ProfileKernelLock&) = delete;
  ProfileKernelLock& operator=(const ProfileKernelLock&) = delete;

 private:
  KernelLocks& locks_;
  std::vector<std::string> profile_ids_;
};

}  // namespace wrenmoor::services
