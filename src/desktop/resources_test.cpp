// The resources compiled into the application: the updates tab shows the
// running version's notes in the interface language, so each embedded
// changelog must hold a section for the version the application reports,
// the English one in English.
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "desktop/desktop.h"
#include "gui/settings/release_notes.h"

namespace wrenmoor::desktop {
namespace {

bool HasHan(std::string_view s) {
  while (!s.empty()) {
    const auto d = base::utf8::DecodeRune(s);
    if (d.rune >= 0x3400 && d.rune <= 0x9FFF) return true;
    s.remove_prefix(d.size > 0 ? d.size : 1);
  }
  return false;
}

TEST(ResourcesTest, EachChangelogHasNotesForTheEmbeddedVersionInItsLanguage) {
  const Resources& resources = EmbeddedResources();
  ASSERT_FALSE(resources.version.empty());
  const struct {
    const char* name;
    const std::string& text;
    const char* title;
    bool chinese;
  } cases[] = {
      {"English", resources.changelog, "# Changelog", false},
      {"Chinese", resources.changelog_chinese, "# 更新日志", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.text.starts_with(c.title)) << c.text.substr(0, 40);
    const std::string notes = gui::settings::ChangelogReleaseNotes(c.text, resources.version);
    EXPECT_FALSE(notes.empty()) << "no section \"## " << resources.version << "\"";
    EXPECT_EQ(HasHan(notes), c.chinese) << notes;
  }
}

}  // namespace
}  // namespace wrenmoor::desktop
