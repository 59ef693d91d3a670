#include "kernels/larkspire/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/cancel.h"
#include "base/files.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "browser/kernelfiles/kernel_dirs.h"
#include "browser/kernelfiles/revision.h"
#include "kernels/larkspire/kernel.h"
#include "kernelversion/major.h"

namespace wrenmoor::kernels::larkspire {

namespace fs = std::filesystem;
namespace c = chromium;
namespace kf = browser::kernelfiles;

namespace {

base::Error Cancelled(const std::stop_token& stop) { return stop.stop_requested() ? base::ErrCanceled : base::Error(); }

std::string Clean(const fs::path& p) { return base::CleanSlashPath(p.string()); }

std::size_t Dots(std::string_view s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '.')); }

}  // namespace

std::string_view HostSystem() { return "linux"; }

std::string_view HostArch() {
  static const std::string arch = [] {
    struct utsname u {};
    if (::uname(&u) != 0) return std::string("amd64");
    const std::string_view machine = u.machine;
    if (machine == "aarch64" || machine == "arm64") return std::string("arm64");
    if (machine == "x86_64" || machine == "amd64") return std::string("amd64");
    return std::string(machine);
  }();
  return arch;
}

RuntimeProvider::RuntimeProvider(std::vector<fs::path> roots, kf::Distribution distribution)
    : roots_(std::move(roots)), distribution_(std::move(distribution)) {}

base::Result<fs::path> InstallationRoot(std::span<const fs::path> roots, const fs::path& executable,
                                        std::string_view major) {
  for (const auto& given : roots) {
    if (base::TrimSpace(given.string()).empty()) continue;
    std::error_code ec;
    const fs::path absolute = fs::absolute(given, ec);
    if (ec) continue;
    const fs::path resolved = fs::canonical(absolute, ec);
    if (ec) continue;
    const fs::path version_dir = resolved / ("chrome_" + std::string(major));
    const fs::path rel = fs::path(Clean(executable)).lexically_relative(version_dir);
    if (rel.empty() || rel.is_absolute() || rel == ".") continue;
    if (*rel.begin() == "..") continue;
    return fs::path(Clean(resolved));
  }
  return base::Fail(base::Error::New("kernel executable is outside the configured installation roots"));
}

base::Result<std::string> ReadKernelFullVersion(const fs::path& path) {
  constexpr std::string_view kBadFile = "kernel version file must be a regular file no larger than 2 MiB";
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return base::Fail(base::PathError("lstat", path, errno));
  if (!S_ISREG(before.st_mode) || before.st_size > static_cast<off_t>(kMaxFullVersionFileBytes)) {
    return base::Fail(base::Error::New(std::string(kBadFile)));
  }
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return base::Fail(base::PathError("fstat", path, errno));
  if (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) {
    return base::Fail(base::Error::New("kernel version file changed while opening it"));
  }
  // Read through a limit of one byte more than allowed, so that a file that
  // grew after the examination is still refused.
  std::string data;
  char buf[8192];
  while (data.size() <= kMaxFullVersionFileBytes) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (data.size() > kMaxFullVersionFileBytes) return base::Fail(base::Error::New(std::string(kBadFile)));
  const std::string_view first_line = std::string_view(data).substr(0, data.find('\n'));
  const std::string version(base::TrimSpace(first_line));
  if (version.empty()) return base::Fail(base::Error::New("kernel version file is missing the version"));
  return version;
}

c::Discovery RuntimeProvider::Discover(std::stop_token stop) const {
  c::Discovery out;
  if (auto err = Cancelled(stop)) {
    out.error = err;
    return out;
  }
  const kf::DiscoveredKernels found = kf::DiscoverLarkspireKernels(roots_, HostSystem());
  std::vector<base::Error> errors;
  if (found.error) errors.push_back(found.error);
  for (const auto& major : found.majors) {
    if (auto err = Cancelled(stop)) {
      errors.push_back(err);
      break;
    }
    c::Version version;
    version.family = std::string(c::kKernelLarkspire);
    version.major = kernelversion::Major(major);
    version.selected_version = major;
    auto installation = Resolve(stop, version);
    if (installation) {
      out.installations.push_back(std::move(*installation));
    } else {
      errors.push_back(installation.error());
    }
  }
  out.error = base::Join(std::move(errors));
  return out;
}

base::Result<c::Installation> RuntimeProvider::Resolve(std::stop_token stop, const c::Version& version) const {
  WRENMOOR_RETURN_IF_ERROR(Cancelled(stop));
  if (!Supports(version)) return base::Fail(base::Error::New("unsupported Larkspire version or family"));
  const std::string major = std::to_string(version.major);
  WRENMOOR_ASSIGN_OR_RETURN(fs::path executable, kf::ResolveNativeLarkspireKernel(roots_, major, HostSystem()));
  WRENMOOR_ASSIGN_OR_RETURN(fs::path root, InstallationRoot(roots_, executable, major));
  c::Installation out;
  out.version = version;
  out.version.host_os = std::string(HostSystem());
  out.version.host_arch = std::string(HostArch());
  out.root = root.string();
  out.executable = executable.string();
  return out;
}

base::Result<c::Version> RuntimeProvider::Observe(std::stop_token stop, const c::Installation& installation) const {
  WRENMOOR_RETURN_IF_ERROR(Cancelled(stop));
  const c::Version& v = installation.version;
  if (!Supports(v)) return base::Fail(base::Error::New("unsupported Larkspire version or family"));
  const std::string major = std::to_string(v.major);
  WRENMOOR_ASSIGN_OR_RETURN(fs::path root, InstallationRoot(roots_, installation.executable, major));
  if (Clean(root) != Clean(installation.root)) {
    return base::Fail(base::Error::New("installation root does not match its executable"));
  }
  const fs::path roots[] = {root};
  WRENMOOR_ASSIGN_OR_RETURN(fs::path executable, kf::ResolveNativeLarkspireKernel(roots, major, HostSystem()));
  if (Clean(executable) != Clean(installation.executable)) {
    return base::Fail(base::Error::New("installation executable changed before observation"));
  }
  c::Version out;
  out.family = v.family;
  out.major = v.major;
  out.selected_version = v.selected_version;
  out.host_os = std::string(HostSystem());
  out.host_arch = std::string(HostArch());
  WRENMOOR_ASSIGN_OR_RETURN(auto revision, kf::ReadLarkspireKernelRevision(root, major));
  if (revision) out.revision = revision->sha256.empty() ? revision->md5 : revision->sha256;
  WRENMOOR_ASSIGN_OR_RETURN(out.release_date, kf::LarkspireKernelCompatibilityReleaseDate(distribution_, root, major));

  auto full = ReadKernelFullVersion(root / ("chrome_" + major) / kFullVersionFileName);
  if (!full) {
    if (full.error().Is(base::ErrNotExist)) return out;
    return base::Fail(base::Errorf("observe installed Larkspire %s: %w", major, full.error()));
  }
  if (Dots(*full) != 3 || kernelversion::Major(*full) != v.major || *full == major + ".0.0.0") {
    return base::Fail(base::Errorf("installed Larkspire %s has an invalid full version", major));
  }
  if (!v.full_version.empty() && v.full_version != *full) {
    return base::Fail(base::Error::New("requested full version differs from the installed kernel"));
  }
  if (Dots(v.selected_version) == 3 && v.selected_version != *full) {
    return base::Fail(base::Error::New("selected full version differs from the installed kernel"));
  }
  out.full_version = *full;
  return out;
}

}  // namespace wrenmoor::kernels::larkspire
