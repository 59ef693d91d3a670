#include "fingerprint/larkspire/generator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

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

using ::testing::HasSubstr;

std::string Hex(const std::array<unsigned char, 32>& digest) {
  std::string out;
  for (auto b : digest) out += base::Sprintf("%02x", static_cast<int>(b));
  return out;
}

TEST(DigestTest, IsTheSHA256OfTheCompactArray) {
  // printf '%s' '["wrenmoor-local-fingerprint-v2","abc","Windows:11.0.0:146","audio_id"]' | sha256sum
  EXPECT_EQ(Hex(DigestOf("abc", "Windows:11.0.0:146", "audio_id")),
            "90967f642f6210e6a4e29bd7b4a10dbe82e6a5b4f31529a4e9d96b3472de6ded");
  // The seed a<b&"c is written with the HTML-safe escapes.
  EXPECT_EQ(Hex(DigestOf("a<b&\"c", "", "system-version:Windows")),
            "861a693c1590c5e560c4ca534083133c47b3aa02e36ddc61c0d16d0e225c2a4d");
  Generator g;
  g.seed = "abc";
  g.context = "Windows:11.0.0:146";
  EXPECT_EQ(ChoiceNumber(g, "audio_id"), 0x90967f642f6210e6ull);
  EXPECT_EQ(Choose(g, "audio_id", 7), 0x90967f642f6210e6ull % 7);
}

TEST(SeedTest, Forms) {
  struct Case {
    FlatMap seed;
    std::string want;  // the seed, or the refusal
  } cases[] = {
      {42, "42"},
      {42.0, "42"},
      {"42", "42"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {-7, "-7"},
      {9007199254740991.0, "9007199254740991"},
      {" x ", " x "},
      {42.5, "seed 数值必须为可精确表示的整数"},
      {9007199254740992.0, "seed 数值必须为可精确表示的整数"},
      {std::numeric_limits<double>::infinity(), "seed 数值必须为可精确表示的整数"},
      {true, "seed 必须为字符串或整数"},
      {nullptr, "seed 必须为字符串或整数"},
      {FlatMap::array(), "seed 必须为字符串或整数"},
      {"", "seed 长度必须为 1 到 256 字节"},
      {std::string(256, 's'), std::string(256, 's')},
      {std::string(257, 's'), "seed 长度必须为 1 到 256 字节"},
  };
  for (const auto& c : cases) {
    FlatMap request = FlatMap::object();
    request["seed"] = c.seed;
    auto seed = GenerationSeed(request);
    EXPECT_EQ(seed ? *seed : Refusal(seed), c.want) << c.seed.dump();
  }
  auto random = GenerationSeed(FlatMap::object());
  ASSERT_TRUE(random.has_value());
  EXPECT_EQ(random->size(), 64u);
  EXPECT_EQ(random->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(RequestTest, FieldsAndTexts) {
  auto all = RequestedFields(Req("{}"));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 11u);
  EXPECT_EQ(all->front(), "kernel_version");
  auto twice = RequestedFields(Req(R"({"fields":["audio_id","fonts","audio_id"]})"));
  EXPECT_EQ(*twice, (std::vector<std::string>{"audio_id", "fonts"}));
  EXPECT_TRUE(RequestedFields(Req(R"({"fields":[]})"))->empty());
  EXPECT_EQ(Refusal(RequestedFields(Req(R"({"fields":["screen"]})"))), "不支持的指纹字段 \"screen\"");
  EXPECT_EQ(Refusal(RequestedFields(Req(R"({"fields":[" fonts"]})"))), "不支持的指纹字段 \" fonts\"");
  EXPECT_EQ(Refusal(RequestedFields(Req(R"({"fields":[1]})"))), "fields 必须是字段名称数组");
  EXPECT_EQ(Refusal(RequestedFields(Req(R"({"fields":null})"))), "fields 必须是字段名称数组");

  EXPECT_EQ(*TextValue(Req(R"({"k":"  v "})"), "k", true), "v");
  EXPECT_EQ(*TextValue(Req("{}"), "k", false), "");
  EXPECT_EQ(Refusal(TextValue(Req("{}"), "k", true)), "k 必填");
  EXPECT_EQ(Refusal(TextValue(Req(R"({"k":" "})"), "k", true)), "k 不能为空");
  EXPECT_EQ(Refusal(TextValue(Req(R"({"k":1})"), "k", false)), "k 必须为字符串");
  EXPECT_EQ(Refusal(TextValue(Req(R"({"k":null})"), "k", false)), "k 必须为字符串");
}

TEST(VersionTest, KernelAndOrder) {
  EXPECT_EQ(*ParseKernel("146.0.7680.165"), 146);
  EXPECT_EQ(Refusal(ParseKernel("139")), "Chrome 139 内核已不再支持，请重新选择内核");
  EXPECT_EQ(Refusal(ParseKernel("abc")), "无效的内核版本 \"abc\"");
  EXPECT_TRUE(ValidVersion("14.6.1"));
  EXPECT_TRUE(ValidVersion("4294967295"));
  EXPECT_FALSE(ValidVersion("4294967296"));
  EXPECT_FALSE(ValidVersion("1.2.3.4.5"));
  EXPECT_FALSE(ValidVersion("14."));
  EXPECT_FALSE(ValidVersion(""));
  EXPECT_TRUE(VersionLess("12.4", "12.4.1"));
  EXPECT_FALSE(VersionLess("12.4.0", "12.4"));
  EXPECT_TRUE(VersionLess("9.9", "10"));
  EXPECT_FALSE(VersionLess("13", "12.6.0"));
}

TEST(SystemTest, Resolution) {
  struct Case {
    std::string target;
    std::string want;  // system|osVersion, or the refusal
  } cases[] = {
      {"Windows 10", "Windows|10.0.0"},
      {"Windows 10.0.0", "Windows|10.0.0"},
      {"Windows 11", "Windows|11.0.0"},
      {"Mac OS X 12", "Mac OS X|12.6.0"},
      {"Mac OS X 12.0.0", "Mac OS X|12.0.0"},
      {"Mac OS X 13.2.0", "Mac OS X|13.2.0"},
      {"Mac OS X  14 ", "Mac OS X|14.0.0"},
      {"Linux", "Linux|"},
      {"Linux all", "Linux|"},
      {"iOS 18", "iOS|18.0.0"},
      {"Android 17", "Android|17.0.0"},
      {"Windows 10.0", "操作系统版本 \"Windows 10.0\" 不在已核实的发行版本目录中"},
      {"Mac OS X 14.1", "操作系统版本 \"Mac OS X 14.1\" 不在已核实的发行版本目录中"},
      {"Mac OS X 11.2.0", "不支持的操作系统版本 \"Mac OS X 11.2.0\""},
      {"Windows 8.1", "不支持的操作系统版本 \"Windows 8.1\""},
      {"Windows x", "无效的操作系统版本 \"Windows x\""},
      {"windows 10", "不支持的操作系统 \"windows 10\""},
      {"Windows10", "不支持的操作系统 \"Windows10\""},
      {"Linux 6", "Linux 目前只支持通用系统模板"},
      {"iOS 19", "不支持的操作系统版本 \"iOS 19\""},
  };
  for (const auto& c : cases) {
    Generator g;
    g.seed = "s";
    g.kernel = "146";
    g.major = 146;
    auto err = ResolveSystem(g, c.target);
    EXPECT_EQ(err ? Message(err) : g.system + "|" + g.os_version, c.want) << c.target;
  }
}

TEST(SystemTest, AllChoosesByTheSeedOverAnEmptyContext) {
  for (const std::string seed : {"a", "b", "c", "d", "e", "f"}) {
    for (const std::string target : {"Windows", "Windows all"}) {
      Generator g;
      g.seed = seed;
      g.kernel = "146";
      g.major = 146;
      g.context = "ignored";
      ASSERT_TRUE(ResolveSystem(g, target).ok());
      const std::string want = BigEndian64(DigestOf(seed, "", "system-version:Windows")) % 2 == 0 ? "11.0.0" : "10.0.0";
      EXPECT_EQ(g.os_version, want) << seed;
    }
  }
  // Kernel 151 drops Mac OS X 12, kernel 149 iOS 17.
  for (int i = 0; i < 40; ++i) {
    Generator mac;
    mac.seed = base::FormatInt(i);
    mac.kernel = "151";
    mac.major = 151;
    ASSERT_TRUE(ResolveSystem(mac, "Mac OS X all").ok());
    EXPECT_NE(mac.os_major, 12);
    Generator ios = mac;
    ios.kernel = "149";
    ios.major = 149;
    ASSERT_TRUE(ResolveSystem(ios, "iOS").ok());
    EXPECT_NE(ios.os_major, 17);
  }
}

TEST(GenerateTest, RequestChecks) {
  struct Case {
    std::string request;
    std::string want;
  } cases[] = {
      {R"({"system_version":"Windows 11"})", "kernel_version 必填"},
      {R"({"kernel_version":"146.0.0.0","system_version":"Windows 11"})", "缩减版 UA 版本不能作为已观测的完整内核版本"},
      {R"({"kernel_version":"146.0.7680.165","kernel_full_version":"146.0.7680.166","system_version":"Windows 11"})",
       "完整内核版本 \"146.0.7680.166\" 必须是与所选内核一致的四段版本"},
      {R"({"kernel_version":"146","kernel_full_version":"146.0.0.0","system_version":"Windows 11"})",
       "完整内核版本 \"146.0.0.0\" 必须是与所选内核一致的四段版本"},
      {R"({"kernel_version":"146","kernel_full_version":"147.0.1.2","system_version":"Windows 11"})",
       "完整内核版本 \"147.0.1.2\" 必须是与所选内核一致的四段版本"},
      {R"({"kernel_version":"146","kernel_full_version":"146.0.1","system_version":"Windows 11"})",
       "完整内核版本 \"146.0.1\" 必须是与所选内核一致的四段版本"},
      {R"({"kernel_version":"139","system_version":"Windows 11"})", "Chrome 139 内核已不再支持，请重新选择内核"},
      {R"({"kernel_version":"x","system_version":"Windows 11"})", "无效的内核版本 \"x\""},
      {R"({"kernel_version":"146","version":"147","system_version":"Windows 11"})",
       "UA 版本 147 必须与浏览器内核 146 对应"},
      {R"({"kernel_version":"146","version":"146.0.1.2","system_version":"Windows 11"})",
       "完整 UA 版本 146.0.1.2 必须等于实际内核版本 146"},
      {R"({"kernel_version":"146","version":"139","system_version":"Windows 11"})",
       "Chrome 139 内核已不再支持，请重新选择内核"},
      {R"({"kernel_version":"146","seed":true,"system_version":"Windows 11"})", "seed 必须为字符串或整数"},
      {R"({"kernel_version":"146"})", "system_version 必填"},
      {R"({"kernel_version":"151","system_version":"Mac OS X 12"})", "Larkspire 151 不支持 Mac OS X 12.6.0"},
      {R"({"kernel_version":"149","system_version":"iOS 17"})", "Larkspire 149 不支持 iOS 17.0.0"},
      {R"({"kernel_version":"146","system_version":"Windows 11","fields":["x"]})", "不支持的指纹字段 \"x\""},
      {R"({"kernel_version":"146","system_version":"iOS 18","fields":["device_memory"]})",
       "iOS 不提供 navigator.deviceMemory，不能生成 device_memory"},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(Generate(Req(c.request))), c.want) << c.request;

  EXPECT_TRUE(Generate(Req(R"({"kernel_version":"146","version":"146","system_version":"Windows 11"})")));
  EXPECT_TRUE(Generate(Req(
      R"({"kernel_version":"146","version":"146.0.7680.165","kernel_full_version":"146.0.7680.165","system_version":"Windows 11"})")));
}

TEST(GenerateTest, ReproducibleFromItsSeed) {
  const FlatMap request = Req(R"({"kernel_version":"146","system_version":"Mac OS X all"})");
  auto first = Generate(request);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const std::string seed = (*first)["generation_seed"];
  EXPECT_EQ(seed.size(), 64u);
  FlatMap again = request;
  again["seed"] = seed;
  EXPECT_EQ(*Generate(again), *first);
  EXPECT_EQ(*Generate(again), *Generate(again));
}

TEST(GenerateTest, ResultShape) {
  auto full = Generate(Req(
      R"({"kernel_version":"146","kernel_full_version":"146.0.7680.165","system_version":"Windows 11","seed":"x"})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_THAT((*full)["user_agent"].get<std::string>(), HasSubstr("Chrome/146.0.0.0 Safari/537.36"));
  EXPECT_EQ((*full)["client_hints"]["ua_full_version"], "146.0.7680.165");
  EXPECT_EQ((*full)["generation_version"], 2);
  EXPECT_EQ((*full)["fingerprint"].size(), 11u);

  auto empty = Generate(Req(R"({"kernel_version":"146","system_version":"Linux","seed":"x","fields":[]})"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE((*empty)["fingerprint"].empty());
  EXPECT_EQ((*empty)["system_version"], "Linux");
  EXPECT_FALSE((*empty)["client_hints"].contains("platform_version"));

  auto ios = Generate(Req(R"({"kernel_version":"146","system_version":"iOS 18","seed":"x"})"));
  ASSERT_TRUE(ios.has_value());
  EXPECT_EQ((*ios)["fingerprint"].size(), 10u);
  EXPECT_FALSE((*ios)["fingerprint"].contains("device_memory"));
  EXPECT_TRUE((*ios)["client_hints"].is_null());
  EXPECT_EQ((*ios)["ua_version_source"], "ios-template-unverified");
  EXPECT_THAT((*ios)["user_agent"].get<std::string>(), HasSubstr("CPU iPhone OS 18_0_0 like"));
  EXPECT_THAT((*ios)["user_agent"].get<std::string>(), HasSubstr("CriOS/146.0.0.0 "));

  auto external = Generate(Req(
      R"({"kernel_version":"150","system_version":"Mac OS X 14","seed":"x","generation_profile":"mac-mini-m2-modern"})"));
  ASSERT_TRUE(external.has_value()) << external.error().message();
  EXPECT_EQ((*external)["display_kind"], "external");
  EXPECT_FALSE(external->contains("sys_dpr"));
  EXPECT_FALSE(external->contains("sys_resolution"));
}

// The golden fingerprints: requests with fixed seeds against committed
// results. WRENMOOR_UPDATE_GOLDEN=1 rewrites the file.
TEST(GenerateTest, GoldenFingerprints) {
  const std::string path = std::string(WRENMOOR_TEST_SOURCE_DIR) + "/testdata/golden_fingerprints.json";
  const char* requests[] = {
      R"({"kernel_version":"146","system_version":"Windows 11","seed":"golden-windows"})",
      R"({"kernel_version":"150","system_version":"Windows 10","seed":"golden-windows-150"})",
      R"({"kernel_version":"146","system_version":"Mac OS X 14","seed":"golden-mac"})",
      R"({"kernel_version":"152","system_version":"Mac OS X 26","seed":"golden-mac-152"})",
      R"({"kernel_version":"150","system_version":"Linux","seed":"golden-linux"})",
      R"({"kernel_version":"148","system_version":"Android 14","seed":"golden-android"})",
      R"({"kernel_version":"146","system_version":"iOS 18","seed":"golden-ios"})",
      R"({"kernel_version":"146","system_version":"Windows all","seed":7})",
      R"({"kernel_version":"151","system_version":"Mac OS X all","seed":"golden-mac-all"})",
      R"({"kernel_version":"146","system_version":"Android","seed":"golden-android-all"})",
      R"({"kernel_version":"149","system_version":"iOS all","seed":"golden-ios-all"})",
      R"({"kernel_version":"146","system_version":"Mac OS X 13","seed":"golden-legacy","generation_profile":"macbook-air-m2"})",
      R"j({"kernel_version":"146","system_version":"Windows 11","seed":"golden-exclude","exclude_generation_profile":"windows-gtx1650","exclude_renderer":"ANGLE (NVIDIA, NVIDIA GeForce GTX 1650 (0x00001F9D) Direct3D11 vs_5_0 ps_5_0, D3D11)"})j",
      R"({"kernel_version":"146","system_version":"Android 13","seed":"golden-model","client_hints":{"model":"pixel 6"}})",
      R"({"kernel_version":"151","system_version":"Mac OS X 15","seed":"golden-external","generation_profile":"mac-mini-m2-modern-ram16"})",
      R"({"kernel_version":"146.0.7680.165","system_version":"Windows 10","seed":"golden-full"})",
      R"({"kernel_version":"146","kernel_full_version":"146.0.7680.165","system_version":"iOS 26","seed":"golden-ios-full"})",
  };
  FlatMap produced = FlatMap::array();
  for (const char* text : requests) {
    const FlatMap request = Req(text);
    auto result = Generate(request);
    ASSERT_TRUE(result.has_value()) << text << ": " << result.error().message();
    produced.push_back(FlatMap{{"request", request}, {"result", *result}});
  }
  if (std::getenv("WRENMOOR_UPDATE_GOLDEN")) {
    std::ofstream(path) << jsonutil::Indent(produced);
    GTEST_SKIP() << "rewrote " << path;
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto golden = jsonutil::Parse(text.str());
  ASSERT_TRUE(golden.has_value()) << path;
  ASSERT_EQ(golden->size(), produced.size());
  for (std::size_t i = 0; i < produced.size(); ++i) {
    EXPECT_EQ(produced[i]["result"].dump(2), (*golden)[i]["result"].dump(2)) << requests[i];
  }
}

}  // namespace
}  // namespace wrenmoor::fingerprint::larkspire
