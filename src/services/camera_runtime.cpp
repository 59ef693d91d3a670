#include <utility>

#include "base/files.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "db/db.h"
#include "jsonutil/record.h"
#include "kernelversion/major.h"
#include "services/browser_service.h"

namespace wrenmoor::services {
namespace {

struct StoredCameraSettings {
  std::string ffmpeg_path;
};

constexpr auto JsonFields(jsonutil::Tag<StoredCameraSettings>) {
  return std::tuple{jsonutil::Field("ffmpeg_path", &StoredCameraSettings::ffmpeg_path)};
}

constexpr std::string_view kNeedsRuntime = "虚拟摄像头需要 FFmpeg 兼容运行时，请在设置的组件管理中安装";

}  // namespace

bool CameraNeedsFFmpeg(const chromium::Fingerprint& fp, const chromium::LaunchSettings& settings) {
  return kernelversion::Major(SelectedKernelVersion(fp)) >= 154 && chromium::VirtualCameraEnabled(settings);
}

base::Result<CameraRuntimeSettings> ReadCameraRuntimeSettings(db::DB& database) {
  auto stored = database.GetSetting(kCameraRuntimeSettingsKey);
  if (!stored.has_value()) return base::Fail(stored.error());
  CameraRuntimeSettings settings;
  if (stored->empty()) return settings;
  auto decoded = jsonutil::Decode<StoredCameraSettings>(*stored);
  if (!decoded.has_value()) return base::Fail(base::Error::New("虚拟摄像头运行时设置已损坏，请重新保存"));
  settings.ffmpeg_path = base::TrimSpace(decoded->ffmpeg_path);
  return settings;
}

base::Result<CameraRuntimeSettings> BrowserService::GetCameraRuntimeSettings() {
  return ReadCameraRuntimeSettings(database_);
}

base::Result<CameraRuntimeSettings> BrowserService::SaveCameraRuntimeSettings(CameraRuntimeSettings settings) {
  KernelLock lock(*this);
  settings.ffmpeg_path = base::TrimSpace(settings.ffmpeg_path);
  if (auto err = chromium::ValidateFFmpegPath(settings.ffmpeg_path)) return base::Fail(err);
  const std::string text = jsonutil::Encode(StoredCameraSettings{settings.ffmpeg_path});
  if (auto err = database_.SetSetting(kCameraRuntimeSettingsKey, text)) {
    return base::Fail(base::Errorf("保存虚拟摄像头运行时设置：%w", err));
  }
  return settings;
}

base::Result<std::shared_ptr<FFmpegRuntime>> BrowserService::FFmpegRuntimeManager() {
  std::lock_guard lock(ffmpeg_mu_);
  if (ffmpeg_runtime_) return ffmpeg_runtime_;
  ffmpegruntime::ManagerOptions options = ffmpeg_options_;
  options.data_dir = data_dir_;
  if (!options.trash) options.trash = MoveToSystemTrash;
  auto manager = ffmpeg_factory_(std::move(options));
  if (!manager.has_value()) return base::Fail(manager.error());
  ffmpeg_runtime_ = *manager;
  return ffmpeg_runtime_;
}

base::Result<std::string> BrowserService::ResolveCameraRuntime(std::string_view saved_path,
                                                               const chromium::Fingerprint& fp,
                                                               const chromium::LaunchSettings& settings) {
  if (!CameraNeedsFFmpeg(fp, settings)) return std::string(saved_path);
  if (!saved_path.empty()) {
    if (auto err = chromium::ValidateFFmpegPath(saved_path)) {
      return base::Fail(base::Errorf("已配置的自定义 FFmpeg 不可用：%w", err));
    }
    return std::string(saved_path);
  }
  if (data_dir_.empty()) return base::Fail(base::Error::New(std::string(kNeedsRuntime)));
  auto manager = FFmpegRuntimeManager();
  if (!manager.has_value()) return base::Fail(base::Error::New(std::string(kNeedsRuntime)));
  auto path = (*manager)->Resolve();
  if (!path.has_value()) {
    return base::Fail(base::Errorf("虚拟摄像头需要 FFmpeg 兼容运行时，请在设置的组件管理中安装：%w", path.error()));
  }
  return path->string();
}

base::Result<std::string> BrowserService::LaunchCameraRuntime(const chromium::Fingerprint& fp,
                                                              const chromium::LaunchSettings& settings) {
  auto saved = GetCameraRuntimeSettings();
  if (!saved.has_value()) return base::Fail(saved.error());
  return ResolveCameraRuntime(saved->ffmpeg_path, fp, settings);
}

BrowserService::CheckedCameraRuntime BrowserService::LaunchCameraRuntimeChecked(
    std::span<const std::string> expected, const chromium::Fingerprint& fp, const chromium::LaunchSettings& settings) {
  auto path = LaunchCameraRuntime(fp, settings);
  if (!path.has_value()) return {"", path.error()};
  if (!expected.empty() && CameraNeedsFFmpeg(fp, settings) && *path != expected.front()) {
    return {*path, base::Error::New("环境、代理或扩展配置已变更，或诊断已过期，请重新检测")};
  }
  return {*path, {}};
}

}  // namespace wrenmoor::services
