#include "services/launch_identity.h"

#include <cmath>

#include "base/sprintf.h"
#include "base/strings.h"
#include "browser/traffic_identity.h"
#include "db/db.h"
#include "jsonutil/clone.h"
#include "jsonutil/record.h"

namespace wrenmoor::services {

const base::Error ErrLaunchIdentitySave = base::Error::New("浏览器已启动，但本次出口 IP 和指纹记录保存失败");

base::Result<ProfileLaunchIdentity> DecodeProfileLaunchIdentity(std::string_view text) {
  return jsonutil::Decode<ProfileLaunchIdentity>(text);
}

std::string NormalizedLaunchIP(std::string_view text) {
  return browser::CanonicalIPText(base::TrimSpace(text)).value_or("");
}

std::string KnownProfileLaunchIP(std::string_view stored_identity) {
  auto identity = DecodeProfileLaunchIdentity(stored_identity);
  return identity.has_value() ? NormalizedLaunchIP(identity->ip) : std::string();
}

ProfileLaunchRestoreSnapshot NewProfileLaunchRestoreSnapshot(const LaunchProfile& profile,
                                                             const std::optional<chromium::Fingerprint>& used) {
  ProfileLaunchRestoreSnapshot snapshot;
  snapshot.version = 1;
  snapshot.profile_id = profile.id;
  snapshot.kernel_family = profile.kernel_family;
  snapshot.fingerprint = jsonutil::Clone(profile.fingerprint);
  snapshot.settings.automation_controlled = profile.settings.automation_controlled;
  snapshot.settings.media_devices = profile.settings.media_devices;
  snapshot.settings.tts_engines = profile.settings.tts_engines;
  snapshot.settings.allow_scan_ports = profile.settings.allow_scan_ports;
  snapshot.startup_random = profile.fingerprint.generation.randomize_on_launch.value_or(false);
  if (used) snapshot.runtime_fingerprint = jsonutil::Clone(*used);
  return snapshot;
}

ProfileLaunchGeoIdentity LaunchGeoIdentity(const db::ProxyGeo& location) {
  ProfileLaunchGeoIdentity geo;
  geo.country_code = base::ToUpper(base::TrimSpace(location.CountryCode));
  geo.country = base::TrimSpace(location.Country);
  geo.region = base::TrimSpace(location.Region);
  geo.city = base::TrimSpace(location.City);
  geo.timezone = base::TrimSpace(location.TimeZone);
  const double lat = location.Latitude, lon = location.Longitude;
  if (!(lat == 0 && lon == 0) && std::isfinite(lat) && std::isfinite(lon) && lat >= -90 && lat <= 90 && lon >= -180 &&
      lon <= 180) {
    geo.latitude = lat;
    geo.longitude = lon;
  }
  return geo;
}

std::vector<std::string> LaunchGeoIdentityChanges(std::string_view stored_identity,
                                                  const std::optional<db::ProxyGeo>& location) {
  if (!location) return {};
  auto identity = DecodeProfileLaunchIdentity(stored_identity);
  if (!identity.has_value()) return {};
  ProfileLaunchGeoIdentity previous;
  if (identity->geo) {
    previous = *identity->geo;
  } else {
    previous.country_code = identity->country_code;
    previous.timezone = identity->timezone;
  }
  const ProfileLaunchGeoIdentity current = LaunchGeoIdentity(*location);
  std::vector<std::string> changes;
  const std::tuple<std::string_view, const std::string&, const std::string&> texts[] = {
      {"国家", previous.country_code, current.country_code},
      {"国家名称", previous.country, current.country},
      {"地区", previous.region, current.region},
      {"城市", previous.city, current.city},
      {"时区", previous.timezone, current.timezone},
  };
  for (const auto& [label, before, now] : texts) {
    std::string_view b = base::TrimSpace(before), n = base::TrimSpace(now);
    if (!b.empty() && !n.empty() && !base::EqualFold(b, n)) {
      changes.push_back(std::string(label) + " " + std::string(b) + " → " + std::string(n));
    }
  }
  const std::tuple<std::string_view, const std::optional<double>&, const std::optional<double>&> numbers[] = {
      {"纬度", previous.latitude, current.latitude}, {"经度", previous.longitude, current.longitude}};
  for (const auto& [label, before, now] : numbers) {
    if (!before || !now) continue;
    std::string b = LaunchIdentityNumber(*before), n = LaunchIdentityNumber(*now);
    if (b != n) changes.push_back(std::string(label) + " " + b + " → " + n);
  }
  return changes;
}

std::vector<std::string> LaunchIPDerivedSettings(const chromium::Fingerprint& fp) {
  std::vector<std::string> labels;
  if (fp.timezone.mode.value_or("") == "ip") labels.emplace_back("时区");
  if (fp.locale.mode.value_or("") == "ip") {
    labels.emplace_back("语言");
    if (fp.locale.ui_language.value_or("") == "langs") labels.emplace_back("界面语言");
  }
  if (fp.geo.mode.value_or("") == "ip") labels.emplace_back("地理位置");
  const std::string webrtc = fp.webrtc.mode.value_or("");
  if (webrtc == "proxy" || webrtc == "forward") labels.emplace_back("WebRTC 地址");
  return labels;
}

ProfileLaunchIdentity BuildProfileLaunchIdentity(const LaunchProfile& profile,
                                                 const std::optional<db::ProxyGeo>& location,
                                                 const std::optional<chromium::Fingerprint>& used,
                                                 std::string installed_full_version, base::Time now) {
  ProfileLaunchIdentity identity;
  identity.started_at = now;
  identity.fingerprint = SavedLaunchFingerprint(profile);
  const bool counted = used && used->kernel.major > 0;
  identity.restore = NewProfileLaunchRestoreSnapshot(profile, counted ? used : std::nullopt);
  identity.kernel =
      ProfileLaunchKernelIdentity{SelectedKernelVersion(profile.fingerprint), std::move(installed_full_version)};
  if (counted) {
    LaunchProfile effective{profile.id, profile.kernel_family, jsonutil::Clone(*used), profile.settings};
    identity.effective_fingerprint = SavedLaunchFingerprint(effective);
    identity.locale = EffectiveLaunchLocale(true, *used);
  }
  if (location) {
    identity.ip = NormalizedLaunchIP(location->IP);
    if (!identity.ip.empty()) {
      identity.country_code = location->CountryCode;
      identity.timezone = location->TimeZone;
      identity.geo = LaunchGeoIdentity(*location);
    }
  }
  return identity;
}

base::Error SaveProfileLaunchIdentity(db::DB& database, const LaunchProfile& profile,
                                      const std::optional<db::ProxyGeo>& location,
                                      const std::optional<chromium::Fingerprint>& used,
                                      std::string installed_full_version) {
  const ProfileLaunchIdentity identity =
      BuildProfileLaunchIdentity(profile, location, used, std::move(installed_full_version), base::Time::Now());
  auto failed = [](const base::Error& cause) {
    return base::Error::Wrapping(ErrLaunchIdentitySave.message() + "：" + cause.message(), {ErrLaunchIdentitySave});
  };
  auto text = jsonutil::EncodeChecked(identity);
  if (!text.has_value()) return failed(text.error());
  if (auto err = database.SetSetting(std::string(kLaunchIdentityKeyPrefix) + profile.id, *text)) return failed(err);
  return {};
}

LaunchCheckStatus LaunchKernelIdentityResult(std::string_view stored_identity, std::string_view selected,
                                             std::string_view full_version) {
  std::string previous_selected, previous_full;
  if (auto identity = DecodeProfileLaunchIdentity(stored_identity); identity.has_value()) {
    if (identity->kernel) {
      previous_selected = identity->kernel->selected;
      previous_full = identity->kernel->full_version;
    } else if (identity->restore) {
      previous_selected = SelectedKernelVersion(identity->restore->fingerprint);
    }
  }
  if (!previous_selected.empty() && previous_selected != selected) {
    return {"warning",
            "内核版本与上次成功启动不同：Chromium " + previous_selected + " → Chromium " + std::string(selected)};
  }
  if (previous_selected == selected && !previous_full.empty() && !full_version.empty() &&
      previous_full != full_version) {
    return {"warning", "Chromium " + std::string(selected) + " 的完整安装版本与上次成功启动不同：" + previous_full +
                           " → " + std::string(full_version)};
  }
  return {"passed", "Chromium " + std::string(full_version.empty() ? selected : full_version) + " 已安装且可用"};
}

LaunchCheckStatus LaunchExitIPIdentityResult(const LaunchIdentityInputs& inputs, const db::ProxyGeo& location,
                                             bool direct, const chromium::Fingerprint& fp) {
  const std::string current = NormalizedLaunchIP(location.IP);
  std::string reference, label;
  if (!inputs.stored_identity.empty()) {
    auto identity = DecodeProfileLaunchIdentity(inputs.stored_identity);
    const std::string stored = identity.has_value() ? NormalizedLaunchIP(identity->ip) : std::string();
    if (!identity.has_value() || (!identity->ip.empty() && stored.empty())) {
      return {"warning",
              "上次启动的出口 IP 记录无效，无法确认是否发生变化；本次出口 " + current + "，确认启动后重新记录"};
    }
    reference = stored;
    label = "上次成功启动的出口 IP";
  }
  if (reference.empty()) {
    reference = NormalizedLaunchIP(inputs.proxy_last_ip);
    label = "上次代理检测 IP";
  }
  const std::string lead = direct ? "直连网络可用" : "代理连接可用";
  if (reference.empty()) return {"passed", lead + "，首次检查出口 IP " + current + "；启动成功后建立记录"};
  if (reference == current) return {"passed", lead + "，出口 IP " + current + "，与" + label + "一致"};
  std::string message = "出口 IP 已变化（" + label + "）：" + reference + " → " + current;
  if (auto derived = LaunchIPDerivedSettings(fp); !derived.empty()) {
    message += "；继续启动将按新 IP 重新匹配：" + base::Join(derived, "、");
  }
  return {"warning", std::move(message)};
}

LaunchCheckStatus LaunchNetworkIdentityResult(const LaunchIdentityInputs& inputs, const db::ProxyGeo& location,
                                              bool direct, const chromium::Fingerprint& fp) {
  LaunchCheckStatus result = LaunchExitIPIdentityResult(inputs, location, direct, fp);
  if (auto changes = LaunchGeoIdentityChanges(inputs.stored_identity, location); !changes.empty()) {
    result.status = "warning";
    result.message += "；出口 GEO 信息与上次成功启动不同：" + base::Join(changes, "、");
  }
  return result;
}

}  // namespace wrenmoor::services
