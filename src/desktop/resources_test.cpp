// The resources compiled into the application: the updates tab shows the
// running version's notes, so the embedded changelog must hold a section
// for the version the application reports.
#include <gtest/gtest.h>

#include "desktop/desktop.h"
#include "gui/settings/release_notes.h"

namespace wrenmoor::desktop {
namespace {

TEST(ResourcesTest, TheChangelogHasNotesForTheEmbeddedVersion) {
  const Resources& resources = EmbeddedResources();
  ASSERT_FALSE(resources.version.empty());
  ASSERT_TRUE(resources.changelog.starts_with("# Changelog")) << resources.changelog.substr(0, 40);
  EXPECT_FALSE(gui::settings::ChangelogReleaseNotes(resources.changelog, resources.version).empty())
      << "no section \"## " << resources.version << "\" in the embedded changelog";
}

}  // namespace
}  // namespace wrenmoor::desktop
