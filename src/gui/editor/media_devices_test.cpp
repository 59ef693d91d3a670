#include "gui/editor/media_devices.h"

#include <gtest/gtest.h>

namespace wrenmoor::gui::editor {
namespace {

TEST(MediaDevicesTest, OpensAutomaticWithOnesWhenTheFingerprintHasNoCounts) {
  MediaDevices m{.automatic = false, .microphone = "7"};
  m.Show(chromium::Fingerprint{});
  EXPECT_TRUE(m.open);
  EXPECT_TRUE(m.automatic);
  EXPECT_EQ(m.microphone, "1");
  EXPECT_EQ(m.speaker, "1");
  EXPECT_EQ(m.camera, "1");
  chromium::Fingerprint fp;
  fp.media.mode = "custom";
  fp.media.audio_inputs = 2;
  fp.media.video_inputs = 4;
  m.Show(fp);
  EXPECT_FALSE(m.automatic);
  EXPECT_EQ(m.microphone, "2");
  EXPECT_EQ(m.camera, "4");
  EXPECT_EQ(m.speaker, "1");
}

TEST(MediaDevicesTest, CustomCountsAreCheckedAndUnusableOnesSaveAsOne) {
  struct Case {
    std::string count;
    bool valid;
    std::int64_t saved;
  };
  for (const Case& c : {Case{"1", true, 1}, Case{"9", true, 9}, Case{"09", true, 9}, Case{" 3 ", true, 3},
                        Case{"0", false, 1}, Case{"10", false, 1}, Case{"", false, 1}, Case{"2.5", false, 1}}) {
    MediaDevices m{.automatic = false, .speaker = c.count};
    EXPECT_EQ(m.Err().empty(), c.valid) << c.count;
    EXPECT_EQ(m.Patch().media.audio_outputs, c.saved) << c.count;
    EXPECT_EQ(m.Patch().media.mode, "custom");
    m.automatic = true;
    EXPECT_EQ(m.Err(), "") << c.count;
    EXPECT_EQ(m.Patch().media.mode, "auto");
    EXPECT_EQ(m.Patch().media.audio_outputs, c.saved) << c.count;
  }
  MediaDevices m{.automatic = false, .camera = "0"};
  EXPECT_EQ(m.Err(), "Media device counts must be integers from 1 to 9");
  EXPECT_FALSE(m.Patch().media.enabled.has_value());
  EXPECT_FALSE(m.Patch().media.mask.has_value());
}

}  // namespace
}  // namespace wrenmoor::gui::editor
