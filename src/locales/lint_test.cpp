#include "locales/lint.h"

#include <gtest/gtest.h>

#include "locales/catalog.h"

namespace wrenmoor::locales {
namespace {

std::string Joined(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) out += p + "\n";
  return out;
}

TEST(LintTest, EmbeddedCatalogsAreClean) {
  std::vector<CatalogSource> sources;
  for (const auto& f : EmbeddedCatalogFiles()) sources.push_back({std::string(f.name), f.bytes});
  ASSERT_EQ(sources.size(), 2u);
  auto problems = LintCatalogs(sources);
  EXPECT_TRUE(problems.empty()) << Joined(problems);
}

constexpr std::string_view kGoodEn = R"({
  "@@locale": "en",
  "trayMoreProfiles": "{n} more profiles",
  "@trayMoreProfiles": {"description": "d", "placeholders": {"n": {"type": "int", "example": "3"}}},
  "plain": "Plain"
})";
constexpr std::string_view kGoodZh = R"({"@@locale": "zh-Hans", "trayMoreProfiles": "还有 {n} 个", "plain": "普通"})";
constexpr std::string_view kGoodPluralEn =
    R"({"@@locale": "en", "k": "{n, plural, one {# item} other {# items}}", "@k": {"placeholders": {"n": {"type": "int"}}}})";

TEST(LintTest, FindsEachKindOfFault) {
  struct Case {
    const char* name;
    std::string en;
    std::string zh;
    const char* want;             // a part of one problem line
    const char* extra_file = "";  // a third file beside the two catalogs
  };
  const Case cases[] = {
      {"duplicate key", R"({"@@locale": "en", "plain": "a", "plain": "b"})", R"({"@@locale": "zh-Hans", "plain": "x"})",
       "duplicate member \"plain\""},
      {"missing key", std::string(kGoodEn), R"({"@@locale": "zh-Hans", "plain": "x"})",
       "key \"trayMoreProfiles\" of en.json is missing"},
      {"extra key", std::string(kGoodEn),
       R"({"@@locale": "zh-Hans", "trayMoreProfiles": "{n}", "plain": "x", "extra": "y"})",
       "key \"extra\" is not in en.json"},
      {"order", std::string(kGoodEn), R"({"@@locale": "zh-Hans", "plain": "x", "trayMoreProfiles": "{n}"})",
       "keys out of order at position 1"},
      {"undeclared argument", R"({"@@locale": "en", "plain": "Plain {x}"})", R"({"@@locale": "zh-Hans", "plain": "x"})",
       "the message uses [x] but the metadata declares []"},
      {"translation argument", std::string(kGoodEn),
       R"({"@@locale": "zh-Hans", "trayMoreProfiles": "还有 {m} 个", "plain": "普通"})",
       "zh-Hans.json: key \"trayMoreProfiles\": the message uses [m]"},
      {"declaration order",
       R"({"@@locale": "en", "k": "{a} {b}", "@k": {"placeholders": {"b": {"type": "Object"}, "a": {"type": "Object"}}}})",
       R"({"@@locale": "zh-Hans", "k": "{b} {a}"})", "not declared in the order of first use"},
      {"plural without one",
       R"({"@@locale": "en", "k": "{n, plural, other {# x}}", "@k": {"placeholders": {"n": {"type": "int"}}}})",
       R"({"@@locale": "zh-Hans", "k": "{n}"})", "has no case \"one\""},
      {"plural without other",
       R"({"@@locale": "en", "k": "{n, plural, one {# x}}", "@k": {"placeholders": {"n": {"type": "int"}}}})",
       R"({"@@locale": "zh-Hans", "k": "{n}"})", "without the case \"other\""},
      {"plural on an object",
       R"({"@@locale": "en", "k": "{n, plural, one {a} other {b}}", "@k": {"placeholders": {"n": {"type": "Object"}}}})",
       R"({"@@locale": "zh-Hans", "k": "{n}"})", "is not an \"int\" placeholder"},
      {"unknown selector",
       R"({"@@locale": "en", "k": "{n, plural, one {a} lots {b} other {c}}", "@k": {"placeholders": {"n": {"type": "int"}}}})",
       R"({"@@locale": "zh-Hans", "k": "{n}"})", "key \"k\": plural case \"lots\" is not \"one\" or \"other\""},
      {"exact-value case",
       R"({"@@locale": "en", "k": "{n, plural, =0 {none} one {a} other {b}}", "@k": {"placeholders": {"n": {"type": "int"}}}})",
       R"({"@@locale": "zh-Hans", "k": "{n}"})", "key \"k\": plural case \"=0\" is not \"one\" or \"other\""},
      {"other plural category",
       R"({"@@locale": "en", "k": "{n, plural, one {a} few {b} other {c}}", "@k": {"placeholders": {"n": {"type": "int"}}}})",
       R"({"@@locale": "zh-Hans", "k": "{n}"})", "key \"k\": plural case \"few\" is not \"one\" or \"other\""},
      {"nested plural",
       R"({"@@locale": "en", "k": "{count, plural, one {# of {n, plural, one {a} other {b}}} other {c}}",)"
       R"( "@k": {"placeholders": {"count": {"type": "int"}, "n": {"type": "int"}}}})",
       R"({"@@locale": "zh-Hans", "k": "{count} {n}"})",
       "key \"k\": plural argument \"n\" is nested inside another plural argument"},
      {"plural name",
       R"({"@@locale": "en", "k": "{items, plural, one {a} other {b}}", "@k": {"placeholders": {"items": {"type": "int"}}}})",
       R"({"@@locale": "zh-Hans", "k": "{items}"})", "key \"k\": plural argument \"items\" is not named count or n"},
      {"plural in the translation", std::string(kGoodPluralEn),
       R"({"@@locale": "zh-Hans", "k": "{n, plural, one {# 个} other {# 个}}"})",
       "zh-Hans.json: key \"k\": plural argument \"n\": only en.json uses plural forms"},
      {"third catalog file", std::string(kGoodEn), std::string(kGoodZh), "fr.json: not a catalog file",
       R"({"@@locale": "fr", "trayMoreProfiles": "{n} de plus", "plain": "Simple"})"},
      {"select is not supported",
       R"({"@@locale": "en", "k": "{g, select, a {x} other {y}}", "@k": {"placeholders": {"g": {"type": "String"}}}})",
       R"({"@@locale": "zh-Hans", "k": "{g}"})", "unsupported argument type \"select\""},
      {"unbalanced brace", R"({"@@locale": "en", "k": "a }"})", R"({"@@locale": "zh-Hans", "k": "b"})",
       "unmatched \"}\""},
      {"key case", R"({"@@locale": "en", "Plain": "a"})", R"({"@@locale": "zh-Hans", "Plain": "b"})",
       "key \"Plain\" is not lowerCamel"},
      {"key character", R"({"@@locale": "en", "plain_key": "a"})", R"({"@@locale": "zh-Hans", "plain_key": "b"})",
       "key \"plain_key\" is not lowerCamel"},
      {"key length", R"({"@@locale": "en", ")" + std::string(75, 'a') + R"(": "a"})",
       R"({"@@locale": "zh-Hans", ")" + std::string(75, 'a') + R"(": "b"})", "of at most 74 characters"},
      {"reserved accessor", R"({"@@locale": "en", "messages": "a"})", R"({"@@locale": "zh-Hans", "messages": "b"})",
       "clashes with the catalog's own names"},
      {"not a string", R"({"@@locale": "en", "k": 1})", R"({"@@locale": "zh-Hans", "k": "b"})",
       "the message is not a string"},
      {"metadata in translation", R"({"@@locale": "en", "k": "a"})",
       R"({"@@locale": "zh-Hans", "k": "b", "@k": {"description": "x"}})", "metadata belongs in the source file only"},
      {"metadata apart", R"({"@@locale": "en", "k": "a", "j": "b", "@k": {}})",
       R"({"@@locale": "zh-Hans", "k": "b", "j": "c"})", "does not directly follow the message \"k\""},
      {"placeholder type", R"({"@@locale": "en", "k": "{a}", "@k": {"placeholders": {"a": {"type": "Number"}}}})",
       R"({"@@locale": "zh-Hans", "k": "{a}"})", "\"type\" must be"},
      {"unknown metadata", R"({"@@locale": "en", "k": "a", "@k": {"notes": "x"}})",
       R"({"@@locale": "zh-Hans", "k": "b"})", "unknown metadata member \"notes\""},
      {"locale member", R"({"@@locale": "en", "k": "a"})", R"({"@@locale": "zh-CN", "k": "b"})",
       "\"@@locale\" must be the string \"zh-Hans\""},
      {"not an object", R"({"@@locale": "en", "k": "a"})", R"(["k"])", "zh-Hans.json: not a JSON object"},
      {"not JSON", R"({"@@locale": "en", "k": "a"})", R"({"k": )", "zh-Hans.json: not valid JSON"},
  };
  for (const auto& c : cases) {
    std::vector<CatalogSource> sources = {{"en.json", c.en}, {"zh-Hans.json", c.zh}};
    if (*c.extra_file != '\0') sources.push_back({"fr.json", c.extra_file});
    auto problems = LintCatalogs(sources);
    EXPECT_NE(Joined(problems).find(c.want), std::string::npos) << c.name << ":\n" << Joined(problems);
  }
}

TEST(LintTest, AcceptsSoundFilesAndReadsTheirKeys) {
  const CatalogSource sources[] = {{"en.json", kGoodEn}, {"zh-Hans.json", kGoodZh}};
  auto problems = LintCatalogs(sources);
  EXPECT_TRUE(problems.empty()) << Joined(problems);
  const CatalogSource plural[] = {{"en.json", kGoodPluralEn},
                                  {"zh-Hans.json", R"({"@@locale": "zh-Hans", "k": "{n} 个"})"}};
  problems = LintCatalogs(plural);
  EXPECT_TRUE(problems.empty()) << Joined(problems);
  auto keys = SourceKeys(kGoodEn);
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].key, "trayMoreProfiles");
  ASSERT_EQ((*keys)[0].placeholders.size(), 1u);
  EXPECT_EQ((*keys)[0].placeholders[0].type, "int");
  EXPECT_TRUE((*keys)[1].placeholders.empty());
}

TEST(LintTest, RefusesMisnamedFiles) {
  const CatalogSource sources[] = {{"en.json", kGoodEn}, {"chinese.txt", kGoodZh}};
  EXPECT_NE(Joined(LintCatalogs(sources)).find("chinese.txt: the file name is not a locale tag"), std::string::npos);
  const CatalogSource no_source[] = {{"zh-Hans.json", kGoodZh}};
  EXPECT_NE(Joined(LintCatalogs(no_source)).find("en.json: the source catalog is missing"), std::string::npos);
  const CatalogSource no_translation[] = {{"en.json", kGoodEn}};
  EXPECT_NE(Joined(LintCatalogs(no_translation)).find("zh-Hans.json: the catalog is missing"), std::string::npos);
}

TEST(LintTest, NamesAndFamilies) {
  EXPECT_EQ(AccessorName("trayMoreProfiles"), "TrayMoreProfiles");
  EXPECT_EQ(KeyFamily("presetUILanguageEnGBOxendict"), "preset");
  EXPECT_EQ(KeyFamily("apillmsGuide"), "apillms");
}

}  // namespace
}  // namespace wrenmoor::locales
