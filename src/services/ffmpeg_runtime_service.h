// The records of the camera runtime card (the managed FFmpeg runtime and a
// custom executable saved by the user), the managed runtime as the browser
// service sees it, and the version probe of a custom executable.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/cancel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "ffmpegruntime/manager.h"
#include "jsonutil/fields.h"

namespace wrenmoor::services {

// "FFmpeg 正在安装或卸载，请稍后重试"
extern const base::Error ErrFFmpegBusy;
// "FFmpeg 版本输出超过 64 KiB 限制"
extern const base::Error ErrFFmpegVersionOutputTooLarge;
// "请先关闭所有 Larkspire 浏览器，再卸载 FFmpeg 运行时"
extern const base::Error ErrFFmpegProfilesRunning;
// "该组件正被已保存的自定义路径使用，无法卸载"
extern const base::Error ErrFFmpegPathInUse;

inline constexpr std::size_t kMaxFFmpegVersionOutput = 65536;
inline constexpr const char* kFFmpegDataSourceURL = "https://ffmpeg.org/download.html";

struct FFmpegRuntimeStatus {
  bool Installed = false;
  bool Available = false;
  std::string Version{};
  std::string Path{};
  std::string Source{};
  std::string Platform{};
  bool CustomPath = false;
  bool UpdateAvailable = false;
  std::string Error{};
  std::string LatestVersion{};
  bool ManagedInstalled = false;
  std::string ManagedVersion{};
  std::string ManagedPath{};
  std::string DataSourceURL{};
  std::string DownloadSourceURL{};
  bool CanUninstall = false;
  std::string CatalogSource{};
  std::string CatalogError{};
  friend bool operator==(const FFmpegRuntimeStatus&, const FFmpegRuntimeStatus&) = default;
};

constexpr auto JsonFields(jsonutil::Tag<FFmpegRuntimeStatus>) {
  using jsonutil::Field;
  using S = FFmpegRuntimeStatus;
  return std::tuple{Field("installed", &S::Installed),
                    Field("available", &S::Available),
                    Field("version", &S::Version),
                    Field("path", &S::Path),
                    Field("source", &S::Source),
                    Field("platform", &S::Platform),
                    Field("customPath", &S::CustomPath),
                    Field("updateAvailable", &S::UpdateAvailable),
                    Field("error", &S::Error),
                    Field("latestVersion", &S::LatestVersion),
                    Field("managedInstalled", &S::ManagedInstalled),
                    Field("managedVersion", &S::ManagedVersion),
                    Field("managedPath", &S::ManagedPath),
                    Field("dataSourceURL", &S::DataSourceURL),
                    Field("downloadSourceURL", &S::DownloadSourceURL),
                    Field("canUninstall", &S::CanUninstall),
                    Field("catalogSource", &S::CatalogSource),
                    Field("catalogError", &S::CatalogError)};
}

struct FFmpegRuntimeInstallJob {
  std::string ID{};
  std::string State{};  // "queued", "verifying", "downloading", "installing", "complete" or "error"
  std::int64_t Downloaded = 0;
  std::int64_t Total = 0;
  double Progress = 0;  // percent
  std::string Error{};
  std::optional<FFmpegRuntimeStatus> Status{};
  bool Finished() const { return State == "complete" || State == "error"; }
};

constexpr auto JsonFields(jsonutil::Tag<FFmpegRuntimeInstallJob>) {
  using jsonutil::Field;
  using J = FFmpegRuntimeInstallJob;
  return std::tuple{Field("id", &J::ID),
                    Field("state", &J::State),
                    Field("downloaded", &J::Downloaded),
                    Field("total", &J::Total),
                    Field("progress", &J::Progress),
                    Field("error", &J::Error),
                    Field("status", &J::Status, jsonutil::kOmitEmpty)};
}

// The managed runtime as the browser service uses it; the FFmpeg runtime
// manager is one.
class FFmpegRuntime {
 public:
  virtual ~FFmpegRuntime() = default;
  virtual ffmpegruntime::StatusResult Install(const base::CancelToken& ctx,
                                              const ffmpegruntime::ProgressFunc& progress) const = 0;
  virtual base::Result<std::filesystem::path> Resolve() const = 0;
  virtual ffmpegruntime::StatusResult Status() const = 0;
  virtual ffmpegruntime::StatusResult Uninstall(const base::CancelToken& ctx,
                                                const std::vector<std::string>& protected_paths) const = 0;
};

// A managed runtime whose signed catalog can be fetched again.
class FFmpegCatalogRefresher {
 public:
  virtual ~FFmpegCatalogRefresher() = default;
  virtual base::Result<std::shared_ptr<FFmpegRuntime>> RefreshCatalog(const base::CancelToken& ctx) const = 0;
};

// Makes the managed runtime for the manager options (data directory and
// trash filled in).
using FFmpegRuntimeFactory =
    std::function<base::Result<std::shared_ptr<FFmpegRuntime>>(ffmpegruntime::ManagerOptions options)>;

// The FFmpeg runtime manager as a managed runtime.
std::shared_ptr<FFmpegRuntime> ManagedFFmpegRuntime(ffmpegruntime::Manager manager);
base::Result<std::shared_ptr<FFmpegRuntime>> NewManagedFFmpegRuntime(ffmpegruntime::ManagerOptions options);

// The last probe of a custom executable, valid while the file keeps its
// size, modification time and mode.
struct FFmpegVersionCache {
  std::string path{};
  std::int64_t size = 0;
  struct timespec modified {};
  unsigned mode = 0;
  std::string version{};
  std::string failure{};
  bool Matches(std::string_view file, const struct stat& st) const;
};

// Runs `path -version` (a process group of its own, standard output and
// error collected together, at most 64 KiB) until `ctx` ends, and reads the
// version from its first "ffmpeg version " line.
base::Result<std::string> ProbeFFmpegVersion(const base::Context::Ptr& ctx, const std::string& path);

}  // namespace wrenmoor::services
