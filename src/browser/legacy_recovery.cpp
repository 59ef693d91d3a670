#include "browser/legacy_recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "base/files.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "browser/archive.h"
#include "browser/kernelfiles/fsutil.h"
#include "browser/kernelfiles/kernel_dirs.h"
#include "browser/kernelfiles/vendor_markers.h"
#include "browser/kernelfiles/zip_directory.h"

namespace wrenmoor::browser {

namespace fs = std::filesystem;
namespace kf = kernelfiles;
using Revision = kf::LarkspireKernelRevision;

namespace {

constexpr std::size_t kHashChunk = 256 * 1024;

const base::Error& FileChanged() {
  static const base::Error err = base::Error::New("识别内核版本期间不可变文件发生变化");
  return err;
}

base::Result<std::vector<std::string>> SortedNames(int dir_fd, const std::string& rel) {
  std::vector<std::string> names;
  auto collect = [&](std::string_view name, unsigned char) {
    names.emplace_back(name);
    return true;
  };
  if (auto err = base::ForEachDirEntry(dir_fd, rel, "readdir", collect)) return base::Fail(err);
  std::sort(names.begin(), names.end());
  return names;
}

// The CRC-32 of an open file, the token checked before every read.
base::Result<std::uint32_t> HashFile(const base::CancelToken& ctx, int fd, const std::string& rel,
                                     std::vector<char>& buf, std::uint64_t* read_bytes) {
  std::uint32_t crc = 0;
  *read_bytes = 0;
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(err);
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", rel, errno));
    }
    if (n == 0) return crc;
    crc = kf::Crc32(crc, std::string_view(buf.data(), static_cast<std::size_t>(n)));
    *read_bytes += static_cast<std::uint64_t>(n);
  }
}

class TreeMatch {
 public:
  TreeMatch(const base::CancelToken& ctx, int root_fd, const LegacyArchiveManifest& manifest,
            LegacyObservations& observations)
      : ctx_(ctx), root_fd_(root_fd), manifest_(manifest), observations_(observations), buf_(kHashChunk) {}

  // False at the first difference.
  base::Result<bool> Directory(int dir_fd, const std::string& rel_dir) {
    WRENMOOR_ASSIGN_OR_RETURN(auto names, SortedNames(dir_fd, rel_dir.empty() ? "." : rel_dir));
    for (const auto& name : names) {
      if (auto err = ctx_.Err()) return base::Fail(err);
      const std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      if (kf::IgnoredLarkspireLegacyPath(rel)) continue;
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::Fail(base::PathError("lstat", rel, errno));
      }
      if (S_ISDIR(st.st_mode)) {
        base::UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) return base::Fail(base::PathError("open", rel, errno));
        WRENMOOR_ASSIGN_OR_RETURN(auto same, Directory(sub.get(), rel));
        if (!same) return false;
        continue;
      }
      auto it = manifest_.entries.find(rel);
      if (it == manifest_.entries.end()) return false;
      seen_.insert(rel);
      WRENMOOR_ASSIGN_OR_RETURN(auto same, Entry(dir_fd, name, rel, st, it->second));
      if (!same) return false;
    }
    return true;
  }

  std::size_t seen() const { return seen_.size(); }

 private:
  base::Result<bool> Entry(int dir_fd, const std::string& name, const std::string& rel, const struct stat& st,
                           const LegacyArchiveEntry& expected) {
    if (S_ISLNK(expected.mode)) {
      if (!S_ISLNK(st.st_mode)) return false;
      std::string target(kMaxLinkTarget + 1, '\0');
      ssize_t n = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
      if (n < 0) return base::Fail(base::PathError("readlink", rel, errno));
      target.resize(static_cast<std::size_t>(n));
      // A link that leaves the tree or leads nowhere is an error, not a difference.
      if (auto followed = kf::StatBeneath(root_fd_, rel); !followed) return base::Fail(followed.error());
      return target == expected.link;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (!S_ISREG(st.st_mode) || size != expected.size || size > kMaxRecoveredFileSize ||
        total_ + size > kMaxRecoveredTreeSize) {
      return false;
    }
    total_ += size;
    if (auto it = observations_.find(rel); it != observations_.end() && kf::SameUnchangedFile(it->second.status, st)) {
      return it->second.crc == expected.crc;
    }
    base::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return base::Fail(base::PathError("open", rel, errno));
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !kf::SameUnchangedFile(opened, st)) return base::Fail(FileChanged());
    std::uint64_t read_bytes = 0;
    auto crc = HashFile(ctx_, fd.get(), rel, buf_, &read_bytes);
    std::vector<base::Error> errors;
    if (!crc) errors.push_back(crc.error());
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0) errors.push_back(base::PathError("stat", rel, errno));
    if (::close(fd.release()) != 0) errors.push_back(base::PathError("close", rel, errno));
    if (!errors.empty()) return base::Fail(base::Join(std::move(errors)));
    if (read_bytes != size || !kf::SameUnchangedFile(after, st)) return base::Fail(FileChanged());
    observations_[rel] = LegacyLocalFile{after, *crc};
    return *crc == expected.crc;
  }

  const base::CancelToken& ctx_;
  int root_fd_;
  const LegacyArchiveManifest& manifest_;
  LegacyObservations& observations_;
  std::vector<char> buf_;
  std::uint64_t total_ = 0;
  std::set<std::string> seen_;
};

// The row given first, then the embedded rows of its major, platform and
// architecture with another MD5.
base::Result<std::vector<kf::LarkspireDownload>> Candidates(const KernelCatalog& catalog,
                                                            const kf::LarkspireDownload& row) {
  WRENMOOR_ASSIGN_OR_RETURN(auto embedded, kf::EmbeddedLarkspireKernelCatalog(catalog.settings().distribution));
  std::vector<kf::LarkspireDownload> out{row};
  for (auto& candidate : embedded) {
    if (candidate.version == row.version && candidate.platform == row.platform && candidate.arch == row.arch &&
        !base::EqualFold(candidate.md5, row.md5)) {
      out.push_back(std::move(candidate));
    }
  }
  return out;
}

}  // namespace

base::Result<bool> MatchLarkspireLegacyArchive(const base::CancelToken& ctx, int dir_fd,
                                               const LegacyArchiveManifest& manifest,
                                               LegacyObservations& observations) {
  WRENMOOR_RETURN_IF_ERROR(kf::ValidateLarkspireLegacyBinary(dir_fd, manifest.binary));
  TreeMatch match(ctx, dir_fd, manifest, observations);
  WRENMOOR_ASSIGN_OR_RETURN(auto same, match.Directory(dir_fd, ""));
  return same && match.seen() == manifest.entries.size();
}

base::Error WriteLarkspireRecoveredRevision(int dir_fd, const Revision& record) {
  const std::string data = kf::EncodeRevision(record);
  const std::string temp = ".wrenmoor-revision-" + base::RandomHex(16) + ".tmp";
  base::UniqueFd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::PathError("open", temp, errno);
  struct RemoveTemp {
    int dir_fd;
    const std::string& name;
    base::UniqueFd& fd;
    ~RemoveTemp() {
      fd.reset();
      ::unlinkat(dir_fd, name.c_str(), 0);
    }
  } remove_temp{dir_fd, temp, fd};
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", temp, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return base::PathError("sync", temp, errno);
  if (::close(fd.release()) != 0) return base::PathError("close", temp, errno);
  const std::string name(kf::kRevisionFileName);
  if (::linkat(dir_fd, temp.c_str(), dir_fd, name.c_str(), 0) != 0) return base::PathError("link", name, errno);
  return {};
}

base::Result<std::optional<Revision>> RecoverLarkspireKernelRevision(const base::CancelToken& ctx,
                                                                     const KernelCatalog& catalog, const fs::path& root,
                                                                     const KernelGuard& guard,
                                                                     const kf::LarkspireDownload& row,
                                                                     LegacyManifestCache& cache) {
  using Out = std::optional<Revision>;
  WRENMOOR_RETURN_IF_ERROR(kf::ValidateLarkspireDownload(row, catalog.settings().distribution.host));
  WRENMOOR_ASSIGN_OR_RETURN(auto candidates, Candidates(catalog, row));
  WRENMOOR_ASSIGN_OR_RETURN(auto existing, kf::ReadLarkspireKernelRevision(root, row.version));
  if (existing) return existing;
  WRENMOOR_ASSIGN_OR_RETURN(auto major, kf::SupportedKernelMajor(row.version));
  WRENMOOR_ASSIGN_OR_RETURN(auto resolved, kf::EvalSymlinks(root));
  const fs::path target = resolved / kf::LarkspireKernelDirectoryName(major);
  WRENMOOR_ASSIGN_OR_RETURN(auto registration, InstallRegistration::Acquire(target));
  WRENMOOR_ASSIGN_OR_RETURN(auto dir, kf::OpenLarkspireLegacyKernelRoot(resolved, row.version));

  const HttpClient client = catalog.MakeClient(kRecoveryTimeout, kf::IsArchivePath);
  LegacyObservations observations;
  const kf::LarkspireDownload* match = nullptr;
  std::shared_ptr<const LegacyArchiveManifest> matched;
  for (const auto& candidate : candidates) {
    if (auto err = ctx.Err()) return base::Fail(err);
    WRENMOOR_ASSIGN_OR_RETURN(auto manifest, cache.Get(ctx, client, candidate));
    WRENMOOR_ASSIGN_OR_RETURN(auto same, MatchLarkspireLegacyArchive(ctx, dir.fd.get(), *manifest, observations));
    if (!same) continue;
    if (match && (match->release_date != candidate.release_date || !base::EqualFold(match->md5, candidate.md5))) {
      return Out{};  // more than one batch fits
    }
    match = &candidate;
    matched = std::move(manifest);
  }
  if (!match) return Out{};

  if (auto err = ctx.Err()) return base::Fail(err);
  ReleaseFunc release;
  struct Releaser {
    ReleaseFunc& f;
    ~Releaser() {
      if (f) f();
    }
  } releaser{release};
  if (guard) {
    WRENMOOR_ASSIGN_OR_RETURN(release, guard());
    if (!release) return base::Fail(base::Error::New("内核版本识别保护锁没有释放函数"));
  }
  if (auto err = ctx.Err()) return base::Fail(err);

  auto now = kf::Lstat(target);
  if (!now || !S_ISDIR(now->st_mode) || !kf::SameFile(*now, dir.status)) {
    return base::Fail(base::Error::New("识别内核版本期间安装目录发生变化"));
  }
  for (const auto& [rel, seen] : observations) {
    auto st = kf::LstatAt(dir.fd.get(), rel);
    if (!st || !kf::SameUnchangedFile(*st, seen.status)) return base::Fail(FileChanged());
  }
  WRENMOOR_ASSIGN_OR_RETURN(auto still, MatchLarkspireLegacyArchive(ctx, dir.fd.get(), *matched, observations));
  if (!still) return base::Fail(base::Error::New("识别内核版本期间不可变文件集合发生变化"));

  const Revision record = kf::RevisionOf(*match);
  if (auto err = WriteLarkspireRecoveredRevision(dir.fd.get(), record)) {
    if (err.Is(base::ErrExist)) return kf::ReadLarkspireKernelRevision(resolved, row.version);
    return base::Fail(err);
  }
  return Out{record};
}

}  // namespace wrenmoor::browser
