#include "browser/camera_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "browser/testing/text_files.h"

namespace wrenmoor::browser {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using Files = std::map<std::string, std::string>;

void Write(const fs::path& path, std::string_view text) { testing::WriteText(path, text); }
std::string Read(const fs::path& path) { return testing::ReadText(path); }

// Regular files under `dir` (relative path to content), ".wrenmoor" apart
// when `backup` is empty, else only those under `backup`.
Files Tree(const fs::path& dir, const fs::path& backup = {}) {
  Files files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) continue;
    const std::string rel = it->path().lexically_relative(dir).string();
    if (backup.empty()) {
      if (!rel.starts_with(".wrenmoor/")) files[rel] = Read(it->path());
    } else if (rel.starts_with(backup.string() + "/")) {
      files[rel.substr(backup.string().size() + 1)] = Read(it->path());
    }
  }
  return files;
}

chromium::LaunchSettings CameraOn() {
  chromium::LaunchSettings settings;
  settings.virtual_camera = true;
  return settings;
}

TEST(CameraGuard, ArtefactNames) {
  struct Case {
    std::string name;
    int major;
    bool want;
  };
  const std::vector<Case> cases = {
      {"fakeVideo.y4m", 140, true},          {"fakeVideo.y4m", 156, true},
      {"fakeVideo.a.y4m.wav", 153, false},   {"fakeVideo.a.y4m.wav", 154, true},
      {"fakeVideo.a.b.y4m.json", 154, true}, {"fakeVideo..y4m.wav", 154, false},
      {"fakeVideo.a.y4m.mp3", 154, false},   {"fakeVideo.a.y4m.wav.bak", 154, false},
      {"xfakeVideo.a.y4m.wav", 154, false},  {"fakeVideo.a\n.y4m.wav", 154, false},
      {"fakeVideo.\xff.y4m.wav", 154, true}, {"fakeVideo.y4m.wav", 154, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LarkspireVirtualCameraArtefact(c.name, c.major), c.want) << c.name << " " << c.major;
  }
}

TEST(CameraGuard, PreparationAndFinish) {
  struct Case {
    std::string name;
    Files before;
    int major;
    bool started;
    Files written_by_run;
    Files want_profile;
    Files want_backup;
  };
  const Files artefacts = {{"Default/fakeVideo.y4m", "v"}, {"Default/fakeVideo.a.y4m.wav", "w"}};
  const std::vector<Case> cases = {
      {"major 153 moves only the video",
       artefacts,
       153,
       true,
       {},
       {{"Default/fakeVideo.a.y4m.wav", "w"}},
       {{"Default/fakeVideo.y4m", "v"}}},
      {"major 154 moves both", artefacts, 154, true, {}, {}, artefacts},
      {"no Default directory", {{"Local State", "s"}}, 156, false, {}, {{"Local State", "s"}}, {}},
      {"failed run's video set aside, old one back",
       artefacts,
       154,
       false,
       {{"Default/fakeVideo.y4m", "new"}},
       artefacts,
       {{"failed/Default/fakeVideo.y4m", "new"}}},
  };
  for (const auto& c : cases) {
    TempDir temp;
    const fs::path dir = temp / "profile";
    fs::create_directory(dir);
    for (const auto& [name, text] : c.before) Write(dir / name, text);
    auto preparation = PrepareLarkspireVirtualCamera(dir, c.major, CameraOn());
    ASSERT_TRUE(preparation) << c.name << ": " << preparation.error().message();
    ASSERT_TRUE(preparation->has_value()) << c.name;
    auto& prepared = **preparation;
    for (const auto& [name, text] : c.written_by_run) Write(dir / name, text);
    const auto err = prepared.Finish(c.started);
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(Tree(dir), c.want_profile) << c.name;
    if (c.want_backup.empty()) {
      EXPECT_FALSE(fs::exists(dir / ".wrenmoor")) << c.name;
    } else {
      EXPECT_EQ(Tree(dir, prepared.backup()), c.want_backup) << c.name;
    }
    EXPECT_TRUE(prepared.backup().string().starts_with(".wrenmoor/virtual-camera-backups/")) << c.name;
  }
}

TEST(CameraGuard, CameraOffTouchesNothing) {
  TempDir temp;
  Write(temp / "profile/Default/fakeVideo.y4m", "v");
  chromium::LaunchSettings off;
  chromium::LaunchSettings template_mode = CameraOn();
  template_mode.browser_settings_mode = "template";
  for (const auto& settings : {off, template_mode}) {
    auto preparation = PrepareLarkspireVirtualCamera(temp / "missing", 156, settings);
    ASSERT_TRUE(preparation);
    EXPECT_FALSE(preparation->has_value());
  }
  EXPECT_EQ(Read(temp / "profile/Default/fakeVideo.y4m"), "v");
}

TEST(CameraGuard, RefusedTrees) {
  {
    TempDir temp;
    fs::create_directories(temp / "elsewhere");
    Write(temp / "elsewhere/fakeVideo.y4m", "v");
    fs::create_directory(temp / "profile");
    fs::create_directory_symlink(temp / "elsewhere", temp / "profile/Default");
    auto preparation = PrepareLarkspireVirtualCamera(temp / "profile", 156, CameraOn());
    ASSERT_FALSE(preparation);
    EXPECT_EQ(preparation.error().message(), "虚拟摄像头临时文件目录必须是实际目录");
    EXPECT_EQ(Read(temp / "elsewhere/fakeVideo.y4m"), "v");
  }
  {
    TempDir temp;
    fs::create_directories(temp / "profile/Default/fakeVideo.y4m");
    auto preparation = PrepareLarkspireVirtualCamera(temp / "profile", 156, CameraOn());
    ASSERT_FALSE(preparation);
    EXPECT_EQ(preparation.error().message(), "虚拟摄像头临时产物必须是普通文件：Default/fakeVideo.y4m");
  }
}

TEST(CameraGuard, OccupiedTargetNamesTheBackup) {
  TempDir temp;
  const fs::path dir = temp / "profile";
  Write(dir / "Default/fakeVideo.y4m", "v");
  auto preparation = PrepareLarkspireVirtualCamera(dir, 156, CameraOn());
  ASSERT_TRUE(preparation && preparation->has_value());
  auto& prepared = **preparation;
  // The failed run's video cannot be set aside: its place is a directory.
  Write(dir / "Default/fakeVideo.y4m", "new");
  Write(dir / prepared.backup() / "failed/Default/fakeVideo.y4m/x", "");
  const auto err = prepared.Finish(false);
  const std::string backup = (dir / prepared.backup()).string();
  EXPECT_TRUE(err.message().starts_with("虚拟摄像头恢复未完成，原文件备份位于 " + backup +
                                        "：保留未完成的虚拟摄像头临时产物：rename "))
      << err.message();
  EXPECT_TRUE(err.message().ends_with("\n虚拟摄像头恢复目标被占用：Default/fakeVideo.y4m")) << err.message();
  EXPECT_EQ(Read(dir / "Default/fakeVideo.y4m"), "new");
  EXPECT_EQ(Read(dir / prepared.backup() / "Default/fakeVideo.y4m"), "v");
}

}  // namespace
}  // namespace wrenmoor::browser
