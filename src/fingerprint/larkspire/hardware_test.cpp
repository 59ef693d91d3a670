#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strconv.h"
#include "chromium/launch.h"
#include "fingerprint/larkspire/generator_state.h"
#include "fingerprint/larkspire/generator_testutil.h"

namespace wrenmoor::fingerprint::larkspire {
namespace {

using testing::Message;
using testing::Refusal;
using testing::Req;
using testing::With;

TEST(WindowsTierTest, WalkOfRemainders) {
  const std::vector<std::string_view> all = {"flagship", "entry", "integrated", "performance", "mainstream"};
  EXPECT_EQ(WindowsTierWeight(all), 100u);
  struct Case {
    std::uint64_t remainder;
    std::string_view tier;
  } cases[] = {{0, "integrated"},  {34, "integrated"},  {35, "entry"},       {54, "entry"},    {55, "mainstream"},
               {79, "mainstream"}, {80, "performance"}, {94, "performance"}, {95, "flagship"}, {99, "flagship"}};
  for (const auto& c : cases) EXPECT_EQ(WindowsTier(c.remainder, all), c.tier) << c.remainder;

  const std::vector<std::string_view> two = {"flagship", "entry"};
  EXPECT_EQ(WindowsTierWeight(two), 25u);
  struct Case2 {
    std::uint64_t remainder;
    std::string_view tier;
  } two_cases[] = {{0, "entry"}, {19, "entry"}, {20, "flagship"}, {24, "flagship"}};
  for (const auto& c : two_cases) EXPECT_EQ(WindowsTier(c.remainder, two), c.tier) << c.remainder;
}

TEST(HardwareTest, PinsExclusionsAndConstraints) {
  struct Case {
    std::string request;
    std::string want;  // the chosen template, or the refusal
  } cases[] = {
      // A legacy-only template is chosen when pinned.
      {R"({"system_version":"Mac OS X 13","generation_profile":"macbook-air-m2"})", "macbook-air-m2"},
      {R"({"system_version":"Mac OS X 13","generation_profile":"macbook-air-m2","client_hints":{"model":"iMac"}})",
       "硬件模板 \"macbook-air-m2\" 与当前操作系统、内核或 Client Hints 不兼容"},
      {R"({"system_version":"Windows 11","generation_profile":"no-such"})",
       "硬件模板 \"no-such\" 与当前操作系统、内核或 Client Hints 不兼容"},
      {R"({"system_version":"Windows 11","generation_profile":"a","exclude_generation_profile":"b"})",
       "不能同时固定和排除同一个硬件模板"},
      {R"({"system_version":"Windows 11","exclude_generation_profile":"no-such"})",
       "当前硬件模板 \"no-such\" 与所选操作系统或内核不兼容"},
      {R"({"system_version":"Windows 11","exclude_generation_profile":"linux-renoir"})",
       "当前硬件模板 \"linux-renoir\" 与所选操作系统或内核不兼容"},
      {R"({"system_version":"Linux","client_hints":"{"})", "client_hints 必须为对象或 JSON 对象字符串"},
      {R"({"system_version":"Linux","client_hints":"[1]"})", "client_hints 必须为对象或 JSON 对象字符串"},
      {R"({"system_version":"Linux","client_hints":3})", "client_hints 必须为对象或 JSON 对象字符串"},
      {R"({"system_version":"Linux","client_hints":{"bitness":64}})", "client_hints.bitness 必须为字符串"},
      {R"({"system_version":"Linux","client_hints":{"model":null}})", "client_hints.model 必须为字符串"},
      {R"({"system_version":"Linux","client_hints":{"wow64":true,"platform":7}})", "<ok>"},
      {R"({"system_version":"Linux","client_hints":""})", "<ok>"},
      {R"({"system_version":"Linux","fields":["webgl"],"client_hints":{"model":"Phone"}})",
       "操作系统 Linux 没有符合 model/architecture 约束的本地硬件模板"},
      // Without the constraint flag the constraints do not bind.
      {R"({"system_version":"Linux","fields":["audio_id"],"client_hints":{"model":"Phone"}})", "<ok>"},
      {R"({"system_version":"Linux","fields":["webgl"],"client_hints":"{\"model\":\"desktop\"}"})", "<desktop>"},
      {R"({"system_version":"Mac OS X 14","fields":["webgl"],"client_hints":{"architecture":"ARM"}})",
       "操作系统 Mac OS X 14 没有符合 model/architecture 约束的本地硬件模板"},
  };
  for (const auto& c : cases) {
    FlatMap request = Req(c.request);
    request["kernel_version"] = "146";
    request["seed"] = "hardware";
    bool constrained = false;
    for (const auto& f : request.value("fields", FlatMap::array()))
      constrained = constrained || IsHardwareField(f.get<std::string>());
    auto g = NewGenerator(request, constrained);
    std::string got;
    if (!g) {
      got = Refusal(g);
    } else if (c.want == "<ok>") {
      got = "<ok>";
    } else if (c.want == "<desktop>") {
      got = g->profile->model == "Desktop" ? "<desktop>" : g->profile->model;
    } else {
      got = g->profile->id;
      EXPECT_TRUE(g->locked_profile);
    }
    EXPECT_EQ(got, c.want) << c.request;
  }
}

TEST(HardwareTest, ExclusionDropsTheConfigurationAndTheRenderer) {
  const Catalog& catalog = TheCatalog();
  const HardwareProfile* excluded = nullptr;
  for (const auto& t : catalog.hardware) {
    if (t.system == kMac && !t.device_config_id.empty() && !t.legacy_only && t.min_os <= 15) {
      excluded = &t;
      break;
    }
  }
  ASSERT_NE(excluded, nullptr);
  for (int i = 0; i < 50; ++i) {
    FlatMap request = {{"kernel_version", "150"},
                       {"system_version", "Mac OS X 15"},
                       {"seed", base::FormatInt(i)},
                       {"exclude_generation_profile", excluded->id},
                       {"exclude_renderer", GPUOf(*excluded).unmasked_renderer}};
    auto g = NewGenerator(request, false);
    ASSERT_TRUE(g.has_value()) << g.error().message();
    EXPECT_NE(g->profile->device_config_id, excluded->device_config_id);
    EXPECT_NE(GPUOf(*g->profile).unmasked_renderer, GPUOf(*excluded).unmasked_renderer);
  }
  // The only fitting template excluded leaves nothing.
  auto none = NewGenerator(Req(R"({"kernel_version":"146","system_version":"Android 10","seed":"s",
      "exclude_generation_profile":"realme-xt","client_hints":{"model":"rmx1921"},"fields":["webgl"]})"),
                           true);
  EXPECT_EQ(Refusal(none), "当前内核和操作系统没有其他兼容的设备模板");
}

TEST(HardwareTest, ModelMatchesIgnoringCase) {
  auto g = NewGenerator(
      Req(R"({"kernel_version":"150","system_version":"Mac OS X 15","seed":"s","client_hints":{"model":"macbook air"}})"),
      true);
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_EQ(g->profile->model, "MacBook Air");
}

TEST(HardwareTest, LegacyOnlyWhenNothingElseFits) {
  for (int i = 0; i < 100; ++i) {
    FlatMap request = {{"kernel_version", "150"}, {"system_version", "Mac OS X 15"}, {"seed", base::FormatInt(i)}};
    auto g = NewGenerator(request, false);
    ASSERT_TRUE(g.has_value());
    EXPECT_FALSE(g->profile->legacy_only) << g->profile->id;
    // Mac OS X 12 has only legacy templates.
    request["system_version"] = "Mac OS X 12";
    g = NewGenerator(request, false);
    ASSERT_TRUE(g.has_value());
    EXPECT_TRUE(g->profile->legacy_only) << g->profile->id;
  }
}

TEST(HardwareTest, GroupsUseVisibleMemory) {
  HardwareProfile base;
  base.id = "a";
  base.system = "Windows";
  base.platform = "Win32";
  base.architecture = "x86";
  base.model = "PC";
  base.cores = 8;
  base.memory = 16;
  base.width = 1920;
  base.height = 1080;
  base.dpr = 1;
  base.gpu = "win-gtx1650";
  base.fonts = "windows";
  HardwareProfile big = base;
  big.id = "b";
  big.memory = 32;
  const Templates both = {&base, &big};
  EXPECT_EQ(GroupHardwareProfiles(both, 149).size(), 1u);
  EXPECT_EQ(GroupHardwareProfiles(both, 150).size(), 2u);
  EXPECT_EQ(VisibleMemory(big, 149), 8);
  EXPECT_EQ(VisibleMemory(big, 150), 32);
}

TEST(HardwareTest, MacDetailsAndOptions) {
  auto g = NewGenerator(
      Req(R"({"kernel_version":"150","system_version":"Mac OS X 15","seed":"s","generation_profile":"mac-mini-m2-modern"})"),
      false);
  ASSERT_TRUE(g.has_value()) << g.error().message();
  const FlatMap details = DeviceDetails(*g);
  EXPECT_EQ(details["display_kind"], "external");
  EXPECT_FALSE(details.contains("native_width_px"));
  ASSERT_TRUE(details.contains("hardware_options"));
  const FlatMap& options = details["hardware_options"];
  ASSERT_FALSE(options.empty());
  bool own = false;
  for (std::size_t i = 0; i < options.size(); ++i) {
    own = own || options[i]["profile_id"] == "mac-mini-m2-modern";
    for (std::size_t j = 0; j < i; ++j) {
      auto key = [](const FlatMap& o) {
        return o.value("cpu_cores", 0) * 1000000 + o.value("gpu_cores", 0) * 10000 +
               o.value("physical_memory_gb", 0) * 100 + o.value("browser_memory_gb", 0);
      };
      EXPECT_NE(key(options[i]), key(options[j]));
      EXPECT_LE(options[j]["cpu_cores"].get<int>(), options[i]["cpu_cores"].get<int>());
    }
  }
  EXPECT_TRUE(own);

  const HardwareProfile* linux_t = TheCatalog().FindHardware("linux-renoir");
  EXPECT_EQ(DeviceDetails(*linux_t), (FlatMap{{"marketing_model", "Notebook"}, {"chip", ""}}));
}

}  // namespace
}  // namespace wrenmoor::fingerprint::larkspire
