// The virtual camera guard of a launch: the camera artefacts earlier runs
// left in the profile's "Default" directory are moved into a backup before
// a launch with the camera on (kept after a started launch; after a failed
// one what that run left is set aside and the moved artefacts go back).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "browser/guard_files.h"
#include "chromium/launch.h"

namespace wrenmoor::browser {

// Whether `name` (an entry of "Default") is a camera artefact for kernels
// of `major`.
bool LarkspireVirtualCameraArtefact(std::string_view name, int major);

class LarkspireVirtualCameraPreparation {
 public:
  LarkspireVirtualCameraPreparation() = default;
  LarkspireVirtualCameraPreparation(LarkspireVirtualCameraPreparation&&) noexcept = default;
  LarkspireVirtualCameraPreparation& operator=(LarkspireVirtualCameraPreparation&&) noexcept = default;

  // The artefact paths ("Default/<name>") present now, sorted.
  base::Result<std::vector<std::filesystem::path>> Candidates() const;
  // Whether "Default" exists (a real directory).
  base::Result<bool> DefaultDirectory() const;
  // Ends the preparation, exactly once. Not started: the artefacts of the
  // failed run go to "failed/" in the backup and the moved ones come back;
  // the error names the backup.
  base::Error Finish(bool started);
  // `err` wrapped with the backup's location.
  base::Error RecoveryError(const base::Error& err) const;

  const std::filesystem::path& backup() const { return backup_; }  // relative to the profile directory
  const std::vector<std::filesystem::path>& moved() const { return moved_; }

 private:
  friend base::Result<std::optional<LarkspireVirtualCameraPreparation>> PrepareLarkspireVirtualCamera(
      const std::filesystem::path& profile_dir, int major, const chromium::LaunchSettings& settings);

  ConfinedDir dir_;
  std::filesystem::path directory_;
  std::filesystem::path backup_;
  std::vector<std::filesystem::path> moved_;
  int major_ = 0;
  bool prepared_ = false;
};

// None when the settings leave the camera off (nothing is touched).
base::Result<std::optional<LarkspireVirtualCameraPreparation>> PrepareLarkspireVirtualCamera(
    const std::filesystem::path& profile_dir, int major, const chromium::LaunchSettings& settings);

}  // namespace wrenmoor::browser
