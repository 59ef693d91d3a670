#include "services/launch_check_stages.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/sha256.h"
#include "base/strings.h"
#include "db/db.h"
#include "db/extensions.h"
#include "db/profile_json.h"
#include "db/profiles.h"
#include "db/proxies.h"
#include "db/proxy_json.h"
#include "jsonutil/clone.h"
#include "jsonutil/record.h"
#include "jsonutil/writer.h"
#include "services/browser_service.h"
#include "services/kernel_alignment.h"
#include "services/launch_check_helpers.h"
#include "services/launch_identity.h"
#include "services/launch_locale.h"
#include "services/launch_restore.h"
#include "services/network_probe.h"
#include "services/profile_launch.h"
#include "services/proxy_endpoints.h"
#include "services/runtime_record.h"

namespace wrenmoor::services {

namespace {

constexpr std::string_view kFixProfileFirst = "请先修复环境配置";
constexpr std::string_view kFixEarlierFirst = "请先修复前面的异常";

template <class T>
void Member(jsonutil::Writer& w, std::string_view key, const T& value) {
  w.Key(key);
  jsonutil::EncodeValue(w, value);
}

// Only the saved proxy's connection: its name, test results, traffic and
// location never move the digest.
db::Proxy ReducedProxy(const db::Proxy& p) {
  return db::Proxy{.ID = p.ID,
                   .Protocol = p.Protocol,
                   .Host = p.Host,
                   .Port = p.Port,
                   .Username = p.Username,
                   .Password = p.Password,
                   .ConfigJSON = p.ConfigJSON,
                   .UpstreamProxyID = p.UpstreamProxyID,
                   .SubscriptionMissing = p.SubscriptionMissing};
}

LaunchCheckStatus Status(std::string_view status, std::string message) {
  return LaunchCheckStatus{std::string(status), std::move(message)};
}
LaunchCheckStatus StageError(const base::Error& err) { return Status(kLaunchCheckError, err.message()); }

bool UsableExitIP(const std::optional<db::ProxyGeo>& location) {
  return location && !NormalizedLaunchIP(location->IP).empty();
}

class BrowserLaunchCheckSource final : public LaunchCheckSource {
 public:
  BrowserLaunchCheckSource(BrowserService& service, BrowserLaunchCheckOptions options)
      : service_(service), options_(std::move(options)) {
    if (!options_.apply_exit_location) options_.apply_exit_location = ApplyLarkspireResolvedIP;
  }

  std::array<LaunchCheckStageBody, kLaunchCheckStageCount> Stages() override {
    return {[this](const base::Context::Ptr&, LaunchCheckRun& run) { return ProfileStage(run); },
            [this](const base::Context::Ptr&, LaunchCheckRun& run) { return KernelStage(run); },
            [this](const base::Context::Ptr&, LaunchCheckRun& run) { return FingerprintStage(run); },
            [this](const base::Context::Ptr& ctx, LaunchCheckRun& run) { return NetworkStage(ctx, run); },
            [this](const base::Context::Ptr&, LaunchCheckRun& run) { return LocaleStage(run); },
            [this](const base::Context::Ptr&, LaunchCheckRun& run) { return ConfigurationStage(run); }};
  }

  base::Result<ProfileLaunchSnapshot> Snapshot(std::string_view profile_id) override {
    return TakeProfileLaunchSnapshot(service_, profile_id);
  }

  base::Result<LaunchSnapshotDigest> Digest(const ProfileLaunchSnapshot& snapshot) override {
    return ProfileLaunchSnapshotDigest(snapshot);
  }

  LaunchRestoreOffer RestoreAvailability(const ProfileLaunchSnapshot& snapshot,
                                         const std::optional<db::ProxyGeo>& location) override {
    return ProfileFingerprintRestoreAvailability(Restorer(), snapshot, location);
  }

  base::Error RestoreFingerprint(const ProfileLaunchSnapshot& current,
                                 const std::optional<db::ProxyGeo>& location) override {
    return WriteProfileFingerprintRestore(Restorer(), current, location);
  }

 private:
  FingerprintRestorer Restorer() { return FingerprintRestorer{service_, options_.apply_exit_location}; }

  LaunchCheckStatus ProfileStage(LaunchCheckRun& run) {
    auto snapshot = TakeProfileLaunchSnapshot(service_, run.profile_id);
    if (!snapshot.has_value()) return StageError(snapshot.error());
    auto inputs = LaunchCheckInputsOf(*snapshot);
    if (!inputs.has_value()) return StageError(inputs.error());
    run.fingerprint = std::move(inputs->fingerprint);
    run.settings = std::move(inputs->settings);
    run.endpoint = std::move(inputs->endpoint);
    run.snapshot = std::make_shared<const ProfileLaunchSnapshot>(std::move(*snapshot));
    if (auto err = InspectLaunchProfile(service_, *run.snapshot)) return StageError(err);
    return Status(kLaunchCheckPassed, "环境与数据目录正常");
  }

  LaunchCheckStatus KernelStage(LaunchCheckRun& run) {
    if (!run.snapshot) return Status(kLaunchCheckSkipped, std::string(kFixProfileFirst));
    const std::string& family = run.snapshot->Profile.kernel_family;
    const std::string selected = SelectedKernelVersion(run.fingerprint);
    if (family == chromium::kKernelLarkspire) {
      if (auto err = ValidateRetiredKernel(selected)) return StageError(err);
    }
    auto executable = service_.ResolveFingerprintRuntime(family, run.fingerprint);
    if (!executable.has_value()) return StageError(executable.error());
    run.kernel_path = std::move(*executable);
    auto full_version = service_.InstalledKernelFullVersion(family, selected);
    if (!full_version.has_value()) return StageError(full_version.error());
    return LaunchKernelIdentityResult(run.snapshot->LaunchIdentity, selected, *full_version);
  }

  LaunchCheckStatus FingerprintStage(LaunchCheckRun& run) {
    if (!run.snapshot) return Status(kLaunchCheckSkipped, std::string(kFixProfileFirst));
    const ProfileLaunchSnapshot& snapshot = *run.snapshot;
    auto checked = ProfileWithFingerprint(snapshot.Profile, run.fingerprint);
    if (!checked.has_value()) return StageError(checked.error());
    if (auto err = service_.ValidateProfileFingerprint(*checked)) return StageError(err);
    if (auto err = service_.AlignLocalFingerprintKernelVersion(run.fingerprint)) return StageError(err);
    if (auto err = ValidateLaunchRandomSettings(service_, run.fingerprint)) return StageError(err);
    auto stored = TypedLaunchProfile(snapshot.Profile);
    if (!stored.has_value()) return StageError(stored.error());
    stored->settings = run.settings;
    return LaunchFingerprintCheckResult(*stored, snapshot.LaunchIdentity, run.endpoint, run.fingerprint);
  }

  LaunchCheckStatus NetworkStage(const base::Context::Ptr& ctx, LaunchCheckRun& run) {
    if (run.blocked || !run.snapshot) return Status(kLaunchCheckSkipped, std::string(kFixEarlierFirst));
    const PrimaryEndpoint primary = PrimaryProxyEndpoint(run.endpoint);
    if (primary.error) return StageError(primary.error);
    const bool needs_ip = LaunchCheckNeedsIP(run.fingerprint);
    if (LaunchCheckUsesProxyChain(run.endpoint, run.settings)) {
      if (needs_ip) return Status(kLaunchCheckError, "代理链暂不支持基于出口 IP 的地区解析，请改用自定义地区设置");
      return Status(kLaunchCheckWarning, "代理链连接暂未检测，请确认链路配置后继续");
    }
    if (auto hops = EffectiveProxyEndpoints(run.endpoint); !hops.has_value()) return StageError(hops.error());

    auto probe_ctx = base::Context::WithTimeout(ctx, kLaunchProbeTimeout);
    auto location = options_.probe
                        ? options_.probe(probe_ctx, run.endpoint)
                        : ProbeProfileLaunchNetwork(probe_ctx, service_.database(), service_.data_dir(), run.endpoint);
    probe_ctx->Cancel();
    if (!location.has_value()) {
      if (needs_ip) {
        return Status(kLaunchCheckError, "无法解析出口 IP，当前基于 IP 的设置无法启动：" + location.error().message());
      }
      return Status(kLaunchCheckWarning, "未能验证网络出口，请检查连接后决定是否继续：" + location.error().message());
    }
    run.geo = std::move(*location);
    if (!UsableExitIP(run.geo)) {
      if (needs_ip) return Status(kLaunchCheckError, "没有获得有效出口 IP，当前基于 IP 的设置无法启动");
      return Status(kLaunchCheckWarning, "未获得有效出口 IP，无法核对地区匹配");
    }
    const LaunchIdentityInputs inputs{.stored_identity = run.snapshot->LaunchIdentity,
                                      .proxy_last_ip = run.snapshot->ProxyLastIP};
    const bool direct = !primary.endpoint;
    return LaunchNetworkIdentityResult(inputs, *run.geo, direct, run.fingerprint);
  }

  LaunchCheckStatus LocaleStage(LaunchCheckRun& run) {
    if (run.blocked || !run.snapshot) return Status(kLaunchCheckSkipped, std::string(kFixEarlierFirst));
    std::vector<std::string> warnings;
    const bool usable_exit = UsableExitIP(run.geo);
    if (usable_exit) {
      if (auto err = options_.apply_exit_location(run.fingerprint, run.geo)) return StageError(err);
      warnings = LaunchLocaleWarnings(*run.geo, run.fingerprint);
    }
    if (auto changes = LaunchEffectiveLocaleChanges(run.snapshot->LaunchIdentity, run.fingerprint); !changes.empty()) {
      warnings.push_back("实际地区与语言和上次成功启动不同：" + base::Join(changes, "、"));
    }
    if (!warnings.empty()) return Status(kLaunchCheckWarning, base::Join(warnings, "；"));
    if (usable_exit) return Status(kLaunchCheckPassed, "地区设置可用，未发现出口匹配异常");
    return Status(kLaunchCheckSkipped, "未获取出口信息，地区匹配未检测");
  }

  LaunchCheckStatus ConfigurationStage(LaunchCheckRun& run) {
    if (run.blocked || !run.snapshot) return Status(kLaunchCheckSkipped, std::string(kFixEarlierFirst));
    if (auto err = ValidateLaunchCheckConfiguration(service_, *run.snapshot, run.endpoint, run.kernel_path,
                                                    service_.data_dir(), run.fingerprint, run.settings)) {
      return StageError(err);
    }
    return Status(kLaunchCheckPassed, "启动参数、扩展与 Cookie 配置检查通过");
  }

  BrowserService& service_;
  BrowserLaunchCheckOptions options_;
};

}  // namespace

base::Result<db::Profile> ProfileWithFingerprint(const db::Profile& profile, const chromium::Fingerprint& fp) {
  auto encoded = chromium::EncodeFingerprint(fp);
  if (!encoded.has_value()) return base::Fail(encoded.error());
  db::Profile out = profile;
  out.fingerprint.json = std::move(*encoded);
  return out;
}

base::Result<LaunchCheckInputs> LaunchCheckInputsOf(const ProfileLaunchSnapshot& snapshot) {
  const db::Profile& profile = snapshot.Profile;
  LaunchCheckInputs inputs;
  auto fp = chromium::DecodeFingerprint(profile.fingerprint.json);
  if (!fp.has_value()) return base::Fail(fp.error());
  inputs.fingerprint = std::move(*fp);
  NormalizeIOSWebAPIs(inputs.fingerprint);
  if (inputs.fingerprint.webrtc.mode.value_or("") == "forward" && !WebRTCRelaysSet(inputs.fingerprint.webrtc)) {
    inputs.fingerprint.webrtc.mode = "disable_udp";
  }

  std::optional<chromium::ProxyEndpoint> inline_endpoint;
  if (profile.proxy) {
    auto decoded = jsonutil::Decode<chromium::ProxyEndpoint>(profile.proxy->json);
    if (!decoded.has_value()) return base::Fail(decoded.error());
    inline_endpoint = std::move(*decoded);
  }
  if (snapshot.Proxy) {
    if (snapshot.ProxyEndpoint) {
      inputs.endpoint = snapshot.ProxyEndpoint;
    } else {
      const db::Proxy& p = *snapshot.Proxy;
      inputs.endpoint = chromium::ProxyEndpoint{.scheme = p.Protocol,
                                                .host = p.Host,
                                                .port = p.Port,
                                                .username = p.Username,
                                                .password = p.Password,
                                                .config_json = p.ConfigJSON};
    }
    inputs.endpoint->ip_channel = inline_endpoint ? inline_endpoint->ip_channel : std::string();
  } else {
    inputs.endpoint = std::move(inline_endpoint);
  }

  auto settings = jsonutil::Decode<chromium::LaunchSettings>(profile.kernel_settings.json);
  if (!settings.has_value()) return base::Fail(settings.error());
  inputs.settings = std::move(*settings);
  return inputs;
}

base::Result<LaunchSnapshotDigest> ProfileLaunchSnapshotDigest(const ProfileLaunchSnapshot& snapshot) {
  jsonutil::Writer w;
  w.BeginObject();
  Member(w, "Profile", snapshot.Profile);
  Member(w, "Proxy", snapshot.Proxy);
  Member(w, "ProxyEndpoint", snapshot.ProxyEndpoint);
  Member(w, "Extensions", snapshot.Extensions);
  Member(w, "Runtime", snapshot.Runtime);
  Member(w, "LaunchIdentity", snapshot.LaunchIdentity);
  Member(w, "ProxyLastIP", snapshot.ProxyLastIP);
  Member(w, "KernelFullVersion", snapshot.KernelFullVersion);
  w.Key("CameraRuntime");
  w.BeginObject();
  Member(w, "ffmpeg_path", snapshot.CameraRuntime.ffmpeg_path);
  w.EndObject();
  Member(w, "ResolvedFFmpegPath", snapshot.ResolvedFFmpegPath);
  Member(w, "FFmpegRuntimeError", snapshot.FFmpegRuntimeError);
  Member(w, "BrowserIconTheme", snapshot.BrowserIconTheme);
  w.EndObject();
  if (w.error()) return base::Fail(w.error());

  const std::string hex = base::Sha256Hex(w.str());
  LaunchSnapshotDigest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
    digest[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return digest;
}

base::Result<ProfileLaunchSnapshot> TakeProfileLaunchSnapshot(BrowserService& service, std::string_view profile_id) {
  db::DB& database = service.database();
  auto stored = db::Profiles(database).GetProfile(profile_id);
  if (!stored.has_value()) return base::Fail(stored.error());
  if (!*stored) return base::Fail(base::Error::New("环境已删除或浏览器类型不受支持"));
  if (auto binding = service.Binding((*stored)->kernel_family); !binding.has_value()) {
    return base::Fail(binding.error());
  }

  ProfileLaunchSnapshot snapshot;
  snapshot.Profile = std::move(**stored);
  db::Profile& profile = snapshot.Profile;
  profile.status.clear();
  profile.device_details.reset();
  profile.created_at = base::Time{};
  profile.updated_at = base::Time{};
  auto typed = TypedLaunchProfile(profile);
  if (!typed.has_value()) return base::Fail(typed.error());

  auto theme = service.GetBrowserIconTheme();
  if (!theme.has_value()) return base::Fail(theme.error());
  snapshot.BrowserIconTheme = std::move(*theme);
  auto camera = ReadCameraRuntimeSettings(database);
  if (!camera.has_value()) return base::Fail(camera.error());
  snapshot.CameraRuntime = std::move(*camera);
  if (auto path = service.ResolveCameraRuntime(snapshot.CameraRuntime.ffmpeg_path, typed->fingerprint, typed->settings);
      path.has_value()) {
    snapshot.ResolvedFFmpegPath = std::move(*path);
  } else {
    snapshot.FFmpegRuntimeError = path.error().message();
  }

  auto identity = database.GetSetting(std::string(kLaunchIdentityKeyPrefix) + profile.id);
  if (!identity.has_value()) return base::Fail(identity.error());
  snapshot.LaunchIdentity = std::move(*identity);

  if (const std::string proxy_id = profile.proxy_id.value_or(""); !proxy_id.empty()) {
    auto proxy = db::Proxies(database).GetProxy(proxy_id);
    if (!proxy.has_value()) return base::Fail(proxy.error());
    if (!*proxy) return base::Fail(base::Error::New("关联代理不存在，请重新选择代理"));
    if ((*proxy)->SubscriptionMissing) return base::Fail(base::Error::New("关联节点已从订阅移除，请选择其他代理"));
    if (KnownProfileLaunchIP(snapshot.LaunchIdentity).empty()) snapshot.ProxyLastIP = (*proxy)->GeoIP;
    snapshot.Proxy = ReducedProxy(**proxy);
    auto endpoint = ProxyEndpointWithUpstream(database, **proxy);
    if (!endpoint.has_value()) return base::Fail(endpoint.error());
    snapshot.ProxyEndpoint = std::move(*endpoint);
  }

  auto extensions = db::Extensions(database).GetEffectiveProfileExtensions(profile);
  if (!extensions.has_value()) return base::Fail(extensions.error());
  snapshot.Extensions = std::move(*extensions);
  std::stable_sort(snapshot.Extensions.begin(), snapshot.Extensions.end(),
                   [](const db::Extension& a, const db::Extension& b) { return a.id < b.id; });

  auto runtime = database.GetSetting(std::string(kLarkspireRuntimeKeyPrefix) + profile.id);
  if (!runtime.has_value()) return base::Fail(runtime.error());
  snapshot.Runtime = std::move(*runtime);
  if (auto full = service.InstalledKernelFullVersion(profile.kernel_family, SelectedKernelVersion(typed->fingerprint));
      full.has_value()) {
    snapshot.KernelFullVersion = std::move(*full);
  }
  return snapshot;
}

std::shared_ptr<LaunchCheckSource> NewBrowserLaunchCheckSource(BrowserService& service,
                                                               BrowserLaunchCheckOptions options) {
  return std::make_shared<BrowserLaunchCheckSource>(service, std::move(options));
}

}  // namespace wrenmoor::services
