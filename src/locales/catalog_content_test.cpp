// The content of the two catalog files: every family holds its keys, and the
// zh-Hans texts that the launch check matches are the shared labels.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "locales/catalog.h"
#include "locales/fingerprint_labels.h"
#include "locales/lint.h"
#include "locales/messages.h"

namespace wrenmoor::locales {
namespace {

// Keys per family, as the areas of the interface list them.
const std::map<std::string_view, int> kFamilyCounts = {
    {"preset", 246},
    {"api", 208},
    {"proxies", 175},
    {"profile", 173},
    {"fpdata", 113},
    {"profiles", 112},
    {"subscriptions", 70},
    {"proxy", 68},
    {"launch", 55},
    {"kernel", 50},
    {"extensions", 48},
    {"fpwidgets", 45},
    {"groups", 42},
    {"dialogs", 42},
    {"camera", 36},
    {"kernels", 31},
    {"appearance", 30},
    {"common", 27},
    {"sidebar", 23},
    {"diagnostics", 23},
    {"settings", 21},
    {"label", 19},
    {"larkfp", 17},
    {"startup", 17},
    {"app", 16},
    {"migration", 13},
    {"traffic", 12},
    {"browser", 11},
    {"nav", 7},
    {"tray", 6},
    {"geo", 6},
    {"dashboard", 5},
    {"menu", 6},
    {"launchcheck", 4},
    {"larkspire", 3},
    {"pagination", 3},
    {"subscription", 2},
    {"proxyform", 2},
    {"profileformview", 2},
    {"profileformtabs", 2},
    {"tags", 1},
    {"subscriptionform", 1},
    {"runtime", 1},
    {"profilerow", 1},
    {"item", 1},
    {"apillms", 1},
    {"all", 1},
};

TEST(CatalogContent, FamiliesHoldTheirKeys) {
  std::map<std::string, int> got;
  for (std::string_view key : MessageKeys()) ++got[std::string(KeyFamily(key))];
  int want_total = 0;
  for (const auto& [family, count] : kFamilyCounts) {
    want_total += count;
    EXPECT_EQ(got[std::string(family)], count) << "family " << family;
  }
  for (const auto& [family, count] : got) {
    EXPECT_TRUE(kFamilyCounts.contains(family)) << "unexpected family " << family << " (" << count << " keys)";
  }
  EXPECT_EQ(want_total, 1798);
  EXPECT_EQ(MessageKeys().size(), 1798u);
}

TEST(CatalogContent, TextsAsTheInterfaceShowsThem) {
  // A sample of texts as the screens show them, in the language they are
  // shown in; counts are filled in as the interface fills them.
  struct Shown {
    std::string_view locale, key;
    std::vector<NamedArg> args;
    std::string_view text;
  };
  const Shown kShown[] = {
      {"en", "migrationAcknowledge", {}, "Got it"},
      {"en", "startupFailureTitle", {}, "Wrenmoor could not start"},
      {"en", "menuCheckUpdates", {}, "Check for Updates"},
      {"en", "trayNoRunningProfiles", {}, "No running profiles"},
      {"en", "commonSecondsUnit", {}, "s"},
      {"zh-Hans", "commonSecondsUnit", {}, "秒"},
      {"en", "migrationProfileListSeparator", {}, ", "},
      {"zh-Hans", "migrationProfileListSeparator", {}, "、"},
      {"en", "profilesColSystem", {}, "Operating system"},
      {"zh-Hans", "profilesColSystem", {}, "操作系统"},
      {"zh-Hans", "profilesColDevice", {}, "设备模板"},
      {"zh-Hans", "fpdataDeviceName", {}, "设备名称"},
      {"en", "launchCheckChangesDevice", {}, "Device identifiers"},
      {"en", "launchCheckWarning", {}, "Review"},
      {"en", "profileFormViewUndo", {}, "Undo"},
      {"en", "fpdataUseTheIPSLocation", {}, "Use the IP's location."},
      {"en", "labelUUID", {}, "UUID *"},
      {"en", "proxiesDeleteBatch", {{"count", 1}}, "Delete 1 proxy?"},
      {"en", "proxiesDeleteBatch", {{"count", 3}}, "Delete 3 proxys?"},
      {"en", "proxiesUnreachable", {}, "unreachable"},
      {"zh-Hans", "proxiesUnreachable", {}, "无法连接"},
      {"en", "diagnosticsTcp", {}, "Test TCP relay"},
      {"en", "subscriptionsManualRefresh", {}, "Manual only"},
      {"en", "kernelsTitle", {}, "Browser kernels"},
      {"en", "extensionsSearch", {}, "Search name, description or author…"},
      {"en", "apiEnabledNow", {}, "REST API started"},
      {"en", "apiViewAllLogs", {}, "View all logs ›"},
  };
  for (const auto& s : kShown) {
    EXPECT_EQ(Registered().Format(s.locale, s.key, std::span<const NamedArg>(s.args)), s.text)
        << s.key << " in " << s.locale;
  }
}

TEST(CatalogContent, FixedZhHansTextsAreTheSharedLabels) {
  Messages zh("zh-Hans");
  for (const auto& fixed : kFixedZhHansTexts) {
    EXPECT_EQ(Registered().Format("zh-Hans", fixed.key), fixed.zh_hans) << fixed.key;
    // A key missing from zh-Hans.json would show its English text instead.
    EXPECT_NE(Registered().Format("en", fixed.key), fixed.zh_hans) << fixed.key;
  }
  EXPECT_EQ(zh.ProfilesColDevice(), fplabel::kTemplate);
  EXPECT_EQ(zh.ProfilesResolution(), fplabel::kScreen);
  EXPECT_EQ(zh.ProfilesColSystem(), fplabel::kSystem);
  EXPECT_EQ(zh.FpdataWebGLImage(), fplabel::kWebGLImage);
  EXPECT_EQ(zh.LaunchcheckFingerprintDiffersFromTheLastSuccessfulLaunch(), fplabel::kDiffersLeadIn);
  EXPECT_EQ(zh.LaunchcheckUseTheNewFingerprintAfterConfirmation(), fplabel::kUseNewFingerprint);
}

TEST(CatalogContent, JoinedTextsKeepTheirEdges) {
  // Pieces that the GUI glues to numbers, names and other texts without
  // adding anything, so their blanks and separators are part of the text.
  // An empty zh_hans leaves the Chinese wording free.
  struct Joined {
    std::string_view key, en, zh_hans;
  };
  const Joined kJoined[] = {
      {"fpdataCores", " cores", " 核"},
      {"fpdataDevice", "Device ", "机型 "},
      {"fpdataCSSPixels2", " CSS pixels", " CSS 像素"},
      {"fpdataBlocked", "[Blocked]", "[禁止]"},
      {"fpdataOff", "[Off]", "[关闭]"},
      {"kernelsNotesSeparator", "; ", "；"},
      {"kernelInstallProgress", "progress", "进度"},
      {"proxiesUnreachable", "unreachable", "无法连接"},
      {"migrationProfileListSeparator", ", ", "、"},
      {"fpwidgetsSelectUpTo", "Select up to ", ""},
      {"fpwidgetsLanguages", " languages", ""},
      {"profileFormViewSelected", "Selected: ", ""},
      {"profileFormViewNodeUnavailable", " · Node unavailable", ""},
      {"profileFormProxyConnected", "Proxy connected ·", ""},
      {"profileFormViewCouldNotReadBrowserSnapshot", "Could not read browser snapshot:", ""},
      {"profileFormTabsSelected", "· Selected", ""},
      {"dialogsDataProfileData", "Profile data ·", ""},
  };
  for (const auto& j : kJoined) {
    EXPECT_EQ(Registered().Format("en", j.key), j.en) << j.key;
    if (!j.zh_hans.empty()) {
      EXPECT_EQ(Registered().Format("zh-Hans", j.key), j.zh_hans) << j.key;
    }
  }
  // Parameterised pieces, compared as written in the files.
  EXPECT_EQ(Registered().Format("en", "subscriptionsKeptProxyNames", {{"names", "a, b"}}), " (a, b)");
  EXPECT_EQ(Registered().Format("zh-Hans", "subscriptionsKeptProxyNames", {{"names", "a, b"}}), "（a, b）");
  EXPECT_EQ(Registered().Format("zh-Hans", "kernelsVersionCount", {{"count", 3}}), "3 个");
}

TEST(CatalogContent, FixedLabelKeysNameComparedItems) {
  // Every fixed key except the two message pieces is the label of one
  // compared item, and no two keys share a label.
  std::set<std::string_view> labels;
  for (const auto& item : kFingerprintItemLabels) EXPECT_TRUE(labels.insert(item.label).second) << item.item;
  std::set<std::string_view> used;
  for (const auto& fixed : kFixedZhHansTexts) {
    if (fixed.zh_hans == fplabel::kDiffersLeadIn || fixed.zh_hans == fplabel::kUseNewFingerprint) continue;
    EXPECT_TRUE(labels.contains(fixed.zh_hans)) << fixed.key;
    EXPECT_TRUE(used.insert(fixed.zh_hans).second) << fixed.key;
  }
  EXPECT_EQ(used.size(), 15u);
}

}  // namespace
}  // namespace wrenmoor::locales
