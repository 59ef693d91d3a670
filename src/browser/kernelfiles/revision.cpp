#include "browser/kernelfiles/revision.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "browser/kernelfiles/fsutil.h"
#include "browser/kernelfiles/kernel_dirs.h"
#include "jsonutil/record.h"
#include "locales/messages.h"

namespace wrenmoor::browser::kernelfiles {

namespace fs = std::filesystem;

LarkspireKernelRevision RevisionOf(const LarkspireDownload& row) {
  return {row.version, row.release_date, base::ToLower(row.md5), base::ToLower(row.sha256)};
}

std::string EncodeRevision(const LarkspireKernelRevision& record) { return jsonutil::EncodeIndent(record); }

base::Error WriteLarkspireKernelRevision(const fs::path& dir, const LarkspireDownload& row) {
  const std::string data = EncodeRevision(RevisionOf(row));
  const fs::path path = dir / kRevisionFileName;
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Errorf("写入内核版本记录：%w", base::PathError("open", path, errno));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return base::PathError("sync", path, errno);
  if (::close(fd.release()) != 0) return base::PathError("close", path, errno);
  return {};
}

base::Result<std::int64_t> SupportedKernelMajor(std::string_view version) {
  auto major = LarkspireKernelDirectoryVersion("chrome_" + std::string(version));
  if (!major) return base::Fail(base::Error::New("无效的内核版本"));
  if (*major < kMinSupportedMajor) return base::Fail(base::Error::New(locales::KernelVersionUnsupported(*major)));
  return *major;
}

base::Result<std::optional<LarkspireKernelRevision>> ReadLarkspireKernelRevision(const fs::path& root,
                                                                                 std::string_view version) {
  using Out = std::optional<LarkspireKernelRevision>;
  WRENMOOR_ASSIGN_OR_RETURN(auto major, SupportedKernelMajor(version));
  if (base::TrimSpace(root.native()).empty()) return base::Fail(base::Error::New("内核安装目录不能为空"));

  auto root_st = Lstat(root);
  if (!root_st) {
    if (root_st.error().Is(base::ErrNotExist)) return Out{};
    return base::Fail(root_st.error());
  }
  if (!S_ISDIR(root_st->st_mode)) return base::Fail(base::Error::New("内核安装根路径必须是普通目录"));
  WRENMOOR_ASSIGN_OR_RETURN(
      auto root_fd, OpenDirHandleChecked(root, *root_st, base::Error::New("读取内核版本信息时安装根目录发生变化")));

  const std::string dir_name = LarkspireKernelDirectoryName(major);
  auto dir_st = LstatAt(root_fd.get(), dir_name);
  if (!dir_st) {
    if (dir_st.error().Is(base::ErrNotExist)) return Out{};
    return base::Fail(dir_st.error());
  }
  if (!S_ISDIR(dir_st->st_mode)) return base::Fail(base::Error::New("内核版本路径必须是普通目录"));
  auto dir_fd =
      OpenDirHandleAtChecked(root_fd.get(), dir_name, *dir_st, base::Error::New("读取内核版本信息时目录发生变化"));
  if (!dir_fd) return base::Fail(dir_fd.error());

  auto file_st = LstatAt(dir_fd->get(), std::string(kRevisionFileName));
  if (!file_st) {
    if (file_st.error().Is(base::ErrNotExist)) return Out{};
    return base::Fail(file_st.error());
  }
  if (!S_ISREG(file_st->st_mode) || file_st->st_size > static_cast<off_t>(kMaxRevisionBytes)) {
    return base::Fail(base::Error::New("内核版本记录不是有效的普通文件"));
  }
  BeforeOpen(std::string(kRevisionFileName));
  WRENMOOR_ASSIGN_OR_RETURN(auto file_fd,
                            base::OpenBeneath(dir_fd->get(), std::string(kRevisionFileName), O_RDONLY | O_NONBLOCK));
  struct stat opened {};
  if (::fstat(file_fd.get(), &opened) != 0 || !SameFile(opened, *file_st) || !S_ISREG(opened.st_mode)) {
    return base::Fail(base::Error::New("读取内核版本信息时记录文件发生变化"));
  }
  std::string data(kMaxRevisionBytes + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(file_fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", root / dir_name / kRevisionFileName, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxRevisionBytes) return base::Fail(base::Error::New("内核版本记录超过允许大小"));
  data.resize(got);

  LarkspireKernelRevision record;
  if (auto err = jsonutil::DecodeInto(data, record, {.case_insensitive = true})) {
    return base::Fail(base::Errorf("读取内核版本记录：%w", err));
  }
  if (record.version != version || !ValidLarkspireReleaseDate(record.release_date)) {
    return base::Fail(base::Error::New("内核版本记录的版本或发布批次日期无效"));
  }
  LarkspireDownload digests;
  digests.md5 = record.md5;
  digests.sha256 = record.sha256;
  if (auto err = ValidateLarkspireArchiveDigests(digests)) return base::Fail(err);
  return Out{std::move(record)};
}

base::Result<std::int64_t> LarkspireKernelCompatibilityReleaseDate(const Distribution& distribution,
                                                                   const fs::path& root, std::string_view version) {
  auto record = ReadLarkspireKernelRevision(root, version);
  if (!record) return base::Fail(record.error());
  if (*record) return (*record)->release_date;
  auto rows = NativeLarkspireKernelCatalog(distribution, {}, "darwin", "arm64");
  if (!rows) return base::Fail(rows.error());
  for (const auto& row : *rows) {
    if (row.version == version) return row.release_date;
  }
  return std::int64_t{0};
}

}  // namespace wrenmoor::browser::kernelfiles
