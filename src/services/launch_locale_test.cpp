#include "services/launch_locale.h"

#include <gtest/gtest.h>

#include "jsonutil/record.h"
#include "services/launch_identity.h"

namespace wrenmoor::services {
namespace {

namespace c = chromium;
using Values = std::map<std::string, std::string>;

TEST(LaunchLocaleTest, Normalisations) {
  const std::pair<std::string, std::string> tags[] = {
      {"zh_hant_tw", "zh-Hant-TW"}, {"EN-us", "en-US"}, {"  ", ""}, {"sr-LATN-rs", "sr-Latn-RS"}, {"es-419", "es-419"}};
  for (const auto& [in, want] : tags) EXPECT_EQ(NormalizedLaunchLanguageTag(in), want) << in;

  const std::pair<std::string, std::string> accepts[] = {
      {"fr-FR;q=1, de;q=0.50;x=y", "fr-FR, de;q=0.5"},
      {"en-us,;q=0.5, zh_cn;Q= 0.8", "en-US, zh-CN;q=0.8"},
      {"de;q=abc,fr;q=inf;level=1", "de, fr"},
      {"", ""},
  };
  for (const auto& [in, want] : accepts) EXPECT_EQ(NormalizedLaunchAcceptLanguage(in), want) << in;

  const std::pair<std::string, std::string> positions[] = {
      {"35.6895, 139.6917,100", "35.6895, 139.6917, 100"},
      {"35.68950000001,-0.0000001,1e2", "35.6895, 0, 100"},
      {"1,2", ""},
      {"1,2,x", ""},
      {"1,2,3,4", ""},
  };
  for (const auto& [in, want] : positions) EXPECT_EQ(NormalizedLaunchPosition(in), want) << in;

  EXPECT_EQ(LaunchIdentityNumber(2.5e-6), "0.000003");
  EXPECT_EQ(LaunchIdentityNumber(1e21), "1000000000000000000000");
  EXPECT_EQ(LaunchIdentityNumber(0.1 + 0.2), "0.3");

  EXPECT_EQ(LaunchTypedLanguages(std::nullopt), (std::vector<std::string>{"en-US", "en"}));
  EXPECT_EQ(LaunchTypedLanguages(std::vector<std::string>{}), std::vector<std::string>{});
  EXPECT_EQ(LaunchLocaleLanguages(jsonutil::Json("de_de, ,FR")), (std::vector<std::string>{"de-DE", "fr"}));
  EXPECT_EQ(LaunchLocaleLanguages(jsonutil::Json::array({"ja", 3, "ko_kr"})),
            (std::vector<std::string>{"ja", "ko-KR"}));
  EXPECT_EQ(LaunchLocaleLanguages(jsonutil::Json()), (std::vector<std::string>{"en-US", "en"}));
}

TEST(LaunchLocaleTest, EffectiveLocale) {
  c::Fingerprint plain;
  EXPECT_EQ(EffectiveLaunchLocale(false, plain).values, (Values{{"accept_language", "en-US, en;q=0.9"},
                                                                {"languages", "en-US, en"},
                                                                {"location_permission", "询问"},
                                                                {"ui_language", "真实"}}));
  EXPECT_EQ(EffectiveLaunchLocale(false, plain).version, 1);

  c::Fingerprint eleven;
  eleven.locale.languages = {{"en", "fr", "de", "es", "it", "pt", "ja", "ko", "zh", "ru", "nl"}};
  EXPECT_EQ(EffectiveLaunchLocale(true, eleven).values.at("accept_language"),
            "en, fr;q=0.9, de;q=0.8, es;q=0.7, it;q=0.6, pt;q=0.5, ja;q=0.4, ko;q=0.3, zh;q=0.2, ru;q=0.1, nl;q=0.1");

  c::Fingerprint blocked;
  blocked.geo = {.mode = "block", .permission = "allow", .position = c::Coordinates{1, 2, 3}};
  blocked.locale = {.mode = "real", .ui_language = "langs"};
  blocked.timezone = {.mode = "real", .value = "Asia/Tokyo"};
  EXPECT_EQ(EffectiveLaunchLocale(false, blocked).values, (Values{{"accept_language", "真实"},
                                                                  {"languages", "真实"},
                                                                  {"location_permission", "禁止"},
                                                                  {"position", "禁止"},
                                                                  {"timezone", "真实"},
                                                                  {"ui_language", "en-US"}}));

  c::Fingerprint by_ip;
  by_ip.timezone = {.mode = "ip", .value = "Asia/Tokyo"};
  by_ip.locale = {.mode = "ip", .languages = c::Texts{"ja_jp"}, .ui_language = "langs"};
  by_ip.geo = {.mode = "ip", .permission = "allow", .position = c::Coordinates{35.68950000001, 139.6917, 100}};
  EXPECT_EQ(EffectiveLaunchLocale(false, by_ip).values, (Values{{"location_permission", "允许"}}));
  EXPECT_EQ(EffectiveLaunchLocale(true, by_ip).values, (Values{{"accept_language", "ja-JP"},
                                                               {"languages", "ja-JP"},
                                                               {"location_permission", "允许"},
                                                               {"position", "35.6895, 139.6917, 100"},
                                                               {"timezone", "Asia/Tokyo"},
                                                               {"ui_language", "ja-JP"}}));

  c::Fingerprint custom;
  custom.timezone = {.mode = "custom", .value = " Europe/Paris "};
  custom.locale = {
      .languages = c::Texts{}, .accept_language = "DE;q=0.70", .ui_language = "custom", .ui_language_value = "zh_cn"};
  auto values = EffectiveLaunchLocale(false, custom).values;
  EXPECT_EQ(values.at("timezone"), "Europe/Paris");
  EXPECT_EQ(values.at("languages"), "");
  EXPECT_EQ(values.at("accept_language"), "de;q=0.7");
  EXPECT_EQ(values.at("ui_language"), "zh-CN");
  custom.timezone.value = " Local ";
  custom.locale.ui_language = "EN-gb";
  values = EffectiveLaunchLocale(false, custom).values;
  EXPECT_EQ(values.at("timezone"), " Local ");
  EXPECT_EQ(values.at("ui_language"), "en-GB");
  custom.locale.ui_language = "custom";
  custom.locale.ui_language_value.reset();
  EXPECT_FALSE(EffectiveLaunchLocale(false, custom).values.contains("ui_language"));
}

std::string StoredWithLocale(Values values, std::int64_t version = 1) {
  ProfileLaunchIdentity identity;
  identity.locale = ProfileLaunchLocaleIdentity{version, std::move(values)};
  return jsonutil::Encode(identity);
}

TEST(LaunchLocaleTest, Changes) {
  c::Fingerprint fp;
  fp.timezone = {.mode = "custom", .value = "Europe/Paris"};
  fp.locale = {.languages = c::Texts{"de"}, .accept_language = "de"};
  const std::string stored = StoredWithLocale(
      {{"timezone", "Asia/Tokyo"}, {"languages", ""}, {"ui_language", "en-US"}, {"position", "1, 2, 3"}});
  EXPECT_EQ(LaunchEffectiveLocaleChanges(stored, fp),
            (std::vector<std::string>{"时区 Asia/Tokyo → Europe/Paris", "语言 空 → de", "界面语言 en-US → 真实"}));
  EXPECT_TRUE(LaunchEffectiveLocaleChanges("{not json", fp).empty());
  EXPECT_TRUE(LaunchEffectiveLocaleChanges(StoredWithLocale({{"timezone", "UTC"}}, 2), fp).empty());
  EXPECT_TRUE(LaunchEffectiveLocaleChanges("{}", fp).empty());

  // Without a recorded locale the restore record's fingerprints stand in.
  ProfileLaunchIdentity restored;
  restored.restore = ProfileLaunchRestoreSnapshot{.version = 1};
  restored.restore->fingerprint.timezone = {.mode = "ip", .value = "Asia/Tokyo"};
  EXPECT_EQ(LaunchEffectiveLocaleChanges(jsonutil::Encode(restored), fp),
            (std::vector<std::string>{"语言 en-US, en → de", "Accept-Language en-US, en;q=0.9 → de"}));
  restored.restore->runtime_fingerprint = restored.restore->fingerprint;
  EXPECT_EQ(LaunchEffectiveLocaleChanges(jsonutil::Encode(restored), fp).front(), "时区 Asia/Tokyo → Europe/Paris");
}

}  // namespace
}  // namespace wrenmoor::services
