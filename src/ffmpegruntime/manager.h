// The managed FFmpeg runtime under the data directory (runtimes/ffmpeg):
// building a manager for a platform, refreshing its catalog, installing the
// build the catalog in effect names, reporting what is installed, giving the
// verified executable to a launch, and moving every owned version to the
// system trash. Every installed version keeps the signed catalog it came
// from as its receipt and is verified again from it on every Status and
// Resolve. A manager never changes; a refresh returns a new one.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/result.h"
#include "ffmpegruntime/archive.h"
#include "ffmpegruntime/catalog.h"

namespace wrenmoor::ffmpegruntime {

struct Status {
  bool installed = false;
  bool available = false;
  std::string version;
  std::string path;
  std::string platform;
  std::string source;
  bool update_available = false;
  std::string available_version;
  std::string available_url;
  bool can_uninstall = false;
  std::string catalog_source;  // "embedded", "cache" or "online"
};

// Install, Status and Uninstall always give a Status, also with an error.
struct StatusResult {
  Status status;
  base::Error error;
};

using TrashFunc = std::function<base::Error(const std::filesystem::path&)>;
using RenameFunc = std::function<base::Error(const std::filesystem::path& from, const std::filesystem::path& to)>;

// The build's release data and where the runtime comes from: every value is
// a setting, and tests point them at their own keys and loopback servers.
struct Settings {
  std::string catalog{EmbeddedCatalog()};
  std::string signature{EmbeddedSignature()};
  std::string public_key{EmbeddedPublicKey()};
  std::string service_base_url = "https://dist.wrenmoor.app";  // the distribution service
  DownloadHosts hosts;
  std::string ca_file;  // trusted CAs; empty: the system's
  std::chrono::milliseconds download_timeout{std::chrono::minutes(15)};
  std::chrono::milliseconds catalog_timeout{std::chrono::seconds(5)};
  RenameFunc rename;  // empty: the file system's
};

struct ManagerOptions {
  std::filesystem::path data_dir;
  std::string platform;  // empty: the host's
  // A catalog of the caller's own: any of the three given disables the cache.
  std::optional<std::string> catalog, signature, public_key;
  TrashFunc trash;
  Settings settings;
};

class Manager {
 public:
  static base::Result<Manager> New(ManagerOptions options);

  base::Result<Manager> RefreshCatalog(const base::CancelToken& ctx) const;
  StatusResult Install(const base::CancelToken& ctx, const ProgressFunc& progress = {}) const;
  StatusResult GetStatus() const;
  base::Result<std::filesystem::path> Resolve() const;
  StatusResult Uninstall(const base::CancelToken& ctx, const std::vector<std::string>& protected_paths = {}) const;

  const std::filesystem::path& root() const { return root_; }
  const std::string& platform() const { return platform_; }
  const std::optional<Artifact>& artifact() const { return artifact_; }
  const std::string& catalog_source() const { return catalog_source_; }
  std::filesystem::path CachePath() const;

 private:
  Manager() = default;

  base::Result<Manager> WithPlatformCatalog(std::string catalog, std::string signature, std::string source) const;
  base::Result<Manager> LoadCachedCatalog() const;
  base::Error SaveCachedCatalog(const Context& ctx) const;
  base::Error CheckCatalogDirectories(bool create) const;
  base::Error CheckCatalogTarget() const;

  base::Error CheckRoot() const;
  base::Result<Artifact> VerifyReceipt(const std::string& version) const;
  base::Result<Artifact> VerifyVersion(const std::string& version) const;
  base::Error Publish(const std::filesystem::path& staging) const;
  base::Error Activate(const std::string& version) const;
  StatusResult FailureStatus(base::Error err) const;
  base::Error Rename(const std::filesystem::path& from, const std::filesystem::path& to) const;

  struct Candidates {
    std::vector<std::string> versions;
    bool selection = false;
  };
  base::Result<Candidates> UninstallCandidates() const;
  base::Error CheckProtectedPaths(const std::vector<std::string>& versions,
                                  const std::vector<std::string>& protected_paths) const;
  base::Error QuarantineAndTrash(const Context& ctx, const Candidates& candidates) const;

  std::filesystem::path data_dir_, root_;
  std::string platform_;
  std::optional<Artifact> artifact_;  // none: the catalog has no build for this platform
  std::string catalog_, signature_, public_key_;
  TrashFunc trash_;
  std::shared_ptr<const Settings> settings_;
  std::string catalog_source_;
};

// Whether `target` is `base` itself or lies below it (lexically).
bool PathContains(const std::filesystem::path& base, const std::filesystem::path& target);

// Takes the install lock directory, waiting in steps of 50 ms; a lock older
// than an hour is broken. The result releases it.
base::Result<std::function<void()>> AcquireLock(const Context& ctx, const std::filesystem::path& lock_dir);

}  // namespace wrenmoor::ffmpegruntime
