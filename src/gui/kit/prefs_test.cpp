#include "gui/kit/prefs.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/temp_dir.h"

namespace wrenmoor::gui {
namespace {

TEST(PrefsTest, FileBytesOfTheDefaults) {
  Prefs p;
  EXPECT_EQ(EncodePrefs(p),
            "{\n"
            "  \"theme\": \"system\",\n"
            "  \"accentColor\": \"#687386\",\n"
            "  \"accentMode\": \"theme\",\n"
            "  \"fontFamily\": \"system\",\n"
            "  \"baseFontSize\": 14,\n"
            "  \"contrast\": \"\",\n"
            "  \"prefsVersion\": 2,\n"
            "  \"toastPosition\": \"top-center\",\n"
            "  \"profilesPageSize\": 20,\n"
            "  \"profilesViewMode\": \"table\",\n"
            "  \"proxiesPageSize\": 20,\n"
            "  \"proxiesViewMode\": \"table\",\n"
            "  \"proxiesTab\": \"proxies\"\n"
            "}");
  p.locale = "zh-Hans";
  p.startup_snoozed_on = "2026-01-02";
  p.proxy_tests["p2"] = ProxyTestResult{.ip = "1.2.3.4", .latency = 87, .latitude = 1.5, .longitude = -2};
  p.proxy_tests["p1"] = ProxyTestResult{.country = "DE"};
  const std::string text = EncodePrefs(p);
  EXPECT_NE(text.find("  \"locale\": \"zh-Hans\",\n  \"contrast\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"proxyTests\": {\n    \"p1\": {\n      \"country\": \"DE\"\n    },\n    \"p2\": {\n"
                      "      \"ip\": \"1.2.3.4\",\n      \"latency\": 87,\n      \"latitude\": 1.5,\n"
                      "      \"longitude\": -2\n    }\n  }\n}"),
            std::string::npos)
      << text;
  EXPECT_EQ(DecodePrefs(text), p);
}

TEST(PrefsTest, LoadQuirks) {
  struct Case {
    const char* file;
    const char* field;
    std::string want;
  };
  auto field = [](const Prefs& p, std::string_view name) -> std::string {
    if (name == "contrast") return p.contrast;
    if (name == "baseFontSize") return std::to_string(p.base_font_size);
    if (name == "accent") return p.accent_color + " " + p.accent_mode;
    if (name == "locale") return p.locale;
    if (name == "profilesPageSize") return std::to_string(p.profiles_page_size);
    if (name == "viewMode") return p.profiles_view_mode + " " + p.proxies_view_mode;
    if (name == "proxiesTab") return p.proxies_tab;
    if (name == "toastPosition") return p.toast_position;
    if (name == "liquidGlass") return p.liquid_glass ? "true" : "false";
    if (name == "version") return std::to_string(p.version);
    if (name == "theme") return p.theme + " " + p.font_family;
    return "?";
  };
  const Case cases[] = {
      {R"({"contrast":"medium"})", "contrast", ""},
      {R"({"contrast":"medium","prefsVersion":1})", "contrast", ""},
      {R"({"contrast":"medium","prefsVersion":2})", "contrast", "medium"},
      {R"({"contrast":"high"})", "contrast", "high"},
      {R"({"contrast":"HIGH"})", "contrast", ""},
      {R"({"baseFontSize":11})", "baseFontSize", "14"},
      {R"({"baseFontSize":19})", "baseFontSize", "14"},
      {R"({"baseFontSize":12})", "baseFontSize", "12"},
      {R"({"baseFontSize":18})", "baseFontSize", "18"},
      {R"({"baseFontSize":"16"})", "baseFontSize", "14"},
      {R"({"accentColor":"8b5cf6","accentMode":"custom"})", "accent", "#687386 theme"},
      {R"({"accentColor":"","accentMode":"custom"})", "accent", "#687386 theme"},
      {R"({"accentColor":"#abc","accentMode":"custom"})", "accent", "#abc custom"},
      {R"({"accentColor":"#nothex","accentMode":"custom"})", "accent", "#nothex custom"},
      {R"({"accentMode":"auto"})", "accent", "#687386 theme"},
      {R"({"locale":"en"})", "locale", "en"},
      {R"({"locale":"zh-Hans"})", "locale", "zh-Hans"},
      {R"({"locale":"zh-hans"})", "locale", ""},
      {R"({"locale":"EN"})", "locale", ""},
      {R"({"locale":"fr"})", "locale", ""},
      {R"({"profilesPageSize":25})", "profilesPageSize", "20"},
      {R"({"profilesPageSize":100})", "profilesPageSize", "100"},
      {R"({"profilesViewMode":"","proxiesViewMode":"card"})", "viewMode", "table card"},
      {R"({"proxiesTab":"diagnostics"})", "proxiesTab", "proxies"},
      {R"({"proxiesTab":"subscriptions"})", "proxiesTab", "subscriptions"},
      {R"({"toastPosition":"middle"})", "toastPosition", "top-center"},
      {R"({"toastPosition":"bottom-left"})", "toastPosition", "bottom-left"},
      {R"({"liquidGlass":true})", "liquidGlass", "false"},
      {R"({"prefsVersion":7})", "version", "2"},
      {R"({"THEME":"dark","FontFamily":"mono"})", "theme", "dark mono"},
      {R"({"theme":"Dark","fontFamily":"comic"})", "theme", "system system"},
      {R"({"theme":"dark","baseFontSize":"x","fontFamily":"serif"})", "theme", "dark serif"},
      {R"({"theme":"dark",)", "theme", "system system"},
      {"[]", "theme", "system system"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(field(DecodePrefs(c.file), c.field), c.want) << c.file;
  }
}

TEST(PrefsTest, NormaliserKeepsFreeFields) {
  Prefs p;
  p.version = 9;
  p.startup_snoozed_on = "anything";
  p.proxy_tests["x"].city = "Berlin";
  EXPECT_EQ(NormalizePrefs(p), p);
}

TEST(PrefsTest, ResetKeepsPageLayoutsAndTestResults) {
  Prefs p;
  p.theme = "dark";
  p.locale = "en";
  p.accent_mode = "custom";
  p.profiles_page_size = 50;
  p.profiles_view_mode = "card";
  p.proxies_page_size = 100;
  p.proxies_view_mode = "card";
  p.proxies_tab = "settings";
  p.proxy_tests["a"].ip = "10.0.0.1";
  const Prefs reset = ResetPrefs(p);
  Prefs want;
  want.profiles_page_size = 50;
  want.profiles_view_mode = "card";
  want.proxies_page_size = 100;
  want.proxies_view_mode = "card";
  want.proxy_tests = p.proxy_tests;
  EXPECT_EQ(reset, want);
}

TEST(PrefsStoreTest, MissingFileGivesDefaultsAndTheFirstSaveWritesThem) {
  base::testing::TempDir dir;
  PrefsStore store(std::filesystem::path(dir.path()) / "data" / "ui-settings.json");
  const Prefs loaded = store.Load();
  EXPECT_EQ(loaded, Prefs{});
  EXPECT_EQ(loaded.version, 2);
  Prefs changed = loaded;
  changed.liquid_glass = true;  // never written
  store.Save(NormalizePrefs(changed));
  store.Flush();
  auto bytes = base::ReadFile(store.path());
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, EncodePrefs(Prefs{}));
  for (const char* key : {"liquidGlass", "locale", "startupSnoozedOn", "proxyTests"}) {
    EXPECT_EQ(bytes->find(key), std::string::npos) << key;
  }
  struct stat st {};
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(store.path().string() + ".tmp"));
}

TEST(PrefsStoreTest, ALinkInPlaceOfTheFileIsNeverFollowed) {
  base::testing::TempDir dir;
  const std::filesystem::path target = std::filesystem::path(dir.path()) / "elsewhere";
  { std::ofstream(target) << "keep"; }
  const std::filesystem::path path = std::filesystem::path(dir.path()) / "ui-settings.json";
  std::filesystem::create_symlink(target, path);
  PrefsStore store(path);
  store.Save(Prefs{});
  store.Flush();
  EXPECT_EQ(*base::ReadFile(target), "keep");
}

// Two hundred saves from ten threads: whichever was asked for last is the
// copy on disk, however the writes interleave.
TEST(PrefsStoreTest, TheNewestOfConcurrentSavesStays) {
  base::testing::TempDir dir;
  PrefsStore store(std::filesystem::path(dir.path()) / "ui-settings.json");
  std::vector<std::vector<std::pair<std::uint64_t, std::string>>> saved(10);
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Prefs p;
        p.startup_snoozed_on = std::to_string(t) + "-" + std::to_string(i);
        saved[t].emplace_back(store.Save(p), p.startup_snoozed_on);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::uint64_t newest_sequence = 0;
  std::string newest_marker;
  for (const auto& list : saved) {
    for (const auto& [seq, marker] : list) {
      if (seq > newest_sequence) std::tie(newest_sequence, newest_marker) = std::tie(seq, marker);
    }
  }
  store.Flush();
  EXPECT_EQ(newest_sequence, 200u);
  EXPECT_EQ(store.Load().startup_snoozed_on, newest_marker);
}

}  // namespace
}  // namespace wrenmoor::gui
