#include "browser/camera_guard.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include <re2/re2.h>

#include "base/sprintf.h"

namespace wrenmoor::browser {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefault = "Default";
constexpr std::string_view kArtefact = "fakeVideo.y4m";
constexpr int kFirstMajorWithSideFiles = 154;

// Latin-1, so that "." takes any byte but a line feed, as it takes any
// character of a name but a line feed in the pattern's own syntax.
RE2::Options Latin1() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

const RE2& SideFilePattern() {
  static const RE2 pattern(R"(^fakeVideo\..+\.y4m\.(wav|json)$)", Latin1());
  return pattern;
}

}  // namespace

bool LarkspireVirtualCameraArtefact(std::string_view name, int major) {
  if (name == kArtefact) return true;
  return major >= kFirstMajorWithSideFiles && RE2::PartialMatch(name, SideFilePattern());
}

base::Result<bool> LarkspireVirtualCameraPreparation::DefaultDirectory() const {
  auto examined = dir_.Lstat(kDefault);
  if (!examined) {
    if (examined.error().Is(base::ErrNotExist)) return false;
    return base::Fail(examined.error());
  }
  if (S_ISDIR(examined->st_mode)) return true;
  return base::Fail(base::Error::New("虚拟摄像头临时文件目录必须是实际目录"));
}

base::Result<std::vector<fs::path>> LarkspireVirtualCameraPreparation::Candidates() const {
  WRENMOOR_ASSIGN_OR_RETURN(bool present, DefaultDirectory());
  if (!present) return std::vector<fs::path>{};
  WRENMOOR_ASSIGN_OR_RETURN(auto names, dir_.List(kDefault));
  std::vector<fs::path> found;
  for (const auto& name : names) {
    if (!LarkspireVirtualCameraArtefact(name, major_)) continue;
    const fs::path rel = fs::path(kDefault) / name;
    WRENMOOR_ASSIGN_OR_RETURN(auto examined, dir_.Lstat(rel));
    if (!S_ISREG(examined.st_mode)) {
      return base::Fail(base::Errorf("虚拟摄像头临时产物必须是普通文件：%s", rel.string()));
    }
    found.push_back(rel);
  }
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return found;
}

base::Error LarkspireVirtualCameraPreparation::RecoveryError(const base::Error& err) const {
  return base::Errorf("虚拟摄像头恢复未完成，原文件备份位于 %s：%w", (directory_ / backup_).string(), err);
}

base::Result<std::optional<LarkspireVirtualCameraPreparation>> PrepareLarkspireVirtualCamera(
    const fs::path& profile_dir, int major, const chromium::LaunchSettings& settings) {
  if (!chromium::VirtualCameraEnabled(settings)) return std::optional<LarkspireVirtualCameraPreparation>{};
  LarkspireVirtualCameraPreparation preparation;
  WRENMOOR_ASSIGN_OR_RETURN(preparation.dir_, OpenLarkspireProfileHandle(profile_dir));
  preparation.directory_ = profile_dir;
  preparation.major_ = major;
  preparation.backup_ = NewLarkspireBackupPath("virtual-camera-backups");
  WRENMOOR_ASSIGN_OR_RETURN(auto candidates, preparation.Candidates());
  for (const auto& rel : candidates) {
    if (auto err = MoveIntoLarkspireBackup(preparation.dir_, rel, preparation.backup_ / rel)) {
      return base::Fail(base::Join({err, preparation.Finish(false)}));
    }
    preparation.moved_.push_back(rel);
  }
  preparation.prepared_ = true;
  return std::optional<LarkspireVirtualCameraPreparation>(std::move(preparation));
}

base::Error LarkspireVirtualCameraPreparation::Finish(bool started) {
  if (!dir_.valid()) return base::kOk;
  if (started) {
    dir_.Close();
    return base::kOk;
  }
  if (auto present = DefaultDirectory(); !present) {
    dir_.Close();
    return RecoveryError(present.error());
  }
  std::vector<base::Error> errors;
  if (prepared_) {
    auto left = Candidates();
    if (!left) {
      errors.push_back(left.error());
    } else {
      for (const auto& rel : *left) {
        const fs::path aside = backup_ / "failed" / rel;
        if (auto err = MakeLarkspireDataBackupDirectory(dir_, aside.parent_path())) {
          errors.push_back(err);
        } else if (auto moved = dir_.Rename(rel, aside)) {
          errors.push_back(base::Errorf("保留未完成的虚拟摄像头临时产物：%w", moved));
        }
      }
    }
  }
  PutBackFromLarkspireBackup(
      dir_, backup_, moved_,
      [](const fs::path& rel) { return base::Errorf("虚拟摄像头恢复目标被占用：%s", rel.string()); },
      [](const base::Error& err) { return base::Errorf("恢复虚拟摄像头原临时产物：%w", err); }, errors);
  dir_.Close();
  if (errors.empty()) return base::kOk;
  return RecoveryError(base::Join(std::move(errors)));
}

}  // namespace wrenmoor::browser
