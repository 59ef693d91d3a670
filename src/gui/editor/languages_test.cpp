#include "gui/editor/languages.h"

#include <gtest/gtest.h>

#include "locales/fingerprint_presets.h"

namespace wrenmoor::gui::editor {
namespace {

using List = std::vector<std::string>;

TEST(LanguagesTest, ListIsTrimmedWithoutBlanksOrLaterSpellings) {
  EXPECT_EQ(LanguageList(" en-US ,EN-us,,fr"), (List{"en-US", "fr"}));
  EXPECT_EQ(LanguageList(""), List{});
}

TEST(LanguagesTest, MovesAndDeletes) {
  const List abc{"A", "B", "C"};
  struct Case {
    std::size_t from, to;
    List want;
  };
  for (const Case& c : {Case{2, 0, {"C", "A", "B"}}, Case{0, 1, {"B", "A", "C"}}, Case{1, 0, {"B", "A", "C"}},
                        Case{1, 2, {"A", "C", "B"}}}) {
    EXPECT_EQ(MoveLanguage(abc, c.from, c.to), c.want) << c.from << "->" << c.to;
  }
  EXPECT_EQ(DeleteLanguage(abc, 1), (List{"A", "C"}));
}

TEST(LanguagesTest, EntryOutsideThePresetsShowsItsOwnText) {
  const auto& presets = locales::EmbeddedFingerprintPresets().Languages;
  EXPECT_EQ(LanguageLabel("xx-Unknown", presets), "xx-Unknown");
  EXPECT_NE(LanguageLabel("EN-us", presets), "EN-us");
}

TEST(LanguagesTest, EightListedAndTwoTickedIsFull) {
  LanguageDialog d{.list = {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "en-US"}};
  d.Toggle("fr");
  EXPECT_FALSE(d.Full());
  d.Toggle("de");
  EXPECT_TRUE(d.Full());
  EXPECT_TRUE(d.RowDisabled("it", false));     // unticked: no room
  EXPECT_FALSE(d.RowDisabled("fr", false));    // ticked: can be unticked
  EXPECT_TRUE(d.RowDisabled("EN-us", false));  // already listed
  EXPECT_TRUE(d.Checked("EN-us"));
  EXPECT_EQ(d.Confirmed(), (List{"a1", "a2", "a3", "a4", "a5", "a6", "a7", "en-US", "fr", "de"}));
  d.Toggle("FR");
  EXPECT_FALSE(d.Full());
  EXPECT_EQ(d.pending, List{"de"});
}

TEST(LanguagesTest, ConfirmKeepsOnlyWhatFitsAndNeverDuplicates) {
  LanguageDialog d{.list = {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"}};
  d.pending = {"A1", "x", "y"};
  EXPECT_EQ(d.Confirmed().size(), kMaxLanguages);
  EXPECT_EQ(d.Confirmed().back(), "x");
  LanguageDialog none{.list = {"en", " fr "}};
  EXPECT_EQ(none.Confirmed(), (List{"en", "fr"}));  // nothing new: the list normalised
}

TEST(LanguagesTest, SearchMatchesNameOrTagInAnyCase) {
  const auto& presets = locales::EmbeddedFingerprintPresets().Languages;
  LanguageDialog d;
  d.query = " EN-u ";
  std::size_t listed = 0;
  for (const auto& p : presets) listed += d.Matches(p) ? 1 : 0;
  EXPECT_GE(listed, 1u);
  EXPECT_LT(listed, presets.size());
  d.query = "zzzzqq";
  for (const auto& p : presets) EXPECT_FALSE(d.Matches(p)) << p.Value;
}

}  // namespace
}  // namespace wrenmoor::gui::editor
