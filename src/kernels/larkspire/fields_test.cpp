#include "kernels/larkspire/fields.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <type_traits>

#include "base/strconv.h"
#include "jsonutil/json.h"

namespace wrenmoor::kernels::larkspire {
namespace {

namespace c = chromium;
using jsonutil::Json;

Json J(std::string_view text) { return *jsonutil::Parse(text); }

// Sets the field to a sample value and returns the flat value it must give.
Json SetSample(const FieldRef& field) {
  return std::visit(
      [](auto* f) -> Json {
        using T = typename std::remove_pointer_t<decltype(f)>::value_type;
        if constexpr (std::is_same_v<T, std::string>) {
          *f = "text";
          return "text";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          *f = 7;
          return 7.0;
        } else if constexpr (std::is_same_v<T, bool>) {
          *f = true;
          return true;
        } else if constexpr (std::is_same_v<T, double>) {
          *f = 1.25;
          return 1.25;
        } else if constexpr (std::is_same_v<T, c::Texts>) {
          *f = c::Texts{"a", "b"};
          return J(R"(["a","b"])");
        } else if constexpr (std::is_same_v<T, c::TextMap>) {
          *f = c::TextMap{{"k", "v"}};
          return J(R"({"k":"v"})");
        } else if constexpr (std::is_same_v<T, c::ClientHints>) {
          *f = c::ClientHints{.platform = "Windows", .mobile = true, .wow64 = false};
          return J(R"({"platform":"Windows","mobile":"1","wow64":""})");
        } else if constexpr (std::is_same_v<T, c::DeviceDetails>) {
          *f = c::DeviceDetails{.chip = "M1", .cpu_cores = 8};
          return J(R"({"chip":"M1","cpu_cores":8})");
        } else if constexpr (std::is_same_v<T, c::GPUAdapter>) {
          *f = c::GPUAdapter{.vendor = "apple", .architecture = "metal-3"};
          return J(R"({"vendor":"apple","architecture":"metal-3"})");
        } else if constexpr (std::is_same_v<T, std::vector<c::MediaDevice>>) {
          *f = std::vector<c::MediaDevice>{{.kind = "audioinput", .label = "Mic", .device_id = "d", .group_id = "g"}};
          return J(R"([{"kind":"audioinput","label":"Mic","deviceId":"d","groupId":"g"}])");
        } else if constexpr (std::is_same_v<T, c::JSONValue>) {
          *f = c::JSONValue{.kind = "array", .array = {c::JSONValue{.kind = "number", .number = 2}}};
          return J("[2]");
        } else {
          *f = c::DeviceOverride{.cpu_cores = 12, .memory_gb = 8};
          return J(R"({"hardware_concurrency":12,"device_memory":8})");
        }
      },
      field);
}

TEST(FlatFieldsTest, TableHasEightySevenDistinctNames) {
  c::Fingerprint fp;
  auto fields = MapFields(fp);
  ASSERT_EQ(fields.size(), kMapFieldCount);
  std::set<std::string_view> names;
  for (const auto& f : fields) names.insert(f.name);
  EXPECT_EQ(names.size(), kMapFieldCount);
  EXPECT_EQ(fields.front().name, "os_selection_mode");
  EXPECT_EQ(fields.back().name, "generation_device_override");
  EXPECT_EQ(GeneratedFieldNames().size(), 28u);
  for (auto g : GeneratedFieldNames()) EXPECT_TRUE(names.contains(g)) << g;
}

TEST(FlatFieldsTest, EveryFieldBothWays) {
  c::Fingerprint probe;
  const auto table = MapFields(probe);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::string name(table[i].name);
    c::Fingerprint fp;
    Json want = SetSample(MapFields(fp)[i].field);
    if (name == "fonts" || name == "langs") want = "a,b";
    auto flat = ApplicationFields(fp);
    ASSERT_TRUE(flat.has_value()) << name << ": " << flat.error().message();
    ASSERT_EQ(flat->size(), 1u) << name << ": " << jsonutil::Compact(*flat);
    ASSERT_TRUE(flat->contains(name)) << name;
    EXPECT_EQ(jsonutil::Compact((*flat)[name]), jsonutil::Compact(want)) << name;

    // Vendor payloads and media devices are read through their typed JSON
    // form, not the flat one.
    const bool typed_only = name == "media_devices" || name.starts_with("webrtc_s") || name == "webrtc_turn" ||
                            name == "media_devices_mask";
    if (typed_only) continue;
    c::Fingerprint back;
    auto fields = MapFields(back);
    ASSERT_TRUE(DecodeField(fields[i].field, (*flat)[name]).ok()) << name;
    EXPECT_EQ(back, fp) << name;
  }
}

TEST(FlatFieldsTest, ExtraNames) {
  c::Fingerprint fp;
  EXPECT_TRUE(ApplicationFields(fp)->empty());
  fp.kernel.major = 146;
  EXPECT_EQ(jsonutil::Compact(*ApplicationFields(fp)), R"({"kernel_version":"146"})");
  fp.kernel.selected_version = "146.0.7680.31";
  fp.kernel.full_version = "146.0.7680.99";
  fp.identity.os = "windows";
  fp.identity.os_version = "";
  fp.screen.value = c::Dimensions{1920, 1080};
  fp.screen.system_resolution = c::Dimensions{2560, 1440};
  fp.geo.position = c::Coordinates{39.9042, 116.4074, 50};
  fp.fonts.allowed = c::Texts{"Arial", "Verdana"};
  fp.locale.languages = c::Texts{};
  EXPECT_EQ(jsonutil::Compact(*ApplicationFields(fp)),
            R"({"fonts":"Arial,Verdana","geoposition":"39.9042,116.4074,50","kernel_version":"146.0.7680.31",)"
            R"("langs":"","os":"windows:","resolution_value":"1920x1080","sys_resolution":"2560_1440"})");
  fp.identity.os_version = "11";
  fp.geo.position = c::Coordinates{1e-7, -1e21, 0.5};
  auto flat = *ApplicationFields(fp);
  EXPECT_EQ(flat["os"], "windows:11");
  EXPECT_EQ(flat["geoposition"], "0.0000001,-1000000000000000000000,0.5");
}

TEST(FlatFieldsTest, VendorValues) {
  c::Fingerprint fp;
  fp.webrtc.stun =
      c::JSONValue{.kind = "object", .object = {{"a", {.kind = "bool", .boolean = true}}, {"a", {.kind = "null"}}}};
  auto flat = ApplicationFields(fp);
  ASSERT_FALSE(flat.has_value());
  EXPECT_EQ(flat.error().message(), R"(Larkspire field webrtc_stun: duplicate vendor JSON member "a")");
  struct Case {
    c::JSONValue value;
    std::string want;  // compact value or error text
  } cases[] = {
      {{.kind = "null"}, "null"},
      {{.kind = "string", .string = "s"}, R"("s")"},
      {{.kind = "number", .number = std::numeric_limits<double>::infinity()}, "non-finite vendor JSON number"},
      {{.kind = "Number"}, R"(unknown vendor JSON kind "Number")"},
      {{.kind = "array", .array = {{.kind = "object", .object = {{"b", {.kind = "number", .number = 1.5}}}}}},
       R"([{"b":1.5}])"},
      {{.kind = "array", .array = {{.kind = "tuple"}}}, R"(unknown vendor JSON kind "tuple")"},
  };
  for (const auto& c : cases) {
    auto got = VendorValue(c.value);
    EXPECT_EQ(got ? jsonutil::Compact(*got) : got.error().message(), c.want);
  }
  fp.webrtc.stun.reset();
  fp.media.mask = c::JSONValue{.kind = "null"};
  EXPECT_EQ(jsonutil::Compact(*ApplicationFields(fp)), R"({"media_devices_mask":null})");
}

TEST(FlatFieldsTest, DecodeFieldMessages) {
  c::Fingerprint fp;
  auto fields = MapFields(fp);
  auto field = [&](std::string_view name) {
    for (const auto& f : fields) {
      if (f.name == name) return f.field;
    }
    ADD_FAILURE() << name;
    return fields[0].field;
  };
  struct Case {
    std::string_view name, value, want;
  } cases[] = {
      {"platform", "8", "expected string, got float64"},
      {"platform", "true", "expected string, got bool"},
      {"platform", "[1]", "expected string, got []interface {}"},
      {"platform", "{}", "expected string, got map[string]interface {}"},
      {"hardware_concurrency", "8.5", "expected integral number, got 8.5"},
      {"hardware_concurrency", "1e30", "expected integral number, got 1e+30"},
      {"hardware_concurrency", R"("abc")", "expected integral number, got abc"},
      {"hardware_concurrency", "9223372036854775807", "expected integral number, got 9.223372036854776e+18"},
      {"sys_dpr", R"("NaN")", "expected finite number, got NaN"},
      {"noise_canvas", R"("yes")", "expected boolean, got yes"},
      {"noise_canvas", R"("True")", "expected boolean, got True"},
      {"noise_canvas", "[true]", "expected boolean, got [true]"},
      {"client_hints", R"("x")", "expected client hints object"},
      {"client_hints", R"({"mobile":"2"})", "expected boolean, got 2"},
      {"client_hints", R"({"brand":"x"})", R"(json: unknown field "brand")"},
      {"generation_device_override", "[]", "expected device override object"},
      {"generation_device_override", R"({"device_memory":1.5})", "expected integral number, got 1.5"},
      {"device_details", R"({"chip":1})", "json: cannot unmarshal number 1 into Go struct field chip of type string"},
  };
  for (const auto& c : cases) {
    auto before = fp;
    auto err = DecodeField(field(c.name), J(c.value));
    EXPECT_EQ(err.message(), c.want) << c.name << " " << c.value;
    EXPECT_EQ(fp, before) << c.name;  // left unchanged
  }
  struct Ok {
    std::string_view name, value;
  } oks[] = {{"hardware_concurrency", R"("8")"},
             {"hardware_concurrency", R"("8.0")"},
             {"hardware_concurrency", "8"},
             {"noise_canvas", R"("")"},
             {"noise_canvas", R"("on")"},
             {"noise_canvas", "0"},
             {"fonts", R"("")"},
             {"fonts", R"("a,,b")"},
             {"generation_device_override", R"({"x":1,"device_memory":null})"}};
  for (const auto& o : oks) EXPECT_TRUE(DecodeField(field(o.name), J(o.value)).ok()) << o.name << " " << o.value;
  EXPECT_EQ(fp.hardware.cpu_cores, 8);
  EXPECT_EQ(fp.noise.canvas.enabled, false);
  EXPECT_EQ(fp.fonts.allowed, (c::Texts{"a", "", "b"}));
  ASSERT_TRUE(DecodeField(field("fonts"), J(R"("")")).ok());
  EXPECT_EQ(fp.fonts.allowed, c::Texts{});
}

TEST(DecodeGeneratedFieldsTest, Cases) {
  struct Case {
    std::string_view name, flat, want;  // want: the fingerprint's compact JSON, or the error
  } cases[] = {
      {"SingleFieldReroll", R"({"field":"canvas_mark","value":1234,"available":true})",
       R"({"kernel":{"family":"larkspire","major":0},"identity":{},"hardware":{},"gpu":{},"screen":{},)"
       R"("noise":{"canvas":{"seed":1234},"webgl_image":{},"audio":{},"client_rects":{}},"fonts":{},"locale":{},)"
       R"("timezone":{},"geo":{},"webrtc":{},"media":{},"features":{},"generation":{}})"},
      {"OtherNameWins", R"({"canvas_id":77,"canvas_mark":5})", "canvas:77"},
      {"KernelMajor", R"({"kernel_version":"150"})", "kernel:150/150/"},
      {"KernelFull", R"({"kernel_version":"150.0.7000.12"})", "kernel:150/150.0.7000.12/150.0.7000.12"},
      {"KernelFromHints", R"({"kernel_version":150,"client_hints":{"ua_full_version":"150.0.1.2"}})",
       "kernel:150/150/150.0.1.2"},
      {"KernelZero", R"({"kernel_version":"0"})", R"(invalid generated kernel version "0")"},
      {"KernelText", R"({"kernel_version":"abc"})", R"(invalid generated kernel version "abc")"},
      {"KernelNull", R"({"kernel_version":null})", R"(invalid generated kernel version "")"},
      {"NotGenerated", R"({"webgl_mode":"real"})", R"(unknown Larkspire generated field "webgl_mode")"},
      {"Unknown", R"({"zzz":1,"aaa":2})", R"(unknown Larkspire generated field "aaa")"},
      {"NullLeavesUnset", R"({"platform":null,"fonts":null})", "empty"},
      {"Integral", R"({"hardware_concurrency":8.5})",
       "Larkspire generated field hardware_concurrency: expected integral number, got 8.5"},
      {"Resolution", R"({"sys_resolution":"1920 × 1080"})", "resolution:1920x1080"},
      {"ResolutionNull", R"({"sys_resolution":null})", R"(invalid dimensions "")"},
      {"WebGLNotObject", R"({"webgl":"x"})", R"(unknown Larkspire generated field "webgl")"},
      {"Containers", R"({"fingerprint":{"platform":"Win32"},"device_info":{"platform":"MacIntel"},"value":1})",
       "platform:MacIntel"},
      {"WebGL",
       R"({"webgl":{"system":"Windows","unmasked_vendor":"V","unmasked_renderer":"R",)"
       R"("webgpu":{"gpu_adapterinfo_vendor":"nvidia","gpu_adapterinfo_architecture":"ada"}}})",
       "webgl:Windows/V/R/nvidia/ada"},
  };
  for (const auto& c : cases) {
    const Json flat = J(c.flat);
    auto got = DecodeGeneratedFields(flat);
    std::string text;
    if (!got) {
      text = got.error().message();
    } else if (c.want.starts_with("canvas:")) {
      text = "canvas:" + std::to_string(got->noise.canvas.seed.value_or(-1));
    } else if (c.want.starts_with("kernel:")) {
      text = "kernel:" + std::to_string(got->kernel.major) + "/" + got->kernel.selected_version + "/" +
             got->kernel.full_version;
    } else if (c.want.starts_with("resolution:")) {
      text = "resolution:" + std::to_string(got->screen.system_resolution->width) + "x" +
             std::to_string(got->screen.system_resolution->height);
    } else if (c.want.starts_with("platform:")) {
      text = "platform:" + got->identity.platform.value_or("");
    } else if (c.want.starts_with("webgl:")) {
      const auto& g = got->gpu;
      text = "webgl:" + *g.system + "/" + *g.vendor + "/" + *g.renderer + "/" + *g.adapter->vendor + "/" +
             *g.adapter->architecture;
    } else if (c.want == "empty") {
      c::Fingerprint empty;
      empty.kernel.family = "larkspire";
      text = *got == empty ? "empty" : "not empty";
    } else {
      text = *c::EncodeFingerprint(*got);
    }
    EXPECT_EQ(text, c.want) << c.name;
    EXPECT_EQ(flat, J(c.flat)) << c.name;  // the caller's map is untouched
  }
}

TEST(ParseDimensionsTest, Table) {
  struct Case {
    std::string_view in;
    std::int64_t w = 0, h = 0;  // 0: refused
  } cases[] = {{"1920x1080", 1920, 1080},
               {"1920_1080", 1920, 1080},
               {"1920 × 1080", 1920, 1080},
               {"1920,,1080", 1920, 1080},
               {"x1920X1080*", 1920, 1080},
               {"1920", 0, 0},
               {"1920x1080x1", 0, 0},
               {"0x1080", 0, 0},
               {"-5x4", 0, 0},
               {"a x b", 0, 0},
               {"", 0, 0}};
  for (const auto& c : cases) {
    auto got = ParseDimensions(c.in);
    if (c.w == 0) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), "invalid dimensions " + base::Quote(c.in));
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, (c::Dimensions{c.w, c.h})) << c.in;
    }
  }
}

}  // namespace
}  // namespace wrenmoor::kernels::larkspire
