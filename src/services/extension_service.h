// The extension service: installed browser extensions (from a local .crx or
// .zip package or from the Chrome Web Store), extension groups, each
// profile's own extension list, and the in-app store window's description.
//
// Installs and deletions take turns (`install_mu_`), so a directory is never
// removed while another call installs into the extensions folder. Changes
// that reach several profiles (deleting an extension, any change of an
// extension group's members) run under the linked-profile transaction; the
// per-profile changes hold that one profile's write guard. Reads take no
// lock. A store install downloads before it takes its turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "db/extension.h"
#include "services/extension_store.h"
#include "services/group_links.h"
#include "services/store_endpoints.h"

namespace wrenmoor::db {
class DB;
}

namespace wrenmoor::services {

class BrowserService;

inline constexpr std::string_view kChromeExtensionPackagePattern = "wrenmoor-chrome-extension-*.crx";
// The largest store package accepted.
inline constexpr std::int64_t kMaxChromeExtensionPackageBytes = 200LL * 1024 * 1024;

struct ExtensionServiceOptions {
  std::string crx_endpoint = std::string(kDefaultChromeExtensionCRXEndpoint);
  std::string store_origin = std::string(kDefaultChromeWebStoreOrigin);
  // Where store packages are written; empty: the system's temporary directory.
  std::filesystem::path temp_dir{};
  std::chrono::milliseconds download_timeout{120'000};
  std::string ca_pem{};  // trusted roots for HTTPS instead of the system's, when set
};

// The store id trimmed and lower-cased when it is 32 letters from "a" to
// "p"; none otherwise.
std::optional<std::string> NormalizeChromeExtensionID(std::string_view id);

// Removes an extension's unpacked directory, but only one directly inside
// `data_dir`/extensions, reached through that folder's handle without
// following a link; a missing path is nothing to do, an entry that is not a
// directory is left alone. Any other path is left alone and the refusal
// returned.
base::Error RemoveExtensionDir(const std::filesystem::path& data_dir, const std::string& path);

class ExtensionService {
 public:
  // `browser` may be null: the operations that lock profiles then fail.
  ExtensionService(db::DB& database, std::string data_dir, BrowserService* browser,
                   ExtensionServiceOptions options = {});

  // Extensions.
  // The extensions of a usable browser type, by name.
  base::Result<std::vector<db::Extension>> ListExtensions();
  // The profile's own list (not its extension group's), usable types only.
  base::Result<std::vector<db::Extension>> GetProfileExtensions(std::string_view profile_id);
  // A local .crx or .zip package.
  base::Result<db::Extension> InstallExtension(const std::string& package_path);
  // Downloads the store's package of the id and installs it; announces
  // "extensions:installed" with the record.
  base::Result<db::Extension> InstallChromeExtensionByID(std::string_view store_id);
  // The recorded store extension of the id, none when it is not installed.
  base::Result<std::optional<db::Extension>> GetChromeExtensionInstallState(std::string_view store_id);
  // Ends the store downloads under way and refuses later ones (the
  // application is quitting).
  void CancelStoreDownloads();
  // An unknown id succeeds. The directory goes only after the commit.
  base::Error DeleteExtension(std::string_view extension_id);
  // Every extension of exactly that name; the number deleted.
  base::Result<std::int64_t> DeleteExtensionsByName(std::string_view name);
  std::string ChromeExtensionDownloadURL(std::string_view store_id) const;

  // Extension groups.
  base::Result<std::vector<db::ExtensionGroup>> ListExtensionGroups();
  // Whether a row of that id exists, whatever its browser type.
  base::Result<bool> ExtensionGroupExists(std::string_view group_id);
  base::Result<db::ExtensionGroup> CreateExtensionGroup(std::string_view name, std::string_view browser_type);
  // Creates (empty id) or renames the group and replaces its members.
  base::Result<db::ExtensionGroup> SaveExtensionGroup(const db::ExtensionGroup& group);
  base::Error UpdateExtensionGroup(std::string_view group_id, std::string_view name);
  base::Error DeleteExtensionGroup(std::string_view group_id);
  base::Error AddExtensionToGroup(std::string_view group_id, std::string_view extension_id);
  base::Error RemoveExtensionFromGroup(std::string_view group_id, std::string_view extension_id);

  // A profile's extensions.
  // An unknown profile succeeds and nothing is written.
  base::Error SetProfileExtensionGroup(std::string_view profile_id, const std::optional<std::string>& group_id);
  base::Error AssignExtension(std::string_view profile_id, std::string_view extension_id);
  base::Error RemoveExtension(std::string_view profile_id, std::string_view extension_id);

  // The store window.
  // Replaces the opener (none clears it).
  void SetStoreOpener(ExtensionStoreOpener opener);
  // Opens the Chrome Web Store ("chrome" or "chrome_web_store", any case,
  // spaces around allowed) through the opener.
  base::Error OpenExtensionStore(std::string_view store, std::string_view theme, std::string_view language);

  // For tests: runs after each linked-profile attempt's first read.
  void SetBeforeLockHook(BeforeLockHook hook) { before_lock_ = std::move(hook); }

 private:
  base::Result<db::Extension> Install(const std::string& package_path, std::string_view source,
                                      std::string_view source_id);
  base::Result<std::filesystem::path> DownloadChromePackage(const std::string& id);
  base::Error WithGroupProfilesLocked(std::string_view group_id, LinkedChange change);

  db::DB& db_;
  std::string data_dir_;
  BrowserService* browser_;
  ExtensionServiceOptions options_;
  std::mutex install_mu_;
  base::Context::Ptr downloads_ = base::Context::WithCancel(base::Context::Background());
  std::mutex store_mu_;
  ExtensionStoreOpener open_store_;
  BeforeLockHook before_lock_;
};

}  // namespace wrenmoor::services
