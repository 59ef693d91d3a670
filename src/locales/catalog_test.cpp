#include "locales/catalog.h"

#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "locales/current_locale.h"
#include "locales/lint.h"
#include "locales/messages.h"

namespace wrenmoor::locales {
namespace {

struct AccessorCase {
  const char* name;
  const char* locale;
  std::function<std::string(const Messages&)> format;
  const char* want;
};

TEST(MessagesTest, FormatsArgumentsAndPluralsInBothLanguages) {
  const AccessorCase cases[] = {
      {"plural one", "en", [](const Messages& m) { return m.ProfilesDeleted(1); }, "1 profile deleted"},
      {"plural zero is other", "en", [](const Messages& m) { return m.ProfilesDeleted(0); }, "0 profiles deleted"},
      {"plural groups digits", "en", [](const Messages& m) { return m.ProfilesDeleted(1234); },
       "1,234 profiles deleted"},
      {"plural plain in Chinese", "zh-Hans", [](const Messages& m) { return m.ProfilesDeleted(1); }, "已删除 1 个环境"},
      {"one case with a literal 1", "en", [](const Messages& m) { return m.GroupsProfileCount(1); }, "1 profile"},
      {"other case", "en", [](const Messages& m) { return m.GroupsProfileCount(2); }, "2 profiles"},
      {"other case zero", "en", [](const Messages& m) { return m.GroupsProfileCount(0); }, "0 profiles"},
      {"Chinese plain form", "zh-Hans", [](const Messages& m) { return m.GroupsProfileCount(7); }, "7 个环境"},
      {"items one", "en", [](const Messages& m) { return m.StartupItemsRequire(1); }, "1 item requires action"},
      {"items other", "en", [](const Messages& m) { return m.StartupItemsRequire(3); }, "3 items require action"},
      {"items Chinese", "zh-Hans", [](const Messages& m) { return m.StartupItemsRequire(1); }, "1 个项目需要处理"},
      {"delete several proxies", "en", [](const Messages& m) { return m.ProxiesDeleteBatch(3); }, "Delete 3 proxys?"},
      {"delete one proxy", "en", [](const Messages& m) { return m.ProxiesDeleteBatch(1); }, "Delete 1 proxy?"},
      {"integers", "en", [](const Messages& m) { return m.PaginationPageIndicator(3, 12); }, "Page 3 of 12"},
      {"strings", "en", [](const Messages& m) { return m.PaginationPageIndicator("3", "12"); }, "Page 3 of 12"},
      {"empty strings", "en", [](const Messages& m) { return m.PaginationPageIndicator("", ""); }, "Page  of "},
      {"grouped any value", "en", [](const Messages& m) { return m.PaginationPageIndicator(1234, 5000); },
       "Page 1,234 of 5,000"},
      {"grouped in Chinese", "zh-Hans", [](const Messages& m) { return m.PaginationPageIndicator(1, 1234); },
       "第 1 页，共 1,234 页"},
      {"floating point", "en", [](const Messages& m) { return m.PaginationPageIndicator(2.5, true); },
       "Page 2.5 of true"},
      {"apostrophe", "en", [](const Messages& m) { return m.KernelsNewNotes(); }, "What's new in the update"},
      {"more profiles", "en", [](const Messages& m) { return m.TrayMoreProfiles(3); }, "3 more profiles"},
      {"string and int", "en", [](const Messages& m) { return m.MigrationRefusedMoreProfiles("A, B", 1234); },
       "A, B (1,234 browsers in total)"},
      {"empty name", "en", [](const Messages& m) { return m.ItemDeleted(""); }, "\"\" deleted"},
      {"quoted name", "en", [](const Messages& m) { return m.ProfileLaunched("a \"b\""); }, "\"a \"b\"\" launched"},
      {"font size", "en", [](const Messages& m) { return m.AppearanceFontSizeHint(14); },
       "Scale the UI text size — current: 14px"},
      {"counts not plural", "en", [](const Messages& m) { return m.ProxiesTestComplete(4, 0); },
       "Test done: 4 OK, 0 failed"},
      {"bare major en", "en", [](const Messages& m) { return m.KernelVersionUnsupported(139); },
       "Chrome 139 is no longer supported. Choose another kernel."},
      {"bare major zh", "zh-Hans", [](const Messages& m) { return m.KernelVersionUnsupported(139); },
       "Chrome 139 内核已不再支持，请重新选择内核"},
      {"six arguments", "en",
       [](const Messages& m) { return m.FpdataMessage2("Device ", "1170", "2532", "", "", "Fixed"); },
       "Device 1170 × 2532 · Fixed"},
      {"six arguments full", "en",
       [](const Messages& m) {
         return m.FpdataMessage2("Device ", "1170", "2532", " CSS pixels", " · DPR 3", "Fixed");
       },
       "Device 1170 × 2532 CSS pixels · DPR 3 · Fixed"},
      {"trailing blank", "en", [](const Messages& m) { return m.FpdataDevice(); }, "Device "},
      {"trailing blank zh", "zh-Hans", [](const Messages& m) { return m.FpdataDevice(); }, "机型 "},
      {"leading blank", "en", [](const Messages& m) { return m.FpdataCores(); }, " cores"},
      {"leading blank zh", "zh-Hans", [](const Messages& m) { return m.FpdataCSSPixels2(); }, " CSS 像素"},
      {"leading blank argument", "en", [](const Messages& m) { return m.FpdataMessage("physical pixels"); },
       " physical pixels"},
      {"kept names en", "en", [](const Messages& m) { return m.SubscriptionsKeptProxyNames("a, b"); }, " (a, b)"},
      {"kept names zh", "zh-Hans", [](const Messages& m) { return m.SubscriptionsKeptProxyNames("a, b"); }, "（a, b）"},
      {"empty latency", "en", [](const Messages& m) { return m.ProfilesProxyCheckSuccess("203.0.113.7", ""); },
       "Proxy available · 203.0.113.7 · "},
      {"blank stays", "en", [](const Messages& m) { return m.ExtensionsInstalled(""); }, "Installed "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.format(Messages(c.locale)), c.want) << c.name;
  }
}

TEST(CatalogTest, RequestedLocalesFallBackToTheMatchingLanguage) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Language"},
      {"en", "Language"},
      {"en-GB", "Language"},
      {"fr", "Language"},
      {"de-DE", "Language"},
      {"xx-unknown", "Language"},
      {"not a tag!", "Language"},
      {"zh-Hans", "语言"},
      {"zh-CN", "语言"},
      {"zh", "语言"},
      {"ZH-hans", "语言"},
      {"zh-Hans-CN", "语言"},
      // CLDR matching keeps Traditional Chinese readers away from the
      // Simplified texts.
      {"zh-TW", "Language"},
  };
  for (const auto& [locale, want] : cases) {
    EXPECT_EQ(Registered().Format(locale, "appearanceLanguage"), want) << "locale " << locale;
  }
  EXPECT_EQ(Registered().Format("zh-Hans", "noSuchKey"), "noSuchKey");
}

TEST(CatalogTest, LanguagesAndTheirOwnNames) {
  EXPECT_EQ(Registered().Languages(), (std::vector<std::string>{"en", "zh-Hans"}));
  EXPECT_EQ(LanguageName("en"), "English");
  EXPECT_EQ(LanguageName("zh-Hans"), "中文（简体）");
}

TEST(CatalogTest, MessageKeysFollowTheSourceCatalog) {
  auto keys = MessageKeys();
  ASSERT_FALSE(keys.empty());
  std::string_view source;
  for (const auto& file : EmbeddedCatalogFiles()) {
    if (file.name == "en.json") source = file.bytes;
  }
  auto specs = SourceKeys(source);
  ASSERT_TRUE(specs.has_value());
  ASSERT_EQ(keys.size(), specs->size());
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], (*specs)[i].key) << "position " << i;
  for (std::string_view k : keys) {
    EXPECT_NE(Registered().Format("en", k), std::string(k)) << k;
  }
}

class SyntheticCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static constexpr std::string_view en = R"({
      "@@locale": "en",
      "both": "Both {x}",
      "onlyEnglish": "English only",
      "brokenInChinese": "Broken {x}",
      "wrongTypeInChinese": "Not a string",
      "count": "{n, plural, =0 {none} one {# thing} other {# things}}",
      "quotes": "it's '{literal}' and '''' and '{x}",
      "hashQuoted": "{n, plural, one {'#' #} other {'#' # of {x}}}",
      "hashOutside": "# {x}",
      "@both": {"placeholders": {"x": {"type": "Object"}}}
    })";
    static constexpr std::string_view zh = R"({
      "@@locale": "zh-Hans",
      "both": "两者 {x}",
      "brokenInChinese": "坏 {x",
      "wrongTypeInChinese": 42,
      "count": "{n} 个"
    })";
    static constexpr CatalogFileData files[] = {{"zh-Hans.json", zh}, {"en.json", en}, {"de.json", "[1, 2]"}};
    auto built = Catalog::Build(files, "en");
    ASSERT_TRUE(built.has_value()) << built.error().message();
    catalog_ = *built;
  }
  std::shared_ptr<const Catalog> catalog_;
};

TEST_F(SyntheticCatalogTest, FallsBackPerKey) {
  struct Case {
    const char* locale;
    const char* key;
    std::vector<NamedArg> args;
    const char* want;
  };
  const Case cases[] = {
      {"zh-Hans", "both", {{"x", 1}}, "两者 1"},
      {"zh-Hans", "onlyEnglish", {}, "English only"},
      {"zh-Hans", "brokenInChinese", {{"x", "y"}}, "Broken y"},
      {"zh-Hans", "wrongTypeInChinese", {}, "Not a string"},
      {"zh-Hans", "unknown", {}, "unknown"},
      {"de", "both", {{"x", "y"}}, "Both y"},  // a file that is not an object contributes nothing
      {"en", "both", {}, "Both {x}"},          // a missing argument is written back
      {"en", "both", {{"other", 1}}, "Both {x}"},
      {"en", "count", {}, "{n}"},
      {"en", "count", {{"n", 0}}, "none"},
      {"en", "count", {{"n", 1}}, "1 thing"},
      {"en", "count", {{"n", 1.5}}, "1.5 things"},
      {"en", "count", {{"n", "1"}}, "1 things"},  // a text selects "other"
      {"en", "count", {{"n", 2000}}, "2,000 things"},
      {"zh-Hans", "count", {{"n", 1}}, "1 个"},
      {"en", "quotes", {{"x", 1}}, "it's {literal} and '' and {x}"},
      {"en", "hashQuoted", {{"n", 1}}, "# 1"},
      {"en", "hashQuoted", {{"n", 3}, {"x", "y"}}, "# 3 of y"},
      {"en", "hashOutside", {{"x", 1}}, "# 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(catalog_->Format(c.locale, c.key, c.args), c.want) << c.locale << " " << c.key;
  }
}

TEST_F(SyntheticCatalogTest, LanguagesStartWithTheSource) {
  EXPECT_EQ(catalog_->Languages(), (std::vector<std::string>{"en", "de", "zh-Hans"}));
}

// The first use of a locale parses its file; threads that race to it all
// see the same messages.
TEST(CatalogConcurrencyTest, FirstUseFromManyThreads) {
  static constexpr std::string_view en = R"({"n": "{n, plural, one {# item} other {# items}}"})";
  static constexpr std::string_view zh = R"({"n": "{n} 项"})";
  static constexpr CatalogFileData files[] = {{"en.json", en}, {"zh-Hans.json", zh}};
  auto built = Catalog::Build(files, "en");
  ASSERT_TRUE(built.has_value());
  std::shared_ptr<const Catalog> catalog = *built;
  std::vector<std::string> results(16);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      const char* locale = t % 2 == 0 ? "en-GB" : "zh-CN";
      for (int i = 0; i < 200; ++i) results[t] = catalog->Format(locale, "n", {{"n", 1234}});
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < results.size(); ++t) {
    EXPECT_EQ(results[t], t % 2 == 0 ? "1,234 items" : "1,234 项") << t;
  }
}

TEST(CatalogBuildTest, RefusesMissingSourceAndMisnamedFiles) {
  const CatalogFileData no_source[] = {{"zh-Hans.json", "{}"}};
  EXPECT_FALSE(Catalog::Build(no_source, "en").has_value());
  const CatalogFileData misnamed[] = {{"en.json", "{}"}, {"notes.txt", "{}"}};
  EXPECT_FALSE(Catalog::Build(misnamed, "en").has_value());
  const CatalogFileData bad_tag[] = {{"en.json", "{}"}, {"not a tag.json", "{}"}};
  EXPECT_FALSE(Catalog::Build(bad_tag, "en").has_value());
}

class FixedLanguages : public SystemLanguages {
 public:
  explicit FixedLanguages(std::vector<std::string> tags) : tags_(std::move(tags)) {}
  std::vector<std::string> Preferred() const override { return tags_; }

 private:
  std::vector<std::string> tags_;
};

class CurrentLocaleTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetLocale("");
    SetSystemLanguages(nullptr);
  }
};

TEST_F(CurrentLocaleTest, FollowsTheSystemUnlessSet) {
  struct Case {
    std::vector<std::string> system;
    const char* set;
    const char* want;
  };
  const Case cases[] = {
      {{"fr-FR", "zh-CN"}, "", "zh-Hans"}, {{"fr"}, "", "en"}, {{}, "", "en"}, {{"zh-CN"}, "en", "en"},
      {{"en-US"}, "zh-Hans", "zh-Hans"},
  };
  for (const auto& c : cases) {
    SetSystemLanguages(std::make_shared<FixedLanguages>(c.system));
    SetLocale(c.set);
    EXPECT_EQ(CurrentLocale(), c.want) << "set " << c.set;
  }
}

TEST_F(CurrentLocaleTest, BoundMessagesIgnoreTheUiLocale) {
  SetLocale("en");
  EXPECT_EQ(AppearanceLanguage(), "Language");
  EXPECT_EQ(Messages("zh-Hans").AppearanceLanguage(), "语言");
  SetLocale("zh-Hans");
  EXPECT_EQ(AppearanceLanguage(), "语言");
  EXPECT_EQ(TrayMoreProfiles(3), "还有 3 个环境");
  EXPECT_EQ(Messages("en").AppearanceLanguage(), "Language");
}

TEST(EnvironmentLanguagesTest, ReadsThePosixVariables) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"zh_CN:en", nullptr, nullptr, "de_DE.UTF-8", {"zh-CN", "en", "de-DE"}},
      {nullptr, "", "zh_TW.UTF-8@cjk", "en_US.UTF-8", {"zh-TW"}},
      {nullptr, "fr_FR", "zh_TW", "en_US", {"fr-FR"}},
      {nullptr, nullptr, nullptr, "C.UTF-8", {}},
      {"", nullptr, nullptr, "POSIX", {}},
      {nullptr, nullptr, nullptr, nullptr, {}},
  };
  auto set = [](const char* name, const char* value) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  };
  for (const auto& c : cases) {
    set("LANGUAGE", c.language);
    set("LC_ALL", c.lc_all);
    set("LC_MESSAGES", c.lc_messages);
    set("LANG", c.lang);
    EXPECT_EQ(EnvironmentLanguages().Preferred(), c.want) << (c.lang ? c.lang : "(none)");
  }
}

}  // namespace
}  // namespace wrenmoor::locales
