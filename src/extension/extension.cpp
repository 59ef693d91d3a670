#include "extension/extension.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <vector>

#include "base/files.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "browser/archive.h"
#include "browser/kernelfiles/zip_directory.h"
#include "extension/crx.h"
#include "jsonutil/record.h"

namespace wrenmoor::extension {

namespace fs = std::filesystem;
namespace kf = browser::kernelfiles;

constexpr auto JsonFields(jsonutil::Tag<Manifest>) {
  return std::tuple{jsonutil::Field("name", &Manifest::name),
                    jsonutil::Field("version", &Manifest::version),
                    jsonutil::Field("description", &Manifest::description),
                    jsonutil::Field("author", &Manifest::author),
                    jsonutil::Field("homepage_url", &Manifest::homepage_url),
                    jsonutil::Field("manifest_version", &Manifest::manifest_version),
                    jsonutil::Field("default_locale", &Manifest::default_locale),
                    jsonutil::Field("icons", &Manifest::icons)};
}

namespace {

// Manifests and message files are read whole; a package's own text files
// stay far below this.
constexpr std::size_t kMaxTextEntry = 8u << 20;
constexpr std::size_t kCopyChunk = 64 * 1024;

struct ZipArchive {
  base::UniqueFd fd;
  std::uint64_t size = 0;
  kf::ZipDirectory directory;
  kf::ReadAtFunc read;
};

base::Result<std::unique_ptr<ZipArchive>> OpenZip(const fs::path& path) {
  auto zip = std::make_unique<ZipArchive>();
  zip->fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!zip->fd.valid()) return base::Fail(base::PathError("open", path, errno));
  struct stat st {};
  if (::fstat(zip->fd.get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  zip->size = static_cast<std::uint64_t>(st.st_size);
  const int raw = zip->fd.get();
  zip->read = [raw, path](char* buf, std::size_t n, std::uint64_t off) -> base::Result<std::size_t> {
    for (;;) {
      const ssize_t got = ::pread(raw, buf, n, static_cast<off_t>(off));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return base::Fail(base::PathError("read", path, errno));
    }
  };
  WRENMOOR_ASSIGN_OR_RETURN(zip->directory,
                            kf::ReadZipDirectory(zip->read, zip->size, false, browser::kMaxArchiveEntries, zip->size));
  if (zip->directory.entries.size() > browser::kMaxArchiveEntries) {
    return base::Fail(base::Error::New("extension archive has too many entries"));
  }
  // Checked on the declared sizes before anything is written; the unpacking
  // never writes past them.
  std::uint64_t total = 0;
  for (const auto& e : zip->directory.entries) {
    if (e.uncompressed_size > kMaxUnpackedExtension || total + e.uncompressed_size > kMaxUnpackedExtension) {
      return base::Fail(
          base::Errorf("extension archive unpacks beyond the size limit of %d bytes", kMaxUnpackedExtension));
    }
    if (S_ISLNK(e.Mode()) && e.uncompressed_size > browser::kMaxLinkTarget) {
      return base::Fail(base::Error::New("extension archive link target is too long"));
    }
    total += e.uncompressed_size;
  }
  if (total > kUnpackAllowance && total / kMaxUnpackRatio > zip->size) {
    return base::Fail(base::Errorf("extension archive of %d bytes unpacks to %d bytes, more than %d times its size",
                                   zip->size, total, kMaxUnpackRatio));
  }
  return zip;
}

base::Result<std::string> ReadTextEntry(const ZipArchive& zip, const kf::ZipEntry& entry) {
  if (entry.uncompressed_size > kMaxTextEntry) return base::Fail(base::Errorf("%s is too large", entry.name));
  WRENMOOR_ASSIGN_OR_RETURN(std::string text, kf::ReadZipEntry(zip.read, entry, kMaxTextEntry));
  if (text.size() != entry.uncompressed_size) return base::Fail(base::Errorf("%s is too large", entry.name));
  return text;
}

base::Result<Manifest> ReadManifest(const ZipArchive& zip) {
  for (const auto& entry : zip.directory.entries) {
    if (entry.name != "manifest.json") continue;
    WRENMOOR_ASSIGN_OR_RETURN(const std::string text, ReadTextEntry(zip, entry));
    jsonutil::DecodeOptions options;
    options.case_insensitive = true;
    Manifest manifest;
    if (auto err = jsonutil::DecodeInto(text, manifest, options)) return base::Fail(err);
    return manifest;
  }
  return base::Fail(base::Error::New("manifest.json not found in extension"));
}

std::string ResolveMessage(const ZipArchive& zip, const std::string& value, const std::string& default_locale) {
  if (value.size() <= 5 || !value.starts_with("__MSG_") || !value.ends_with("__")) return value;
  // "__MSG___" leaves no room for a key: it stands for the empty key.
  const std::string key = value.size() < 8 ? std::string() : value.substr(6, value.size() - 8);
  std::vector<std::string> locales;
  if (!default_locale.empty()) locales.push_back(default_locale);
  for (const char* l : {"en", "en_US", "en-US"}) locales.emplace_back(l);
  for (const auto& locale : locales) {
    const std::string wanted = "_locales/" + locale + "/messages.json";
    const kf::ZipEntry* found = nullptr;
    for (const auto& entry : zip.directory.entries) {
      if (base::EqualFold(entry.name, wanted)) {
        found = &entry;
        break;
      }
    }
    if (!found) continue;
    auto text = ReadTextEntry(zip, *found);
    if (!text) continue;
    auto messages = jsonutil::Parse(*text);
    if (!messages || !messages->is_object()) continue;
    for (const auto& [name, message] : messages->items()) {
      if (!base::EqualFold(name, key) || !message.is_object()) continue;
      auto it = message.find("message");
      if (it != message.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
  }
  return key;
}

std::string BestIconPath(const std::map<std::string, std::string>& icons, const fs::path& dir) {
  if (icons.empty()) return {};
  auto exists = [&](const std::string& rel) {
    struct stat st {};
    return ::stat((dir / rel).c_str(), &st) == 0;
  };
  std::vector<std::int64_t> sizes;
  for (const auto& [key, _] : icons) {
    if (auto n = base::ParseInt(key, 10, 64)) sizes.push_back(*n);
  }
  std::sort(sizes.rbegin(), sizes.rend());
  for (std::int64_t size : sizes) {
    auto it = icons.find(std::to_string(size));
    if (it != icons.end() && exists(it->second)) return it->second;
  }
  for (const auto& [_, rel] : icons) {
    if (exists(rel)) return rel;
  }
  return {};
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

base::Error ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return base::Error::New(std::string("zip: ") + (text ? text : "read error"));
}

// Writes one entry: never more than its declared size, links as files holding their text.
base::Error WriteEntry(archive* a, archive_entry* e, const kf::ZipEntry& entry, const fs::path& target) {
  const mode_t perm = entry.Mode() & 0777;
  base::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm));
  if (!fd.valid()) return base::PathError("open", target, errno);
  auto write_all = [&](const char* data, std::size_t n) -> base::Error {
    for (std::size_t off = 0; off < n;) {
      const ssize_t w = ::write(fd.get(), data + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::PathError("write", target, errno);
      }
      off += static_cast<std::size_t>(w);
    }
    return {};
  };
  base::Error err;
  if (archive_entry_filetype(e) == AE_IFLNK) {
    const char* link = archive_entry_symlink_utf8(e);
    if (!link) link = archive_entry_symlink(e);
    const std::string text = link ? link : "";
    err = write_all(text.data(), text.size());
  } else {
    std::vector<char> buf(kCopyChunk);
    std::uint64_t written = 0;
    for (;;) {
      // One byte past the declared size is enough to catch an entry that inflates beyond it.
      const std::uint64_t want =
          std::min<std::uint64_t>(buf.size(), entry.uncompressed_size - std::min(written, entry.uncompressed_size) + 1);
      const la_ssize_t n = archive_read_data(a, buf.data(), static_cast<std::size_t>(want));
      if (n < 0) {
        err = ArchiveError(a);
        break;
      }
      if (n == 0) break;
      written += static_cast<std::uint64_t>(n);
      if (written > entry.uncompressed_size) {
        err = base::Error::New("entry is larger than its declared size");
        break;
      }
      if ((err = write_all(buf.data(), static_cast<std::size_t>(n)))) break;
    }
    if (!err && written != entry.uncompressed_size) err = base::Error::New("entry is shorter than its declared size");
  }
  if (::close(fd.release()) != 0) {
    base::Error closed = base::PathError("close", target, errno);
    err = err ? base::Join({err, closed}) : closed;
  }
  return err;
}

base::Error Unpack(const fs::path& zip_path, const ZipArchive& zip, const fs::path& dir) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), zip_path.c_str(), kCopyChunk) != ARCHIVE_OK) return ArchiveError(a.get());
  const std::string root = base::CleanSlashPath(dir.string());
  std::size_t index = 0;
  for (;; ++index) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return ArchiveError(a.get());
    const char* raw = archive_entry_pathname_utf8(e);
    if (!raw) raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    if (index >= zip.directory.entries.size() || zip.directory.entries[index].name != name) {
      return base::Error::Wrapping("zip: entries differ from the central directory", {kf::ErrZipFormat});
    }
    const kf::ZipEntry& entry = zip.directory.entries[index];
    const std::string target = base::CleanSlashPath(root + "/" + name);
    if (!(target + "/").starts_with(root + "/")) continue;  // outside: skipped
    std::error_code ec;
    if (entry.IsDir()) {
      fs::create_directories(target, ec);
      continue;
    }
    fs::create_directories(fs::path(target).parent_path(), ec);
    if (auto err = WriteEntry(a.get(), e, entry, target)) {
      return base::Errorf("write extension file %s: %w", name, err);
    }
  }
  if (index != zip.directory.entries.size()) {
    return base::Error::Wrapping("zip: entries differ from the central directory", {kf::ErrZipFormat});
  }
  return {};
}

base::Result<InstalledExtension> InstallZip(const fs::path& zip_path, const fs::path& extensions_dir) {
  auto opened = OpenZip(zip_path);
  if (!opened) return base::Fail(base::Errorf("open zip: %w", opened.error()));
  const ZipArchive& zip = **opened;
  auto manifest = ReadManifest(zip);
  if (!manifest) return base::Fail(base::Errorf("read manifest: %w", manifest.error()));

  std::string name = ResolveMessage(zip, manifest->name, manifest->default_locale);
  const std::string description = ResolveMessage(zip, manifest->description, manifest->default_locale);
  if (name.empty()) name = zip_path.stem().string();
  const std::string version = manifest->version.empty() ? "0.0.0" : manifest->version;
  if (version.find('/') != std::string::npos) {
    return base::Fail(base::Errorf("extension version %q contains a path separator", version));
  }
  const std::string dir_name = SanitizeName(name) + "_" + version;
  const fs::path target = extensions_dir / dir_name;
  auto already = [&] { return base::Errorf("extension %q v%s is already installed", name, version); };
  std::error_code ec;
  if (fs::is_directory(target, ec)) return base::Fail(already());
  fs::create_directories(extensions_dir, ec);
  if (ec) return base::Fail(base::PathError("mkdir", extensions_dir, ec.value()));

  // Unpacked beside the target and moved in whole, so that a failure leaves nothing behind.
  const fs::path staging = extensions_dir / (".staging-" + base::RandomHex(8));
  if (::mkdir(staging.c_str(), 0755) != 0) return base::Fail(base::PathError("mkdir", staging, errno));
  auto discard = [&] { fs::remove_all(staging, ec); };
  if (auto err = Unpack(zip_path, zip, staging)) {
    discard();
    return base::Fail(err);
  }
  if (auto err = base::RenameNoReplace(staging, target)) {
    discard();
    if (err.Is(base::ErrExist) || fs::is_directory(target, ec)) return base::Fail(already());
    return base::Fail(err);
  }

  InstalledExtension out;
  out.name = name;
  out.version = version;
  out.description = description;
  out.author = manifest->AuthorString();
  out.homepage_url = manifest->homepage_url;
  out.path = target.string();
  out.icon_path = BestIconPath(manifest->icons, target);
  out.manifest_version = manifest->manifest_version;
  return out;
}

base::Result<InstalledExtension> InstallCRX(const fs::path& package, const fs::path& extensions_dir) {
  std::string temp_name = (fs::temp_directory_path() / "crx-XXXXXX.zip").string();
  base::UniqueFd temp;
  bool made = false;
  auto open_temp = [&]() -> base::Result<int> {
    const int fd = ::mkstemps(temp_name.data(), 4);
    if (fd < 0) return base::Fail(base::PathError("open", temp_name, errno));
    temp.reset(fd);
    made = true;
    return fd;
  };
  base::Error err = CopyVerifiedCrxPayload(package, open_temp);
  if (!err && ::close(temp.release()) != 0) {
    err = base::Errorf("write temporary CRX archive: %w", base::PathError("close", temp_name, errno));
  }
  temp.reset();
  if (err) {
    if (made) ::unlink(temp_name.c_str());
    return base::Fail(err);
  }
  auto installed = InstallZip(temp_name, extensions_dir);
  ::unlink(temp_name.c_str());
  return installed;
}

}  // namespace

std::string Manifest::AuthorString() const {
  if (author.is_string()) return author.get<std::string>();
  if (author.is_object()) {
    auto it = author.find("name");
    if (it != author.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

std::string SanitizeName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const char c = name[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += c;
      ++i;
      continue;
    }
    out += '_';
    i += base::utf8::DecodeRune(name.substr(i)).size;
  }
  if (out.size() > 64) out.resize(64);
  return out;
}

base::Result<InstalledExtension> Install(const fs::path& package, const fs::path& extensions_dir) {
  const std::string file = package.filename().string();
  const auto dot = file.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : base::ToLower(file.substr(dot));
  if (ext == ".crx") return InstallCRX(package, extensions_dir);
  if (ext == ".zip") return InstallZip(package, extensions_dir);
  return base::Fail(base::Errorf("unsupported extension format: %s", ext));
}

}  // namespace wrenmoor::extension
