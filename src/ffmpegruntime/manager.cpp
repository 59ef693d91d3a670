#include "ffmpegruntime/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/base64.h"
#include "base/files.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "browser/http_client.h"

namespace wrenmoor::ffmpegruntime {

namespace fs = std::filesystem;

namespace {

// Byte limit for reading a selection file, which Activate fills with one version and a newline.
constexpr std::size_t kMaxSelection = 128;
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/153.0.0.0 "
    "Safari/537.36";

// Runs its function when it goes out of scope.
struct Deferred {
  // Callers often capture locals by reference here, so a Deferred must be declared after what its
  // function uses: locals are destroyed in reverse order, and the function then still finds them
  // alive.
  std::function<void()> fn;
  ~Deferred() {
    if (fn) fn();
  }
};

// Errors are dropped because callers use this for cleanup, where the path may already be gone,
// such as a staging directory that has been renamed into place.
void RemoveTree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// lstat: 0 or the errno.
int Examine(const fs::path& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0 ? 0 : errno; }

// Because Examine uses lstat, a symbolic link to a directory does not count. The installation
// checks rely on this to refuse a tree whose parts point elsewhere.
bool RealDirectory(const fs::path& path) {
  struct stat st {};
  return Examine(path, st) == 0 && S_ISDIR(st.st_mode);
}

// Maps a platform to the service's own name for it. The last return takes whatever is left over,
// so a newly supported platform needs its own line here or it would be asked for as linux-arm64.
std::string ServiceSystem(std::string_view platform) {
  if (platform == "darwin-arm64") return "arm64";
  if (platform == "darwin-amd64") return "mac";
  if (platform == "windows-amd64") return "x64";
  if (platform == "windows-386") return "x86";
  if (platform == "linux-amd64") return "linux-x64";
  return "linux-arm64";
}

// Empty entries are dropped first, so callers can pass the result of a rollback without checking
// whether it failed. A single error is returned unwrapped and keeps its identity for later
// comparisons.
base::Error Joined(std::vector<base::Error> errors) {
  std::erase_if(errors, [](const base::Error& e) { return !e; });
  if (errors.empty()) return {};
  if (errors.size() == 1) return errors[0];
  return base::Join(std::move(errors));
}

// Writes `data` to the new file `path` (mode 0600), synced and closed.
base::Error WriteNewFile(const fs::path& path, std::string_view data) {
  // O_EXCL makes an existing name fail with EEXIST instead of being overwritten, so callers need a
  // fresh path. A failed write can leave a partial file behind; the callers remove it, or the
  // directory around it.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::PathError("open", path, errno);
  std::vector<base::Error> errors;
  for (std::size_t off = 0; off < data.size();) {
    const ssize_t w = ::write(fd.get(), data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      errors.push_back(base::PathError("write", path, errno));
      break;
    }
    // A write may take fewer bytes than offered. With 10 bytes and a first write of 4, off becomes
    // 4 and the next round offers the remaining 6.
    off += static_cast<std::size_t>(w);
  }
  if (::fsync(fd.get()) != 0) errors.push_back(base::PathError("sync", path, errno));
  // release() gives up ownership before the close, so the destructor does not close the same
  // descriptor again, and a close error can still be reported.
  if (::close(fd.release()) != 0) errors.push_back(base::PathError("close", path, errno));
  return Joined(std::move(errors));
}

// A fresh name in `dir` for `prefix` and a random part, with a directory made and removed again.
base::Result<fs::path> FreshName(const fs::path& dir, const std::string& prefix) {
  // The mkdir fails if the name is taken or the directory cannot be written to. It is undone at
  // once because callers rename a directory to this name. Nothing holds the name after the return.
  const fs::path path = dir / (prefix + base::RandomHex(8));
  if (::mkdir(path.c_str(), 0700) != 0) return base::Fail(base::PathError("mkdir", path, errno));
  ::rmdir(path.c_str());
  return path;
}

// verifyFile: a positive size demands exactly that many bytes, a negative one at most its absolute value.
base::Error VerifyFile(const fs::path& path, std::int64_t size, const std::string& sha256) {
  // The sign of size picks the rule and allowed holds the number: 100 means exactly 100 bytes,
  // -100 means 0 to 100 bytes, and 0 accepts only an empty file.
  const std::uint64_t allowed = static_cast<std::uint64_t>(size < 0 ? -size : size);
  struct stat st {};
  // The cheap check comes first, so a file of the wrong size or type is refused without being
  // read.
  if (Examine(path, st) != 0 || !S_ISREG(st.st_mode) ||
      (size > 0 ? static_cast<std::uint64_t>(st.st_size) != allowed
                : static_cast<std::uint64_t>(st.st_size) > allowed)) {
    return Detail(ErrIntegrity, "file size");
  }
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::PathError("open", path, errno);
  base::Sha256Stream hash;
  std::vector<char> buf(1 << 20);
  std::uint64_t count = 0;
  while (count <= allowed) {
    // Reads up to one byte more than allowed, so that a file that has grown since the lstat is
    // noticed without hashing all of it. With allowed at 100, the first read asks for 101 bytes;
    // if it gets them, count is 101, the loop ends and the check below fails.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), allowed + 1 - count));
    const ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("read", path, errno);
    }
    if (n == 0) break;
    hash.Update(buf.data(), static_cast<std::size_t>(n));
    count += static_cast<std::uint64_t>(n);
  }
  const std::string hex = hash.Hex();
  // The size is tested again on the bytes actually read, since the lstat above described the path
  // at an earlier moment.
  if ((size > 0 ? count != allowed : count > allowed) || !DigestMatches(hex, sha256)) {
    return Detail(ErrIntegrity, "SHA-256");
  }
  return {};
}

browser::HttpClientOptions DownloadClient(const Settings& s) {
  browser::HttpClientOptions o;
  o.timeout = s.download_timeout;
  o.ca_file = s.ca_file;
  // Copied so that the policy closure owns its hosts and does not depend on how long the Settings
  // object lives.
  const DownloadHosts hosts = s.hosts;
  // Every redirect target must pass the same host check as a catalog URL; checking just the first
  // URL would let an allowed host send the download anywhere.
  o.redirect_policy = [hosts](const std::string& next, int requests) -> base::Error {
    if (requests >= 5) return base::Error::New("FFmpeg runtime download has too many redirects");
    if (ValidateDownloadURL(next, hosts))
      return base::Error::New("FFmpeg runtime download redirect host is not allowed");
    return {};
  };
  return o;
}

}  // namespace

// Compares path text only and never touches the disk, so symbolic links are not followed. For base
// /a/b, the target /a/b/c gives "c" and is inside, /a/b itself gives "." and is inside, and /a/bc
// gives "../bc" and is outside. A child named "..x" is still inside, which is why the test looks
// for "../" with the slash. Mixing an absolute and a relative path gives an empty result and
// false.
bool PathContains(const fs::path& base, const fs::path& target) {
  const fs::path rel = target.lexically_normal().lexically_relative(base.lexically_normal());
  if (rel.empty()) return false;
  const std::string text = rel.string();
  return text != ".." && !text.starts_with("../");
}

// Waits until it can create lock_dir and returns the function that releases it. The lock is the
// directory itself: mkdir either creates it or fails with EEXIST, so two processes cannot both
// succeed. The wait ends only with the lock, an error or the end of ctx. The parent directory must
// exist already.
base::Result<std::function<void()>> AcquireLock(const Context& ctx, const fs::path& lock_dir) {
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(err);
    if (::mkdir(lock_dir.c_str(), 0700) == 0) {
      // If the owner file cannot be written the lock is given back at once; otherwise others would
      // wait for the directory to grow old.
      if (auto err = WriteNewFile(lock_dir / "owner", std::to_string(::getpid()))) {
        RemoveTree(lock_dir);
        return base::Fail(err);
      }
      return std::function<void()>([lock_dir] { RemoveTree(lock_dir); });
    }
    if (errno != EEXIST) return base::Fail(base::PathError("mkdir", lock_dir, errno));
    struct stat st {};
    const int e = Examine(lock_dir, st);
    // The holder released the lock between the mkdir and the lstat, so try again straight away.
    if (e == ENOENT) continue;
    if (e != 0 || !S_ISDIR(st.st_mode))
      return base::Fail(base::Error::New("FFmpeg runtime installation lock is invalid"));
    const auto modified =
        std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    // A lock counts as abandoned once its directory is more than an hour unchanged. Nothing renews
    // it while it is held, so work under the lock has to stay well below that; Install's context
    // ends after 20 minutes. A time in the future gives a negative age and counts as held.
    if (std::chrono::system_clock::now() - modified <= std::chrono::hours(1)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    WRENMOOR_ASSIGN_OR_RETURN(const fs::path stale, FreshName(lock_dir.parent_path(), ".stale-lock-"));
    // Renaming first takes the old lock off its name in one step, instead of emptying it in place.
    // Succeeding here does not grant the lock: the loop goes round and must still win the mkdir.
    // If the rename fails, the next round looks at the path afresh.
    if (::rename(lock_dir.c_str(), stale.c_str()) == 0) RemoveTree(stale);
  }
}

base::Result<Manager> Manager::New(ManagerOptions options) {
  Manager m;
  m.platform_ = options.platform.empty() ? HostPlatform() : options.platform;
  if (!KnownPlatform(m.platform_)) return base::Fail(ErrUnsupportedPlatform);
  const std::string dir = options.data_dir.string();
  // The empty test has to come first, because front() on an empty string is undefined.
  if (base::TrimSpace(dir).empty() || dir.front() != '/') {
    return base::Fail(base::Error::New("FFmpeg runtime data directory must be absolute"));
  }
  // Giving any one of the three replaces the whole set, and those not given become empty. Mixing a
  // caller's catalog with the built-in key or signature is thus not possible.
  const bool given = options.catalog || options.signature || options.public_key;
  auto settings = std::make_shared<Settings>(std::move(options.settings));
  if (given) {
    m.catalog_ = options.catalog.value_or("");
    m.signature_ = options.signature.value_or("");
    m.public_key_ = options.public_key.value_or("");
  } else {
    m.catalog_ = settings->catalog;
    m.signature_ = settings->signature;
    m.public_key_ = settings->public_key;
  }
  WRENMOOR_ASSIGN_OR_RETURN(const Catalog catalog,
                            DecodeSignedCatalog(m.catalog_, m.signature_, m.public_key_, settings->hosts));
  for (const auto& a : catalog.artifacts) {
    if (a.platform == m.platform_) {
      m.artifact_ = a;
      break;
    }
  }
  // The application's own catalog names no build for some platforms: they
  // get theirs from a refreshed catalog.
  if (!m.artifact_ && given) return base::Fail(ErrUnsupportedPlatform);
  m.data_dir_ = options.data_dir;
  // These members and settings_ must be set before LoadCachedCatalog below, which builds its path
  // from root_ and platform_ and checks against the key and the hosts.
  m.root_ = options.data_dir / "runtimes" / "ffmpeg";
  m.trash_ = std::move(options.trash);
  m.settings_ = std::move(settings);
  m.catalog_source_ = "embedded";
  if (!given) {
    // A cache that is missing, damaged or wrongly signed is no error here: the built-in catalog
    // simply stays in use. A caller's own catalog is never replaced by the cache.
    if (auto cached = m.LoadCachedCatalog()) return std::move(*cached);
  }
  return m;
}

fs::path Manager::CachePath() const { return root_ / ("catalog-" + platform_ + ".json"); }

// Publish and QuarantineAndTrash move directories through this, so a rename function in the
// settings also stands in for their rollback steps. The selection and cache files are renamed
// directly.
base::Error Manager::Rename(const fs::path& from, const fs::path& to) const {
  if (settings_->rename) return settings_->rename(from, to);
  if (::rename(from.c_str(), to.c_str()) != 0) return base::PathError("rename", from, errno);
  return {};
}

// Returns a copy of this manager that uses another catalog, checked with the same public key.
// Unlike the catalog New starts from, which may list several platforms, this one must hold exactly
// one artifact, and it must be for this platform.
base::Result<Manager> Manager::WithPlatformCatalog(std::string catalog, std::string signature,
                                                   std::string source) const {
  WRENMOOR_ASSIGN_OR_RETURN(const Catalog decoded,
                            DecodeSignedCatalog(catalog, signature, public_key_, settings_->hosts));
  if (decoded.artifacts.size() != 1 || decoded.artifacts[0].platform != platform_) {
    return base::Fail(Detail(ErrInvalidCatalog, "catalog does not match the requested platform"));
  }
  Manager m = *this;
  m.artifact_ = decoded.artifacts[0];
  m.catalog_ = std::move(catalog);
  m.signature_ = std::move(signature);
  m.catalog_source_ = std::move(source);
  return m;
}

// Goes from parent to child, since each mkdir makes just one level; the parent of the data
// directory must exist. With create false, a missing directory is an error.
base::Error Manager::CheckCatalogDirectories(bool create) const {
  for (const fs::path& dir : {data_dir_, data_dir_ / "runtimes", root_}) {
    struct stat st {};
    int e = Examine(dir, st);
    if (e == ENOENT && create) {
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::PathError("mkdir", dir, errno);
      // Examined again even after EEXIST, because what another process put there may not be a
      // directory.
      e = Examine(dir, st);
    }
    if (e != 0) return base::PathError("lstat", dir, e);
    if (!S_ISDIR(st.st_mode)) return Detail(ErrIntegrity, "catalog cache directory");
  }
  return {};
}

// A missing cache file is fine, as it is about to be created. Anything but a regular file, a
// symbolic link included, is refused.
base::Error Manager::CheckCatalogTarget() const {
  struct stat st {};
  const int e = Examine(CachePath(), st);
  if (e == ENOENT) return {};
  if (e != 0) return base::PathError("lstat", CachePath(), e);
  if (!S_ISREG(st.st_mode)) return Detail(ErrIntegrity, "catalog cache target");
  return {};
}

// The cache uses the receipt format and goes through WithPlatformCatalog, so its signature and
// platform are checked on every load, just as for an online catalog.
base::Result<Manager> Manager::LoadCachedCatalog() const {
  WRENMOOR_RETURN_IF_ERROR(CheckCatalogDirectories(false));
  WRENMOOR_ASSIGN_OR_RETURN(const std::string text, ReadRegularFile(CachePath(), kMaxReceiptSize));
  auto receipt = DecodeReceipt(text, true);
  if (!receipt) {
    // Depends on the exact message text from DecodeReceipt; changing it there would turn this case
    // into the general JSON error.
    const bool trailing = receipt.error().message() == "receipt trailing JSON";
    return base::Fail(Detail(ErrInvalidCatalog, trailing ? "cached catalog trailing JSON" : "cached catalog JSON"));
  }
  return WithPlatformCatalog(std::move(receipt->catalog), std::move(receipt->signature), "cache");
}

base::Error Manager::SaveCachedCatalog(const Context& ctx) const {
  WRENMOOR_RETURN_IF_ERROR(CheckCatalogDirectories(true));
  WRENMOOR_RETURN_IF_ERROR(CheckCatalogTarget());
  const std::string bytes = EncodeReceipt({catalog_, signature_});
  // The temporary file sits in the same directory as the cache, so the final rename stays on one
  // file system and readers see either the old file or the complete new one. After that rename the
  // deferred unlink finds nothing to remove.
  const fs::path temp = root_ / (".catalog-" + platform_ + "-" + base::RandomHex(8));
  const Deferred remove{[&temp] { ::unlink(temp.c_str()); }};
  WRENMOOR_RETURN_IF_ERROR(WriteNewFile(temp, bytes));
  if (auto err = ctx.Err()) return err;
  // Checked a second time because the directories or the target may have changed while the file
  // was being written.
  WRENMOOR_RETURN_IF_ERROR(CheckCatalogDirectories(false));
  WRENMOOR_RETURN_IF_ERROR(CheckCatalogTarget());
  // Only success matters here: the file must be readable within the limit LoadCachedCatalog
  // applies, or the saved cache could never be loaded.
  if (auto reread = ReadRegularFile(temp, kMaxReceiptSize); !reread) return reread.error();
  if (::rename(temp.c_str(), CachePath().c_str()) != 0) return base::PathError("rename", temp, errno);
  return {};
}

// Fetches the latest catalog for this platform, verifies it and saves it before returning a
// manager that uses it. Failing to save fails the whole refresh, and this manager stays usable as
// it was.
base::Result<Manager> Manager::RefreshCatalog(const base::CancelToken& token) const {
  const Context ctx = Context{&token}.WithTimeout(std::chrono::seconds(5));
  browser::HttpClientOptions options;
  // The request below gets the token and not ctx, so the five-second limit reaches it only through
  // this timeout, and ctx is checked once more after the response.
  options.timeout = ctx.Left(settings_->catalog_timeout);
  options.ca_file = settings_->ca_file;
  options.redirect_policy = [](const std::string&, int) {
    return base::Error::New("FFmpeg catalog redirects are not allowed");
  };
  const browser::HttpClient client(std::move(options));
  browser::HttpRequest request;
  request.url = settings_->service_base_url + "/v1/ffmpeg/latest?system=" + ServiceSystem(platform_);
  request.headers = {{"Accept", "application/json"}, {"Accept-Encoding", "identity"}, {"User-Agent", kUserAgent}};
  std::string body, signature;
  base::Error head_error;
  auto on_head = [&](const browser::HttpResponse& r) -> base::Error {
    // Each refusal is also stored in head_error, so that it can be recognised after Do returns and
    // passed on without the "fetch" prefix used for transport failures.
    if (r.status != 200) return head_error = base::Errorf("FFmpeg runtime catalog returned HTTP %d", r.status);
    if (r.content_length > static_cast<std::int64_t>(kMaxCatalogSize)) {
      return head_error = Detail(ErrInvalidCatalog, "online catalog size");
    }
    int count = 0;
    for (const auto& [name, value] : r.headers.entries()) {
      if (base::EqualFold(name, "X-Catalog-Signature")) {
        ++count;
        signature = value;
      }
    }
    // Exactly one header is required, since with several it would be unclear which signature
    // applies. 64 signature bytes make 22 base64 groups of 4 characters, padding included, which
    // is 88.
    if (count != 1 || signature.size() != 88)
      return head_error = Detail(ErrInvalidCatalog, "online catalog signature header");
    auto raw = base::DecodeBase64(signature, base::Base64Alphabet::kStandard, true);
    if (!raw || raw->size() != 64 || signature.find_first_of("\r\n") != std::string::npos) {
      return head_error = Detail(ErrInvalidCatalog, "online catalog signature encoding");
    }
    signature = std::move(*raw);
    return {};
  };
  auto on_body = [&](std::string_view chunk) -> base::Error {
    // Keeps at most one byte more than the limit, so an oversized body stays distinguishable from
    // one of exactly the limit while memory use stays bounded. The min stops the unsigned
    // subtraction from wrapping; once the body is full, it yields 0 and further chunks add
    // nothing.
    body.append(chunk.substr(0, kMaxCatalogSize + 1 - std::min(body.size(), kMaxCatalogSize + 1)));
    return {};
  };
  auto response = client.Do(token, request, on_head, on_body);
  if (!response) {
    if (response.error() == head_error) return base::Fail(head_error);
    const auto* f = response.error().As<browser::HttpFailure>();
    if (f && f->in_body) return base::Fail(base::Errorf("read FFmpeg runtime catalog: %w", response.error()));
    return base::Fail(base::Errorf("fetch FFmpeg runtime catalog: %w", response.error()));
  }
  if (auto err = ctx.Err()) return base::Fail(err);
  WRENMOOR_ASSIGN_OR_RETURN(Manager next, WithPlatformCatalog(std::move(body), std::move(signature), "online"));
  if (auto err = next.SaveCachedCatalog(ctx)) return base::Fail(base::Errorf("cache FFmpeg runtime catalog: %w", err));
  return next;
}

base::Error Manager::CheckRoot() const {
  if (!RealDirectory(root_.parent_path()) || !RealDirectory(root_))
    return Detail(ErrIntegrity, "installation directory");
  return {};
}

// Finds the signed artifact entry for an installed version from the receipt in its directory, not
// from the current catalog, so an older build stays verifiable after the catalog has moved on. The
// version becomes part of a path here; callers that read it from disk pass it through ValidVersion
// first.
base::Result<Artifact> Manager::VerifyReceipt(const std::string& version) const {
  WRENMOOR_RETURN_IF_ERROR(CheckRoot());
  const fs::path dir = root_ / version / platform_;
  if (!RealDirectory(root_ / version) || !RealDirectory(dir)) return base::Fail(ErrIntegrity);
  auto text = ReadRegularFile(dir / "verified.json", kMaxReceiptSize);
  if (!text) return base::Fail(Detail(ErrIntegrity, "receipt"));
  auto receipt = DecodeReceipt(*text, false);
  if (!receipt) return base::Fail(Detail(ErrIntegrity, "receipt JSON"));
  auto catalog = DecodeSignedCatalog(receipt->catalog, receipt->signature, public_key_, settings_->hosts);
  if (!catalog) return base::Fail(Detail(ErrIntegrity, "receipt signature"));
  for (const auto& a : catalog->artifacts) {
    if (a.platform == platform_ && a.version == version) return a;
  }
  return base::Fail(Detail(ErrIntegrity, "receipt platform"));
}

// Adds the file contents to the receipt check: binary hash, architecture and licence. It reads the
// whole binary each time, so GetStatus and Resolve cost as much as hashing it.
base::Result<Artifact> Manager::VerifyVersion(const std::string& version) const {
  WRENMOOR_ASSIGN_OR_RETURN(Artifact a, VerifyReceipt(version));
  const fs::path dir = root_ / version / platform_;
  if (!RealDirectory(dir / "bin")) return base::Fail(ErrIntegrity);
  WRENMOOR_RETURN_IF_ERROR(VerifyFile(BinaryPath(dir, platform_), a.binary_size, a.binary_sha256));
  WRENMOOR_RETURN_IF_ERROR(CheckArchitecture(BinaryPath(dir, platform_), platform_));
  // The negative size makes kMaxLicenseSize an upper limit, as the catalog gives a hash for the
  // licence but this check has no exact length to compare with.
  WRENMOOR_RETURN_IF_ERROR(VerifyFile(dir / "LICENSE", -kMaxLicenseSize, a.license_sha256));
  return a;
}

// The status is filled in step by step and returned even with an error, so callers still learn
// what is available. version and source start as the catalog's and are replaced by the installed
// ones only after verification succeeds.
StatusResult Manager::GetStatus() const {
  Status s;
  s.available = artifact_.has_value();
  if (artifact_) {
    s.version = s.available_version = artifact_->version;
    s.source = s.available_url = artifact_->url;
  }
  s.platform = platform_;
  s.catalog_source = catalog_source_;
  auto candidates = UninstallCandidates();
  s.can_uninstall = candidates && !candidates->versions.empty();
  auto selection = ReadRegularFile(root_ / ("current-" + platform_), kMaxSelection);
  if (!selection) {
    // No selection file means nothing is installed, which is a normal state and not an error.
    if (selection.error().Is(base::ErrNotExist)) return {s, {}};
    return {s, base::Errorf("read FFmpeg runtime selection: %w", selection.error())};
  }
  const std::string version(base::TrimSpace(*selection));
  if (!ValidVersion(version)) return {s, ErrIntegrity};
  auto installed = VerifyVersion(version);
  if (!installed) return {s, installed.error()};
  s.installed = true;
  s.version = version;
  s.path = BinaryPath(root_ / version / platform_, platform_).string();
  s.source = installed->url;
  // Any difference counts, with no ordering of versions: a catalog naming an older version also
  // reports an update.
  s.update_available = !artifact_ || version != artifact_->version;
  return {s, {}};
}

base::Result<fs::path> Manager::Resolve() const {
  StatusResult r = GetStatus();
  if (r.error) return base::Fail(r.error);
  if (!r.status.installed) return base::Fail(ErrNotInstalled);
  return fs::path(r.status.path);
}

// Puts the operation's own error first and joins any error found while reading the status, so
// neither hides the other.
StatusResult Manager::FailureStatus(base::Error err) const {
  StatusResult r = GetStatus();
  r.error = r.error ? base::Join({err, r.error}) : err;
  return r;
}

// Moves a finished staging tree to its version and platform directory. Staging lies under root_ as
// well, so a rename is enough. Install gets here only when that version did not verify, so an
// existing target is incomplete or damaged.
base::Error Manager::Publish(const fs::path& staging) const {
  const fs::path version_dir = root_ / artifact_->version;
  const fs::path target = version_dir / platform_;
  if (::mkdir(version_dir.c_str(), 0700) != 0 && errno != EEXIST) return base::PathError("mkdir", version_dir, errno);
  if (!RealDirectory(version_dir)) return ErrIntegrity;
  struct stat st {};
  const int e = Examine(target, st);
  if (e == ENOENT) return Rename(staging, target);
  if (e != 0) return base::PathError("lstat", target, e);
  WRENMOOR_ASSIGN_OR_RETURN(const fs::path aside, FreshName(root_, ".replaced-"));
  WRENMOOR_RETURN_IF_ERROR(Rename(target, aside));
  // If the new tree cannot be moved in, the old one is put back. Joined drops the empty error of a
  // successful rollback, so the second error appears only if that failed too.
  if (auto err = Rename(staging, target)) return Joined({err, Rename(aside, target)});
  return {};
}

// Verifies first, so the selection file never gets switched to a version that fails its checks.
// The switch is a rename over the old file, so a reader finds either the previous version or the
// new one.
base::Error Manager::Activate(const std::string& version) const {
  if (auto verified = VerifyVersion(version); !verified) return verified.error();
  const fs::path temp = root_ / (".current-" + base::RandomHex(8));
  const Deferred remove{[&temp] { ::unlink(temp.c_str()); }};
  WRENMOOR_RETURN_IF_ERROR(WriteNewFile(temp, version + "\n"));
  if (::rename(temp.c_str(), (root_ / ("current-" + platform_)).c_str()) != 0) {
    return base::Errorf("select FFmpeg runtime: %w", base::PathError("rename", temp, errno));
  }
  return {};
}

StatusResult Manager::Install(const base::CancelToken& token, const ProgressFunc& progress) const {
  const Context ctx = Context{&token}.WithTimeout(std::chrono::minutes(20));
  if (!artifact_) return FailureStatus(ErrUnsupportedPlatform);
  const Artifact& a = *artifact_;
  // Nothing with an unknown digest could ever be verified: not worth a download.
  if (HasUnknownDigest(a)) return FailureStatus(Detail(ErrIntegrity, "catalog digest unknown"));
  if (auto err = base::MakeDirs(root_)) return FailureStatus(err);
  if (auto err = CheckRoot()) return FailureStatus(err);
  auto release = AcquireLock(ctx, root_ / "install.lock");
  if (!release) return FailureStatus(release.error());
  // Declared before the staging cleanup, so it runs after it: the lock is still held while staging
  // is deleted. The status in each return below is likewise read before the lock is released.
  const Deferred unlock{std::move(*release)};
  auto report = [&](const char* stage, std::int64_t done) {
    if (progress) progress(Progress{stage, done, a.size});
  };
  report("verifying", 0);

  // An intact copy of this version needs no download, only selecting. If its signed receipt names
  // another binary hash than the catalog does, installing stops instead of replacing a valid build
  // under the same version.
  if (auto installed = VerifyVersion(a.version)) {
    if (installed->binary_sha256 != a.binary_sha256) {
      return FailureStatus(base::Error::New("FFmpeg runtime version already has different verified bytes"));
    }
    if (auto err = Activate(a.version)) return FailureStatus(err);
    return GetStatus();
  }

  const fs::path staging = root_ / (".install-" + platform_ + "-" + base::RandomHex(8));
  if (::mkdir(staging.c_str(), 0700) != 0) return FailureStatus(base::PathError("mkdir", staging, errno));
  // Covers every failure from here on. After Publish the path no longer exists and this does
  // nothing.
  const Deferred cleanup{[&staging] { RemoveTree(staging); }};
  const browser::HttpClientOptions client = DownloadClient(*settings_);
  const fs::path archive = staging / "download.gz";
  if (auto err = Download(ctx, client, a.url, archive, a.sha256, a.size, progress)) return FailureStatus(err);
  report("verifying", a.size);
  if (::mkdir((staging / "bin").c_str(), 0700) != 0)
    return FailureStatus(base::PathError("mkdir", staging / "bin", errno));
  if (auto err = ExpandArchive(ctx, archive, staging, a)) return FailureStatus(err);
  ::unlink(archive.c_str());
  // The licence comes from one of three places: the embedded text for the known licence, a
  // download if the archive names no entry for it, or else the archive expansion above. Whichever
  // applies, Activate later checks the file against the catalog's hash.
  if (a.license_id == kLicenseID) {
    if (auto err = WriteNewFile(staging / "LICENSE", EmbeddedLicense())) return FailureStatus(err);
  } else if (a.license_entry.empty()) {
    if (auto err = Download(ctx, client, a.license_url, staging / "LICENSE", a.license_sha256, -kMaxLicenseSize, {})) {
      return FailureStatus(err);
    }
  }
  // The receipt holds the catalog and signature exactly as this manager verified them. Without it
  // the tree could not be verified, and UninstallCandidates would pass it over.
  if (auto err = WriteNewFile(staging / "verified.json", EncodeReceipt({catalog_, signature_}))) {
    return FailureStatus(err);
  }
  if (auto err = ctx.Err()) return FailureStatus(err);
  report("installing", a.size);
  if (auto err = Publish(staging)) return FailureStatus(err);
  // Runs the full verification again at the final location. If it fails, the previous selection
  // stays in force.
  if (auto err = Activate(a.version)) return FailureStatus(err);
  return GetStatus();
}

base::Result<Manager::Candidates> Manager::UninstallCandidates() const {
  Candidates out;
  std::string selected;
  auto selection = ReadRegularFile(root_ / ("current-" + platform_), kMaxSelection);
  if (!selection && !selection.error().Is(base::ErrNotExist))
    return base::Fail(Detail(ErrIntegrity, "runtime selection"));
  if (selection) {
    selected = std::string(base::TrimSpace(*selection));
    if (!ValidVersion(selected)) return base::Fail(Detail(ErrIntegrity, "runtime selection path"));
    out.selection = true;
  }
  std::vector<std::string> names;
  const base::UniqueFd listing(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.valid()) return base::Fail(base::PathError("open", root_, errno));
  auto collect = [&](std::string_view name, unsigned char) {
    names.emplace_back(name);
    return true;
  };
  if (auto err = base::ForEachDirEntry(listing.get(), root_, "readdir", collect)) return base::Fail(err);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!ValidVersion(name) || !RealDirectory(root_ / name)) continue;
    struct stat st {};
    const fs::path dir = root_ / name / platform_;
    int e = Examine(dir, st);
    if (e == ENOENT) continue;
    if (e != 0 || !S_ISDIR(st.st_mode)) return base::Fail(Detail(ErrIntegrity, "uninstall directory"));
    e = Examine(dir / "verified.json", st);
    if (e == ENOENT) continue;
    if (e != 0) return base::Fail(base::PathError("lstat", dir / "verified.json", e));
    if (auto owned = VerifyReceipt(name); !owned) return base::Fail(owned.error());
    out.versions.push_back(name);
  }
  if (out.selection && std::find(out.versions.begin(), out.versions.end(), selected) == out.versions.end()) {
    return base::Fail(Detail(ErrIntegrity, "selected runtime is not owned"));
  }
  return out;
}

// Refuses to uninstall while a path the caller wants kept lies inside one of the version
// directories.
base::Error Manager::CheckProtectedPaths(const std::vector<std::string>& versions,
                                         const std::vector<std::string>& protected_paths) const {
  auto resolve = [](const fs::path& p) -> std::optional<fs::path> {
    char* real = ::realpath(p.c_str(), nullptr);
    if (!real) return std::nullopt;
    fs::path out(real);
    ::free(real);
    return out;
  };
  for (const auto& version : versions) {
    const fs::path dir = root_ / version / platform_;
    const auto resolved_dir = resolve(dir);
    for (const auto& raw : protected_paths) {
      if (base::TrimSpace(raw).empty()) continue;
      std::error_code ec;
      fs::path absolute = fs::absolute(raw, ec);
      if (ec) return base::Errorf("inspect protected FFmpeg path: %w", base::PathError("abs", raw, ec.value()));
      absolute = absolute.lexically_normal();
      // Two tests are needed. This one compares the paths as written and also works when the file
      // does not exist; the one below resolves symbolic links, so a link elsewhere that leads into
      // the runtime is found too.
      if (PathContains(dir, absolute)) return ErrUsedByCustomPath;
      const auto resolved = resolve(absolute);
      if (resolved && resolved_dir && PathContains(*resolved_dir, *resolved)) return ErrUsedByCustomPath;
    }
  }
  return {};
}

// Gathers everything in one quarantine directory and hands that over in a single call, so the
// trash receives the versions and their selection together. Any failure before or during the
// hand-over moves the pieces back.
base::Error Manager::QuarantineAndTrash(const Context& ctx, const Candidates& candidates) const {
  if (!trash_) return ErrTrashUnavailable;
  const fs::path quarantine = root_ / (".uninstalled-" + base::RandomHex(8));
  if (::mkdir(quarantine.c_str(), 0700) != 0) return base::PathError("mkdir", quarantine, errno);
  struct Move {
    fs::path original, staged;
  };
  std::vector<Move> moves;
  auto restore = [&](base::Error err) {
    std::vector<base::Error> errors{err};
    // Undone in reverse order, and a failed step does not stop the others. The rmdir calls after
    // the loop remove only empty directories, so a runtime that could not be moved back is kept in
    // quarantine.
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
      if (auto back = Rename(it->staged, it->original)) {
        errors.push_back(base::Errorf("restore FFmpeg runtime: %w", back));
      }
    }
    for (const auto& version : candidates.versions) ::rmdir((quarantine / version).c_str());
    ::rmdir(quarantine.c_str());
    return Joined(std::move(errors));
  };
  auto move = [&](const fs::path& from, const fs::path& to) -> base::Error {
    if (auto err = ctx.Err()) return err;
    WRENMOOR_RETURN_IF_ERROR(Rename(from, to));
    // Recorded only after the rename has succeeded, so restore never tries to bring back something
    // that was not moved.
    moves.push_back({from, to});
    return {};
  };
  for (const auto& version : candidates.versions) {
    if (::mkdir((quarantine / version).c_str(), 0700) != 0) {
      return restore(base::PathError("mkdir", quarantine / version, errno));
    }
    if (auto err = move(root_ / version / platform_, quarantine / version / platform_)) return restore(err);
  }
  const std::string current = "current-" + platform_;
  if (candidates.selection) {
    if (auto err = move(root_ / current, quarantine / current)) return restore(err);
  }
  // Last chance to cancel: once trash_ has been called, only its outcome counts.
  if (auto err = ctx.Err()) return restore(err);
  const base::Error trashed = trash_(quarantine);
  struct stat st {};
  const int e = Examine(quarantine, st);
  // Success is judged by whether the quarantine directory is gone, not by what trash_ returned. If
  // it is still there, even after a reported success, everything is restored and an error
  // returned.
  if (e == ENOENT) return {};
  if (e != 0) return restore(Joined({trashed, base::PathError("lstat", quarantine, e)}));
  return restore(trashed ? trashed : base::Error::New("FFmpeg runtime was not moved to recoverable system trash"));
}

StatusResult Manager::Uninstall(const base::CancelToken& token, const std::vector<std::string>& protected_paths) const {
  // No time limit is added, so waiting for the lock lasts until the caller cancels.
  const Context ctx{&token};
  if (auto err = ctx.Err()) return FailureStatus(err);
  struct stat st {};
  const int e = Examine(root_, st);
  // Tested before locking because the lock directory lives inside root_; with no root there is
  // nothing to uninstall.
  if (e == ENOENT) return GetStatus();
  if (e != 0) return FailureStatus(base::PathError("lstat", root_, e));
  if (auto err = CheckRoot()) return FailureStatus(err);
  auto release = AcquireLock(ctx, root_ / "install.lock");
  if (!release) return FailureStatus(release.error());
  const Deferred unlock{std::move(*release)};
  // Collected under the lock, so an Install running at the same time cannot change the list
  // between the checks and the moves.
  auto candidates = UninstallCandidates();
  if (!candidates) return FailureStatus(candidates.error());
  if (candidates->versions.empty()) return GetStatus();
  if (auto err = CheckProtectedPaths(candidates->versions, protected_paths)) return FailureStatus(err);
  if (auto err = QuarantineAndTrash(ctx, *candidates)) return FailureStatus(err);
  return GetStatus();
}

}  // namespace wrenmoor::ffmpegruntime
