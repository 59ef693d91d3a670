#include "kernels/larkspire/generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/strings.h"
#include "chromium/launch.h"
#include "fingerprint/larkspire/generator.h"
#include "kernels/larkspire/fields.h"
#include "kernels/larkspire/kernel.h"
#include "kernels/larkspire/validator.h"

namespace wrenmoor::kernels::larkspire {
namespace {

namespace c = chromium;

c::Target T(std::string os, std::string os_version, std::int64_t major = 146, std::string selected = "") {
  c::Target t;
  t.kernel.family = "larkspire";
  t.kernel.major = major;
  t.kernel.selected_version = std::move(selected);
  t.os = std::move(os);
  t.os_version = std::move(os_version);
  return t;
}

c::GenerateRequest G(c::Target target, std::optional<std::string> seed = "adapter") {
  c::GenerateRequest r;
  r.target = std::move(target);
  r.seed = std::move(seed);
  return r;
}

TEST(PayloadTest, EdgeCases) {
  auto full = GenerationPayload(G(T("windows", "11", 150, "150.0.7000.12")));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ((*full)["kernel_version"], "150.0.7000.12");
  EXPECT_EQ((*full)["system_version"], "Windows 11");
  auto major = GenerationPayload(G(T("windows", "11", 150)));
  EXPECT_EQ((*major)["kernel_version"], "150");
  EXPECT_FALSE(major->contains("fields"));
  EXPECT_EQ((*GenerationPayload(G(T("linux", ""), "")))["seed"], "");
  EXPECT_FALSE(GenerationPayload(G(T("linux", ""), std::nullopt))->contains("seed"));
  auto request = G(T("linux", ""));
  request.fields = std::vector<std::string>{};
  request.client_hints = c::ClientHints{.model = "Desktop", .wow64 = true};
  auto payload = GenerationPayload(request);
  EXPECT_EQ((*payload)["fields"], jsonutil::Json::array());
  EXPECT_EQ((*payload)["client_hints"], (jsonutil::Json{{"model", "Desktop"}, {"wow64", "1"}}));
  EXPECT_EQ(GenerationPayload(G(T("windows", "11", 139))).error().message(),
            "invalid local fingerprint request: unsupported Larkspire version or family");
  EXPECT_EQ(GenerationPayload(G(T("beos", "5"))).error().message(),
            "invalid local fingerprint request: unknown emulated OS \"beos\"");
}

TEST(AdapterTest, GenerateCompletesTheTarget) {
  Generator generator;
  auto empty = G(T("linux", ""));
  empty.fields = std::vector<std::string>{};
  auto common = generator.Generate(empty);
  ASSERT_TRUE(common.has_value()) << common.error().message();
  EXPECT_FALSE(common->noise.audio.seed.has_value());
  EXPECT_EQ(common->identity.user_agent.value_or("").empty(), false);

  for (const std::string seed : {"1", "2", "3", "4"}) {
    auto fp = generator.Generate(G(T("windows", "all"), seed));
    ASSERT_TRUE(fp.has_value()) << fp.error().message();
    EXPECT_EQ(fp->identity.os, "windows");
    EXPECT_TRUE(fp->identity.os_version == "10.0.0" || fp->identity.os_version == "11.0.0") << *fp->identity.os_version;
    EXPECT_EQ(fp->kernel.family, "larkspire");
    EXPECT_EQ(fp->kernel.selected_version, "146");
  }
  auto linux_fp = generator.Generate(G(T("linux", "")));
  EXPECT_FALSE(linux_fp->identity.os_version.has_value());

  auto details = generator.DeviceDetails(*linux_fp);
  ASSERT_TRUE(details.has_value()) << details.error().message();
  ASSERT_TRUE(details->has_value());
  EXPECT_EQ((*details)->chip, "");
  c::Fingerprint none;
  auto no_details = generator.DeviceDetails(none);
  ASSERT_TRUE(no_details.has_value());
  EXPECT_FALSE(no_details->has_value());
}

// The device details read only a few flat fields; they give what the whole
// flat map gives, refusals included.
TEST(AdapterTest, DeviceDetailsAgreeWithTheWholeFlatMap) {
  Generator generator;
  auto through_flat_map = [](const c::Fingerprint& fp) -> base::Result<std::optional<c::DeviceDetails>> {
    WRENMOOR_ASSIGN_OR_RETURN(FlatMap flat, ApplicationFields(fp));
    auto details = fingerprint::larkspire::LookupDeviceDetails(flat);
    if (!details) return std::optional<c::DeviceDetails>();
    c::Opt<c::DeviceDetails> out;
    WRENMOOR_RETURN_IF_ERROR(DecodeField(&out, *details));
    return out;
  };

  std::vector<c::Fingerprint> fps;
  for (const auto& target : {T("macos", "15", 150), T("windows", "11"), T("linux", ""), T("macos", "all", 146)}) {
    for (const std::string seed : {"d1", "d2", "d3", "d4", "d5", "d6"}) {
      auto fp = generator.Generate(G(target, seed));
      ASSERT_TRUE(fp.has_value()) << fp.error().message();
      fps.push_back(*fp);
    }
  }
  const std::size_t generated = fps.size();
  c::JSONValue not_finite{.kind = std::string(c::kJSONNumber), .number = std::numeric_limits<double>::infinity()};
  c::JSONValue doubled{.kind = std::string(c::kJSONObject)};
  doubled.object = {{"a", c::JSONValue{.kind = std::string(c::kJSONNull)}},
                    {"a", c::JSONValue{.kind = std::string(c::kJSONNull)}}};
  for (std::size_t i = 0; i < generated; i += 3) {
    const c::Fingerprint base = fps[i];
    for (int variant = 0; variant < 10; ++variant) {
      c::Fingerprint fp = base;
      switch (variant) {
        case 0:
          fp.generation.device_override = c::DeviceOverride{};
          break;
        case 1:
          fp.generation.device_override = c::DeviceOverride{.cpu_cores = fp.hardware.cpu_cores};
          break;
        case 2:
          fp.generation.device_override = c::DeviceOverride{.cpu_cores = 3, .memory_gb = fp.hardware.memory_gb};
          break;
        case 3:
          fp.kernel.major = 0;
          fp.kernel.selected_version.clear();
          break;
        case 4:
          fp.kernel.selected_version = "abc";
          break;
        case 5:
          fp.generation.profile_id = " ";
          break;
        case 6:
          fp.generation.profile_id = "no-such-template";
          break;
        case 7:
          fp.webrtc.stun = not_finite;
          break;
        case 8:
          fp.media.mask = doubled;
          fp.webrtc.turn = not_finite;
          break;
        default:
          fp.generation.profile_id.reset();
          break;
      }
      fps.push_back(std::move(fp));
    }
  }

  // The second pass finds every device the first one looked up already
  // known to the generator.
  for (int pass = 0; pass < 2; ++pass) {
    int with_details = 0;
    for (std::size_t i = 0; i < fps.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "pass " << pass << ", fingerprint " << i);
      auto want = through_flat_map(fps[i]);
      auto got = generator.DeviceDetails(fps[i]);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!want) {
        EXPECT_EQ(got.error().message(), want.error().message());
        continue;
      }
      EXPECT_EQ(*got, *want);
      with_details += want->has_value() ? 1 : 0;
    }
    EXPECT_GT(with_details, static_cast<int>(generated));
  }

  // From the stored text, which is decoded only in part: the same details
  // and the same refusals as the whole decoded fingerprint.
  std::vector<std::string> texts;
  for (const auto& fp : fps) {
    if (auto text = c::EncodeFingerprint(fp)) texts.push_back(*text);
  }
  const std::string& sample = texts.front();
  // A member named `section` (in any case) inserted before the section of
  // that name.
  auto with = [&](std::string_view section, std::string_view value) {
    const std::size_t at = sample.find("\"" + base::ToLower(section) + "\":");
    return sample.substr(0, at) + "\"" + std::string(section) + "\":" + std::string(value) + "," + sample.substr(at);
  };
  for (const std::string& text : {
           with("fonts", R"({"allowed":[1]})"),
           with("identity", R"("x")"),
           with("hardware", R"({"cpu_cores":"8"})"),
           with("Screen", R"({"value":{"width":1.5}})"),
           with("features", R"({"launch_args":{"a":2}})"),
           with("generation", R"({"profile_id":7})"),
           with("kernel", R"({"major":"150"})"),
           with("webrtc", R"({"stun":{"kind":"object","object":[{"name":"a"},{"name":"a"}]}})"),
           with("media", R"({"mask":{"kind":"object","object":[{"name":"a"},{"name":"a"}]}})"),
           with("media", R"({"mask":{"kind":"number","number":1e999}})"),
           sample.substr(0, sample.size() - 1),
           std::string(R"({"generation":{"profile_id":"no-such-template"},"fonts":{"allowed":null}})"),
           std::string("[]"),
       }) {
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 120));
    auto want = [&]() -> base::Result<std::optional<c::DeviceDetails>> {
      WRENMOOR_ASSIGN_OR_RETURN(auto fp, c::DecodeFingerprint(text));
      return generator.DeviceDetails(fp);
    }();
    auto got = generator.DeviceDetailsOfText(text);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(got.error().message(), want.error().message());
      continue;
    }
    EXPECT_EQ(*got, *want);
  }
}

TEST(AdapterTest, Random) {
  Generator generator;
  c::RandomRequest unknown;
  unknown.base = G(T("windows", "11"));
  unknown.kind = "screen";
  EXPECT_EQ(generator.Random(unknown).error().message(),
            "invalid local fingerprint request: unknown random kind \"screen\"");

  c::RandomRequest field;
  field.base = G(T("linux", ""));
  field.kind = "field";
  field.field = "audio_id";
  auto rolled = generator.Random(field);
  ASSERT_TRUE(rolled.has_value()) << rolled.error().message();
  EXPECT_EQ(rolled->field, "audio_id");
  EXPECT_TRUE(rolled->fingerprint.noise.audio.seed.has_value());
  EXPECT_FALSE(rolled->fingerprint.identity.os_version.has_value());
  EXPECT_FALSE(rolled->available.has_value());

  c::RandomRequest all = field;
  all.base = G(T("macos", "all", 150));
  auto chosen = generator.Random(all);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().message();
  auto whole = generator.Generate(all.base);
  EXPECT_EQ(chosen->fingerprint.identity.os_version, whole->identity.os_version);
  EXPECT_EQ(chosen->fingerprint.noise.audio.seed, whole->noise.audio.seed);

  c::RandomRequest metadata;
  metadata.base = G(T("macos", "15", 151));
  metadata.base.template_id = "mac-mini-m2-modern";
  metadata.kind = "webgl_metadata";
  metadata.availability_only = true;
  auto availability = generator.Random(metadata);
  ASSERT_TRUE(availability.has_value()) << availability.error().message();
  ASSERT_TRUE(availability->available.has_value());
  EXPECT_EQ(*availability->available, availability->alternative_count > 0);
  EXPECT_TRUE(availability->fingerprint.hardware.device_details.has_value());

  c::RandomRequest webgl;
  webgl.base = G(T("macos", "15", 151));
  webgl.kind = "webgl";
  webgl.vendor = "Google Inc. (Apple)";
  auto gpu = generator.Random(webgl);
  ASSERT_TRUE(gpu.has_value()) << gpu.error().message();
  EXPECT_EQ(gpu->fingerprint.gpu.vendor, "Google Inc. (Apple)");
  EXPECT_EQ(gpu->fingerprint.generation.profile_id, "explicit-webgl");

  c::RandomRequest device;
  device.base = G(T("windows", "11", 150));
  device.base.template_id = "windows-gtx1650";
  device.kind = "device_info";
  device.current_device_info.cpu_cores = 12;
  device.current_device_info.memory_gb = 8;
  auto capacity = generator.Random(device);
  ASSERT_TRUE(capacity.has_value()) << capacity.error().message();
  EXPECT_EQ(capacity->fingerprint.hardware.memory_gb, 16);
  EXPECT_EQ(capacity->fingerprint.generation.device_override->memory_gb, 16);
}

TEST(AdapterTest, Vendors) {
  Generator generator;
  const auto vendors = generator.WebGLVendors();
  ASSERT_FALSE(vendors.empty());
  bool mac = false;
  for (const auto& v : vendors) {
    EXPECT_FALSE(SystemName(v.os).empty()) << v.os;
    mac = mac || v.os == "macos";
  }
  EXPECT_TRUE(mac);
}

}  // namespace
}  // namespace wrenmoor::kernels::larkspire
