#include "proxy/engine/route/rule_set_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "proxy/engine/route/adguard.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::engine::route {
namespace {

// A list shaped like the public DNS filter: header, comments, exceptions,
// regular expressions, modifiers, hosts lines and cosmetic rules.
constexpr std::string_view kFilterList =
    "[Adblock Plus 2.0]\n"
    "! Title: Test DNS filter\n"
    "! Homepage: https://example.invalid/\n"
    "# hosts-style comment\n"
    "||ads.example^\n"
    "||tracker.example^|\n"
    "@@||good.ads.example^\n"
    "/^metrics[0-9]+\\.example\\.net$/\n"
    "/[/\n"
    "||third.example^$third-party\n"
    "||important.example^$important\n"
    "example.org##.banner\n"
    "example.org#@#.ad\n"
    "0.0.0.0 hosts.example other.hosts.example # trailing\n"
    "127.0.0.1 localhost\n"
    "::1 ip6-localhost\n"
    "plain.example\r\n"
    "||ad*.wild.example^\n"
    "||path.example/ads\n"
    "||port.example:8080^\n"
    "|start.example^\n"
    "   \n";

TEST(AdGuardFilter, ConvertsWhatNamesDomainsAndSkipsTheRest) {
  auto converted = ConvertAdGuardFilter(kFilterList);
  ASSERT_TRUE(converted) << converted.error().message();
  auto matcher = CompileRuleSet(converted->rules);
  ASSERT_TRUE(matcher) << matcher.error().message();
  struct Case {
    std::string_view name;
    bool blocked;
  } cases[] = {
      {"ads.example", true},           {"x.y.ads.example", true},
      {"ADS.Example.", true},          {"badads.example", false},
      {"good.ads.example", false},     {"deep.good.ads.example", false},
      {"tracker.example", true},       {"metrics12.example.net", true},
      {"metrics.example.net", false},  {"third.example", false},
      {"important.example", false},    {"example.org", false},
      {"hosts.example", true},         {"other.hosts.example", true},
      {"sub.hosts.example", false},    {"localhost", false},
      {"plain.example", true},         {"www.plain.example", false},
      {"adserver.wild.example", true}, {"x.adserver.wild.example", true},
      {"wild.example", false},         {"path.example", false},
      {"port.example", false},         {"start.example", true},
      {"a.start.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ((*matcher)->MatchDomain(c.name), c.blocked) << c.name;
  // "/[/", two modifiers, two cosmetic lines, two hosts lines naming only
  // local names, the path and the port.
  EXPECT_EQ(converted->skipped, 9u);
}

TEST(AdGuardFilter, FailsWhenNoBlockingRuleIsLeft) {
  for (std::string_view text :
       {"", "! only a comment\n", "example.org##.banner\n##.ad\n", "@@||only.allow^\n", "||x.example^$important\n"}) {
    EXPECT_FALSE(ConvertAdGuardFilter(text)) << text;
  }
}

TEST(RuleSetFile, RoundTripsAndRefusesDamagedData) {
  auto converted = ConvertAdGuardFilter(kFilterList);
  ASSERT_TRUE(converted);
  auto bytes = WriteRuleSet(converted->rules);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->substr(0, 5), std::string("WRNS\x02", 5));
  auto read = ReadRuleSet(*bytes);
  ASSERT_TRUE(read) << read.error().message();
  auto again = WriteRuleSet(*read);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *bytes);

  EXPECT_FALSE(WriteRuleSet(converted->rules, 1));
  for (std::size_t cut = 0; cut < bytes->size(); ++cut) {
    EXPECT_FALSE(ReadRuleSet(std::string_view(*bytes).substr(0, cut))) << cut;
  }
  EXPECT_FALSE(ReadRuleSet(*bytes + "x"));
  std::string other_version = *bytes;
  other_version[4] = 3;
  EXPECT_FALSE(ReadRuleSet(other_version));

  RuleSet bad_regex;
  bad_regex.rules.emplace_back();
  bad_regex.rules.back().domain.domain_regex = {"("};
  EXPECT_FALSE(CompileRuleSet(bad_regex));
}

TEST(RuleSetFile, LoadsLocalBinaryFilesWithoutFollowingLinks) {
  testing::TempDir dir;
  auto converted = ConvertAdGuardFilter("||ads.example^\n");
  ASSERT_TRUE(converted);
  auto bytes = WriteRuleSet(converted->rules);
  ASSERT_TRUE(bytes);
  auto path = dir.path() / "set.srs";
  std::ofstream(path, std::ios::binary) << *bytes;
  std::filesystem::create_symlink(path, dir.path() / "link.srs");

  RuleSetOptions options{"local", "adguard-dns", "binary", path.string()};
  auto loaded = LoadRuleSetFile(options);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE((*loaded)->MatchDomain("a.ads.example"));

  options.path = (dir.path() / "link.srs").string();
  EXPECT_FALSE(LoadRuleSetFile(options));
  options.path = (dir.path() / "missing.srs").string();
  EXPECT_FALSE(LoadRuleSetFile(options));
  options.path = path.string();
  options.format = "source";
  EXPECT_FALSE(LoadRuleSetFile(options));
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::route
