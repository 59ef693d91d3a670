#include "chromium/fingerprint.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "jsonutil/json.h"

namespace wrenmoor::chromium {
namespace {

std::string Golden(std::string_view name) {
  auto text = base::ReadFile(std::string(WRENMOOR_TEST_SOURCE_DIR) + "/testdata/" + std::string(name));
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

constexpr std::string_view kSparse =
    R"({"kernel":{"family":"","major":0},"identity":{},"hardware":{},"gpu":{},"screen":{},)"
    R"("noise":{"canvas":{},"webgl_image":{},"audio":{},"client_rects":{}},"fonts":{},"locale":{},)"
    R"("timezone":{},"geo":{},"webrtc":{},"media":{},"features":{},"generation":{}})";

TEST(FingerprintTest, SparseEncodesEveryStateAsItsSectionKeys) {
  auto text = EncodeFingerprint(Fingerprint{});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kSparse);
  auto back = DecodeFingerprint(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, Fingerprint{});
}

TEST(FingerprintTest, FullGoldenIsAFixedPoint) {
  const std::string golden = Golden("full_fingerprint.json");
  auto fp = DecodeFingerprint(golden);
  ASSERT_TRUE(fp.has_value()) << fp.error().message();
  auto text = EncodeFingerprint(*fp);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, golden);

  EXPECT_EQ(fp->kernel.major, 146);
  EXPECT_EQ(fp->noise.webgl_image.enabled, false);
  EXPECT_EQ(fp->noise.webgl_image.seed, 0);
  EXPECT_FALSE(fp->noise.client_rects.enabled.has_value());
  ASSERT_TRUE(fp->fonts.disabled.has_value());
  EXPECT_TRUE(fp->fonts.disabled->empty());
  ASSERT_TRUE(fp->webrtc.turn.has_value());
  ASSERT_EQ(fp->webrtc.turn->object.size(), 4u);
  EXPECT_EQ(fp->webrtc.turn->object[1].name, "url");  // repeated names stay until conversion
  EXPECT_EQ(CloneFingerprint(*fp), *fp);
}

// Builds {"a":{"b":value}} for the dotted path a.b.
std::string Nest(std::string_view path, std::string_view value) {
  std::string out;
  std::string close;
  for (const auto& part : base::Split(path, ".")) {
    out += "{\"" + part + "\":";
    close += "}";
  }
  return out + std::string(value) + close;
}

const jsonutil::Json* At(const jsonutil::Json& doc, std::string_view path) {
  const jsonutil::Json* node = &doc;
  for (const auto& part : base::Split(path, ".")) {
    if (!node->is_object() || !node->contains(part)) return nullptr;
    node = &(*node)[part];
  }
  return node;
}

enum Kind { kText, kInt, kBool, kList, kMap, kFloat };

TEST(FingerprintTest, EveryOptionalLeafKeepsItsZeroState) {
  struct Leaf {
    std::string_view path;
    Kind kind;
  };
  const std::vector<Leaf> leaves = {
      {"identity.os", kText},
      {"identity.os_version", kText},
      {"identity.os_selection_mode", kText},
      {"identity.os_candidates", kList},
      {"identity.system_version", kText},
      {"identity.resolved_system_version", kText},
      {"identity.platform", kText},
      {"identity.user_agent", kText},
      {"identity.client_hints.platform", kText},
      {"identity.client_hints.platform_version", kText},
      {"identity.client_hints.architecture", kText},
      {"identity.client_hints.model", kText},
      {"identity.client_hints.bitness", kText},
      {"identity.client_hints.ua_full_version", kText},
      {"identity.client_hints.mobile", kBool},
      {"identity.client_hints.wow64", kBool},
      {"hardware.cpu_cores", kInt},
      {"hardware.cpu_cores_mode", kText},
      {"hardware.memory_gb", kInt},
      {"hardware.memory_mode", kText},
      {"hardware.device_name", kText},
      {"hardware.device_name_mode", kText},
      {"hardware.product_type", kText},
      {"hardware.mac_address", kText},
      {"hardware.mac_address_mode", kText},
      {"hardware.max_touch_points", kInt},
      {"hardware.device_details.marketing_model", kText},
      {"hardware.device_details.chip", kText},
      {"hardware.device_details.cpu_cores", kInt},
      {"hardware.device_details.gpu_cores", kInt},
      {"hardware.device_details.physical_memory_gb", kInt},
      {"hardware.device_details.display_kind", kText},
      {"hardware.device_details.native_width_px", kInt},
      {"hardware.device_details.native_height_px", kInt},
      {"hardware.device_details.detail_source", kText},
      {"hardware.device_details.hardware_options", kList},
      {"gpu.mode", kText},
      {"gpu.system", kText},
      {"gpu.vendor", kText},
      {"gpu.renderer", kText},
      {"gpu.webgpu", kText},
      {"gpu.adapter.vendor", kText},
      {"gpu.adapter.architecture", kText},
      {"gpu.adapter.device", kText},
      {"gpu.adapter.description", kText},
      {"screen.mode", kText},
      {"screen.unit", kText},
      {"screen.device_scale", kFloat},
      {"screen.display_kind", kText},
      {"noise.canvas.enabled", kBool},
      {"noise.canvas.seed", kInt},
      {"noise.webgl_image.enabled", kBool},
      {"noise.webgl_image.seed", kInt},
      {"noise.audio.enabled", kBool},
      {"noise.audio.seed", kInt},
      {"noise.client_rects.enabled", kBool},
      {"noise.client_rects.seed", kInt},
      {"noise.speech_voices", kBool},
      {"noise.gyroscope", kText},
      {"noise.gyroscope_noise", kBool},
      {"fonts.mode", kText},
      {"fonts.allowed", kList},
      {"fonts.disabled", kList},
      {"fonts.catalog", kList},
      {"fonts.mapping", kMap},
      {"locale.mode", kText},
      {"locale.languages", kList},
      {"locale.accept_language", kText},
      {"locale.ui_language", kText},
      {"locale.ui_language_value", kText},
      {"timezone.mode", kText},
      {"timezone.value", kText},
      {"geo.mode", kText},
      {"geo.permission", kText},
      {"webrtc.mode", kText},
      {"webrtc.disabled", kBool},
      {"webrtc.address", kText},
      {"webrtc.local_address", kText},
      {"media.enabled", kBool},
      {"media.mode", kText},
      {"media.devices", kList},
      {"media.audio_inputs", kInt},
      {"media.video_inputs", kInt},
      {"media.audio_outputs", kInt},
      {"features.do_not_track", kText},
      {"features.hardware_acceleration", kText},
      {"features.port_scan_protection", kText},
      {"features.allow_scan_ports", kText},
      {"features.disable_tls_features", kBool},
      {"features.tls_ciphers", kList},
      {"features.network_information_type", kText},
      {"features.flash_plugin_setting", kText},
      {"features.disable_container", kBool},
      {"features.disable_background_mode", kBool},
      {"features.load_extension_error_box", kBool},
      {"features.launch_args", kMap},
      {"generation.randomize_on_launch", kBool},
      {"generation.source", kText},
      {"generation.version", kInt},
      {"generation.seed", kText},
      {"generation.profile_id", kText},
      {"generation.ua_version_source", kText},
      {"generation.gpu_source", kText},
      {"generation.webgl_override", kText},
      {"generation.device_override.cpu_cores", kInt},
      {"generation.device_override.memory_gb", kInt},
  };
  const auto sparse = jsonutil::Parse(kSparse);
  ASSERT_TRUE(sparse.has_value());
  for (const auto& leaf : leaves) {
    EXPECT_EQ(At(*sparse, leaf.path), nullptr) << leaf.path;
    std::string_view zero;
    switch (leaf.kind) {
      case kText:
        zero = R"("")";
        break;
      case kInt:
        zero = "0";
        break;
      case kFloat:
        zero = "0";
        break;
      case kBool:
        zero = "false";
        break;
      case kList:
        zero = "[]";
        break;
      case kMap:
        zero = "{}";
        break;
    }
    auto fp = DecodeFingerprint(Nest(leaf.path, zero));
    ASSERT_TRUE(fp.has_value()) << leaf.path << ": " << fp.error().message();
    auto text = EncodeFingerprint(*fp);
    ASSERT_TRUE(text.has_value());
    auto doc = jsonutil::Parse(*text);
    ASSERT_TRUE(doc.has_value());
    const auto* got = At(*doc, leaf.path);
    ASSERT_NE(got, nullptr) << leaf.path << " lost in " << *text;
    EXPECT_EQ(jsonutil::Compact(*got), zero) << leaf.path;
    // null reads back as absent
    auto absent = DecodeFingerprint(Nest(leaf.path, "null"));
    ASSERT_TRUE(absent.has_value()) << leaf.path;
    EXPECT_EQ(At(*jsonutil::Parse(*EncodeFingerprint(*absent)), leaf.path), nullptr) << leaf.path;
  }
}

TEST(FingerprintTest, RefusesHostileOrMistypedInput) {
  EXPECT_FALSE(DecodeFingerprint("").has_value());
  EXPECT_FALSE(DecodeFingerprint(R"({"hardware":{"cpu_cores":"8"}})").has_value());
  EXPECT_FALSE(DecodeFingerprint(R"({"hardware":{"cpu_cores":8.5}})").has_value());
  EXPECT_FALSE(DecodeFingerprint(std::string(5000, '[') + std::string(5000, ']')).has_value());
  std::string deep = R"({"webrtc":{"stun":)";
  for (int i = 0; i < 3000; ++i) deep += R"({"kind":"array","array":[)";
  EXPECT_FALSE(DecodeFingerprint(deep).has_value());
  // Unknown members are ignored; text enumerations keep unknown values.
  auto fp = DecodeFingerprint(R"({"extra":1,"identity":{"os":"beos","x":[1]}})");
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ(fp->identity.os, "beos");
}

TEST(EffectiveWebGPUTest, Table) {
  const GPUAdapter full{"apple", "metal-3", " dev ", "  "};
  const GPUAdapter no_arch{"apple", " ", std::nullopt, std::nullopt};
  struct Case {
    std::string_view name;
    Opt<Mode> mode;
    Opt<std::string> vendor, renderer;
    Opt<Mode> webgpu;
    Opt<GPUAdapter> adapter;
    std::string_view want;
  } cases[] = {
      {"CapitalOffDisables", "custom", "V", "R", " Off ", full, "disabled"},
      {"ZeroDisables", "real", "V", "R", "0", full, "disabled"},
      {"RealPolicy", "custom", "V", "R", "REAL", full, "real"},
      {"RealModeInCapitals", " REAL ", "V", "R", "1", full, "real"},
      {"RealModeWithWebgl", "REAL", "V", "R", "webgl", full, "real"},
      {"NoVendorNoRenderer", "custom", " ", std::nullopt, "1", full, "real"},
      {"AdapterWithoutArchitectureAsked", "custom", "V", "R", "1", no_arch, "disabled"},
      {"AdapterWithoutArchitectureUnasked", "custom", "V", "R", std::nullopt, no_arch, "real"},
      {"TwoNeverWebgl", "custom", "V", "R", "2", full, "real"},
      {"EmptyPolicyWithAdapter", "custom", "V", "R", std::nullopt, full, "webgl"},
      {"WebglPolicy", std::nullopt, "V", "R", "WebGL", full, "webgl"},
      {"OnlyVendorAsked", "custom", "V", std::nullopt, "1", full, "disabled"},
      {"OtherText", "custom", "V", "R", "maybe", full, "real"},
  };
  for (const auto& c : cases) {
    auto got = EffectiveWebGPU(c.mode, std::nullopt, c.vendor, c.renderer, c.webgpu, c.adapter);
    EXPECT_EQ(got.mode, c.want) << c.name;
    EXPECT_EQ(got.adapter.has_value(), c.want == "webgl") << c.name;
  }
  auto got = EffectiveWebGPU("custom", std::nullopt, "V", "R", "1", full);
  ASSERT_TRUE(got.adapter.has_value());
  EXPECT_EQ(*got.adapter, (GPUAdapter{"apple", "metal-3", "dev", std::nullopt}));
}

}  // namespace
}  // namespace wrenmoor::chromium
