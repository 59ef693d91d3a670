#include "browser/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/files.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "browser/kernelfiles/fsutil.h"
#include "browser/kernelfiles/kernel_dirs.h"
#include "browser/kernelfiles/zip_directory.h"

namespace wrenmoor::browser {

namespace fs = std::filesystem;
using kernelfiles::CleanSlashPath;

namespace {

constexpr std::size_t kReadBlock = 1024 * 1024;

// Calls `f` with every "/"-separated element of `name` until it returns true.
template <typename F>
bool AnyElement(std::string_view name, F f) {
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    if (f(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start))) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool IsReservedElement(std::string_view element) {
  const std::string_view stem = element.substr(0, element.find('.'));
  auto is = [&](std::string_view word) {
    if (stem.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (std::toupper(static_cast<unsigned char>(stem[i])) != word[i]) return false;
    }
    return true;
  };
  if (stem.size() == 3 && (is("CON") || is("PRN") || is("AUX") || is("NUL"))) return true;
  return stem.size() == 4 && (is("COM") || is("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

bool ValidRelativePath(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  return !AnyElement(name, [](std::string_view e) { return e.empty() || e == "." || e == ".."; });
}

struct CheckedEntry {
  std::string name;
  mode_t mode = 0;
  std::uint64_t size = 0;
};

// Creates `dir` and its missing parents with mode 0755 (the umask aside).
base::Error MakeDirs0755(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::PathError("mkdir", dir, ec.value());
  return {};
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

base::Error ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return base::Error::New(std::string("zip: ") + (text ? text : "read error"));
}

base::Error ExtractFile(const base::CancelToken& ctx, archive* a, const CheckedEntry& entry, const fs::path& path,
                        const std::function<void(std::int64_t)>& on_bytes) {
  const mode_t perm = (entry.mode & 0777) | 0600;
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
  if (!fd.valid()) return base::PathError("open", path, errno);
  std::uint64_t written = 0;
  for (;;) {
    if (auto err = ctx.Err()) return err;
    // libarchive's own buffer, at most one block of it: an entry that
    // inflates beyond its declared size is caught in the block that passes
    // it, before any of that block is written.
    const void* block = nullptr;
    std::size_t n = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(a, &block, &n, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return ArchiveError(a);
    if (offset < 0 || static_cast<std::uint64_t>(offset) != written) {
      return base::Errorf("安装包文件大小不一致 %q", entry.name);
    }
    if (n > entry.size - written) return base::Errorf("安装包文件大小不一致 %q", entry.name);
    written += n;
    const char* data = static_cast<const char*>(block);
    std::size_t off = 0;
    while (off < n) {
      ssize_t w = ::write(fd.get(), data + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::PathError("write", path, errno);
      }
      off += static_cast<std::size_t>(w);
      on_bytes(w);
    }
  }
  if (written != entry.size) return base::Errorf("安装包文件大小不一致 %q", entry.name);
  if (::fchmod(fd.get(), perm) != 0) return base::PathError("chmod", path, errno);
  if (::close(fd.release()) != 0) return base::PathError("close", path, errno);
  return {};
}

base::Error MakeLinkParents(const fs::path& destination, std::string_view parent) {
  if (parent.empty() || parent == ".") return {};
  fs::path current = destination;
  for (const auto& element : base::Split(parent, "/")) {
    current /= element;
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) return base::PathError("lstat", current, errno);
      if (::mkdir(current.c_str(), 0755) != 0) return base::PathError("mkdir", current, errno);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return base::Error::New("安装包符号链接的父路径不是普通目录");
  }
  return {};
}

std::string ParentOf(std::string_view name) {
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(name.substr(0, slash));
}

base::Error ExtractLink(const CheckedEntry& entry, const std::string& target, const fs::path& destination) {
  if (entry.size > kMaxLinkTarget || target.size() > kMaxLinkTarget) {
    return base::Error::New("安装包符号链接长度超过限制");
  }
  if (target.empty() || target.front() == '/' ||
      target.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) {
    return base::Errorf("安装包符号链接目标不安全 %q", entry.name);
  }
  const std::string parent = ParentOf(entry.name);
  const std::string joined = CleanSlashPath(parent.empty() ? target : parent + "/" + target);
  if (joined == ".." || joined.starts_with("../")) return base::Errorf("安装包符号链接越界 %q", entry.name);
  if (auto err = MakeLinkParents(destination, parent)) return err;
  const fs::path link = destination / entry.name;
  while (::symlink(target.c_str(), link.c_str()) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    return base::Error::Wrapping("symlink " + target + " " + link.string() + ": " + std::strerror(e),
                                 {base::PathError("symlink", link, e)});
  }
  return {};
}

base::Result<std::vector<CheckedEntry>> CheckDirectory(const fs::path& archive_path, std::uint64_t* total) {
  base::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::PathError("open", archive_path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", archive_path, errno));
  const int raw = fd.get();
  kernelfiles::ReadAtFunc read = [raw, &archive_path](char* buf, std::size_t n,
                                                      std::uint64_t off) -> base::Result<std::size_t> {
    for (;;) {
      ssize_t got = ::pread(raw, buf, n, static_cast<off_t>(off));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return base::Fail(base::PathError("read", archive_path, errno));
    }
  };
  auto dir = kernelfiles::ReadZipDirectory(read, static_cast<std::uint64_t>(st.st_size), false, kMaxArchiveEntries,
                                           static_cast<std::uint64_t>(st.st_size));
  if (!dir) {
    if (dir.error().Is(kernelfiles::ErrZipTooLarge)) return base::Fail(base::Error::New("安装包文件数量过多"));
    return base::Fail(dir.error());
  }
  if (dir->entries.size() > kMaxArchiveEntries) return base::Fail(base::Error::New("安装包文件数量过多"));

  std::vector<CheckedEntry> out;
  out.reserve(dir->entries.size());
  std::unordered_set<std::string> seen;
  seen.reserve(dir->entries.size());
  std::set<std::string> links;
  *total = 0;
  for (const auto& e : dir->entries) {
    WRENMOOR_ASSIGN_OR_RETURN(auto name, SafeLarkspireArchiveName(e.name));
    if (!seen.insert(name).second) return base::Fail(base::Errorf("安装包包含重复路径 %q", name));
    if (e.uncompressed_size > kMaxEntrySize || *total + e.uncompressed_size > kMaxUnpackedSize) {
      return base::Fail(base::Error::New("安装包解压大小超过限制"));
    }
    *total += e.uncompressed_size;
    const mode_t mode = e.Mode();
    if (S_ISLNK(mode)) {
      links.insert(name);
      // Link targets are read whole: a long one is refused before any write.
      if (e.uncompressed_size > kMaxLinkTarget) return base::Fail(base::Error::New("安装包符号链接长度超过限制"));
    } else if (!S_ISREG(mode) && !S_ISDIR(mode)) {
      return base::Fail(base::Errorf("安装包包含不支持的文件类型 %q", e.name));
    }
    out.push_back({name, mode, e.uncompressed_size});
  }
  for (const auto& entry : out) {
    if (links.empty()) break;
    for (std::string parent = ParentOf(entry.name); !parent.empty(); parent = ParentOf(parent)) {
      if (links.contains(parent)) return base::Fail(base::Errorf("安装包路径穿过符号链接 %q", entry.name));
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> SafeLarkspireArchiveName(std::string_view stored) {
  std::string_view name = stored;
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (!ValidRelativePath(name) || name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos ||
      AnyElement(name, [](std::string_view e) { return e.back() == '.' || e.back() == ' '; })) {
    return base::Fail(base::Errorf("安装包包含不安全路径 %q", std::string(stored)));
  }
  if (AnyElement(name, IsReservedElement)) {
    return base::Fail(base::Errorf("安装包包含保留路径 %q", std::string(stored)));
  }
  return std::string(name);
}

base::Error ExtractLarkspireKernelWithProgress(const base::CancelToken& ctx, const fs::path& archive_path,
                                               const fs::path& destination, const ExtractProgress& progress) {
  std::uint64_t total = 0;
  auto checked = CheckDirectory(archive_path, &total);
  if (!checked) return checked.error();
  std::unordered_map<std::string_view, std::size_t> by_name;
  by_name.reserve(checked->size());
  for (std::size_t i = 0; i < checked->size(); ++i) by_name.emplace((*checked)[i].name, i);

  if (auto err = MakeDirs0755(destination)) return err;
  std::int64_t done = 0;
  auto report = [&] {
    if (progress) progress(done, static_cast<std::int64_t>(total));
  };
  report();

  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), kReadBlock) != ARCHIVE_OK) return ArchiveError(a.get());
  struct PendingLink {
    const CheckedEntry* entry;
    std::string target;
  };
  std::vector<PendingLink> links;
  std::vector<bool> extracted(checked->size());
  std::size_t extracted_count = 0;
  // Directories made so far (names relative to the destination): each is
  // made once however its files are spread over the archive.
  std::unordered_set<std::string> made;
  auto make_dirs = [&](std::string_view rel) -> base::Error {
    if (rel.empty() || made.contains(std::string(rel))) return {};
    if (auto err = MakeDirs0755(destination / rel)) return err;
    for (std::string dir(rel); !dir.empty() && made.insert(dir).second; dir = ParentOf(dir)) {
    }
    return {};
  };
  for (;;) {
    if (auto err = ctx.Err()) return err;
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return ArchiveError(a.get());
    const char* raw_name = archive_entry_pathname_utf8(e);
    if (!raw_name) raw_name = archive_entry_pathname(e);
    auto name = SafeLarkspireArchiveName(raw_name ? raw_name : "");
    if (!name) return name.error();
    auto it = by_name.find(*name);
    if (it == by_name.end() || extracted[it->second]) {
      return base::Errorf("安装包包含不安全路径 %q", std::string(raw_name ? raw_name : ""));
    }
    extracted[it->second] = true;
    ++extracted_count;
    const CheckedEntry& entry = (*checked)[it->second];
    const mode_t type = archive_entry_filetype(e);
    if ((S_ISLNK(entry.mode) && type != AE_IFLNK) || (S_ISDIR(entry.mode) && type != AE_IFDIR) ||
        (S_ISREG(entry.mode) && type != AE_IFREG)) {
      return base::Errorf("安装包包含不支持的文件类型 %q", entry.name);
    }
    if (S_ISLNK(entry.mode)) {
      const char* target = archive_entry_symlink_utf8(e);
      if (!target) target = archive_entry_symlink(e);
      links.push_back({&entry, target ? target : ""});
      continue;
    }
    if (S_ISDIR(entry.mode)) {
      if (auto err = make_dirs(entry.name)) return err;
      continue;
    }
    if (auto err = make_dirs(ParentOf(entry.name))) return err;
    const fs::path path = destination / entry.name;
    auto on_bytes = [&](std::int64_t n) {
      done += n;
      report();
    };
    if (auto err = ExtractFile(ctx, a.get(), entry, path, on_bytes)) return err;
  }
  if (extracted_count != checked->size())
    return base::Error::Wrapping("zip: entries missing", {kernelfiles::ErrZipFormat});
  for (const auto& link : links) {
    if (auto err = ctx.Err()) return err;
    if (auto err = ExtractLink(*link.entry, link.target, destination)) return err;
    done += static_cast<std::int64_t>(link.entry->size);
    report();
  }
  return kernelfiles::ValidateLarkspireInstallLinks(destination);
}

base::Result<InstallBundle> LarkspireInstallBundle(const fs::path& unpacked, std::string_view platform) {
  const std::string_view executable = kernelfiles::LarkspirePackageExecutable(platform);
  if (executable.empty()) return base::Fail(base::Error::New("不支持的 Larkspire 安装包平台"));
  std::vector<fs::path> candidates{unpacked};
  std::error_code ec;
  std::vector<fs::path> subdirs;
  for (fs::directory_iterator it(unpacked, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (name.starts_with("__") || it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
    subdirs.push_back(it->path());
  }
  if (ec) return base::Fail(base::PathError("open", unpacked, ec.value()));
  std::sort(subdirs.begin(), subdirs.end());
  candidates.insert(candidates.end(), subdirs.begin(), subdirs.end());
  for (const auto& candidate : candidates) {
    struct stat st {};
    if (::lstat((candidate / executable).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      return InstallBundle{candidate, std::string(executable)};
    }
  }
  return base::Fail(base::Errorf("安装包没有找到有效的 %s", std::string(executable)));
}

base::Error RepairLarkspireExecutableModes(const fs::path& bundle, std::string_view executable,
                                           std::string_view platform) {
  if (platform == "windows") return {};
  std::error_code ec;
  // The walk's paths all begin with the bundle's own.
  const std::size_t prefix = bundle.native().size() + (bundle.native().ends_with('/') ? 0 : 1);
  for (fs::recursive_directory_iterator it(bundle, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string_view path = it->path().native();
    const std::string_view rel = path.size() > prefix ? path.substr(prefix) : std::string_view();
    const std::size_t slash = rel.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
    const std::string_view name = rel.substr(slash + 1);
    const bool wanted = rel == executable || dir.ends_with("/Contents/MacOS") || dir.ends_with("/Helpers") ||
                        name == "chrome_crashpad_handler" || name == "chrome-sandbox";
    if (!wanted) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return base::PathError("lstat", it->path(), errno);
    if (!S_ISREG(st.st_mode)) continue;
    if (::chmod(it->path().c_str(), (st.st_mode & 0777) | 0755) != 0)
      return base::PathError("chmod", it->path(), errno);
  }
  if (ec) return base::PathError("walk", bundle, ec.value());
  return {};
}

}  // namespace wrenmoor::browser
