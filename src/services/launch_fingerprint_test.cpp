#include "services/launch_fingerprint.h"

#include <gtest/gtest.h>

#include "jsonutil/record.h"
#include "services/launch_identity.h"

namespace wrenmoor::services {
namespace {

namespace c = chromium;
using Groups = std::map<std::string, std::string>;

Groups Texts(const ProfileLaunchFingerprint& record) {
  Groups out;
  for (const auto& [key, value] : record.groups) out[key] = value.text;
  return out;
}

LaunchProfile Desktop() {
  LaunchProfile p{.id = "p1", .kernel_family = "larkspire"};
  c::Fingerprint& fp = p.fingerprint;
  fp.kernel = {.family = "larkspire", .major = 146, .selected_version = "146.0.7680.80"};
  fp.identity = {.os = "windows",
                 .os_version = "11.0.0",
                 .os_selection_mode = "fixed",
                 .os_candidates = c::Texts{"windows"},
                 .resolved_system_version = "Windows 11",
                 .platform = "Win32",
                 .user_agent = "UA",
                 .client_hints = c::ClientHints{.platform = "Windows"}};
  fp.hardware = {.cpu_cores = 8,
                 .cpu_cores_mode = "custom",
                 .memory_gb = 16,
                 .memory_mode = "real",
                 .device_name = "DESKTOP-1",
                 .device_name_mode = "custom",
                 .product_type = "PT",
                 .mac_address = "AA",
                 .mac_address_mode = "real",
                 .max_touch_points = 0};
  fp.gpu = {.mode = "real",
            .system = "ANGLE",
            .vendor = "NVIDIA",
            .renderer = "R",
            .webgpu = "webgl",
            .adapter = c::GPUAdapter{.vendor = "nvidia"}};
  fp.screen = {.mode = "custom",
               .value = c::Dimensions{1920, 1080},
               .unit = "css",
               .system_resolution = c::Dimensions{2560, 1440},
               .device_scale = 2,
               .display_kind = "external"};
  fp.noise = {.canvas = {false, 5},
              .webgl_image = {true, 6},
              .audio = {std::nullopt, 7},
              .client_rects = {false, 8},
              .speech_voices = true,
              .gyroscope = "off"};
  fp.fonts = {.mode = "default", .allowed = c::Texts{"A"}, .catalog = c::Texts{"B"}};
  fp.locale = {.mode = "custom",
               .languages = c::Texts{"de_de", "en"},
               .accept_language = "",
               .ui_language = "EN-us",
               .ui_language_value = "x"};
  fp.timezone = {.mode = "custom", .value = " Europe/Berlin "};
  fp.geo = {.mode = "custom", .permission = "allow", .position = c::Coordinates{52.52, 13.405, 50}};
  fp.webrtc = {.mode = "forward",
               .address = "1.2.3.4",
               .local_address = "10.0.0.1",
               .stun = c::JSONValue{.kind = "string", .string = "stun:x"}};
  fp.features = {.do_not_track = "on",
                 .hardware_acceleration = "on",
                 .network_information_type = "wifi",
                 .launch_args = c::TextMap{{"a", "b"}}};
  fp.generation = {.randomize_on_launch = false, .gpu_source = "template"};
  p.settings.automation_controlled = false;
  p.settings.allow_scan_ports = "80";
  return p;
}

TEST(LaunchFingerprintTest, DesktopGroups) {
  const LaunchProfile profile = Desktop();
  const c::Fingerprint before = profile.fingerprint;
  const ProfileLaunchFingerprint record = SavedLaunchFingerprint(profile);
  EXPECT_EQ(profile.fingerprint, before);
  EXPECT_EQ(record.version, 2);
  const Groups want = {
      {"kernel", R"({"Family":"larkspire","Selected":"146.0.7680.80","Major":146})"},
      {"ua", R"({"UA":"UA","Hints":{"platform":"Windows"}})"},
      {"system", R"({"os":"windows","os_version":"11.0.0","resolved_system_version":"Windows 11","platform":"Win32"})"},
      {"template", R"("template")"},
      {"cpu", R"({"Mode":"custom","Value":8})"},
      {"ram", R"({"Mode":"real","Value":null})"},
      {"screen",
       R"({"Screen":{"mode":"custom","value":{"width":1920,"height":1080},"display_kind":"external"},"Touch":0})"},
      {"gpu", R"({"GPU":{"mode":"real","system":"ANGLE","webgpu":"webgl"},"Acceleration":"on"})"},
      {"canvas", R"({"enabled":false})"},
      {"webgl_image", R"({"enabled":true,"seed":6})"},
      {"audio", R"({"seed":7})"},
      {"rects", R"({"enabled":false})"},
      {"device_name", R"({"Mode":"custom","Name":"DESKTOP-1","Product":null})"},
      {"mac", R"({"Mode":"real","Address":null})"},
      {"fonts", R"({"mode":"default"})"},
      {"timezone", R"({"mode":"custom","value":"Europe/Berlin"})"},
      {"language", R"({"mode":"custom","languages":["de-DE","en"],"accept_language":"de-DE, en;q=0.9"})"},
      {"ui_language", R"({"Mode":"en-US","Value":null})"},
      {"location",
       R"({"mode":"custom","permission":"allow","position":{"latitude":52.52,"longitude":13.405,"accuracy":50}})"},
      {"webrtc", R"({"mode":"disable_udp","stun":{"kind":"string","string":"stun:x"}})"},
      {"media", R"({})"},
      {"voices", R"(true)"},
      {"mobile", R"({"Gyroscope":"off","Noise":null,"Network":"wifi"})"},
      {"features",
       R"({"Features":{"do_not_track":"on","network_information_type":"wifi"},"Automation":false,"Media":null,"TTS":null,"Ports":"80"})"},
  };
  EXPECT_EQ(Texts(record), want);

  // The stored form reads back byte for byte.
  auto back = jsonutil::Decode<ProfileLaunchFingerprint>(jsonutil::Encode(record));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, record);
}

TEST(LaunchFingerprintTest, MobileGroups) {
  LaunchProfile p{.kernel_family = "larkspire"};
  c::Fingerprint& fp = p.fingerprint;
  fp.identity = {.os = "android", .user_agent = "M", .client_hints = c::ClientHints{.mobile = true}};
  fp.hardware = {.memory_gb = 4, .memory_mode = "custom"};
  fp.screen = {.mode = "custom",
               .value = c::Dimensions{390, 844},
               .unit = "css",
               .system_resolution = c::Dimensions{1170, 2532},
               .device_scale = 3};
  fp.fonts = {.mode = "default", .catalog = c::Texts{"F"}};
  Groups android = Texts(SavedLaunchFingerprint(p));
  EXPECT_EQ(
      android["screen"],
      R"({"Screen":{"mode":"custom","value":{"width":390,"height":844},"unit":"css","device_scale":3},"Touch":5})");
  EXPECT_EQ(android["fonts"], R"({"mode":"default","catalog":["F"]})");
  EXPECT_EQ(android["ram"], R"({"Mode":"custom","Value":4})");
  EXPECT_EQ(android["ua"], R"({"UA":"M","Hints":{"mobile":true}})");

  // iOS by its resolved version: no hints, no memory at all.
  fp.identity.os = "macos";
  fp.identity.resolved_system_version = "iOS 18.1";
  Groups ios = Texts(SavedLaunchFingerprint(p));
  EXPECT_EQ(ios["ram"], R"({"Mode":null,"Value":null})");
  EXPECT_EQ(ios["ua"], R"({"UA":"M","Hints":null})");

  // The real screen of a phone keeps its resolution and scale, a desktop's nothing.
  fp.screen.mode = "random";
  EXPECT_EQ(
      Texts(SavedLaunchFingerprint(p))["screen"],
      R"({"Screen":{"mode":"real","system_resolution":{"width":1170,"height":2532},"device_scale":3},"Touch":5})");
  fp.identity = {.os = "linux"};
  EXPECT_EQ(Texts(SavedLaunchFingerprint(p))["screen"], R"({"Screen":{"mode":"real"},"Touch":null})");
}

std::string StoredAfterLaunch(const LaunchProfile& profile, const std::optional<c::Fingerprint>& used = std::nullopt) {
  return jsonutil::Encode(BuildProfileLaunchIdentity(profile, std::nullopt, used, "", base::Time{}));
}

LaunchCheckStatus Check(const LaunchProfile& p, const std::string& stored,
                        const std::optional<c::ProxyEndpoint>& endpoint = std::nullopt) {
  return LaunchFingerprintCheckResult(p, stored, endpoint, p.fingerprint);
}

TEST(LaunchFingerprintTest, CheckResult) {
  LaunchProfile p = Desktop();
  EXPECT_EQ(Check(p, ""), (LaunchCheckStatus{"passed", "User-Agent、内核与设备指纹有效；首次启动成功后建立指纹记录"}));
  const std::string stored = StoredAfterLaunch(p);
  EXPECT_EQ(Check(p, stored), (LaunchCheckStatus{"passed", "User-Agent、内核与设备指纹有效，配置与上次成功启动一致"}));
  EXPECT_EQ(Check(p, "{oops"),
            (LaunchCheckStatus{"warning", "上次成功启动的指纹记录无效，无法确认是否变化；确认启动后重新记录"}));

  struct Case {
    const char* name;
    void (*edit)(c::Fingerprint&);
    const char* labels;  // empty: no change
  };
  const Case cases[] = {
      {"disabled canvas seed", [](c::Fingerprint& f) { f.noise.canvas.seed = 99; }, ""},
      {"canvas on", [](c::Fingerprint& f) { f.noise.canvas.enabled = true; }, "Canvas"},
      {"product type under a name mode", [](c::Fingerprint& f) { f.hardware.product_type = "other"; }, ""},
      {"ui language and time zone",
       [](c::Fingerprint& f) {
         f.locale.ui_language = "fr";
         f.timezone.value = "Asia/Tokyo";
       },
       "时区、界面语言"},
      {"real memory value", [](c::Fingerprint& f) { f.hardware.memory_gb = 64; }, ""},
      {"webrtc address", [](c::Fingerprint& f) { f.webrtc.address = "9.9.9.9"; }, ""},
      {"kernel and launch args",
       [](c::Fingerprint& f) {
         f.kernel.major = 150;
         f.features.launch_args = c::TextMap{};
       },
       "浏览器内核"},
  };
  for (const auto& tc : cases) {
    LaunchProfile edited = p;
    tc.edit(edited.fingerprint);
    const auto result = Check(edited, stored);
    if (std::string(tc.labels).empty()) {
      EXPECT_EQ(result.status, "passed") << tc.name << ": " << result.message;
    } else {
      EXPECT_EQ(result, (LaunchCheckStatus{
                            "warning", std::string("指纹配置与上次成功启动不同：") + tc.labels + "；确认后使用新指纹"}))
          << tc.name;
    }
  }
}

TEST(LaunchFingerprintTest, RandomisedLaunches) {
  LaunchProfile p = Desktop();
  p.fingerprint.generation.randomize_on_launch = true;
  // A launch that re-generated the fingerprint; the profile then keeps what
  // it used and stops randomising.
  c::Fingerprint used = p.fingerprint;
  used.noise.webgl_image.seed = 1234;
  used.hardware.cpu_cores = 12;
  const std::string stored = StoredAfterLaunch(p, used);
  LaunchProfile kept = p;
  kept.fingerprint = used;
  kept.fingerprint.generation.randomize_on_launch = false;
  EXPECT_EQ(Check(kept, stored).status, "passed") << Check(kept, stored).message;

  EXPECT_EQ(Check(p, stored), (LaunchCheckStatus{"warning",
                                                 "已开启每次启动随机指纹，本次启动将重新生成：WebGL 图像、设备名称、CPU"
                                                 "；请确认后启动"}));
  LaunchProfile quiet{.kernel_family = "larkspire"};
  quiet.fingerprint.generation.randomize_on_launch = true;
  EXPECT_EQ(Check(quiet, ""), (LaunchCheckStatus{"warning", "已开启每次启动随机指纹；请确认后启动"}));

  c::Fingerprint all;
  all.noise = {.canvas = {true, 1}, .webgl_image = {true, 1}, .audio = {true, 1}, .client_rects = {true, 1}};
  all.hardware = {
      .cpu_cores_mode = "custom", .memory_mode = "custom", .device_name_mode = "custom", .mac_address_mode = "custom"};
  all.fonts.mode = "custom";
  all.gpu.mode = "custom";
  EXPECT_EQ(LaunchRandomFingerprintFields(all),
            (std::vector<std::string>{"Canvas", "WebGL 图像", "AudioContext", "ClientRects", "设备名称", "MAC 地址",
                                      "CPU", "RAM", "字体", "WebGL 元数据"}));
  all.generation.device_override = c::DeviceOverride{};
  all.generation.webgl_override = "vendor";
  EXPECT_EQ(LaunchRandomFingerprintFields(all).size(), 7u);
}

TEST(LaunchFingerprintTest, WebRTCBehindAProxy) {
  LaunchProfile p{.kernel_family = "larkspire"};
  p.fingerprint.webrtc.mode = "real";
  const std::string note = "使用代理时 WebRTC 仍为真实模式，可能暴露本机网络地址";
  EXPECT_EQ(Check(p, "").status, "passed");
  EXPECT_EQ(Check(p, "", c::ProxyEndpoint{.scheme = "direct", .host = "h", .port = 1}).status, "passed");
  EXPECT_EQ(Check(p, "", c::ProxyEndpoint{.scheme = "socks5", .host = "h", .port = 1}).message, note);
  EXPECT_EQ(Check(p, "", c::ProxyEndpoint{.scheme = "gopher", .host = "h", .port = 1}).message, note);
  p.fingerprint.webrtc.mode = "disabled";
  EXPECT_EQ(Check(p, "", c::ProxyEndpoint{.scheme = "socks5", .host = "h", .port = 1}).status, "passed");
}

}  // namespace
}  // namespace wrenmoor::services
