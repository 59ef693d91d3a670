#include "services/profile_launch.h"

#include <chrono>
#include <utility>
#include <vector>

#include "base/random.h"
#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "browser/manager.h"
#include "db/db.h"
#include "db/extension.h"
#include "db/extensions.h"
#include "db/profile.h"
#include "db/profiles.h"
#include "geo/geolite.h"
#include "proxy/probe.h"
#include "services/browser_service.h"
#include "services/launch_fingerprint.h"
#include "services/launch_identity.h"
#include "services/local_fingerprint.h"
#include "services/network_probe.h"
#include "services/pending_markers.h"
#include "services/proxy_endpoints.h"
#include "services/proxy_service.h"

namespace wrenmoor::services {

namespace {

constexpr std::chrono::seconds kDirectGeoTimeout{6};

// Formatted with six decimals and read back.
double RoundedCoordinate(double value) {
  auto parsed = base::ParseFloat(base::FormatFloat(value, 'f', 6));
  return parsed.has_value() ? *parsed : value;
}

bool IPMode(const std::optional<std::string>& mode) { return mode.value_or("") == "ip"; }

// The GeoLite record of the IP when the database knows it, else the IP
// with the country the probe reported.
db::ProxyGeo KnownExitLocation(const std::string& data_dir, const std::string& ip, const std::string& country) {
  if (auto found = geo::LookupIP(data_dir, ip)) return ExitLocationOf(*found);
  db::ProxyGeo location;
  location.IP = ip;
  location.CountryCode = country;
  return location;
}

}  // namespace

bool LaunchLoadsExtension(std::string_view family, const db::Extension& extension) {
  const std::string& type = extension.browser_type;
  return !extension.path.empty() &&
         (type == family || type == db::kBrowserTypeChromium || type == db::kBrowserTypeBoth);
}

base::Error ApplyLarkspireResolvedIP(chromium::Fingerprint& fp, const std::optional<db::ProxyGeo>& location) {
  if (!location || NormalizedLaunchIP(location->IP).empty()) return base::Error::New("没有可用的 Larkspire 出口 IP");
  if (IPMode(fp.timezone.mode)) {
    if (location->TimeZone.empty()) {
      return base::Error::New("未能查询出口 IP 时区，请在设置中安装 GeoLite2 数据库或使用自定义时区");
    }
    fp.timezone.value = location->TimeZone;
  }
  if (IPMode(fp.locale.mode)) {
    if (location->CountryCode.empty()) {
      return base::Error::New("未能查询出口 IP 国家，请使用自定义语言或安装 GeoLite2 数据库");
    }
    fp.locale.languages = LanguagesForLocale(LocaleForCountry(location->CountryCode, ""));
    fp.locale.accept_language = "";
  }
  if (IPMode(fp.geo.mode)) {
    // Only a record that knows both coordinates gives a position; a time
    // zone alone would put the browser at 0,0.
    if (!location->HasLatitude || !location->HasLongitude) {
      return base::Error::New("未能查询出口 IP 经纬度，请在设置中安装 GeoLite2 数据库或使用自定义位置");
    }
    fp.geo.position = chromium::Coordinates{.latitude = RoundedCoordinate(location->Latitude),
                                            .longitude = RoundedCoordinate(location->Longitude),
                                            .accuracy = 100};
  }
  const std::string webrtc = fp.webrtc.mode.value_or("");
  if (webrtc == "proxy" || webrtc == "forward") fp.webrtc.address = location->IP;
  return {};
}

base::Result<db::ProxyGeo> KernelProfileLauncher::DirectGeo() {
  auto ctx = base::Context::WithTimeout(service_.context(), kDirectGeoTimeout);
  const proxy::ProbeEndpoints endpoints = proxy::GetProbeEndpoints();
  HTTPGet get = [&](const base::Context::Ptr& c, std::string_view url, std::string_view agent) {
    return DirectHTTPGet(c, url, agent, std::chrono::duration_cast<std::chrono::milliseconds>(kDirectGeoTimeout),
                         endpoints.ca_pem);
  };
  auto current = FetchCurrentIP(ctx, get, endpoints.trace_url);
  ctx->Cancel();
  if (!current.has_value()) return base::Fail(current.error());
  const std::string ip = NormalizedLaunchIP(*current);
  if (ip.empty()) return base::Fail(base::Error::New("无法查询有效的直连出口 IP"));
  return KnownExitLocation(service_.data_dir(), ip, "");
}

base::Result<db::ProxyGeo> KernelProfileLauncher::ProxyGeo(const std::optional<chromium::ProxyEndpoint>& endpoint) {
  const std::string channel = endpoint ? endpoint->ip_channel : std::string();
  if (!channel.empty() && channel != "geolite2") {
    return base::Fail(base::Errorf("IP 查询渠道 %q 尚未接入，请选择 GeoLite2（Cloudflare 出口 IP）", channel));
  }
  PrimaryEndpoint primary = PrimaryProxyEndpoint(endpoint);
  if (primary.error) return base::Fail(primary.error);
  if (!primary.endpoint) return DirectGeo();
  WRENMOOR_ASSIGN_OR_RETURN(auto nodes, ProxyNodesFromEndpoint(primary.endpoint));
  WRENMOOR_ASSIGN_OR_RETURN(
      auto tested, TestNodesWithNetworkPolicy(service_.context(), service_.database(), service_.data_dir(), nodes));
  const std::string ip = NormalizedLaunchIP(tested.IP);
  if (ip.empty()) return base::Fail(base::Error::New("代理没有返回有效出口 IP"));
  return KnownExitLocation(service_.data_dir(), ip, tested.Country);
}

base::Result<ProfileLaunchPayload> KernelProfileLauncher::Payload(const db::Profile& stored,
                                                                  const std::optional<db::ProxyGeo>& location,
                                                                  std::optional<db::ProxyGeo>* used) {
  if (used) used->reset();
  WRENMOOR_ASSIGN_OR_RETURN(auto binding, service_.Binding(stored.kernel_family));
  WRENMOOR_ASSIGN_OR_RETURN(auto typed, TypedLaunchProfile(stored));
  ProfileLaunchPayload payload;
  payload.fingerprint = std::move(typed.fingerprint);
  chromium::Fingerprint& fp = payload.fingerprint;
  if (fp.kernel.major == 0) return base::Fail(base::Error::New("请先配置 Larkspire 指纹及内核版本"));
  if (fp.webrtc.mode.value_or("") == "forward" && !WebRTCRelaysSet(fp.webrtc)) fp.webrtc.mode = "disable_udp";
  NormalizeIOSWebAPIs(fp);

  WRENMOOR_ASSIGN_OR_RETURN(payload.proxy, service_.ProfileActionProxy(stored));
  std::optional<db::ProxyGeo> exit = location;
  if (!exit && LaunchCheckNeedsIP(fp)) {
    auto resolved = ProxyGeo(payload.proxy);
    if (!resolved.has_value()) return base::Fail(base::Errorf("解析 Larkspire 出口 IP 设置：%w", resolved.error()));
    exit = std::move(*resolved);
  }
  if (exit) {
    WRENMOOR_RETURN_IF_ERROR(ApplyLarkspireResolvedIP(fp, exit));
    if (used) *used = exit;
  }

  payload.settings = std::move(typed.settings);
  if (fp.generation.randomize_on_launch.value_or(false)) {
    WRENMOOR_ASSIGN_OR_RETURN(fp, RefreshLocalFingerprint(binding, fp));
  }
  WRENMOOR_RETURN_IF_ERROR(service_.AlignLocalFingerprintKernelVersion(fp));

  std::vector<std::string> args = stored.launch_args.value_or(std::vector<std::string>{});
  WRENMOOR_ASSIGN_OR_RETURN(auto extensions, db::Extensions(service_.database()).GetEffectiveProfileExtensions(stored));
  std::vector<std::string> paths;
  for (const auto& extension : extensions) {
    if (LaunchLoadsExtension(stored.kernel_family, extension)) paths.push_back(extension.path);
  }
  if (!paths.empty()) args.push_back("--load-extension=" + base::Join(paths, ","));
  if (!args.empty()) payload.settings.command_line = AppendArgumentMap(payload.settings.command_line, args);
  return payload;
}

base::Error KernelProfileLauncher::LaunchLocked(const db::Profile& profile) {
  return Launch(profile, std::nullopt, {});
}

base::Error KernelProfileLauncher::LaunchCheckedLocked(const db::Profile& profile,
                                                       const std::optional<db::ProxyGeo>& location,
                                                       std::span<const std::string> camera_paths) {
  return Launch(profile, location, camera_paths);
}

base::Error KernelProfileLauncher::Launch(const db::Profile& profile, const std::optional<db::ProxyGeo>& location,
                                          std::span<const std::string> camera_paths) {
  db::DB& database = service_.database();
  db::Profiles profiles(database);
  WRENMOOR_ASSIGN_OR_RETURN(auto read, profiles.GetProfile(profile.id));
  if (!read) return base::Error::New("环境已删除，无法启动");
  const db::Profile stored = std::move(*read);
  if (stored.kernel_family != profile.kernel_family) return base::Error::New("环境内核已变更，请重新启动");
  if (auto binding = service_.Binding(stored.kernel_family); !binding.has_value()) return binding.error();
  LarkspireRuntime& runtime = service_.runtime();
  if (runtime.IsRunning(stored.id)) return {};

  {
    WRENMOOR_ASSIGN_OR_RETURN(auto normalized, TypedLaunchProfile(stored));
    NormalizeIOSWebAPIs(normalized.fingerprint);
    db::Profile checked = stored;
    WRENMOOR_ASSIGN_OR_RETURN(checked.fingerprint.json, chromium::EncodeFingerprint(normalized.fingerprint));
    WRENMOOR_RETURN_IF_ERROR(service_.ValidateProfileFingerprint(checked));
  }
  WRENMOOR_ASSIGN_OR_RETURN(auto place, service_.LocalLarkspireProfile(&stored));
  std::optional<db::ProxyGeo> used;
  WRENMOOR_ASSIGN_OR_RETURN(auto payload, Payload(stored, location, &used));

  // Cookies: a pending edit is handed over with replacement; otherwise the
  // text goes only when the kernel's store does not hold it already.
  WRENMOOR_ASSIGN_OR_RETURN(auto cookie_read, ReadLarkspireCookiePending(database, stored.id));
  std::string cookies = cookie_read.profile.cookies;
  const bool cookies_pending = cookie_read.pending;
  std::string cookie_digest;
  if (cookies_pending || !base::TrimSpace(cookies).empty()) {
    cookie_digest = LarkspireCookieDigest(cookies);
    auto applied = database.GetSetting(std::string(kCookieAppliedKeyPrefix) + stored.id);
    if (!applied.has_value()) return base::Errorf("读取 Cookie 导入状态：%w", applied.error());
    if (!cookies_pending && *applied == cookie_digest) cookies.clear();
  }
  const bool cookies_handed = !cookies.empty();

  WRENMOOR_ASSIGN_OR_RETURN(auto tabs_read, ReadLarkspireTabsPending(database, stored.id));
  const std::vector<std::string> tabs =
      NormalizeLarkspireTabs(tabs_read.profile.open_urls.value_or(std::vector<std::string>{}));
  const std::string tabs_digest = LarkspireTabsDigest(tabs);

  WRENMOOR_ASSIGN_OR_RETURN(auto binding, service_.Binding(stored.kernel_family));
  WRENMOOR_ASSIGN_OR_RETURN(auto policy, ReadProxyNetworkPolicy(database, service_.data_dir()));
  policy.KernelLogPath =
      (std::filesystem::path(service_.data_dir()) / "proxy-logs" / stored.id / "kernel.log").string();
  auto camera = service_.LaunchCameraRuntimeChecked(camera_paths, payload.fingerprint, payload.settings);
  if (camera.error) return camera.error;
  WRENMOOR_ASSIGN_OR_RETURN(auto theme, service_.GetBrowserIconTheme());

  browser::LarkspireLaunchOptions options;
  options.profile_id = stored.id;
  options.profile_dir = place.profile_dir;
  options.user_id = place.user_id;
  options.session_id = base::NewUUID();
  options.proxy_id = stored.proxy_id.value_or("");
  options.kernel_version = SelectedKernelVersion(payload.fingerprint);
  options.kernel_release_date = payload.fingerprint.kernel.release_date;
  options.fingerprint = payload.fingerprint;
  options.proxy = payload.proxy;
  options.settings = payload.settings;
  options.ffmpeg_path = std::move(camera.path);
  options.browser_icon_theme = std::move(theme);
  options.validator = binding.validator;
  options.applier = binding.applier;
  options.runtime = binding.runtime;
  options.cookies = cookies;
  options.replace_cookies = cookies_pending;
  options.open_urls = tabs;
  options.replace_tabs = tabs_read.pending;
  options.kernel_roots = {(std::filesystem::path(service_.data_dir()) / "browsers" / "larkspire").string()};
  options.network_policy = std::move(policy);

  auto set_status = [&](const char* status) { return profiles.UpdateProfileStatus(stored.id, status); };
  if (auto started = runtime.Start(std::move(options)); !started.has_value()) {
    (void)set_status(db::kProfileStatusError);
    return started.error();
  }
  if (auto err = set_status(db::kProfileStatusRunning)) {
    (void)runtime.Stop(stored.id);
    return err;
  }
  if (!runtime.IsRunning(stored.id)) {
    (void)set_status(db::kProfileStatusError);
    return base::Error::New("Larkspire 启动后退出，请查看环境目录中的 .wrenmoor/browser.log");
  }
  if (cookies_handed || cookies_pending) {
    if (auto err = service_.CompleteLarkspireCookieImport(stored.id, cookie_digest, cookies_pending)) {
      (void)runtime.Stop(stored.id);
      (void)set_status(db::kProfileStatusError);
      return base::Errorf("保存 Cookie 导入状态：%w", err);
    }
  }
  if (tabs_read.pending) {
    if (auto err = service_.CompleteLarkspireTabsReplacement(stored.id, tabs_digest)) {
      (void)runtime.Stop(stored.id);
      (void)set_status(db::kProfileStatusError);
      return base::Errorf("保存标签页应用状态：%w", err);
    }
  }

  WRENMOOR_ASSIGN_OR_RETURN(auto identity_profile, TypedLaunchProfile(stored));
  auto full_version =
      service_.InstalledKernelFullVersion(stored.kernel_family, SelectedKernelVersion(identity_profile.fingerprint));
  return SaveProfileLaunchIdentity(database, identity_profile, used, payload.fingerprint,
                                   full_version.has_value() ? std::move(*full_version) : std::string());
}

}  // namespace wrenmoor::services
