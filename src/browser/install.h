// Installing a catalog kernel into "chrome_<major>" under a kernel root, and
// updating an installed one to a newer release batch with rollback: the
// archive is fetched over HTTPS into a private staging directory with its
// length and digests checked, unpacked safely, given its revision record
// and moved into place with an exclusive rename.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "base/result.h"
#include "browser/catalog.h"

namespace wrenmoor::browser {

struct LarkspireInstallProgress {
  std::string phase;  // "downloading", "verifying", "extracting", "installing"
  std::int64_t received = 0;
  std::int64_t total = 0;
  std::int64_t extract_received = 0;
  std::int64_t extract_total = 0;
};
using InstallProgressFunc = std::function<void(const LarkspireInstallProgress&)>;

// A guard holds the caller's locks for the swap; its release function is
// called exactly once, when the update ends.
using ReleaseFunc = std::function<void()>;
using KernelGuard = std::function<base::Result<ReleaseFunc>()>;

// One running install, update or recovery per kernel directory in this
// process; the directory leaves the registry with the registration.
class InstallRegistration {
 public:
  static base::Result<InstallRegistration> Acquire(const std::filesystem::path& target);
  InstallRegistration(InstallRegistration&& other) noexcept : target_(std::move(other.target_)) {
    other.target_.clear();
  }
  InstallRegistration& operator=(InstallRegistration&&) = delete;
  ~InstallRegistration();

 private:
  explicit InstallRegistration(std::filesystem::path target) : target_(std::move(target)) {}
  std::filesystem::path target_;
};

inline constexpr std::chrono::minutes kKernelDownloadTimeout{30};

class KernelInstaller {
 public:
  explicit KernelInstaller(KernelCatalog& catalog) : catalog_(catalog) {}

  // The absolute path of the installed kernel executable.
  base::Result<std::filesystem::path> Install(const base::CancelToken& ctx, const std::filesystem::path& root,
                                              const InstallProgressFunc& progress,
                                              const kernelfiles::LarkspireDownload& requested);
  base::Result<std::filesystem::path> Update(const base::CancelToken& ctx, const std::filesystem::path& root,
                                             const InstallProgressFunc& progress, const KernelGuard& guard,
                                             const kernelfiles::LarkspireDownload& requested);

  // The catalog row equal to `requested` field by field.
  base::Result<kernelfiles::LarkspireDownload> SelectCatalogDownload(const base::CancelToken& ctx,
                                                                     const kernelfiles::LarkspireDownload& requested);

  // The exclusive rename that moves kernel directories (tests rehearse its failures).
  std::function<base::Error(const std::filesystem::path& from, const std::filesystem::path& to)> rename_no_replace;

 private:
  struct Target {
    std::filesystem::path root;  // resolved
    std::filesystem::path dir;
  };
  base::Result<Target> InstallTarget(const base::CancelToken& ctx, const std::filesystem::path& root,
                                     const std::string& major);
  struct Prepared {
    std::filesystem::path bundle;
    std::string executable;
  };
  // `staging` is set as soon as the staging directory exists.
  base::Result<Prepared> Prepare(const base::CancelToken& ctx, const std::filesystem::path& root,
                                 const InstallProgressFunc& progress, const HttpClient& client,
                                 kernelfiles::LarkspireDownload row, std::filesystem::path& staging);
  base::Result<kernelfiles::LarkspireDownload> ResolveArchiveSize(const base::CancelToken& ctx,
                                                                  const HttpClient& client,
                                                                  kernelfiles::LarkspireDownload row);
  class ArchiveFlush;
  // On success the verified archive's flush to stable storage and its close
  // are under way in `flush`; their errors come from its Wait.
  base::Error Download(const base::CancelToken& ctx, const HttpClient& client, const std::filesystem::path& file,
                       const std::function<void(std::int64_t, std::int64_t)>& on_progress,
                       const std::function<void()>& on_verify, const kernelfiles::LarkspireDownload& row,
                       ArchiveFlush& flush);
  base::Error Replace(const std::filesystem::path& bundle, const std::filesystem::path& target,
                      const struct stat& before);
  base::Error Rename(const std::filesystem::path& from, const std::filesystem::path& to);

  KernelCatalog& catalog_;
};

// The full version of `major` that the kernel executable reports for
// "--version"; an error naming the cause when it cannot be run, exits
// otherwise than with status 0, does not answer in time or names no such
// version. A kernel has to pass this before it is moved into place.
base::Result<std::string> LarkspireKernelReportedVersion(const std::filesystem::path& executable,
                                                         std::string_view major,
                                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Proves an unpacked kernel tree's executable (relative to `bundle`) with
// the check above and writes the kernel's full version file from its
// answer when the archive did not bring one.
base::Error WriteLarkspireKernelFullVersion(const std::filesystem::path& bundle, std::string_view executable,
                                            std::string_view major);

}  // namespace wrenmoor::browser
