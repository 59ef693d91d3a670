#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>

#include "base/big_endian.h"
#include "base/strings.h"
#include "browser/larkconfig/internal.h"
#include "kernelversion/major.h"

namespace wrenmoor::browser::larkconfig {

namespace {

// Keys the kernel reads from the extended parameters only.
constexpr std::array<std::string_view, 7> kExtendedOnly{"CustomIcon",    "WebGLFP",     "StaticConfig", "CookiesFile",
                                                        "DynamicConfig", "Geoposition", "TimeZone"};

Json Defaults() {
  return Json{{"platform", "MacIntel"},
              {"device_memory", 8},
              {"hardware_concurrency", 8},
              {"audio_fp", 0},
              {"client_rect_fp", 0},
              {"max_touch_points", 0},
              {"langs", "en-US,en"},
              {"flash_plugin_setting", "block"},
              {"geolocation_setting", "ask"},
              {"disable_webrtc", false},
              {"disable_container", false},
              {"disable_background_mode", true},
              {"load_extension_error_box", false},
              {"noise_media_devices", true},
              {"noise_speech_voices", true}};
}

std::uint32_t DigestNumber(std::string_view seed) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest.data());
  return base::Uint32At(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), 0);
}

std::int64_t NoiseMark(const Json& fp, std::string_view key, std::string_view seed) {
  if (auto n = Number(Lookup(fp, key)); n && *n > 0) return static_cast<std::int64_t>(std::trunc(*n));
  return static_cast<std::int64_t>(DigestNumber(seed) % 1000000) + 1;
}

std::string AcceptLanguage(const Json& fp) {
  if (std::string accept = TrimmedText(fp, "accept_lang"); !accept.empty()) return accept;
  std::string out;
  const auto langs = StringsOf(Lookup(fp, "langs"));
  for (std::size_t i = 0; i < langs.size(); ++i) {
    if (i == 0) {
      out = langs[i];
      continue;
    }
    const double q = std::max(0.1, 1 - 0.1 * static_cast<double>(i));
    out += "," + langs[i] + ";q=" + base::Sprintf("%.1f", q);
  }
  return out;
}

void SetBoth(Config& config, const std::string& key, const Json& value) {
  config.static_config[key] = value;
  config.extended[key] = value;
}

}  // namespace

void ApplyBasic(Config& config, const StepInput& in) {
  const Json& fp = in.fingerprint;
  static constexpr std::pair<std::string_view, std::string_view> kCopied[] = {
      {"device_memory", "DeviceMemory"},
      {"hardware_concurrency", "HardwareConcurrency"},
      {"audio_fp", "AudioFp"},
      {"client_rect_fp", "ClientRectFp"},
      {"langs", "Langs"},
      {"flash_plugin_setting", "FlashPluginSetting"},
      {"geolocation_setting", "GeolocationSetting"},
      {"disable_webrtc", "DisableWebRTC"},
      {"disable_container", "DisableContainer"},
      {"disable_background_mode", "DisableBackgroundMode"},
      {"load_extension_error_box", "LoadExtensionErrorBox"},
      {"platform", "Platform"},
  };
  for (const auto& [from, to] : kCopied) {
    const Json* v = Lookup(fp, from);
    SetBoth(config, std::string(to), v ? *v : Json());
  }
  SetBoth(config, "AcceptLang", AcceptLanguage(fp));

  static constexpr std::pair<std::string_view, std::string_view> kStaticOnly[] = {
      {"device_name", "DeviceName"},
      {"product_type", "ProductType"},
      {"mac_address", "MacAddress"},
      {"max_touch_points", "MaxTouchPoints"},
  };
  for (const auto& [from, to] : kStaticOnly) {
    if (const Json* v = Lookup(fp, from); v != nullptr && !v->is_null()) config.static_config[std::string(to)] = *v;
  }

  Json devices = Json::array();
  for (const char* kind : {"audioinput", "videoinput", "audiooutput"})
    devices.push_back({{"kind", kind}, {"label", ""}});
  if (const Json* md = Lookup(fp, "media_devices"); md != nullptr && md->is_array() && !md->empty()) devices = *md;
  config.static_config["MediaDevices"] = std::move(devices);

  std::string ports = TrimmedText(fp, "allow_scan_ports");
  if (Mode(fp, "port_scan_protection") == "off") ports = "0";
  SetBoth(config, "AllowScanPorts", ports);
  config.static_config["WebRTCAllowScanPorts"] = ports;

  if (Enabled(Lookup(fp, "noise_canvas"))) {
    const std::int64_t mark = NoiseMark(fp, "canvas_mark", in.input.id);
    config.extended["CanvasMark"] = std::to_string(mark);
    config.static_config["CanvasMarkEx"] = std::to_string(mark);
  }
  if (Enabled(Lookup(fp, "noise_webgl_image"))) {
    const std::int64_t mark = NoiseMark(fp, "webgl_mark", "webgl:" + in.input.id);
    config.extended["WebGLMark"] = mark;
    config.static_config["WebGLMarkEx"] = mark;
  }
}

base::Error ApplyVirtualCamera(Config& config, const StepInput& in) {
  const Json* advanced = &in.input.advanced;
  chromium::LaunchSettings settings;
  settings.browser_settings_mode = Mode(advanced, "browser_settings_mode");
  settings.virtual_camera = Enabled(Lookup(advanced, "virtual_camera"));
  if (!chromium::VirtualCameraEnabled(settings)) return {};
  Json camera{{"maxsize", 4096},
              {"width", 1280},
              {"height", 720},
              {"path", (std::filesystem::path(in.input.profile_dir) / "Default" / "fakeVideo.y4m").string()}};
  if (kernelversion::Major(TrimmedText(in.fingerprint, "kernel_version")) >= 154) {
    WRENMOOR_RETURN_IF_ERROR(chromium::ValidateFFmpegPath(in.input.ffmpeg_path));
    camera["maxaudiosize"] = 256;
    camera["maxtimelinesize"] = 16;
    if (auto path = base::TrimSpace(in.input.ffmpeg_path); !path.empty()) camera["ffmpeg_path"] = std::string(path);
  }
  config.static_config["EnableFakeVideoCapture"] = std::move(camera);
  MergeFeatures(config.static_config["command_line"], "enable-features", {"RetryGetVideoCaptureDeviceInfos"});
  return {};
}

base::Result<Config> Build(const Input& input) {
  if (base::TrimSpace(input.id).empty()) return base::Fail(Invalid("环境 ID 不能为空"));
  if (!input.profile_dir.starts_with('/') || base::CleanSlashPath(input.profile_dir) == "/") {
    return base::Fail(Invalid("环境目录必须是绝对路径且不能是文件系统根目录"));
  }
  if (!input.browser_icon_theme.empty() && !ValidCustomIconTheme(input.browser_icon_theme)) {
    return base::Fail(Invalid("请选择有效的浏览器图标配色"));
  }
  const std::string voice_language = SpeechVoiceLanguage(input.fingerprint);

  Json fp = Defaults();
  if (input.fingerprint.is_object()) {
    for (const auto& [key, value] : input.fingerprint.items()) {
      if (!value.is_null()) fp[key] = value;
    }
  }
  for (const auto& [alias, canonical] :
       {std::pair{"audio_id", "audio_fp"}, std::pair{"client_rects_id", "client_rect_fp"}}) {
    const Json* given = Lookup(input.fingerprint, canonical);
    const Json* alias_value = Lookup(input.fingerprint, alias);
    if ((given == nullptr || given->is_null()) && alias_value != nullptr && !alias_value->is_null()) {
      fp[canonical] = *alias_value;
    }
  }
  if (!input.kernel_version.empty()) fp["kernel_version"] = input.kernel_version;
  if (const Json* kv = Lookup(fp, "kernel_version"); kv != nullptr && kv->is_string()) {
    const auto text = base::TrimSpace(kv->get_ref<const std::string&>());
    if (!text.empty()) {
      const std::int64_t major = kernelversion::Major(text);
      if (major == 0) return base::Fail(Invalid("请选择有效的 Larkspire 内核版本"));
      if (major < 140) return base::Fail(Invalid("Chrome %d 内核已不再支持，请重新选择内核", major));
    }
  }
  WRENMOOR_RETURN_IF_ERROR(ValidateModes(fp));

  Config config;
  config.clock_ = input.now;
  const base::Time now = config.Now();
  const std::string user_id = input.user_id.empty() ? input.id : input.user_id;
  config.extended["UserId"] = user_id;
  config.extended["StartTime"] = now.unix_seconds();
  config.static_config["UserId"] = user_id;
  config.static_config["StartTime"] = now.unix_seconds();
  config.static_config["AutomationControlled"] = true;
  config.static_config["Cache_Equal_Profile_Dir"] = true;
  config.static_config["SecurePreferenceSync"] = true;
  config.static_config["CookiesExportPath"] = (std::filesystem::path(input.profile_dir) / "lk_cookie.txt").string();
  config.static_config["command_line"] = Json{{"do-not-de-elevate", ""}};
  config.dynamic["StrongBlockList"] = Json{{"Domains", Json::array()}, {"Version", std::to_string(now.unix_millis())}};
  config.profile_dir_ = base::CleanSlashPath(input.profile_dir);
  config.icon_theme_ = input.browser_icon_theme.empty() ? "teal" : input.browser_icon_theme;

  const StepInput in{input, fp};
  WRENMOOR_RETURN_IF_ERROR(ApplyLaunchPaths(config, in));
  ApplyBasic(config, in);
  ApplySpeechVoices(fp, voice_language, config);
  WRENMOOR_RETURN_IF_ERROR(ApplyUserAgent(config, in));
  WRENMOOR_RETURN_IF_ERROR(ApplyAdvanced(config, in));
  WRENMOOR_RETURN_IF_ERROR(ApplyModes(config, in));
  WRENMOOR_RETURN_IF_ERROR(ApplyProxy(config, in));
  WRENMOOR_RETURN_IF_ERROR(ApplyArtifacts(config, in));
  WRENMOOR_RETURN_IF_ERROR(BuildArgs(config, in));

  for (const auto& [key, value] : config.extended.items()) {
    if (std::find(kExtendedOnly.begin(), kExtendedOnly.end(), key) == kExtendedOnly.end()) {
      config.static_config[key] = value;
    }
  }
  return config;
}

}  // namespace wrenmoor::browser::larkconfig
