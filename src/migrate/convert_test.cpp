#include "migrate/convert.h"

#include <gtest/gtest.h>

#include "chromium/fingerprint.h"
#include "jsonutil/record.h"
#include "migrate/errors.h"

namespace wrenmoor::migrate {
namespace {

constexpr std::string_view kUnconfigured = "未选择内核版本：保留未配置指纹，启动前需重新配置";

LegacyProfile Row(std::string_view fingerprint, std::string_view larkspire) {
  LegacyProfile row;
  row.browser_type = "larkspire";
  row.fingerprint = std::string(fingerprint);
  row.larkspire = std::string(larkspire);
  return row;
}

// The converted record in one JSON text: fingerprint, settings, proxy,
// cookies, platform, URLs and tags.
std::string Summary(const ConvertedProfile& p) {
  return "fp=" + *chromium::EncodeFingerprint(p.fingerprint) + " settings=" + jsonutil::Encode(p.settings) +
         " proxy=" + jsonutil::Encode(p.proxy) + " cookies=" + p.cookies + " platform=" + p.platform +
         " urls=" + jsonutil::Encode(p.open_urls) + " tags=" + jsonutil::Encode(p.tags);
}

std::string EmptyFingerprint(std::string_view generation = "") {
  chromium::Fingerprint fp;
  fp.kernel.family = "larkspire";
  if (!generation.empty()) fp.generation.randomize_on_launch = generation == "true";
  return *chromium::EncodeFingerprint(fp);
}

TEST(ConvertProfileTest, KernelSettingsDocument) {
  struct Case {
    std::string_view name;
    std::string_view fingerprint;
    std::string_view larkspire;
    // Pieces the summary must contain, and the warnings after the kernel one.
    std::vector<std::string> contains;
    std::vector<std::string> warnings;
  };
  const std::string empty = EmptyFingerprint();
  const Case cases[] = {
      {"both null",
       "null",
       "null",
       {"fp=" + empty + " settings={} proxy=null cookies= platform= urls=null tags=null"},
       {}},
      {"random_fingerprint alone",
       "{}",
       R"({"advanced":{"random_fingerprint":true}})",
       {"\"generation\":{\"randomize_on_launch\":true}"},
       {}},
      {"random_fingerprint against the inner switch",
       R"({"larkspire":{"switch_random_finger":false}})",
       R"({"advanced":{"random_fingerprint":true}})",
       {"\"generation\":{\"randomize_on_launch\":true}"},
       {"fingerprint 与 advanced 的启动随机策略冲突；保留 advanced.switch_random_finger"}},
      {"equal text forms",
       "{}",
       R"({"advanced":{"random_fingerprint":"true","switch_random_finger":true}})",
       {"\"randomize_on_launch\":true"},
       {}},
      {"differing text forms",
       "{}",
       R"({"advanced":{"random_fingerprint":"1","switch_random_finger":false}})",
       {"\"randomize_on_launch\":false"},
       {"advanced.random_fingerprint 与 switch_random_finger 冲突；保留 canonical"}},
      {"null switch not replaced",
       "{}",
       R"({"advanced":{"random_fingerprint":true,"switch_random_finger":null}})",
       {"fp=" + empty},
       {"advanced.random_fingerprint 与 switch_random_finger 冲突；保留 canonical"}},
      {"empty switch", "{}", R"({"advanced":{"switch_random_finger":""}})", {"\"randomize_on_launch\":false"}, {}},
      {"empty proxy", "{}", R"({"proxy":{}})", {"proxy=null"}, {}},
      {"proxy aliases",
       "{}",
       R"({"proxy":{"proxy_type":"socks5","scheme":"socks4","host":"h","port":"1080"}})",
       {R"(proxy={"scheme":"socks5","host":"h","port":1080})"},
       {"代理别名冲突: larkspire.proxy.scheme / proxy_type"}},
      {"port out of range kept",
       "{}",
       R"({"proxy":{"scheme":"http","port":99999,"password":"p","x":1}})",
       {R"(proxy={"scheme":"http","port":99999,"password":"p"})"},
       {"丢弃未知键: larkspire.proxy.x"}},
      {"advanced chain",
       "{}",
       R"({"advanced":{"proxy_chain":[null,{},{"host":"a","x":1}]}})",
       {R"(settings={"proxy_chain":[{"scheme":"","host":"a"}]})"},
       {"丢弃未知键: larkspire.advanced.proxy_chain[2].x"}},
      {"nested chain",
       "{}",
       R"({"proxy":{"host":"p","proxy_chain":[{"host":"u","scheme":"a","proxy_type":"b","y":1}],"z":2}})",
       {R"(proxy={"scheme":"","host":"p","upstreams":[{"scheme":"b","host":"u"}]})"},
       {"代理别名冲突: larkspire.proxy.proxy_chain.scheme / proxy_type", "丢弃未知键: larkspire.proxy.proxy_chain.y",
        "丢弃未知键: larkspire.proxy.z"}},
      {"unknown members in byte order",
       "{}",
       R"({"notes":1,"Zeta":2,"alpha":3,"advanced":{"b":1,"A":2}})",
       {},
       {"丢弃未知 larkspire.advanced 键: A", "丢弃未知 larkspire.advanced 键: b", "丢弃未知 larkspire 键: Zeta",
        "丢弃未知 larkspire 键: alpha", "丢弃未知 larkspire 键: notes"}},
      {"settings",
       "{}",
       R"({"advanced":{"browser_settings_mode":"m","automation_controlled":true,"image_size":1.5,"openfb_tab":false,
           "strong_block_domains":["a"],"command_line":"--x=1\n--y","tts_engines":{"b":2,"a":null},
           "clear_cache_types":null},"cookies":"c=1","platform":"mac","open_urls":["u"],"tags":[]})",
       {R"("browser_settings_mode":"m","automation_controlled":true,"strong_block_domains":["a"],"tts_engines":{"kind":"object","object":[{"name":"a","value":{"kind":"null"}},{"name":"b","value":{"kind":"number","number":2}}]},"command_line":{"x":"1","y":""},"image_size":1.5,"openfb_tab":false})",
        "cookies=c=1 platform=mac urls=[\"u\"] tags=[]"},
       {}},
  };
  for (const auto& c : cases) {
    auto got = ConvertProfile(Row(c.fingerprint, c.larkspire));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    const std::string summary = Summary(got->profile);
    for (const auto& piece : c.contains) EXPECT_NE(summary.find(piece), std::string::npos) << c.name << "\n" << summary;
    std::vector<std::string> want = {std::string(kUnconfigured)};
    want.insert(want.end(), c.warnings.begin(), c.warnings.end());
    EXPECT_EQ(got->warnings, want) << c.name;
  }
}

TEST(ConvertProfileTest, ProxyFallbacks) {
  auto got = ConvertProfile(Row("{}", R"({"proxy":{"scheme":"http","account":"u","username":"","port":"08"}})"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->profile.proxy.has_value());
  EXPECT_EQ(got->profile.proxy->scheme, "http");
  EXPECT_EQ(got->profile.proxy->username, "u");
  EXPECT_EQ(got->profile.proxy->port, 8);
}

TEST(ConvertProfileTest, Refusals) {
  struct Case {
    std::string_view fingerprint;
    std::string_view larkspire;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "{}", "无效 JSON"},
      {"{}", "", "无效 JSON"},
      {"[]", "{}", "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {R"({"larkspire":"x"})", "{}", "fingerprint.larkspire 必须为对象"},
      {"{}", R"({"advanced":[]})", "larkspire.advanced 必须为对象"},
      {"{}", R"({"proxy":"socks5://h"})", "larkspire.proxy 必须为对象"},
      {"{}", R"({"advanced":{"switch_random_finger":"yes"}})", "expected boolean, got yes"},
      {"{}", R"({"advanced":{"random_fingerprint":"yes"}})", "expected boolean, got yes"},
      {"{}", R"({"proxy":{"port":"1080.0"}})", "invalid proxy port"},
      {"{}", R"({"proxy":{"port":1080.0}})", "invalid proxy port"},
      {"{}", R"({"proxy":{"port":" 1"}})", "invalid proxy port"},
      {"{}", R"({"advanced":{"tts_engines":[1e999]}})",
       "launch setting tts_engines: vendor array[0]: vendor JSON number is not a finite double"},
      {"{}", R"({"advanced":{"command_line":5}})", "expected string map or command lines, got json.Number"},
      {"{}", R"({"advanced":{"automation_controlled":"true"}})",
       "json: cannot unmarshal string into Go struct field automation_controlled of type bool"},
      {"{}", R"({"advanced":{"proxy_chain":{}}})",
       "json: cannot unmarshal object into Go value of type []map[string]interface {}"},
      {"{}", R"({"proxy":{"proxy_chain":[1]}})",
       "json: cannot unmarshal number 1 into Go value of type map[string]interface {}"},
      {"{}", R"({"cookies":5})", "json: cannot unmarshal number 5 into Go value of type string"},
      {"{}", R"({"tags":"a"})", "json: cannot unmarshal string into Go value of type []string"},
      {R"({"larkspire":{"kernel_version":"x"}})", "{}", R"(invalid kernel version "x")"},
  };
  for (const auto& c : cases) {
    auto got = ConvertProfile(Row(c.fingerprint, c.larkspire));
    ASSERT_FALSE(got.has_value()) << c.fingerprint << " " << c.larkspire;
    EXPECT_EQ(got.error().message(), c.error) << c.fingerprint << " " << c.larkspire;
    EXPECT_FALSE(got.error().Is(ErrMigrationRefused));
  }
}

TEST(ConvertProfileTest, OtherKernelFamilyRefusesTheMigration) {
  LegacyProfile row = Row("{}", "{}");
  row.browser_type = "chromium";
  auto got = ConvertProfile(row);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrMigrationRefused));
  EXPECT_EQ(got.error().message(), "迁移已拒绝: 不支持 browser_type \"chromium\"");
  row.browser_type = "Larkspire";
  EXPECT_TRUE(ConvertProfile(row).error().Is(ErrMigrationRefused));
}

TEST(ConvertProfileTest, Labels) {
  LegacyProfile row;
  row.name = "Shop";
  EXPECT_EQ(row.Label(), "Shop");
  row.display_id = 7;
  EXPECT_EQ(row.Label(), "#7 Shop");
}

}  // namespace
}  // namespace wrenmoor::migrate
