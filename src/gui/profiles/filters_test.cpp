// The filters' pure rules: tag cleaning, order and search, kernel majors
// and search texts.
#include "gui/profiles/filters.h"

#include <gtest/gtest.h>

#include "chromium/fingerprint.h"

namespace wrenmoor::gui::profiles {
namespace {

// Builds a profile whose fingerprint JSON comes from the real encoder, so the rules under test
// decode the text as they do in use. Apart from the two kernel fields all is at its default. The
// encoder's result is taken without a check, so inputs must be encodable.
db::Profile WithKernel(std::int64_t major, std::string selected) {
  chromium::Fingerprint fp;
  fp.kernel.major = major;
  fp.kernel.selected_version = std::move(selected);
  db::Profile p;
  p.fingerprint.json = *chromium::EncodeFingerprint(fp);
  return p;
}

TEST(TagRulesTest, CleaningTrimsAndDropsBlanksAndRepeats) {
  // " a" trims to "a" and then counts as a repeat, "  " trims to nothing and is dropped, and "A"
  // stays because repeats are compared with their case. The first-seen order is kept.
  EXPECT_EQ(UniqueTags(std::vector<std::string>{"a", " a", "b", "  ", "A"}), (std::vector<std::string>{"a", "b", "A"}));
  EXPECT_TRUE(UniqueTagsOf(std::optional<std::vector<std::string>>()).empty());
}

TEST(TagRulesTest, ChineseOrderRanksDigitsThenHanThenLetters) {
  const std::vector<std::string> input = {"beta", "北京", "2023", "#x", "—"};
  std::vector<std::string> zh = input;
  SortTagOptions(zh, "zh-Hans");
  // Rank comes first and the collator orders within a rank: "—" and "2023" have rank 0, "北京" rank
  // 1, "#x" and "beta" rank 2.
  EXPECT_EQ(zh, (std::vector<std::string>{"—", "2023", "北京", "#x", "beta"}));
  std::vector<std::string> en = input;
  SortTagOptions(en, "en");
  // No ranks apply in English: the collator alone puts "#x" before "2023" and Han last.
  EXPECT_EQ(en, (std::vector<std::string>{"—", "#x", "2023", "beta", "北京"}));
}

TEST(TagRulesTest, RanksAndStableOrder) {
  struct Case {
    std::string tag;
    int rank;
  } cases[] = {{"2023", 0}, {"—", 0}, {"", 0}, {"北京", 1}, {"#x", 2}, {"beta", 2}, {" 9a", 0}, {"ж", 2}};
  // " 9a" has rank 0, so a leading space does not hide the digit. An empty tag ranks with the
  // digits, and "ж" shows that rank 2 takes letters beyond Latin.
  for (const auto& c : cases) EXPECT_EQ(TagRank(c.tag), c.rank) << c.tag;
  // Equal under the collator: the input order stays.
  std::vector<std::string> same = {"b", "a", "a"};
  SortTagOptions(same, "en");
  EXPECT_EQ(same, (std::vector<std::string>{"a", "a", "b"}));
}

TEST(TagRulesTest, SearchIsTrimmedAndCaseBlind) {
  const std::vector<std::string> tags = {"vip-eu", "VIP", "other"};
  // The query becomes "vip" and may match inside a tag, so "vip-eu" is found too. Matches keep the
  // input order and their own spelling.
  EXPECT_EQ(FilterTags(tags, "ViP "), (std::vector<std::string>{"vip-eu", "VIP"}));
  EXPECT_EQ(FilterTags(tags, "  "), tags);
}

TEST(KernelMajorTest, MajorOrSelectedVersion) {
  // A major other than 0 wins over the selected version, here 150 over "151.0". With 0 the
  // selected version's text up to its first dot is used, or all of it when there is no dot.
  EXPECT_EQ(ProfileKernelMajor(WithKernel(150, "151.0")), "150");
  EXPECT_EQ(ProfileKernelMajor(WithKernel(0, "146.0.1")), "146");
  EXPECT_EQ(ProfileKernelMajor(WithKernel(0, "147")), "147");
  EXPECT_EQ(ProfileKernelMajor(WithKernel(0, "")), "");
}

TEST(SearchTextTest, HoldsTheSearchedFieldsInLowerCase) {
  db::Profile p = WithKernel(150, "150.0.7000");
  p.display_id = 12;
  p.name = "Shop EU";
  p.tags = std::vector<std::string>{"VIP"};
  p.notes = "Call Bob";
  // The match is exact, the four spaces before "vip" included, so adding, dropping or reordering a
  // field in the search text shows up here.
  EXPECT_EQ(ProfileSearchText(p), "#12 12 shop eu chromium 150 150.0.7000    vip call bob");
  p.display_id = 0;
  EXPECT_TRUE(ProfileSearchText(p).starts_with("— 0 shop eu"));
}

TEST(CollatorTest, GroupOrderFoldsCaseAndCountsDigits) {
  GroupCollator groups;
  for (std::string_view language : {"en", "zh-cn"}) {
    const Collator& c = groups.For(language);
    // Digits compare by value, so 2 comes before 10 although "1" sorts before "2" as text.
    EXPECT_LT(c.Compare("item 2", "item 10"), 0) << language;
    // The result must be 0, not merely close: names that differ only in case count as one.
    EXPECT_EQ(c.Compare("Item", "item"), 0) << language;
  }
}

}  // namespace
}  // namespace wrenmoor::gui::profiles
