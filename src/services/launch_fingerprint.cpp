#include "services/launch_fingerprint.h"

#include <utility>

#include "base/strings.h"
#include "jsonutil/clone.h"
#include "jsonutil/writer.h"
#include "services/launch_identity.h"
#include "services/launch_locale.h"
#include "services/proxy_endpoints.h"

namespace wrenmoor::services {

const LaunchFingerprintGroup kLaunchFingerprintGroups[24] = {
    {"kernel", "浏览器内核"},
    {"ua", "User-Agent / Client Hints"},
    {"system", "操作系统"},
    {"template", "设备模板"},
    {"cpu", "CPU"},
    {"ram", "RAM"},
    {"screen", "分辨率"},
    {"gpu", "WebGL / WebGPU"},
    {"canvas", "Canvas"},
    {"webgl_image", "WebGL 图像"},
    {"audio", "AudioContext"},
    {"rects", "ClientRects"},
    {"device_name", "设备名称"},
    {"mac", "MAC 地址"},
    {"fonts", "字体"},
    {"timezone", "时区"},
    {"language", "语言"},
    {"ui_language", "界面语言"},
    {"location", "地理位置"},
    {"webrtc", "WebRTC"},
    {"media", "媒体设备"},
    {"voices", "SpeechVoices"},
    {"mobile", "移动设备特征"},
    {"features", "浏览器特征"},
};

namespace {

bool Is(const std::optional<std::string>& mode, std::string_view value) { return mode && *mode == value; }

bool Enabled(const chromium::NoiseField& field) { return field.enabled.value_or(false); }

bool RelaySet(const std::optional<chromium::JSONValue>& v) {
  return v && v->kind != chromium::kJSONNull && v->kind != "" &&
         !(v->kind == chromium::kJSONString && v->string.empty());
}

// One object group: members in the order given, an absent value as null.
class GroupWriter {
 public:
  GroupWriter() { w_.BeginObject(); }
  template <class T>
  GroupWriter& Member(std::string_view key, const T& value) {
    w_.Key(key);
    jsonutil::EncodeValue(w_, value);
    return *this;
  }
  RawJSON Done() {
    w_.EndObject();
    return {w_.Take()};
  }

 private:
  jsonutil::Writer w_;
};

template <class T>
RawJSON Whole(const T& value) {
  return {jsonutil::Encode(value)};
}

}  // namespace

bool LaunchFingerprintIsMobile(const chromium::Fingerprint& fp) {
  return Is(fp.identity.os, "ios") || Is(fp.identity.os, "android") ||
         fp.identity.resolved_system_version.value_or("").starts_with("iOS");
}

bool FingerprintEmulatesIOS(const chromium::Fingerprint& fp) {
  return Is(fp.identity.os, "ios") || fp.identity.resolved_system_version.value_or("").starts_with("iOS");
}

void NormalizeIOSWebAPIs(chromium::Fingerprint& fp) {
  if (!FingerprintEmulatesIOS(fp)) return;
  fp.identity.client_hints.reset();
  fp.hardware.memory_gb.reset();
  fp.hardware.memory_mode = "real";
}

bool WebRTCRelaysSet(const chromium::WebRTC& webrtc) { return RelaySet(webrtc.stun) && RelaySet(webrtc.turn); }

void NormalizeLaunchFingerprintScreen(chromium::Fingerprint& fp) {
  const bool mobile = LaunchFingerprintIsMobile(fp);
  auto& screen = fp.screen;
  if (mobile) fp.hardware.max_touch_points = 5;
  if (Is(screen.mode, "random")) screen.mode = "real";
  const bool real = Is(screen.mode, "real");
  if (real && !mobile) {
    screen.value.reset();
    screen.unit.reset();
    screen.system_resolution.reset();
    screen.device_scale.reset();
  } else if (real || !screen.value) {
    screen.value.reset();
    screen.unit.reset();
  } else {
    screen.system_resolution.reset();
    if (!mobile) {
      screen.device_scale.reset();
      screen.unit.reset();
    }
  }
}

chromium::Fingerprint NormalizedSavedLaunchFingerprint(const chromium::Fingerprint& saved) {
  chromium::Fingerprint fp = jsonutil::Clone(saved);
  NormalizeIOSWebAPIs(fp);
  auto& webrtc = fp.webrtc;
  if (Is(webrtc.mode, "forward") && !WebRTCRelaysSet(webrtc)) webrtc.mode = "disable_udp";

  auto& hw = fp.hardware;
  if (Is(hw.cpu_cores_mode, "real")) hw.cpu_cores.reset();
  if (Is(hw.memory_mode, "real")) hw.memory_gb.reset();
  if (Is(hw.device_name_mode, "real")) hw.device_name.reset();
  if (hw.device_name_mode) hw.product_type.reset();
  if (Is(hw.mac_address_mode, "real")) hw.mac_address.reset();
  if (FingerprintEmulatesIOS(fp)) {
    hw.memory_gb.reset();
    hw.memory_mode.reset();
  }

  auto& noise = fp.noise;
  if (!Enabled(noise.canvas)) noise.canvas.seed.reset();
  if (!Enabled(noise.webgl_image)) noise.webgl_image.seed.reset();
  if (noise.audio.enabled == false) noise.audio.seed.reset();
  if (noise.client_rects.enabled == false) noise.client_rects.seed.reset();

  if (Is(fp.gpu.mode, "real")) {
    fp.gpu.vendor.reset();
    fp.gpu.renderer.reset();
    fp.gpu.adapter.reset();
  }

  auto& fonts = fp.fonts;
  if (!Is(fonts.mode, "custom")) {
    fonts.allowed.reset();
    fonts.disabled.reset();
    if (!(Is(fonts.mode, "default") && LaunchFingerprintIsMobile(fp))) fonts.catalog.reset();
  }

  auto& tz = fp.timezone;
  if (Is(tz.mode, "ip") || Is(tz.mode, "real")) {
    tz.value.reset();
  } else if (tz.value) {
    tz.value = std::string(base::TrimSpace(*tz.value));
  }

  auto& locale = fp.locale;
  if (Is(locale.mode, "ip") || Is(locale.mode, "real")) {
    locale.languages.reset();
    locale.accept_language.reset();
  }
  if (Is(locale.ui_language, "custom")) {
    locale.ui_language_value = NormalizedLaunchLanguageTag(locale.ui_language_value.value_or(""));
  } else {
    locale.ui_language_value.reset();
  }
  if (!locale.ui_language) {
    locale.ui_language = "";
  } else if (*locale.ui_language != "custom" && *locale.ui_language != "real" && *locale.ui_language != "langs") {
    locale.ui_language = NormalizedLaunchLanguageTag(*locale.ui_language);
  }

  auto& geo = fp.geo;
  if (Is(geo.mode, "ip") || Is(geo.mode, "real") || Is(geo.mode, "block")) geo.position.reset();

  webrtc.address.reset();
  if (!Is(webrtc.mode, "proxy") && !Is(webrtc.mode, "forward")) webrtc.local_address.reset();

  NormalizeLaunchFingerprintScreen(fp);
  return fp;
}

std::string SelectedKernelVersion(const chromium::Fingerprint& fp) {
  if (!fp.kernel.selected_version.empty()) return fp.kernel.selected_version;
  if (fp.kernel.major > 0) return std::to_string(fp.kernel.major);
  return "";
}

ProfileLaunchFingerprint SavedLaunchFingerprint(const LaunchProfile& profile) {
  const chromium::Fingerprint fp = NormalizedSavedLaunchFingerprint(profile.fingerprint);
  const auto& id = fp.identity;
  const auto& hw = fp.hardware;
  ProfileLaunchFingerprint record;
  record.version = 2;
  auto& g = record.groups;

  g["kernel"] = GroupWriter()
                    .Member("Family", profile.kernel_family)
                    .Member("Selected", SelectedKernelVersion(fp))
                    .Member("Major", fp.kernel.major)
                    .Done();
  g["ua"] = GroupWriter().Member("UA", id.user_agent).Member("Hints", id.client_hints).Done();
  chromium::Identity system = id;
  system.os_selection_mode.reset();
  system.os_candidates.reset();
  system.user_agent.reset();
  system.client_hints.reset();
  g["system"] = Whole(system);
  g["template"] = Whole(fp.generation.gpu_source);
  g["cpu"] = GroupWriter().Member("Mode", hw.cpu_cores_mode).Member("Value", hw.cpu_cores).Done();
  g["ram"] = GroupWriter().Member("Mode", hw.memory_mode).Member("Value", hw.memory_gb).Done();
  g["screen"] = GroupWriter().Member("Screen", fp.screen).Member("Touch", hw.max_touch_points).Done();
  g["gpu"] = GroupWriter().Member("GPU", fp.gpu).Member("Acceleration", fp.features.hardware_acceleration).Done();
  g["canvas"] = Whole(fp.noise.canvas);
  g["webgl_image"] = Whole(fp.noise.webgl_image);
  g["audio"] = Whole(fp.noise.audio);
  g["rects"] = Whole(fp.noise.client_rects);
  g["device_name"] = GroupWriter()
                         .Member("Mode", hw.device_name_mode)
                         .Member("Name", hw.device_name)
                         .Member("Product", hw.product_type)
                         .Done();
  g["mac"] = GroupWriter().Member("Mode", hw.mac_address_mode).Member("Address", hw.mac_address).Done();
  g["fonts"] = Whole(fp.fonts);
  g["timezone"] = Whole(fp.timezone);
  chromium::Locale language = fp.locale;
  language.ui_language.reset();
  language.ui_language_value.reset();
  if (!Is(language.mode, "real") && !Is(language.mode, "ip")) {
    language.languages = LaunchTypedLanguages(fp.locale.languages);
    const auto locale = EffectiveLaunchLocale(false, fp);
    auto accept = locale.values.find("accept_language");
    language.accept_language = accept == locale.values.end() ? std::string() : accept->second;
  }
  g["language"] = Whole(language);
  g["ui_language"] =
      GroupWriter().Member("Mode", fp.locale.ui_language).Member("Value", fp.locale.ui_language_value).Done();
  g["location"] = Whole(fp.geo);
  g["webrtc"] = Whole(fp.webrtc);
  g["media"] = Whole(fp.media);
  g["voices"] = Whole(fp.noise.speech_voices);
  g["mobile"] = GroupWriter()
                    .Member("Gyroscope", fp.noise.gyroscope)
                    .Member("Noise", fp.noise.gyroscope_noise)
                    .Member("Network", fp.features.network_information_type)
                    .Done();
  chromium::Features features = fp.features;
  features.hardware_acceleration.reset();
  features.launch_args.reset();
  const auto& settings = profile.settings;
  g["features"] = GroupWriter()
                      .Member("Features", features)
                      .Member("Automation", settings.automation_controlled)
                      .Member("Media", settings.media_devices)
                      .Member("TTS", settings.tts_engines)
                      .Member("Ports", settings.allow_scan_ports)
                      .Done();
  return record;
}

std::vector<std::string> ChangedLaunchFingerprintLabels(const ProfileLaunchFingerprint& reference,
                                                        const ProfileLaunchFingerprint& current) {
  std::vector<std::string> labels;
  static const std::string kEmpty;
  auto value = [](const ProfileLaunchFingerprint& r, std::string_view key) -> const std::string& {
    auto it = r.groups.find(std::string(key));
    return it == r.groups.end() ? kEmpty : it->second.text;
  };
  for (const auto& [key, label] : kLaunchFingerprintGroups) {
    if (value(reference, key) != value(current, key)) labels.emplace_back(label);
  }
  return labels;
}

std::vector<std::string> LaunchRandomFingerprintFields(const chromium::Fingerprint& fp) {
  std::vector<std::string> labels;
  const auto& hw = fp.hardware;
  const bool no_override = !fp.generation.device_override.has_value();
  const auto webgl_override = fp.generation.webgl_override.value_or("");
  const std::pair<bool, std::string_view> traits[] = {
      {Enabled(fp.noise.canvas), "Canvas"},
      {Enabled(fp.noise.webgl_image), "WebGL 图像"},
      {Enabled(fp.noise.audio), "AudioContext"},
      {Enabled(fp.noise.client_rects), "ClientRects"},
      {Is(hw.device_name_mode, "custom"), "设备名称"},
      {Is(hw.mac_address_mode, "custom"), "MAC 地址"},
      {no_override && Is(hw.cpu_cores_mode, "custom"), "CPU"},
      {no_override && Is(hw.memory_mode, "custom"), "RAM"},
      {Is(fp.fonts.mode, "custom"), "字体"},
      {Is(fp.gpu.mode, "custom") && webgl_override.empty(), "WebGL 元数据"},
  };
  for (const auto& [listed, label] : traits) {
    if (listed) labels.emplace_back(label);
  }
  return labels;
}

LaunchCheckStatus LaunchFingerprintCheckResult(const LaunchProfile& profile, std::string_view stored_identity,
                                               const std::optional<chromium::ProxyEndpoint>& endpoint,
                                               const chromium::Fingerprint& fp) {
  std::vector<std::string> notes;
  bool has_record = false;
  if (!stored_identity.empty()) {
    auto identity = DecodeProfileLaunchIdentity(stored_identity);
    if (!identity.has_value()) {
      notes.emplace_back("上次成功启动的指纹记录无效，无法确认是否变化；确认启动后重新记录");
    } else if (identity->fingerprint && identity->fingerprint->Usable()) {
      has_record = true;
      const ProfileLaunchFingerprint current = SavedLaunchFingerprint(profile);
      const bool effective = identity->effective_fingerprint && identity->effective_fingerprint->Usable();
      const ProfileLaunchFingerprint* reference = &*identity->fingerprint;
      if (identity->restore && identity->restore->startup_random &&
          !fp.generation.randomize_on_launch.value_or(false) && effective) {
        reference = &*identity->effective_fingerprint;
      }
      std::vector<std::string> changed = ChangedLaunchFingerprintLabels(*reference, current);
      if (!changed.empty() && effective &&
          ChangedLaunchFingerprintLabels(*identity->effective_fingerprint, current).empty()) {
        changed.clear();
      }
      if (!changed.empty()) {
        notes.push_back("指纹配置与上次成功启动不同：" + base::Join(changed, "、") + "；确认后使用新指纹");
      }
    }
  }
  if (fp.generation.randomize_on_launch.value_or(false)) {
    std::string note = "已开启每次启动随机指纹";
    if (auto traits = LaunchRandomFingerprintFields(fp); !traits.empty()) {
      note += "，本次启动将重新生成：" + base::Join(traits, "、");
    }
    notes.push_back(note + "；请确认后启动");
  }
  auto primary = PrimaryProxyEndpoint(endpoint);
  if ((!primary.error.ok() || primary.endpoint) && (Is(fp.webrtc.mode, "real") || Is(fp.webrtc.mode, "local"))) {
    notes.emplace_back("使用代理时 WebRTC 仍为真实模式，可能暴露本机网络地址");
  }
  if (!notes.empty()) return {"warning", base::Join(notes, "；")};
  if (has_record) return {"passed", "User-Agent、内核与设备指纹有效，配置与上次成功启动一致"};
  return {"passed", "User-Agent、内核与设备指纹有效；首次启动成功后建立指纹记录"};
}

}  // namespace wrenmoor::services
