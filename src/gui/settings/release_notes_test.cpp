/*
 * Checks the release notes functions with tables of literal inputs and expected results.
 */
#include "gui/settings/release_notes.h"

#include <gtest/gtest.h>

namespace wrenmoor::gui::settings {
namespace {

// The "block" case shows how far a cut goes: the line end after "</div>" goes with the block,
// while the blank lines on both sides stay. Tags inside code reach the callback as code text
// rather than HTML and are kept.
TEST(ReleaseNotesTest, HtmlBlocksAndInlineHtmlAreCutTheRestKept) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "## Fixes\n\n- one *two*\n", "## Fixes\n\n- one *two*\n"},
      {"block", "Before\n\n<div align=\"center\">\n<img src=x>\n</div>\n\nAfter\n", "Before\n\n\nAfter\n"},
      {"inline", "Press <kbd>Ctrl</kbd> now\n", "Press Ctrl now\n"},
      {"comment block", "<!-- hidden -->\ntext\n", "text\n"},
      {"code keeps its tags", "`<b>` and\n\n    <i>x</i>\n", "`<b>` and\n\n    <i>x</i>\n"},
      {"crlf block", "<p>x</p>\r\n\r\nok\r\n", "\r\nok\r\n"},
      {"html only", "<details>\n<summary>x</summary>\n</details>\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReleaseNotesMarkdown(c.in), c.out) << c.name;
}

TEST(ReleaseNotesTest, LinksResolveAgainstTheUpdateServer) {
  struct Case {
    const char* link;
    const char* out;
  } cases[] = {
      {"#section", ""},
      {"#", ""},
      {"", "https://updates.wrenmoor.app"},
      {"/notes/0.2.0", "https://updates.wrenmoor.app/notes/0.2.0"},
      {"notes", "https://updates.wrenmoor.app/notes"},
      {"https://example.com/a?b=1", "https://example.com/a?b=1"},
      {"http://example.com/", "http://example.com/"},
      {"javascript:alert(1)", ""},
      {"file:///etc/passwd", ""},
      {"mailto:a@b.c", ""},
      {"http://[::1", ""},
      {"https:///no-host", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReleaseNoteURL(c.link), c.out) << c.link;
}

// The changelog mixes "\r\n" and "\n" line ends, and the expected sections have "\n" alone.
TEST(ReleaseNotesTest, ChangelogSectionOfTheRunningVersion) {
  const char* changelog =
      "# Changelog\r\n\r\n## [v0.3.0] - 2026-02-01\r\n\r\n- newer\r\n\r\n"
      "## [v0.2.0] - 2026-01-01\r\n\r\n- fixed <b>it</b>\r\n- more\r\n\r\n"
      "## 0.1.0\n\nfirst\n";
  EXPECT_EQ(ChangelogReleaseNotes(changelog, "0.2.0"), "- fixed <b>it</b>\n- more");
  EXPECT_EQ(ChangelogReleaseNotes(changelog, "v0.2.0"), "- fixed <b>it</b>\n- more");
  EXPECT_EQ(ChangelogReleaseNotes(changelog, "0.1.0"), "first");
  EXPECT_EQ(ChangelogReleaseNotes(changelog, "0.3.0"), "- newer");
  EXPECT_EQ(ChangelogReleaseNotes(changelog, "0.4.0"), "");
  EXPECT_EQ(ChangelogReleaseNotes(changelog, ""), "");
  // The heading is the last line, so the section after it has no lines.
  EXPECT_EQ(ChangelogReleaseNotes("## 0.2.0", "0.2.0"), "");
  // "##" without a space is passed over, and the unclosed bracket stays part of the name, so the
  // version must carry it too.
  EXPECT_EQ(ChangelogReleaseNotes("##\n## [0.2.0\nx\n", "[0.2.0"), "x");
}

}  // namespace
}  // namespace wrenmoor::gui::settings
