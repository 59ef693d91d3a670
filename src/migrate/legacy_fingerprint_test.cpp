#include "migrate/legacy_fingerprint.h"

#include <gtest/gtest.h>

#include "migrate/convert.h"
#include "migrate/legacy_checks.h"

namespace wrenmoor::migrate {
namespace {

using chromium::Fingerprint;

Object Flat(std::string_view json) {
  auto v = ReadLegacyJSON(json);
  EXPECT_TRUE(v.has_value()) << json;
  return v ? *v : Object{};
}

// The encoding of a fingerprint given by the members that matter; the
// family is always larkspire.
std::string Want(std::string_view partial) {
  auto fp = chromium::DecodeFingerprint(partial);
  EXPECT_TRUE(fp.has_value()) << partial;
  if (!fp) return {};
  fp->kernel.family = "larkspire";
  return *chromium::EncodeFingerprint(*fp);
}

TEST(LegacyFingerprintTest, Mapping) {
  struct Case {
    std::string_view flat;
    std::string_view want;  // partial fingerprint JSON, or the error text
    bool ok = true;
  };
  const Case cases[] = {
      {"{}", "{}"},
      {R"({"canvas_id":5})", R"({"noise":{"canvas":{"seed":5}}})"},
      {R"({"canvas_id":5,"canvas_mark":7})", R"({"noise":{"canvas":{"seed":7}}})"},
      {R"({"canvas_id":5,"canvas_mark":""})", R"({"noise":{"canvas":{"seed":5}}})"},
      {R"({"dpr":2,"sys_dpr":null})", R"({"screen":{"device_scale":2}})"},
      {R"({"random_fingerprint":"on"})", R"({"generation":{"randomize_on_launch":true}})"},
      {R"({"timezone":"Mars/Base","timezone_value":"Asia/Tokyo"})", R"({"timezone":{"value":"Asia/Tokyo"}})"},
      {R"({"timezone":"Europe/Paris","timezone_value":"Asia/Tokyo"})", R"({"timezone":{"value":"Europe/Paris"}})"},
      {R"({"timezone":"Mars/Base","timezone_value":"x"})", R"({"timezone":{"value":"Mars/Base"}})"},
      {R"({"timezone":"","timezone_value":"UTC"})", R"({"timezone":{"value":"UTC"}})"},
      {R"({"timezone_value":"Local"})", R"({"timezone":{"value":"Local"}})"},
      {R"({"timezone":"Etc/Unknown","timezone_value":"Europe/Berlin"})", R"({"timezone":{"value":"Europe/Berlin"}})"},
      {R"({"webgpu":0})", R"({"gpu":{"webgpu":"disabled"}})"},
      {R"({"webgpu":1})", R"({"gpu":{"webgpu":"webgl"}})"},
      {R"({"webgpu":"2"})", R"({"gpu":{"webgpu":"real"}})"},
      {R"({"webgpu":"off"})", R"({"gpu":{"webgpu":"disabled"}})"},
      {R"({"webrtc":"replace"})", R"({"webrtc":{"mode":"proxy"}})"},
      {R"({"webrtc":"real"})", R"({"webrtc":{"mode":"local"}})"},
      {R"({"webrtc":"proxy_udp"})", R"({"webrtc":{"mode":"disable_udp"}})"},
      {R"({"webgl":{"system":"Windows","unmasked_vendor":"V","unmasked_renderer":"R",
           "webgpu":{"gpu_adapterinfo_vendor":"nv","gpu_adapterinfo_device":"d"}},"webgl_vendor":"Keep"})",
       R"({"gpu":{"system":"Windows","vendor":"Keep","renderer":"R","adapter":{"vendor":"nv","device":"d"}}})"},
      {R"({"webgl":"lost","webgl_vendor":"V"})", R"({"gpu":{"vendor":"V"}})"},
      {R"({"webgl_gpu_adapter":{"vendor":"a"},"gpu_adapterinfo_vendor":"b","gpu_adapterinfo_architecture":"c"})",
       R"({"gpu":{"adapter":{"vendor":"a","architecture":"c"}}})"},
      {R"({"hardware_concurrency":"8"})", R"({"hardware":{"cpu_cores":8}})"},
      {R"({"hardware_concurrency":8.0})", R"({"hardware":{"cpu_cores":8}})"},
      {R"({"hardware_concurrency":8.5})", "Larkspire field hardware_concurrency: expected integral number, got 8.5",
       false},
      {R"({"platform":1})", "Larkspire field platform: expected string, got json.Number", false},
      {R"({"platform":"Win32"})", R"({"identity":{"platform":"Win32"}})"},
      {R"({"noise_canvas":"on"})", R"({"noise":{"canvas":{"enabled":true}}})"},
      {R"({"noise_canvas":"off"})", R"({"noise":{"canvas":{"enabled":false}}})"},
      {R"({"noise_canvas":""})", R"({"noise":{"canvas":{"enabled":false}}})"},
      {R"({"noise_canvas":"yes"})", "Larkspire field noise_canvas: expected boolean, got yes", false},
      {R"({"fonts":"Arial, Verdana"})", R"({"fonts":{"allowed":["Arial"," Verdana"]}})"},
      {R"({"fonts":""})", R"({"fonts":{"allowed":[]}})"},
      {R"({"langs":["en-US",1]})",
       "Larkspire field langs: json: cannot unmarshal number 1 into Go value of type string", false},
      {R"({"fake_fonts":"--a=b\n\n  --c  "})", R"({"fonts":{"mapping":{"a":"b","c":""}}})"},
      {R"({"fake_fonts":"x=y"})", "Larkspire field fake_fonts: expected --flag[=value]", false},
      {R"({"kernel_version":"146.0.7680.10"})",
       R"({"kernel":{"major":146,"selected_version":"146.0.7680.10","full_version":"146.0.7680.10"}})"},
      {R"({"kernel_version":"146"})", R"({"kernel":{"major":146,"selected_version":"146"}})"},
      {R"({"kernel_version":""})", "{}"},
      {R"({"kernel_version":"0146"})", R"(invalid kernel version "0146")", false},
      {R"({"kernel_version":"146","kernel_full_version":"146.0.1.2"})",
       R"({"kernel":{"major":146,"selected_version":"146","full_version":"146.0.1.2"}})"},
      {R"({"kernel_version":"146","kernel_full_version":"147.0.1.2"})",
       "kernel_full_version must be a four-part version of the selected major", false},
      {R"({"kernel_full_version":"147.0.1.2"})",
       "kernel_full_version must be a four-part version of the selected major", false},
      {R"({"os":"macos:15"})", R"({"identity":{"os":"macos","os_version":"15"}})"},
      {R"({"os":"macos"})", R"({"identity":{"os":"macos"}})"},
      {R"({"os":"linux:"})", R"({"identity":{"os":"linux","os_version":""}})"},
      {R"({"os":"MacOS"})", "invalid emulated OS family", false},
      {R"({"resolution_value":"1920×1080"})", R"({"screen":{"value":{"width":1920,"height":1080}}})"},
      {R"({"resolution_value":"1920 x 1080"})", R"({"screen":{"value":{"width":1920,"height":1080}}})"},
      {R"({"resolution_value":"none","sys_resolution":"2560x1440"})",
       R"({"screen":{"system_resolution":{"width":2560,"height":1440}}})"},
      {R"({"resolution_value":"1920"})", R"(invalid dimensions "1920")", false},
      {R"({"geoposition":"35.6,139.7,100"})",
       R"({"geo":{"position":{"latitude":35.6,"longitude":139.7,"accuracy":100}}})"},
      {R"({"geoposition":"35.6,139.7"})", R"(invalid geolocation "35.6,139.7")", false},
      {R"({"webrtc_stun":{"b":1,"a":[true,null]}})",
       R"({"webrtc":{"stun":{"kind":"object","object":[{"name":"a","value":{"kind":"array","array":[{"kind":"bool","bool":true},{"kind":"null"}]}},{"name":"b","value":{"kind":"number","number":1}}]}}})"},
      {R"({"media_devices":[{"kind":"audioinput","deviceId":"d1"}]})",
       R"({"media":{"devices":[{"kind":"audioinput","device_id":"d1"}]}})"},
      {R"({"media_devices":[{"deviceId":"old","device_id":"new","groupId":"g"}]})",
       R"({"media":{"devices":[{"device_id":"new","group_id":"g"}]}})"},
      {R"({"media_devices":[5]})",
       "Larkspire field media_devices: json: cannot unmarshal number 5 into Go value of type map[string]interface {}",
       false},
      {R"({"client_hints":"{\"platform\":\"Windows\",\"mobile\":\"0\"}"})",
       R"({"identity":{"client_hints":{"platform":"Windows","mobile":false}}})"},
      {R"({"client_hints":[1]})", "Larkspire field client_hints: expected client hints object", false},
      {R"({"client_hints":{"wow64":"maybe"}})", "Larkspire field client_hints: expected boolean, got maybe", false},
      {R"({"generation_device_override":{"hardware_concurrency":"4","device_memory":8,"other":1}})",
       R"({"generation":{"device_override":{"cpu_cores":4,"memory_gb":8}}})"},
      {R"({"generation_device_override":"4"})",
       "Larkspire field generation_device_override: expected device override object", false},
      {R"({"device_details":{"chip":"M2","cpu_cores":8,"hardware_options":[{"profile_id":"p","cpu_cores":8,"physical_memory_gb":16,"browser_memory_gb":8}]}})",
       R"({"hardware":{"device_details":{"chip":"M2","cpu_cores":8,"hardware_options":[{"profile_id":"p","cpu_cores":8,"physical_memory_gb":16,"browser_memory_gb":8}]}}})"},
      {R"({"device_details":{"cpu_cores":8.0}})",
       "Larkspire field device_details: json: cannot unmarshal number 8 into Go struct field cpu_cores of type int64",
       false},
      {R"({"launch_args":["--lang=fr"]})", R"({"features":{"launch_args":{"lang":"fr"}}})"},
      {R"({"kernel_mode":"auto","ua_versions":[1],"resolution_selection_pending":true})", "{}"},
      {R"({"color_scheme":"dark"})", R"(unknown Larkspire fingerprint field "color_scheme")", false},
  };
  for (const auto& c : cases) {
    auto got = FingerprintFromLegacy(Flat(c.flat));
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.flat << ": " << got.error().message();
      EXPECT_EQ(*chromium::EncodeFingerprint(*got), Want(c.want)) << c.flat;
    } else {
      ASSERT_FALSE(got.has_value()) << c.flat;
      EXPECT_EQ(got.error().message(), c.want) << c.flat;
    }
  }
}

TEST(LegacyFingerprintTest, MappingDoesNotChangeItsArgument) {
  const Object flat = Flat(R"({"canvas_id":5,"webgl":{"system":"s"},"timezone_value":"UTC"})");
  Object copy = flat;
  ASSERT_TRUE(FingerprintFromLegacy(copy).has_value());
  EXPECT_EQ(copy, flat);
}

// A value of the type each field's rule reads.
Value SampleFor(const FieldRef& field) {
  auto parse = [](std::string_view json) { return *ParseValue(json); };
  return std::visit(
      [&](auto* f) -> Value {
        using T = typename std::remove_pointer_t<decltype(f)>::value_type;
        if constexpr (std::same_as<T, std::string>) return Value::String("text");
        if constexpr (std::same_as<T, std::int64_t>) return Value::Number("7");
        if constexpr (std::same_as<T, double>) return Value::Number("1.5");
        if constexpr (std::same_as<T, bool>) return Value::String("on");
        if constexpr (std::same_as<T, chromium::Texts>) return Value::String("a,b");
        if constexpr (std::same_as<T, chromium::TextMap>) return Value::String("--k=v");
        if constexpr (std::same_as<T, chromium::JSONValue>) return parse(R"({"k":[1]})");
        if constexpr (std::same_as<T, chromium::ClientHints>) return parse(R"({"platform":"Linux"})");
        if constexpr (std::same_as<T, chromium::DeviceDetails>) return parse(R"({"chip":"c"})");
        if constexpr (std::same_as<T, chromium::GPUAdapter>) return parse(R"({"vendor":"v"})");
        if constexpr (std::same_as<T, std::vector<chromium::MediaDevice>>) return parse(R"([{"kind":"videoinput"}])");
        if constexpr (std::same_as<T, chromium::DeviceOverride>) return parse(R"({"device_memory":4})");
        return Value::Null();
      },
      field);
}

bool IsSet(const FieldRef& field) {
  return std::visit([](auto* f) { return f->has_value(); }, field);
}

TEST(LegacyFingerprintTest, EveryFlatNameFillsItsOwnField) {
  Fingerprint empty;
  const auto names = MapFields(empty);
  ASSERT_EQ(names.size(), 87u);
  EXPECT_EQ(TableNames().size(), 87u);
  EXPECT_EQ(AllowedFlatNames().size(), 108u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    Object flat;
    flat[std::string(names[i].name)] = SampleFor(names[i].value);
    auto got = FingerprintFromLegacy(flat);
    ASSERT_TRUE(got.has_value()) << names[i].name << ": " << got.error().message();
    const auto fields = MapFields(*got);
    for (std::size_t j = 0; j < fields.size(); ++j) {
      EXPECT_EQ(IsSet(fields[j].value), i == j) << names[i].name << " / " << fields[j].name;
    }
    // The typed record survives its JSON form.
    auto again = chromium::DecodeFingerprint(*chromium::EncodeFingerprint(*got));
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(*again == *got) << names[i].name;
  }
}

TEST(LegacyFingerprintTest, TimeZones) {
  for (std::string_view zone : {"Europe/Berlin", "Asia/Tokyo", "UTC", "Local", "America/New_York", "Etc/GMT+5"}) {
    EXPECT_TRUE(KnownTimeZone(zone)) << zone;
  }
  for (std::string_view zone : {"", "Mars/Base", "Etc/Unknown", "GMT+05:00", "x", "utc"}) {
    EXPECT_FALSE(KnownTimeZone(zone)) << zone;
  }
}

// The fingerprint part of the conversion: warnings of one fingerprint
// document with empty kernel settings.
std::vector<std::string> FingerprintWarnings(std::string_view document, Fingerprint* fp = nullptr) {
  LegacyProfile row;
  row.browser_type = "larkspire";
  row.fingerprint = std::string(document);
  row.larkspire = "{}";
  auto got = ConvertProfile(row);
  EXPECT_TRUE(got.has_value()) << document << ": " << got.error().message();
  if (!got) return {};
  if (fp) *fp = got->profile.fingerprint;
  return got->warnings;
}

TEST(LegacyChecksTest, Warnings) {
  struct Case {
    std::string_view document;
    std::vector<std::string> warnings;
  };
  const std::string shadow_hc = "外层影子字段 hardware_concurrency 与内层不一致，以内层为准并丢弃外层值";
  const Case cases[] = {
      {R"({"hardware_concurrency":0,"larkspire":{"kernel_version":"146","hardware_concurrency":4}})", {}},
      {R"({"hardware_concurrency":"","larkspire":{"kernel_version":"146","hardware_concurrency":4}})", {}},
      {R"({"hardware_concurrency":false,"larkspire":{"kernel_version":"146"}})", {}},
      {R"({"hardware_concurrency":null,"larkspire":{"kernel_version":"146"}})", {}},
      {R"({"hardware_concurrency":[],"larkspire":{"kernel_version":"146"}})", {}},
      {R"({"hardware_concurrency":{},"larkspire":{"kernel_version":"146"}})", {}},
      {R"({"hardware_concurrency":8,"larkspire":{"kernel_version":"146","hardware_concurrency":"8"}})", {}},
      {R"({"hardware_concurrency":8,"larkspire":{"kernel_version":"146","hardware_concurrency":8.0}})", {shadow_hc}},
      {R"({"screen_width":1920,"screen_height":1080,"larkspire":{"kernel_version":"146","resolution_value":"none","sys_resolution":"1920x1080"}})",
       {}},
      {R"({"screen_width":1920.0,"larkspire":{"kernel_version":"146","resolution_value":"1920x1080"}})",
       {"外层影子字段 screen_width 与内层不一致，以内层为准并丢弃外层值"}},
      {R"({"locale":"en-US","larkspire":{"kernel_version":"146","langs":"en-US,fr"}})", {}},
      {R"({"languages":["en-US","fr"],"larkspire":{"kernel_version":"146","langs":"en-US,fr"}})", {}},
      {R"({"languages":["fr"],"larkspire":{"kernel_version":"146","langs":"en-US,fr"}})",
       {"外层影子字段 languages 与内层不一致，以内层为准并丢弃外层值"}},
      {R"({"latitude":35.6,"larkspire":{"kernel_version":"146","geoposition":"35.6 ,139.7,100"}})", {}},
      {R"({"geoip":true,"larkspire":{"kernel_version":"146"}})",
       {"外层影子字段 geoip 与内层不一致，以内层为准并丢弃外层值"}},
      {R"({"geoip":"x","larkspire":{"kernel_version":"146","geoip":"x"}})",
       {"丢弃未知 fingerprint.larkspire 键: geoip"}},
      {R"({"do_not_track":true,"larkspire":{"kernel_version":"146","do_not_track":"1"}})", {}},
      {R"({"do_not_track":true,"larkspire":{"kernel_version":"146"}})",
       {"外层影子字段 do_not_track 与内层不一致，以内层为准并丢弃外层值"}},
      {R"({"timezone":"Asia/Tokyo","larkspire":{"kernel_version":"146","timezone":"Mars/Base","timezone_value":"Asia/Tokyo"}})",
       {"指纹别名冲突: timezone_value / timezone；按文档优先级转换"}},
      {R"({"webgl_vendor":"V","larkspire":{"kernel_version":"146","webgl":{"unmasked_vendor":"V"}}})", {}},
      {R"({"canvas_noise":true,"larkspire":{"kernel_version":"146","noise_canvas":false}})",
       {"外层影子字段 canvas_noise 与内层不一致，以内层为准并丢弃外层值"}},
      {R"({"Zeta":1,"alpha":2,"user_agent":"","larkspire":{"kernel_version":"146"}})",
       {"丢弃未知 fingerprint 外层键: Zeta", "丢弃未知 fingerprint 外层键: alpha"}},
      {R"({"larkspire":{"kernel_version":"146","canvas_id":5,"canvas_mark":7}})",
       {"指纹别名冲突: canvas_id / canvas_mark；按文档优先级转换"}},
      {R"({"larkspire":{"kernel_version":"146","canvas_id":5,"canvas_mark":"5"}})", {}},
      {R"({"larkspire":{"kernel_version":"139.0.1.2"}})", {"内核 139 已不受支持：保留数据，启动前需选择受支持内核"}},
      {R"({"larkspire":{}})", {"未选择内核版本：保留未配置指纹，启动前需重新配置"}},
      {R"({"larkspire":{"kernel_version":"140"}})", {}},
      {R"({"larkspire":{"kernel_version":"146","device_details":{"foo":1,"hardware_options":[{"bar":2,"profile_id":"p"}]}}})",
       {"丢弃未知键: fingerprint.larkspire.device_details.foo",
        "丢弃未知键: fingerprint.larkspire.device_details.hardware_options.bar"}},
      {R"({"larkspire":{"kernel_version":"146","client_hints":"{\"platform\":\"x\",\"extra\":1}"}})",
       {"丢弃未知键: fingerprint.larkspire.client_hints.extra"}},
      {R"({"larkspire":{"kernel_version":"146","media_devices":[{"kind":"a","x":1,"deviceId":"1","device_id":"2"}]}})",
       {"丢弃未知键: fingerprint.larkspire.media_devices.x", "媒体设备别名冲突: deviceId / device_id；保留 canonical"}},
      {R"({"larkspire":{"kernel_version":"146","generation_device_override":{"z":1}}})",
       {"丢弃未知键: fingerprint.larkspire.generation_device_override.z"}},
      {R"({"larkspire":{"kernel_version":"146","webgl_vendor":"A","webgl":{"unmasked_vendor":"B","q":1,
          "webgpu":{"gpu_adapterinfo_vendor":"n","w":2}},"webgl_gpu_adapter":{"vendor":"m"},"gpu_adapterinfo_vendor":"o"}})",
       {"丢弃未知键: fingerprint.larkspire.webgl.q", "GPU envelope 冲突: webgl_vendor；保留 canonical",
        "丢弃未知键: fingerprint.larkspire.webgl.webgpu.w",
        "GPU adapter 别名冲突: webgl.webgpu.gpu_adapterinfo_vendor / webgl_gpu_adapter.vendor；保留 canonical",
        "GPU adapter 别名冲突: gpu_adapterinfo_vendor / webgl_gpu_adapter.vendor；保留 canonical"}},
      {R"({"larkspire":{"kernel_version":"146","color_scheme":"dark"}})",
       {"丢弃未知 fingerprint.larkspire 键: color_scheme"}},
  };
  for (const auto& c : cases) EXPECT_EQ(FingerprintWarnings(c.document), c.warnings) << c.document;
}

TEST(LegacyChecksTest, InnerValuesWin) {
  Fingerprint fp;
  FingerprintWarnings(R"({"canvas_noise":true,"larkspire":{"kernel_version":"146","noise_canvas":false}})", &fp);
  EXPECT_EQ(fp.noise.canvas.enabled, false);
  FingerprintWarnings(R"({"larkspire":{"kernel_version":"146","canvas_id":5,"canvas_mark":7}})", &fp);
  EXPECT_EQ(fp.noise.canvas.seed, 7);
  FingerprintWarnings(R"({"larkspire":{"kernel_version":"139.0.1.2"}})", &fp);
  EXPECT_EQ(fp.kernel.major, 139);
  Fingerprint gpu;
  FingerprintWarnings(
      R"({"larkspire":{"kernel_version":"146","webgl_gpu_adapter":{"vendor":"m"},"gpu_adapterinfo_vendor":"o"}})",
      &gpu);
  EXPECT_EQ(gpu.gpu.adapter->vendor, "m");
}

}  // namespace
}  // namespace wrenmoor::migrate
