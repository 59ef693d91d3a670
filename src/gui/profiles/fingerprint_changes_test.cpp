// The change list of the fingerprint stage's message.
#include "gui/profiles/fingerprint_changes.h"

#include <gtest/gtest.h>

#include "locales/current_locale.h"

namespace wrenmoor::gui::profiles {
namespace {

using Groups = std::vector<FingerprintChangeGroup>;

TEST(FingerprintChangesTest, SortsTheChangedFieldsIntoCategories) {
  // One message and the whole result expected from it; no value means the message must give no
  // change list. The first member names the case when it fails.
  struct Case {
    std::string what;
    std::string message;
    std::optional<FingerprintChanges> want;
  } cases[] = {
      {"four fields in three groups", "指纹配置与上次成功启动不同：CPU、RAM、WebGL 图像、字体；确认后使用新指纹",
       FingerprintChanges{
           4, Groups{{"hardware", {"CPU", "RAM"}}, {"noise", {"WebGL 图像"}}, {"preferences", {"字体"}}}, {}}},
      {"changes with the re-randomisation sentences",
       "指纹配置与上次成功启动不同：浏览器内核；确认后使用新指纹；已开启每次启动随机指纹，本次启动将重新生成：Canvas；请确认后启动",
       FingerprintChanges{1,
                          Groups{{"identity", {"浏览器内核"}}},
                          {"已开启每次启动随机指纹，本次启动将重新生成：Canvas", "请确认后启动"}}},
      {"an unknown label and a repeat",
       "指纹配置与上次成功启动不同：新字段、MAC 地址、新字段 ；确认后使用新指纹；使用代理时 WebRTC 仍为真实模式，可能暴露本机网络地址",
       FingerprintChanges{2,
                          Groups{{"device", {"MAC 地址"}}, {"other", {"新字段"}}},
                          {"使用代理时 WebRTC 仍为真实模式，可能暴露本机网络地址"}}},
      {"passed", "User-Agent、内核与设备指纹有效，配置与上次成功启动一致", std::nullopt},
      {"unreadable record", "上次成功启动的指纹记录无效，无法确认是否变化；确认启动后重新记录", std::nullopt},
      {"WebRTC alone", "使用代理时 WebRTC 仍为真实模式，可能暴露本机网络地址", std::nullopt},
      {"no lead text after all", "指纹配置与上次成功启动不同：；确认后使用新指纹", std::nullopt},
      {"a translation is not read", "Fingerprint differs from the last successful launch: CPU", std::nullopt},
  };
  // In the repeat case "新字段 " is trimmed before it is compared, so three labels count as 2. "MAC
  // 地址" comes out first although the message names it second, because "other" is put last.
  // Sentences with "：" but without the lead text stay whole as notes.
  for (const auto& c : cases) EXPECT_EQ(PresentFingerprintChanges(c.message), c.want) << c.what;
}

TEST(FingerprintChangesTest, ParsesTheSameInEitherInterfaceLanguage) {
  const std::string message = "指纹配置与上次成功启动不同：时区、分辨率；确认后使用新指纹";
  locales::SetLocale("en");
  const auto en = PresentFingerprintChanges(message);
  // Shows that the switch to English took effect; without it the comparison below could pass with
  // the locale unchanged.
  EXPECT_EQ(ChangeCategoryLabel("other"), "Other changes");
  locales::SetLocale("zh-Hans");
  // Compares the whole result, group ids included: these are fixed words, not translations.
  EXPECT_EQ(PresentFingerprintChanges(message), en);
  locales::SetLocale("");
  ASSERT_TRUE(en);
  // The message names the time zone first, but the hardware group precedes preferences in the
  // category table.
  EXPECT_EQ(en->groups, (Groups{{"hardware", {"分辨率"}}, {"preferences", {"时区"}}}));
}

}  // namespace
}  // namespace wrenmoor::gui::profiles
