// The family's runtime provider: the kernels installed under the configured
// installation roots, the installation of a kernel version, and what an
// installation says about itself (full version, revision, release date).
// It only reads the file system, afresh on every call.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "browser/kernelfiles/catalog_rows.h"
#include "browser/kernelfiles/kernel_dirs.h"
#include "chromium/registry.h"

namespace wrenmoor::kernels::larkspire {

// The file in a version directory that holds the kernel's full version
// ("150.0.7000.1" and a line feed); installations write it beside the
// executable.
inline constexpr std::string_view kFullVersionFileName = browser::kernelfiles::kLarkspireFullVersionFileName;
inline constexpr std::size_t kMaxFullVersionFileBytes = 2 << 20;

// The host system and architecture kernels run on: "linux", and "amd64" or
// "arm64".
std::string_view HostSystem();
std::string_view HostArch();

class RuntimeProvider final : public chromium::RuntimeProvider {
 public:
  explicit RuntimeProvider(std::vector<std::filesystem::path> roots, browser::kernelfiles::Distribution distribution =
                                                                         browser::kernelfiles::DefaultDistribution());

  chromium::Discovery Discover(std::stop_token stop) const override;
  base::Result<chromium::Installation> Resolve(std::stop_token stop, const chromium::Version& version) const override;
  base::Result<chromium::Version> Observe(std::stop_token stop,
                                          const chromium::Installation& installation) const override;

 private:
  std::vector<std::filesystem::path> roots_;
  browser::kernelfiles::Distribution distribution_;
};

// The cleaned, resolved root among `roots` whose "chrome_<major>" directory
// holds `executable` below it.
base::Result<std::filesystem::path> InstallationRoot(std::span<const std::filesystem::path> roots,
                                                     const std::filesystem::path& executable, std::string_view major);

// The trimmed full version in a kernel version file. A missing file is
// returned as the file-system error (Is(base::ErrNotExist)).
base::Result<std::string> ReadKernelFullVersion(const std::filesystem::path& path);

}  // namespace wrenmoor::kernels::larkspire
