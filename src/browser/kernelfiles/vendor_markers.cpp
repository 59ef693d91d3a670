#include "browser/kernelfiles/vendor_markers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "browser/kernelfiles/catalog_rows.h"
#include "browser/kernelfiles/fsutil.h"
#include "browser/kernelfiles/kernel_dirs.h"
#include "browser/kernelfiles/revision.h"

namespace wrenmoor::browser::kernelfiles {

namespace fs = std::filesystem;

constexpr std::size_t kMaxMarkerBytes = 32;

base::Result<LegacyKernelDir> OpenLarkspireLegacyKernelRoot(const fs::path& root, std::string_view version) {
  WRENMOOR_ASSIGN_OR_RETURN(auto major, SupportedKernelMajor(version));
  WRENMOOR_ASSIGN_OR_RETURN(auto root_st, Lstat(root));
  if (!S_ISDIR(root_st.st_mode)) return base::Fail(base::Error::New("内核安装根路径必须是普通目录"));
  WRENMOOR_ASSIGN_OR_RETURN(auto root_fd,
                            OpenDirHandleChecked(root, root_st, base::Error::New("读取内核信息时安装根目录发生变化")));
  const std::string name = LarkspireKernelDirectoryName(major);
  WRENMOOR_ASSIGN_OR_RETURN(auto dir_st, LstatAt(root_fd.get(), name));
  if (!S_ISDIR(dir_st.st_mode)) return base::Fail(base::Error::New("内核版本路径必须是普通目录"));
  auto dir_fd = OpenDirHandleAtChecked(root_fd.get(), name, dir_st, base::Error::New("读取内核信息时版本目录发生变化"));
  if (!dir_fd) return base::Fail(dir_fd.error());
  return LegacyKernelDir{std::move(*dir_fd), dir_st};
}

base::Error ValidateLarkspireLegacyBinary(int dir_fd, std::string_view executable) {
  if (executable.empty()) return base::Error::New("当前平台不支持 Larkspire 内核");
  auto st = StatBeneath(dir_fd, std::string(executable));
  if (!st) return st.error();
  if (!S_ISREG(st->st_mode) || st->st_size == 0) return base::Error::New("内核没有有效的浏览器可执行文件");
  return {};
}

base::Result<std::string> ParseLarkspireVendorMarker(std::string_view bytes) {
  const std::string_view text = base::TrimSpace(bytes);
  auto date = base::ParseInt(text, 10, 64);
  if (!date || !ValidLarkspireReleaseDate(*date) || std::to_string(*date) != text) {
    return base::Fail(base::Error::New("内核厂商版本标记不是有效的八位日期"));
  }
  return std::string(text);
}

base::Result<std::string> ReadLarkspireKernelVendorVersion(const fs::path& root, std::string_view version,
                                                           std::string_view system) {
  auto dir = OpenLarkspireLegacyKernelRoot(root, version);
  if (!dir) {
    if (dir.error().Is(base::ErrNotExist)) return std::string();
    return base::Fail(dir.error());
  }
  auto executables = LarkspireKernelExecutables(system);
  if (auto err = ValidateLarkspireLegacyBinary(dir->fd.get(), executables.empty() ? "" : executables[0])) {
    return base::Fail(err);
  }
  std::string found;
  for (const std::string& marker : {std::string("update_version_key"), "browser_key_" + std::string(version)}) {
    auto st = LstatAt(dir->fd.get(), marker);
    if (!st) {
      if (st.error().Is(base::ErrNotExist)) continue;
      return base::Fail(st.error());
    }
    if (!S_ISREG(st->st_mode) || st->st_size > static_cast<off_t>(kMaxMarkerBytes)) {
      return base::Fail(base::Error::New("内核厂商版本标记不是有效的普通文件"));
    }
    BeforeOpen(marker);
    WRENMOOR_ASSIGN_OR_RETURN(auto fd, base::OpenBeneath(dir->fd.get(), marker, O_RDONLY | O_NONBLOCK));
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !SameFile(opened, *st)) {
      return base::Fail(base::Error::New("读取内核厂商版本标记时文件发生变化"));
    }
    char buf[kMaxMarkerBytes + 1];
    std::size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::PathError("read", marker, errno));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    WRENMOOR_ASSIGN_OR_RETURN(auto date, ParseLarkspireVendorMarker(std::string_view(buf, got)));
    if (!found.empty() && found != date) return base::Fail(base::Error::New("内核厂商版本标记不一致"));
    found = date;
  }
  return found;
}

bool IgnoredLarkspireLegacyPath(std::string_view path) {
  const auto parts = base::Split(path, "/");
  if (!parts.empty() && (parts[0] == "components" || parts[0] == "__MACOSX")) return true;
  if (path == kRevisionFileName || path == "update_version_key") return true;
  if (path.starts_with("browser_key_") && LarkspireKernelDirectoryVersion("chrome_" + std::string(path.substr(12)))) {
    return true;
  }
  for (const auto& part : parts) {
    if (part == ".DS_Store" || part.starts_with("._")) return true;
  }
  return false;
}

}  // namespace wrenmoor::browser::kernelfiles
