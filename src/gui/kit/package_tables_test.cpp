#include "gui/kit/package_tables.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "locales/current_locale.h"

namespace wrenmoor::gui {
namespace {

bool Whole(const std::shared_ptr<const re2::RE2>& re, const std::string& text) {
  return re2::RE2::PartialMatch(text, *re);
}

TEST(PackageTablesTest, PatternsAgainstTheirExamples) {
  const GuiPatterns& p = Tables().patterns;
  struct Case {
    std::shared_ptr<const re2::RE2> re;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {p.heading, "intro\n## Profiles\n", true},
      {p.heading, "### Deep", false},
      {p.code_block, "a\n```bash\ncurl x\n```\nb", true},
      {p.code_block, "```bash curl x```", false},
      {p.base_url_export, "```\nexport WRENMOOR_BASE_URL=http://127.0.0.1:1\n```", true},
      {p.path_placeholder, "/profiles/%7bid%7D/launch", true},
      {p.path_placeholder, "/profiles/%7B%7D", false},
      {p.apple_platform, "iPad", true},
      {p.apple_platform, "iPads", false},
      {p.dimensions_loose, "  1920 × 1080  ", true},
      {p.dimensions_loose, "1920*1080", true},
      {p.dimensions, "1920 × 1080", true},
      {p.dimensions, " 1920 × 1080", false},
      {p.dimensions, "1920 x 1080 ", false},
      {p.dimensions, "1920-1080", false},
      {p.decimal, "-12.123456", true},
      {p.decimal, ".5", true},
      {p.decimal, "3.", true},
      {p.decimal, "1.1234567", false},
      {p.decimal, "-", false},
      {p.unsigned_integer, "0042", true},
      {p.unsigned_integer, "-1", false},
      {p.mac_address, "aa:BB:cc:00:11:22", true},
      {p.mac_address, "aa-bb-cc-00-11-22", true},
      {p.mac_address, "aa:bb:cc:00:11", false},
      {p.dimension_separator, "1920X1080", true},
      {p.dimension_separator, "1920*1080", false},
      {p.image_data_url, "data:image/png;base64,iVBORw0KGgo=", true},
      {p.image_data_url, "data:image/gif;base64,R0lGOD", false},
      {p.image_data_url, "data:image/png;base64,a b", false},
      {p.kernel_version, "142.0.7444.60", true},
      {p.kernel_version, "042.0.7444.60", false},
      {p.kernel_version, "142.0.7444", false},
      {p.list_item_prefix, "• fixed", true},
      {p.list_item_prefix, "12、修复", true},
      {p.list_item_prefix, "fixed", false},
      {p.mobile_platform, "Mozilla (Linux; android 14)", true},
      {p.apple_mobile, "Mozilla (Linux; Android 14)", false},
      {p.web_address, "https://example.com/list.txt", true},
      {p.web_address, "HTTPS://example.com", false},
      {p.web_address, "https://exa mple.com", false},
      {p.web_address, "ftp://example.com", false},
      {p.country_code, "hk", true},
      {p.country_code, "HKG", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Whole(c.re, c.text), c.match) << c.text;

  int w = 0, h = 0;
  EXPECT_TRUE(re2::RE2::FullMatch(" 1920 × 1080 ", *p.dimensions_loose, &w, &h));
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);

  const auto token = std::make_shared<const re2::RE2>(TokenLinePattern("令牌 (Bearer) 见 *设置*:"));
  ASSERT_TRUE(token->ok());
  EXPECT_TRUE(Whole(token, "intro\n令牌 (Bearer) 见 *设置*: abc\n"));
  EXPECT_FALSE(Whole(token, "令牌 (Bearer) 见 *设置*:\n"));
  EXPECT_FALSE(Whole(token, "令牌 Bearer 见 设置: abc"));
}

TEST(PackageTablesTest, SmallTablesAndDocuments) {
  const PackageTables& t = Tables();
  EXPECT_EQ(t.navigator_platforms.at("android"), "Linux armv81");
  EXPECT_EQ(t.navigator_platforms.size(), 5u);
  EXPECT_EQ(t.system_names.at("macos"), "Mac OS X");
  EXPECT_EQ(t.dns_defaults.at("https"), "https://1.1.1.1/dns-query");
  EXPECT_EQ(t.dns_defaults.at("tls"), "tls://1.1.1.1");
  EXPECT_EQ(t.dns_defaults.at("udp"), "1.1.1.1");
  EXPECT_FALSE(t.dns_defaults.contains("system"));
  EXPECT_EQ(FormatHexColor(t.latency_medium), "#927122");
  ASSERT_NE(t.guide_snippets, nullptr);
  EXPECT_EQ(t.guide_snippets->size(), 21u);
  const std::string& token_line = t.guide_snippets->at("tokenLine");
  EXPECT_TRUE(re2::RE2::PartialMatch("intro\n" + token_line + " x\n", *t.patterns.token_line));
  EXPECT_FALSE(re2::RE2::PartialMatch(token_line + "\n", *t.patterns.token_line));
  ASSERT_NE(t.presets, nullptr);
  EXPECT_EQ(t.presets->Timezones.size(), 478u);
  const std::pair<const char*, std::size_t> fonts[] = {
      {"all", 854}, {"win32", 56}, {"darwin", 158}, {"mobile", 12}, {"linux", 176}};
  for (const auto& [name, count] : fonts) EXPECT_EQ(t.fonts.at(name).size(), count) << name;
  EXPECT_FALSE(DecodeFontCatalog("[1]"));
  EXPECT_FALSE(DecodeFontCatalog(R"({"all": [1]})"));
  EXPECT_TRUE(DecodeFontCatalog(R"({"all": ["Arial"]})"));

  EXPECT_EQ(RegionNameOverride("HK", true), "Hong Kong");
  EXPECT_EQ(RegionNameOverride("HK", false), "香港");
  EXPECT_EQ(RegionNameOverride("PS", true), "Palestine");
  EXPECT_EQ(RegionNameOverride("US", true), std::nullopt);
}

TEST(PackageTablesTest, ChangeGroupsStayChinese) {
  locales::SetLocale("en");
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"identity", {"浏览器内核", "User-Agent / Client Hints", "操作系统", "设备模板"}},
      {"hardware", {"CPU", "RAM", "分辨率", "WebGL / WebGPU"}},
      {"noise", {"Canvas", "WebGL 图像", "AudioContext", "ClientRects", "媒体设备", "SpeechVoices"}},
      {"device", {"设备名称", "MAC 地址", "移动设备特征"}},
      {"preferences", {"字体", "时区", "语言", "界面语言", "地理位置", "WebRTC", "浏览器特征"}},
  };
  const auto& groups = Tables().change_groups;
  ASSERT_EQ(groups.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(groups[i].code, want[i].first);
    EXPECT_EQ(groups[i].labels, want[i].second) << want[i].first;
  }
  EXPECT_EQ(ChangeGroupOf("CPU"), "hardware");
  EXPECT_EQ(ChangeGroupOf("时区"), "preferences");
  EXPECT_EQ(ChangeGroupOf("cpu"), "other");
  EXPECT_EQ(ChangeGroupOf("Battery"), "other");
  locales::SetLocale("");
}

}  // namespace
}  // namespace wrenmoor::gui
