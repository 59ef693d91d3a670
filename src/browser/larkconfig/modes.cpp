#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <unordered_set>

#include "base/big_endian.h"
#include "base/files.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "browser/larkconfig/internal.h"

namespace wrenmoor::browser::larkconfig {

namespace fs = std::filesystem;

namespace {

struct ModeRule {
  std::string_view key;
  std::initializer_list<std::string_view> allowed;
};

const ModeRule kModeRules[] = {
    {"timezone_mode", {"ip", "real", "custom"}},
    {"langs_mode", {"ip", "real", "custom"}},
    {"geolocation", {"ip", "real", "custom", "block"}},
    {"geolocation_setting", {"ask", "allow", "block"}},
    {"resolution", {"random", "preset", "custom", "real"}},
    {"resolution_unit", {"physical"}},
    {"font", {"default", "custom"}},
    {"webgl_mode", {"real", "custom"}},
    {"webgpu", {"webgl", "real", "disabled", "off", "0", "1", "2"}},
    {"hardware_concurrency_mode", {"real", "custom"}},
    {"device_memory_mode", {"real", "custom"}},
    {"device_name_mode", {"real", "ua", "custom"}},
    {"mac_address_mode", {"real", "custom"}},
    {"media_devices_mode", {"auto", "custom"}},
    {"do_not_track", {"default", "off", "on"}},
    {"hardware_acceleration", {"default", "off", "on"}},
    {"port_scan_protection", {"on", "off"}},
    {"webrtc", {"forward", "replace", "real", "proxy", "local", "disabled", "disable_udp", "proxy_udp"}},
    {"disable_tls_features", {"on", "off", "1", "0", "true", "false"}},
    {"network_information_type", {"default", "wifi", "cellular"}},
    {"gyroscope", {"noise", "real"}},
};

// The system's tz database (Debian's tzdata).
constexpr std::string_view kZoneInfoRoot = "/usr/share/zoneinfo";

// A zone name of the tz database: a TZif file under the zone directory,
// reached without leaving it.
bool ValidTimeZone(const std::string& name) {
  if (name == "UTC") return true;
  if (name.starts_with('/') || name.starts_with('\\') || name.find('\0') != std::string::npos) return false;
  for (const auto& part : base::Split(name, "/")) {
    if (part == ".." || part.empty()) return false;
  }
  std::error_code ec;
  const fs::path root = fs::canonical(fs::path(kZoneInfoRoot), ec);
  if (ec) return false;
  const fs::path resolved = fs::canonical(root / name, ec);
  if (ec) return false;
  const auto rel = resolved.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return false;
  base::UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char magic[4] = {};
  return ::pread(fd.get(), magic, sizeof magic, 0) == 4 && std::string_view(magic, 4) == "TZif";
}

// An IPv4 or IPv6 address in its canonical text, or nothing.
std::optional<std::string> CanonicalIP(const std::string& text) {
  char buf[INET6_ADDRSTRLEN] = {};
  unsigned char addr[16] = {};
  if (::inet_pton(AF_INET, text.c_str(), addr) == 1) return std::string(::inet_ntop(AF_INET, addr, buf, sizeof buf));
  if (::inet_pton(AF_INET6, text.c_str(), addr) == 1) return std::string(::inet_ntop(AF_INET6, addr, buf, sizeof buf));
  return std::nullopt;
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "^\s*(\d+)\s*[xX×*,_]\s*(\d+)\s*$", both from 1 to 9999.
std::optional<std::pair<std::int64_t, std::int64_t>> Dimensions(std::string_view text) {
  text = base::TrimSpace(text);
  std::size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  std::string_view width = text.substr(0, i);
  std::string_view rest = base::TrimSpace(text.substr(i));
  std::size_t sep = 0;
  if (rest.starts_with("×")) {
    sep = std::string_view("×").size();
  } else if (!rest.empty() && std::string_view("xX*,_").find(rest[0]) != std::string_view::npos) {
    sep = 1;
  } else {
    return std::nullopt;
  }
  std::string_view height = base::TrimSpace(rest.substr(sep));
  if (!IsDigits(width) || !IsDigits(height)) return std::nullopt;
  auto w = base::ParseInt(width, 10, 64);
  auto h = base::ParseInt(height, 10, 64);
  if (!w || !h || *w < 1 || *w > 9999 || *h < 1 || *h > 9999) return std::nullopt;
  return std::pair{*w, *h};
}

base::Result<double> DeviceScale(const Json& fp) {
  const Json* value = Lookup(fp, "sys_dpr");
  if (value == nullptr || value->is_null() || (value->is_string() && value->get_ref<const std::string&>().empty())) {
    value = Lookup(fp, "dpr");
  }
  if (value == nullptr || value->is_null() || (value->is_string() && value->get_ref<const std::string&>().empty())) {
    return 1.0;
  }
  auto n = Number(value);
  if (!n || *n <= 0 || *n > 8) return base::Fail(Invalid("设备像素比必须在 0 到 8 之间"));
  return *n;
}

std::string Shortest(double v) { return base::FormatFloat(v, 'f', -1, 64); }
std::string Pair(std::int64_t a, std::int64_t b, std::string_view sep) {
  return std::to_string(a) + std::string(sep) + std::to_string(b);
}

void EraseBoth(Config& config, const char* key) {
  config.static_config.erase(key);
  config.extended.erase(key);
}

base::Error ApplyLocation(const Json& fp, Config& config) {
  const std::string tz_mode = Mode(fp, "timezone_mode");
  if (tz_mode != "real") {
    std::string zone = TrimmedText(fp, "timezone");
    if (zone.find('/') == std::string::npos && zone != "UTC" && zone != "GMT") zone = TrimmedText(fp, "timezone_value");
    if (!zone.empty()) {
      if (!ValidTimeZone(zone)) return Invalid("时区必须是有效 IANA 时区");
      config.extended["TimeZone"] = zone;
      config.dynamic["TimeZone"] = zone;
    } else if (tz_mode == "custom" || tz_mode == "ip") {
      return Invalid("尚未获得所选模式的时区，请检查出口 IP 查询结果");
    }
  }
  const std::string geo_mode = Mode(fp, "geolocation");
  if (geo_mode == "block") {
    config.static_config["GeolocationSetting"] = "block";
    config.extended["GeolocationSetting"] = "block";
  } else if (geo_mode != "real") {
    const std::string position = TrimmedText(fp, "geoposition");
    if (position.empty()) {
      if (geo_mode == "custom" || geo_mode == "ip") return Invalid("尚未获得所选模式的地理位置");
    } else {
      const auto parts = base::Split(position, ",");
      if (parts.size() != 3) return Invalid("地理位置需要纬度、经度和精度三个数值");
      double v[3];
      for (int i = 0; i < 3; ++i) {
        auto n = base::ParseFloat(base::TrimSpace(parts[i]));
        if (!n || !std::isfinite(*n)) return Invalid("地理位置必须是有限数字");
        v[i] = *n;
      }
      if (std::abs(v[0]) > 90 || std::abs(v[1]) > 180 || v[2] < 0 || v[2] > 5000)
        return Invalid("地理位置超出有效范围");
      config.extended["Geoposition"] = position;
      config.dynamic["Geoposition"] = position;
    }
  }
  return {};
}

base::Error ApplyResolution(const Json& fp, Config& config) {
  const std::string mode = Mode(fp, "resolution");
  if (mode != "custom" && mode != "preset") return {};
  std::string text = TrimmedText(fp, "resolution_value");
  bool system_value = false;
  if (mode == "preset" && (text.empty() || text == "none")) {
    text = TrimmedText(fp, "sys_resolution");
    system_value = true;
    if (text.empty()) return {};
  }
  auto dims = Dimensions(text);
  if (!dims) return Invalid("分辨率宽高必须是 1 到 9999 的正整数");
  const bool desktop = PlatformKind(fp) == "desktop";
  double ratio = 1;
  if (system_value || !desktop) {
    WRENMOOR_ASSIGN_OR_RETURN(ratio, DeviceScale(fp));
  }
  Json& cl = config.static_config["command_line"];
  if (desktop) {
    config.extended["ScreenSize"] =
        Pair(static_cast<std::int64_t>(std::ceil(ratio * static_cast<double>(dims->first))),
             static_cast<std::int64_t>(std::ceil(ratio * static_cast<double>(dims->second))), ",");
    if (!system_value) {
      cl["window-size"] = Pair(dims->first, dims->second, ",");
      cl["ash-host-window-bounds"] = Pair(dims->first, dims->second, "x");
    }
  }
  cl["force-device-scale-factor"] = Shortest(ratio);
  return {};
}

const Json* FontDocument() {
  static const std::optional<Json> doc = []() -> std::optional<Json> {
    auto parsed = jsonutil::Parse(FontListDocument());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
  }();
  return doc ? &*doc : nullptr;
}

void ApplyFonts(const Json& fp, Config& config) {
  const Json* doc = FontDocument();
  if (doc == nullptr) return;
  const bool mobile = PlatformKind(fp) != "desktop";
  std::string list_key;
  if (mobile) {
    list_key = "mobile";
  } else {
    const std::string platform = TrimmedText(fp, "platform");
    if (platform == "Win32") list_key = "win32";
    if (platform == "MacIntel") list_key = "darwin";
    if (platform == "Linux x86_64") list_key = "linux";
  }
  const std::string font = Mode(fp, "font");
  if (font == "custom" || (font == "default" && mobile)) {
    std::vector<std::string> allowed = StringsOf(Lookup(fp, "fonts"));
    if (font == "default") allowed = StringsOf(Lookup(*doc, "mobile"));
    const Json* disabled_given = Lookup(fp, "disabled_fonts");
    std::vector<std::string> disabled;
    if (disabled_given != nullptr && font == "custom") {
      disabled = StringsOf(disabled_given);
    } else {
      std::vector<std::string> catalog = StringsOf(Lookup(fp, "font_catalog"));
      if (catalog.empty()) catalog = StringsOf(Lookup(*doc, "all"));
      const std::unordered_set<std::string> allowed_set(allowed.begin(), allowed.end());
      for (auto& name : catalog) {
        if (!allowed_set.contains(name)) disabled.push_back(std::move(name));
      }
    }
    config.static_config["DisabledFonts"] = disabled;
  }
  if (!font.empty() && !list_key.empty() && list_key != "darwin") {
    const Json* system = Lookup(*doc, list_key);
    const Json* darwin = Lookup(*doc, "darwin");
    if (system != nullptr && darwin != nullptr && system->is_array() && darwin->is_array() && !darwin->empty()) {
      Json fake = Json::object();
      for (std::size_t i = 0; i < system->size(); ++i) {
        if ((*system)[i].is_string()) fake[(*system)[i].get<std::string>()] = (*darwin)[i % darwin->size()];
      }
      config.static_config["Fakefonts"] = std::move(fake);
    }
  }
  if (const Json* given = Lookup(fp, "fake_fonts"); given != nullptr && given->is_object()) {
    Json fake = Json::object();
    for (const auto& [name, value] : given->items()) {
      if (value.is_string()) fake[name] = value;
    }
    config.static_config["Fakefonts"] = std::move(fake);
  }
}

base::Error ApplyWebRTC(Config& config, const StepInput& in) {
  const Json& fp = in.fingerprint;
  const std::string mode = WebRTCMode(fp);
  if (mode.empty()) return {};
  const bool disabled = mode == "disabled";
  config.static_config["DisableWebRTC"] = disabled;
  config.extended["DisableWebRTC"] = disabled;
  config.dynamic["DisableWebRTC"] = disabled;
  Json& cl = config.static_config["command_line"];
  cl.erase("webrtc-ip-handling-policy");
  if (mode == "proxy" || mode == "forward") {
    if (auto ip = CanonicalIP(TrimmedText(fp, "webrtc_address"))) {
      config.extended["WebRTCAddress"] = *ip;
      config.dynamic["WebRTCAddress"] = *ip;
    } else {
      config.dynamic["DisableWebRTC"] = true;
      config.dynamic["WebRTCAddress"] = "";
    }
    if (std::string local = TrimmedText(fp, "webrtc_local_address"); !local.empty()) {
      if (!CanonicalIP(local)) return Invalid("WebRTC 本地地址无效");
      config.extended["WebRTCLocalAddress"] = local;
    }
  }
  if (mode == "forward") {
    auto usable = [](const Json* v) {
      return v != nullptr && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty());
    };
    const Json* stun = Lookup(fp, "webrtc_stun");
    const Json* turn = Lookup(fp, "webrtc_turn");
    if (!usable(stun) || !usable(turn)) return Invalid("WebRTC 转发需要 STUN/TURN 中继配置");
    config.static_config["WebRTCStun"] = *stun;
    config.static_config["WebRTCTurn"] = *turn;
  }
  if (mode == "disable_udp") {
    const Json& proxy = in.input.proxy;
    std::string type = Mode(proxy, "proxy_type");
    if (type.empty()) type = Mode(proxy, "type");
    if (type == "socks5h") type = "socks5";
    const std::string host = TrimmedText(proxy, "host");
    if (LeadingMajor(fp) > 144 && in.input.kernel_release_date > 20260421 && type == "socks5" && !host.empty() &&
        Lookup(proxy, "port") != nullptr) {
      std::string user;
      for (const char* key : {"username", "account", "user"}) {
        if (const Json* v = Lookup(proxy, key)) {
          user = v->is_string() ? v->get<std::string>() : std::string();
          break;
        }
      }
      const Json* password = Lookup(proxy, "password");
      config.static_config["WebRTCSocks5UdpProxy"] =
          Json{{"host", host},
               {"port", ScalarText(Lookup(proxy, "port"))},
               {"account", user},
               {"password", password != nullptr && password->is_string() ? password->get<std::string>() : ""}};
    } else {
      cl["webrtc-ip-handling-policy"] = "disable_non_proxied_udp";
    }
  }
  return {};
}

double SensorValue(const std::string& seed, int offset, double min, double max) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
  const std::uint32_t u =
      base::Uint32At(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), offset);
  const double v = min + (static_cast<double>(u) / 4294967295.0) * (max - min);
  return std::round(v * 10) / 10;
}

base::Error ApplyMobile(Config& config, const StepInput& in) {
  const Json& fp = in.fingerprint;
  const std::string kind = PlatformKind(fp);
  if (kind == "desktop") return {};
  config.static_config["MaxTouchPoints"] = 5;
  const std::string mode = Mode(fp, "resolution");
  std::string value = TrimmedText(fp, "resolution_value");
  const bool system_value = mode == "real" || value.empty() || value == "none";
  const std::string text = system_value ? TrimmedText(fp, "sys_resolution") : value;
  auto dims = Dimensions(text);
  constexpr std::string_view kBadResolution = "移动设备缺少有效分辨率，请重新生成指纹";
  if (!dims) return Invalid(kBadResolution);
  WRENMOOR_ASSIGN_OR_RETURN(const double ratio, DeviceScale(fp));
  auto [w, h] = *dims;
  if (!system_value && (mode == "preset" || (mode == "custom" && Mode(fp, "resolution_unit") == "physical"))) {
    w = static_cast<std::int64_t>(std::floor(static_cast<double>(w) / ratio));
    h = static_cast<std::int64_t>(std::floor(static_cast<double>(h) / ratio));
  }
  if (w <= 0 || h < 1 || h > 9829) return Invalid(kBadResolution);
  config.static_config["DevtoolsPreferences"] =
      Json{{"emulation.deviceWidth", std::to_string(w)},
           {"emulation.deviceHeight", std::to_string(h)},
           {"emulation.deviceScaleFactor", Shortest(ratio)},
           {"emulation.deviceUserAgent", jsonutil::Compact(Json(TrimmedText(fp, "user_agent")))},
           {"emulation.showDeviceMode", "true"},
           {"emulation.deviceModeValue", "{\"device\":\"\",\"orientation\":\"\",\"mode\":\"\"}"}};

  const std::int64_t major = LeadingMajor(fp);
  Json& cl = config.static_config["command_line"];
  if (Lookup(cl, "headless") == nullptr) {
    bool new_mode = true;
    if (const Json* v = Lookup(in.input.advanced, "newMobileMode")) {
      new_mode = Enabled(v);
    } else if (const Json* v2 = Lookup(in.input.advanced, "new_mobile_mode")) {
      new_mode = Enabled(v2);
    }
    std::int64_t window_w = 2 * w;
    std::int64_t window_h = 2 * w;
    if (major >= 143 && new_mode) {
      cl.erase("force-device-scale-factor");
      config.static_config["NewMobileMode"] = true;
      const std::string fixed = Pair(w, h + 170, ",");
      config.static_config["MobileModeFixedResolution"] = fixed;
      config.extended["MobileModeFixedResolution"] = fixed;
      window_w = w;
      window_h = h + 170;
    }
    cl["window-size"] = Pair(window_w, window_h, ",");
    cl["ash-host-window-bounds"] = Pair(window_w, window_h, "x");
  }
  const bool late = major >= 148 && in.input.kernel_release_date > 20260701;
  if (kind == "ios") {
    config.extended["Vendor"] = "Apple Computer, Inc.";
    if (late) {
      MergeFeatures(cl, "disable-blink-features",
                    {"BatteryStatus", "WebBluetooth", "NetworkInformation", "NetInfoDownlinkMax",
                     "WebkitTemporaryStorage", "WebkitPersistentStorage"});
    }
  }
  if (kind == "android" && late) {
    MergeFeatures(cl, "enable-blink-features", {"NetworkInformation", "NetInfoDownlinkMax"});
    if (std::string type = Mode(fp, "network_information_type"); type == "wifi" || type == "cellular") {
      config.static_config["NetworkInformation"] = Json{{"enabled", true}, {"type", type}};
    }
  }
  if (Enabled(Lookup(fp, "noise_gyroscope")) || Mode(fp, "gyroscope") == "noise") {
    config.static_config["gyroscope"] = Json{{"x", {-0.15, 0.15}}, {"y", {-0.15, 0.15}}, {"z", {-0.15, 0.15}}};
    Json orientation{{"absolute", false}};
    struct Axis {
      const char* name;
      double min, max;
    };
    for (const Axis& axis : {Axis{"alpha", 0, 360}, Axis{"beta", -10, 10}, Axis{"gamma", -5, 5}}) {
      const std::string seed = "gyroscope:" + in.input.id + ":" + axis.name;
      double a = SensorValue(seed, 0, axis.min, axis.max);
      double b = SensorValue(seed, 4, axis.min, axis.max);
      if (b < a) std::swap(a, b);
      orientation[axis.name] = late ? Json{a, b} : Json(a);
    }
    config.static_config["deviceorientationdata"] = std::move(orientation);
    config.static_config["DeviceMotion"] =
        Json{{"acceleration", {{"x", {-0.05, 0.05}}, {"y", {-0.05, 0.05}}, {"z", {-0.05, 0.05}}}},
             {"accelerationIncludingGravity", {{"x", {-0.2, 0.2}}, {"y", {-0.2, 0.2}}, {"z", {9.78, 9.81}}}}};
  }
  return {};
}

}  // namespace

base::Error ValidateModes(const Json& fingerprint) {
  for (const auto& rule : kModeRules) {
    const std::string value = Mode(fingerprint, rule.key);
    if (value.empty()) continue;
    if (std::find(rule.allowed.begin(), rule.allowed.end(), value) == rule.allowed.end()) {
      return Invalid("不支持的 %s 模式 %q", std::string(rule.key), value);
    }
  }
  return {};
}

base::Error ApplyModes(Config& config, const StepInput& in) {
  const Json& fp = in.fingerprint;
  const std::string kind = PlatformKind(fp);
  if (Mode(fp, "hardware_concurrency_mode") == "real") EraseBoth(config, "HardwareConcurrency");
  if (const std::string m = Mode(fp, "device_memory_mode"); m == "real") {
    EraseBoth(config, "DeviceMemory");
  } else if (!m.empty() && kind == "ios") {
    config.static_config["DeviceMemory"] = 0;
    config.extended["DeviceMemory"] = 0;
  }
  if (const std::string m = Mode(fp, "device_name_mode"); m == "real") {
    config.static_config.erase("DeviceName");
    config.static_config.erase("ProductType");
  } else if (m == "custom" || m == "ua") {
    std::string name = TrimmedText(fp, "device_name");
    if (m == "ua" && name.empty()) name = "DESKTOP-" + base::ToUpper(in.input.id);
    std::string product = name;
    if (m == "custom") {
      if (auto at = product.find("TOP"); at != std::string::npos) product.erase(at, 3);
    }
    config.static_config["DeviceName"] = name;
    config.static_config["ProductType"] = product;
  }
  if (Mode(fp, "mac_address_mode") == "real") config.static_config.erase("MacAddress");
  if (Mode(fp, "langs_mode") == "real") {
    EraseBoth(config, "Langs");
    EraseBoth(config, "AcceptLang");
  }
  WRENMOOR_RETURN_IF_ERROR(ApplyLocation(fp, config));
  if (Mode(fp, "do_not_track") == "on") config.extended["EnableDoNotTrack"] = true;
  if (const Json* v = Lookup(fp, "noise_audio"); v != nullptr && v->is_boolean() && !v->get<bool>()) {
    EraseBoth(config, "AudioFp");
  }
  if (const Json* v = Lookup(fp, "noise_client_rects"); v != nullptr && v->is_boolean() && !v->get<bool>()) {
    EraseBoth(config, "ClientRectFp");
  }
  if (!Enabled(Lookup(fp, "noise_media_devices"))) {
    config.static_config["MediaDevices"] = Json::array();
  } else if (Mode(fp, "media_devices_mode") == "custom") {
    if (TrimmedText(fp, "platform") == "MacIntel" || kind != "desktop") {
      Json devices = Json::array();
      for (const char* k : {"audioinput", "videoinput", "audiooutput"}) devices.push_back({{"kind", k}, {"label", ""}});
      config.static_config["MediaDevices"] = std::move(devices);
    } else {
      const Json* mask = Lookup(fp, "media_devices_mask");
      if (mask == nullptr || !(mask->is_object() || mask->is_array())) {
        return Invalid("自定义媒体数量需要已有设备掩码；当前不支持本地生成此掩码");
      }
      config.static_config["MediaDevicesMask"] = *mask;
    }
  }
  WRENMOOR_RETURN_IF_ERROR(ApplyResolution(fp, config));
  ApplyFonts(fp, config);
  WRENMOOR_RETURN_IF_ERROR(ApplyWebRTC(config, in));
  WRENMOOR_RETURN_IF_ERROR(ApplyMobile(config, in));
  if (Mode(fp, "hardware_acceleration") == "off") {
    Json& cl = config.static_config["command_line"];
    cl["disable-gpu"] = "";
    cl["enable-unsafe-swiftshader"] = "";
  }
  return {};
}

}  // namespace wrenmoor::browser::larkconfig
