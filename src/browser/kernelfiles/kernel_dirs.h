// Installed kernels on disk: the "chrome_<major>" directory names, the
// kernel executable of each host and package platform, discovery of the
// installed majors under the kernel roots, and the check that no symbolic
// link of an installed tree leads out of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/strings.h"

namespace wrenmoor::browser::kernelfiles {

// The file in a version directory that holds the kernel's full version
// ("150.0.7000.1" and a line feed), beside the executable.
inline constexpr std::string_view kLarkspireFullVersionFileName = "larkspire.version";

// The major of a kernel directory name ("chrome_" + canonical positive
// decimal major), nothing for anything else.
std::optional<std::int64_t> LarkspireKernelDirectoryVersion(std::string_view name);
std::string LarkspireKernelDirectoryName(std::int64_t major);

// The executable paths inside a version directory for a host system
// ("darwin", "windows", "linux"), in search order.
std::span<const std::string_view> LarkspireKernelExecutables(std::string_view system);
// The executable path inside a package of a catalog platform ("mac",
// "windows", "linux"); empty for another platform.
std::string_view LarkspirePackageExecutable(std::string_view platform);
// The catalog platform of a host system ("linux" -> "linux", "darwin" ->
// "mac"); empty for another system.
std::string_view LarkspirePackagePlatform(std::string_view system);

extern const base::Error ErrKernelBinaryOutside;  // the executable lies outside the version directory
// "Larkspire 内核未安装": wrapped by the lookup of a version no root holds.
extern const base::Error ErrLarkspireKernelNotInstalled;

// Cleaned, absolute, de-duplicated roots in first-seen order.
std::vector<std::filesystem::path> UniqueLarkspireKernelRoots(std::span<const std::filesystem::path> roots);

struct DiscoveredKernels {
  std::vector<std::string> majors;  // ascending, decimal
  base::Error error;                // every problem met, joined
};
DiscoveredKernels DiscoverLarkspireKernels(std::span<const std::filesystem::path> roots, std::string_view system);

struct KernelBinaryCheck {
  bool usable = false;
  base::Error error;
};
KernelBinaryCheck HasLarkspireKernelBinary(const std::filesystem::path& version_dir, std::string_view system);

// The fully resolved executable, which must lie inside the resolved version
// directory.
base::Result<std::filesystem::path> ResolveLarkspireKernelBinary(const std::filesystem::path& root,
                                                                 const std::filesystem::path& version_dir,
                                                                 const std::filesystem::path& executable);

// The executable of an installed major: the first root (in the order given)
// whose version directory holds a usable executable. Fails with the
// unsupported-version text below major 140.
base::Result<std::filesystem::path> ResolveNativeLarkspireKernel(std::span<const std::filesystem::path> roots,
                                                                 std::string_view version, std::string_view system);

// Fails unless every symbolic link under `dir` resolves inside it.
base::Error ValidateLarkspireInstallLinks(const std::filesystem::path& dir);

// Lexical slash-separated cleaning (".", "..", repeated and trailing
// slashes), as paths in archives and links are read.
using base::CleanSlashPath;

}  // namespace wrenmoor::browser::kernelfiles
