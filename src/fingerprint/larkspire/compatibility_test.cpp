#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strconv.h"
#include "chromium/launch.h"
#include "fingerprint/larkspire/generator.h"
#include "fingerprint/larkspire/generator_state.h"
#include "fingerprint/larkspire/generator_testutil.h"

namespace wrenmoor::fingerprint::larkspire {
namespace {

using testing::Message;
using testing::Refusal;
using testing::Req;
using testing::With;

// A generated identity with its fields at the top level, as it is stored.
FlatMap Stored(std::string_view request_text) {
  auto generated = Generate(Req(request_text));
  EXPECT_TRUE(generated.has_value()) << request_text << ": " << generated.error().message();
  if (!generated) return FlatMap::object();
  FlatMap flat = *generated;
  FlatMap fields = flat["fingerprint"];
  flat.erase("fingerprint");
  for (auto it = fields.begin(); it != fields.end(); ++it) flat[it.key()] = it.value();
  return flat;
}

Generator StateFor(std::string_view system, std::int64_t major) {
  Generator g;
  g.seed = "s";
  g.kernel = base::FormatInt(major);
  g.major = major;
  EXPECT_TRUE(ResolveSystem(g, system).ok()) << system;
  return g;
}

TEST(SystemKernelTest, Table) {
  struct Case {
    std::string kernel, system, want;
  } cases[] = {
      {"150", "Mac OS X 12.6.0", "<ok>"},
      {"151", "Mac OS X 12.6.0", "Larkspire 151 不支持 Mac OS X 12.6.0"},
      {"151", "Mac OS X 13", "<ok>"},
      {"150", "Mac OS X 13", "<ok>"},
      {"148", "iOS 17", "<ok>"},
      {"149", "iOS 17", "Larkspire 149 不支持 iOS 17.0.0"},
      {"149", "iOS 18", "<ok>"},
      {"146", "iOS 19", "不支持的操作系统版本 \"iOS 19\""},
      {"146", "Windows", "必须提供明确的操作系统版本"},
      {"146", "Windows all", "必须提供明确的操作系统版本"},
      {"146", " ", "必须提供明确的操作系统版本"},
      {"146", "iOS", "必须提供明确的操作系统版本"},
      {"146", "Windows 10", "<ok>"},
      {"146", " Windows 11 ", "<ok>"},
      {"146", "Windows 8", "不支持的操作系统版本 \"Windows 8\""},
      {"146", "Linux", "<ok>"},
      {" 146 ", "Android 10", "<ok>"},
      {"139", "Windows 10", "Chrome 139 内核已不再支持，请重新选择内核"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Message(ValidateSystemKernel(c.kernel, c.system)), c.want) << c.kernel << " " << c.system;
  }
}

TEST(CompatibleHardwareTest, MemoryVersionsAndArchitecture) {
  auto with = [](std::string_view system, auto change) {
    HardwareProfile h = *TheCatalog().FindHardware(system == "Windows" ? "windows-gtx1650" : "macbook-air-m2");
    change(h);
    return h;
  };
  const Generator win149 = StateFor("Windows 11", 149);
  EXPECT_TRUE(CompatibleHardware(win149, with("Windows", [](HardwareProfile& h) { h.memory = 32; })));
  EXPECT_FALSE(CompatibleHardware(win149, with("Windows", [](HardwareProfile& h) { h.memory = 12; })));
  EXPECT_FALSE(CompatibleHardware(win149, with("Windows", [](HardwareProfile& h) { h.memory = 64; })));
  const Generator mac149 = StateFor("Mac OS X 13", 149);
  const Generator mac150 = StateFor("Mac OS X 13", 150);
  EXPECT_TRUE(CompatibleHardware(mac149, with("Mac", [](HardwareProfile&) {})));
  EXPECT_FALSE(CompatibleHardware(mac149, with("Mac", [](HardwareProfile& h) { h.memory = 16; })));
  EXPECT_TRUE(CompatibleHardware(mac150, with("Mac", [](HardwareProfile& h) { h.memory = 16; })));
  EXPECT_FALSE(CompatibleHardware(mac150, with("Mac", [](HardwareProfile& h) { h.memory = 0; })));
  const Generator mac26 = StateFor("Mac OS X 26", 150);
  EXPECT_FALSE(CompatibleHardware(mac26, with("Mac", [](HardwareProfile& h) { h.max_os = 15; })));
  EXPECT_TRUE(CompatibleHardware(mac26, with("Mac", [](HardwareProfile& h) { h.max_os = 0; })));
  const Generator mac27 = StateFor("Mac OS X 27", 150);
  EXPECT_TRUE(CompatibleHardware(mac27, with("Mac", [](HardwareProfile&) {})));
  EXPECT_FALSE(CompatibleHardware(mac27, with("Mac", [](HardwareProfile& h) { h.architecture = "x86"; })));
  const Generator mac124 = StateFor("Mac OS X 12.4.0", 146);
  const Generator mac12 = StateFor("Mac OS X 12", 146);
  EXPECT_FALSE(CompatibleHardware(mac124, with("Mac", [](HardwareProfile& h) { h.min_version = "12.5"; })));
  EXPECT_TRUE(CompatibleHardware(mac12, with("Mac", [](HardwareProfile& h) { h.min_version = "12.5"; })));
  EXPECT_FALSE(CompatibleHardware(win149, with("Mac", [](HardwareProfile&) {})));
}

TEST(OverrideTest, DeviceCapacityAndWebGL) {
  Generator g = StateFor("Windows 11", 146);
  g.profile = TheCatalog().FindHardware("windows-gtx1650");
  const FlatMap twelve = Req(R"({"hardware_concurrency":12,"device_memory":8})");
  auto legacy = DeviceCapacityOverride(g, &twelve);
  ASSERT_TRUE(legacy.has_value()) << legacy.error().message();
  EXPECT_EQ(*legacy, (std::pair<std::int64_t, std::int64_t>{12, 8}));
  struct Case {
    std::string value, want;
  } cases[] = {
      {"null", "<ok>"},
      {"[]", "设备信息局部预设必须为对象"},
      {"{}", "设备信息局部预设的 CPU 核数无效"},
      {R"({"hardware_concurrency":2.5,"device_memory":8})", "设备信息局部预设的 CPU 核数无效"},
      {R"({"hardware_concurrency":8})", "设备信息局部预设的内存无效"},
      {R"({"hardware_concurrency":8,"device_memory":"x"})", "设备信息局部预设的内存无效"},
      {R"({"hardware_concurrency":"8","device_memory":"8"})", "<ok>"},
      {R"({"hardware_concurrency":6,"device_memory":8})", "设备信息局部预设与当前操作系统或硬件架构不兼容"},
  };
  for (const auto& c : cases) {
    const FlatMap value = Req(c.value);
    auto r = DeviceCapacityOverride(g, &value);
    EXPECT_EQ(r ? "<ok>" : Message(r.error()), c.want) << c.value;
  }

  Generator ios = StateFor("iOS 18", 146);
  ios.profile = TheCatalog().FindHardware("iphone-15-pro");
  const FlatMap null_memory = Req(R"({"hardware_concurrency":6,"device_memory":null})");
  EXPECT_EQ(Message(DeviceCapacityOverride(ios, &null_memory).error()), "iOS 设备信息局部预设不能包含 deviceMemory");
  const FlatMap cores_only = Req(R"({"hardware_concurrency":6})");
  auto ios_capacity = DeviceCapacityOverride(ios, &cores_only);
  ASSERT_TRUE(ios_capacity.has_value()) << ios_capacity.error().message();
  EXPECT_EQ(ios_capacity->first, 6);

  const FlatMap unknown = "no-such-gpu";
  EXPECT_EQ(Message(WebGLOverride(g, &unknown).error()),
            "WebGL 局部预设 \"no-such-gpu\" 与当前操作系统或硬件架构不兼容");
  const FlatMap number = 3;
  EXPECT_EQ(Message(WebGLOverride(g, &number).error()), "WebGL 局部预设标识无效");
  const FlatMap empty = "";
  EXPECT_EQ(*WebGLOverride(g, &empty), &GPUOf(*g.profile));
  EXPECT_EQ(*WebGLOverride(g, nullptr), &GPUOf(*g.profile));
}

TEST(NumericValueTest, Forms) {
  EXPECT_EQ(NumericFingerprintValue(FlatMap("16")), 16.0);
  EXPECT_EQ(NumericFingerprintValue(FlatMap(16)), 16.0);
  EXPECT_EQ(NumericFingerprintValue(FlatMap(1.5)), 1.5);
  EXPECT_FALSE(NumericFingerprintValue(FlatMap(" 16")));
  EXPECT_FALSE(NumericFingerprintValue(FlatMap("inf")));
  EXPECT_FALSE(NumericFingerprintValue(FlatMap(true)));
  EXPECT_FALSE(NumericFingerprintValue(FlatMap()));
}

TEST(GeneratedFingerprintTest, StoredIdentitiesPass) {
  for (
      const char* request : {
          R"({"kernel_version":"146","system_version":"Windows 11","seed":"a"})",
          R"({"kernel_version":"150","system_version":"Mac OS X 15","seed":"b"})",
          R"({"kernel_version":"151","system_version":"Mac OS X 15","seed":"c","generation_profile":"mac-mini-m2-modern"})",
          R"({"kernel_version":"146.0.7680.165","system_version":"Android 14","seed":"d"})",
          R"({"kernel_version":"146","kernel_full_version":"146.0.7680.165","system_version":"iOS 18","seed":"e"})",
          R"({"kernel_version":"150","system_version":"Linux","seed":"f"})",
      }) {
    EXPECT_EQ(Message(ValidateGeneratedFingerprint(Stored(request))), "<ok>") << request;
  }
}

TEST(GeneratedFingerprintTest, EachRefusal) {
  const FlatMap windows = Stored(R"({"kernel_version":"146","system_version":"Windows 11","seed":"a"})");
  const std::string id = windows["generation_profile"];
  const std::string renderer = windows["webgl"]["unmasked_renderer"];
  const FlatMap external = Stored(
      R"({"kernel_version":"151","system_version":"Mac OS X 15","seed":"c","generation_profile":"mac-mini-m2-modern"})");
  const FlatMap ios = Stored(R"({"kernel_version":"146","system_version":"iOS 18","seed":"e"})");
  const FlatMap full = Stored(R"({"kernel_version":"146.0.7680.165","system_version":"Windows 10","seed":"g"})");
  struct Case {
    const FlatMap* base;
    std::string change;  // members merged over the identity
    std::string want;
  } cases[] = {
      {&windows, R"({"kernel_version":null})", "kernel_version 必须为字符串"},
      {&windows, R"({"system_version":"Windows all"})", "必须提供明确的操作系统版本"},
      {&windows, R"({"resolved_system_version":"Windows 8"})", "不支持的操作系统版本 \"Windows 8\""},
      {&windows, R"({"generation_profile":"linux-renoir"})", "硬件模板 \"linux-renoir\" 与当前操作系统不兼容"},
      {&windows, R"({"generation_device_override":[]})", "设备信息局部预设必须为对象"},
      {&windows, R"({"generation_webgl_override":"mac-m2"})",
       "WebGL 局部预设 \"mac-m2\" 与当前操作系统或硬件架构不兼容"},
      {&windows, R"({"platform":"MacIntel"})", "平台 \"MacIntel\" 与硬件模板 " + id + " 不一致"},
      {&windows, R"({"user_agent":"Mozilla/5.0"})", "User-Agent 与已生成的操作系统、内核或设备模板不一致"},
      {&windows, R"({"client_hints":null})", "本地生成的指纹缺少 Client Hints"},
      {&windows, R"({"client_hints":"{"})", "Client Hints 不是有效 JSON 对象"},
      {&windows, R"({"client_hints":"null"})", "本地生成的 Client Hints 不是对象"},
      {&windows, R"({"client_hints":4})", "Client Hints 必须是对象"},
      {&windows, R"({"client_hints":{"platform":"Windows"}})", "Client Hints.model 与硬件模板或操作系统不一致"},
      {&windows,
       R"({"client_hints":{"platform":"Windows","model":"","architecture":"x86","bitness":"64","mobile":"","wow64":"","platform_version":"10.0.0"}})",
       "Client Hints.platform_version 与操作系统不一致"},
      {&windows,
       R"({"client_hints":{"platform":"Windows","model":"","architecture":"x86","bitness":"64","mobile":"","wow64":"","platform_version":"15.0.0","ua_full_version":"146.0.0.0"}})",
       "Client Hints 完整 UA 版本不是已知内核版本"},
      {&full,
       R"({"client_hints":{"platform":"Windows","model":"","architecture":"x86","bitness":"64","mobile":"","wow64":"","platform_version":"10.0.0"}})",
       "本地生成的指纹缺少内核完整版本 Client Hint"},
      {&full,
       R"({"client_hints":{"platform":"Windows","model":"","architecture":"x86","bitness":"64","mobile":"","wow64":"","platform_version":"10.0.0","ua_full_version":"146.0.7680.1"}})",
       "Client Hints 完整 UA 版本与实际内核版本不一致"},
      {&windows, R"({"hardware_concurrency_mode":"custom","hardware_concurrency":1})",
       "hardware_concurrency 与硬件模板 " + id + " 不一致"},
      {&windows, R"({"hardware_concurrency_mode":"real","hardware_concurrency":1})", "<ok>"},
      {&windows, R"({"display_kind":"external"})", "当前硬件模板不能声明外接显示器模式"},
      {&external, R"({"display_kind":"internal"})", "外接显示器模板不能声明内置屏幕"},
      {&windows, R"({"sys_resolution":1920})", "屏幕分辨率格式无效"},
      {&windows, R"({"sys_resolution":"1x1"})", "屏幕分辨率与硬件模板 " + id + " 不一致"},
      {&external, R"({"sys_resolution":"1920x1080","sys_dpr":2})", "<ok>"},
      {&external, R"({"sys_resolution":"0x1080"})", "sys_resolution 必须为宽_高"},
      {&external, R"({"sys_dpr":9})", "sys_dpr 必须为 0 到 8 之间的正数"},
      {&windows, R"({"sys_dpr":true})", "设备像素比格式无效"},
      {&windows, R"({"sys_dpr":7.5})", "设备像素比与硬件模板 " + id + " 不一致"},
      {&windows, R"({"webgl":{"unmasked_vendor":"x"}})", "WebGL 记录与硬件模板 " + id + " 不一致"},
      {&windows, R"({"webgl_mode":"custom","webgl_vendor":"x"})", "WebGL 厂商或渲染器与硬件模板 " + id + " 不一致"},
      {&ios, R"({"client_hints":{}})", "iOS 当前运行时不提供 navigator.userAgentData"},
      {&ios, R"({"device_memory_mode":"custom"})", "iOS 不提供 navigator.deviceMemory，不能设置自定义设备内存"},
      {&ios, R"({"user_agent":"Mozilla/5.0 (iPhone) Safari"})", "iOS User-Agent 缺少 CriOS 完整版本"},
      {&ios, R"({"user_agent":"Mozilla/5.0 (iPhone) CriOS/147.0.0.0 Mobile"})",
       "iOS User-Agent 中的 CriOS 版本与内核不一致"},
  };
  for (const auto& c : cases) {
    FlatMap flat = *c.base;
    const FlatMap change = Req(c.change);
    for (auto it = change.begin(); it != change.end(); ++it) flat[it.key()] = it.value();
    EXPECT_EQ(Message(ValidateGeneratedFingerprint(flat)), c.want) << c.change;
  }
  // The custom WebGL record must carry the adapter of the GPU in force.
  FlatMap custom = windows;
  const GPUIdentity& gpu = GPUOf(*TheCatalog().FindHardware(id));
  custom["webgl_mode"] = "custom";
  custom["webgl_vendor"] = gpu.unmasked_vendor;
  custom["webgl_renderer"] = renderer;
  custom["webgl_system"] = "Windows";
  EXPECT_EQ(Message(ValidateGeneratedFingerprint(custom)), "WebGPU 适配器与硬件模板 " + id + " 不一致");
  custom["webgl_gpu_adapter"] = {{"vendor", gpu.webgpu.vendor}, {"architecture", gpu.webgpu.architecture}};
  EXPECT_EQ(Message(ValidateGeneratedFingerprint(custom)), "<ok>");
  custom["webgl_system"] = "Linux";
  EXPECT_EQ(Message(ValidateGeneratedFingerprint(custom)), "WebGL 系统与操作系统 Windows 不一致");
}

TEST(DeviceDetailsTest, OverrideDropsWhatItChanged) {
  FlatMap flat = {{"generation_profile", "mac-mini-m2-modern"}, {"kernel_version", "151"}};
  auto plain = LookupDeviceDetails(flat);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)["cpu_cores"], 8);
  flat["generation_device_override"] = {{"hardware_concurrency", 8}, {"device_memory", 16}};
  auto memory_changed = LookupDeviceDetails(flat);
  EXPECT_TRUE(memory_changed->contains("cpu_cores"));
  EXPECT_FALSE(memory_changed->contains("physical_memory_gb"));
  flat["generation_device_override"] = "x";
  auto other = LookupDeviceDetails(flat);
  EXPECT_FALSE(other->contains("cpu_cores"));
  EXPECT_FALSE(LookupDeviceDetails(FlatMap{{"generation_profile", " mac-mini-m2-modern"}}).has_value());
  EXPECT_FALSE(LookupDeviceDetails(FlatMap{{"generation_profile", " "}}).has_value());
  EXPECT_FALSE(LookupDeviceDetails(FlatMap::object()).has_value());
}

}  // namespace
}  // namespace wrenmoor::fingerprint::larkspire
