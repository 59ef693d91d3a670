// Inspection of installed kernels for the kernel pages: the release batch
// from the revision record (rebuilt by a recovery for kernels installed
// before records existed), else the kernel's own version markers, and the
// full version the kernel reports. Recoveries read remote archives, so
// concurrent ones of a kernel share one run and outcomes without a record
// are remembered for the same directory: 5 minutes, 30 s after an error.
#include <sys/stat.h>

#include "base/log.h"
#include "base/single_flight.h"
#include "base/sprintf.h"
#include "browser/catalog.h"
#include "browser/kernelfiles/fsutil.h"
#include "browser/kernelfiles/kernel_dirs.h"
#include "browser/kernelfiles/vendor_markers.h"
#include "browser/legacy_recovery.h"
#include "services/browser_service.h"

namespace wrenmoor::services {

namespace fs = std::filesystem;
namespace kf = browser::kernelfiles;
using Revision = kf::LarkspireKernelRevision;

namespace {

constexpr auto kRememberNothingFound = std::chrono::minutes(5);
constexpr auto kRememberError = std::chrono::seconds(30);

struct RecoveryOutcome {
  std::optional<Revision> record{};
  base::Error err{};
};

struct RememberedRecovery {
  struct stat directory {};
  std::chrono::steady_clock::time_point expires;
  base::Error err;
};

// Process-wide, as the kernels on disk are.
base::SingleFlight<RecoveryOutcome>& Recoveries() {
  static auto* flights = new base::SingleFlight<RecoveryOutcome>;
  return *flights;
}

class RememberedRecoveries {
 public:
  std::optional<RememberedRecovery> Get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void Put(const std::string& key, RememberedRecovery entry) {
    std::lock_guard lock(mu_);
    entries_[key] = std::move(entry);
  }
  void Remove(const std::string& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }
  static RememberedRecoveries& Process() {
    static auto* remembered = new RememberedRecoveries;
    return *remembered;
  }

 private:
  std::mutex mu_;
  std::map<std::string, RememberedRecovery> entries_;
};

std::string RecoveryKey(const fs::path& root, const kf::LarkspireDownload& row) {
  std::string key = root.string();
  for (const std::string& part : {row.version, row.md5, std::to_string(row.release_date)}) {
    key += '\0';
    key += part;
  }
  return key;
}

}  // namespace

base::Result<LarkspireKernelVersion> BrowserService::InspectLarkspireKernelVersion(const base::Context::Ptr& ctx,
                                                                                   const kf::LarkspireDownload& row) {
  if (!row.installed) return LarkspireKernelVersionOf(nullptr, row);
  const fs::path root = KernelRoot();
  auto read = kf::ReadLarkspireKernelRevision(root, row.version);
  if (!read.has_value()) return base::Fail(base::Errorf("读取 Larkspire %s 已安装修订：%w", row.version, read.error()));
  std::optional<Revision> record = std::move(*read);
  if (!record && row.from_remote) {
    auto recovered = RecoverLarkspireKernelRevision(ctx, row);
    if (!recovered.has_value()) {
      if (!recovered.error().Is(ErrKernelInstalling)) {
        base::log::Warn(
            base::Sprintf("Could not identify installed Larkspire %s revision: %v", row.version, recovered.error()));
      }
    } else {
      record = std::move(*recovered);
    }
  }
  std::string markers;
  if (!record) {
    auto vendor = kf::ReadLarkspireKernelVendorVersion(root, row.version, kf::HostSystem());
    if (!vendor.has_value()) return base::Fail(vendor.error());
    markers = std::move(*vendor);
  }
  auto full = InstalledKernelFullVersion(chromium::kKernelLarkspire, row.version);
  if (!full.has_value()) return base::Fail(full.error());
  LarkspireKernelVersion out = LarkspireKernelVersionOf(record ? &*record : nullptr, row);
  if (!record) out.current_version = std::move(markers);
  out.installed_chromium_version = std::move(*full);
  return out;
}

base::Result<std::optional<Revision>> BrowserService::RecoverLarkspireKernelRevision(const base::Context::Ptr& ctx,
                                                                                     const kf::LarkspireDownload& row) {
  const fs::path root = KernelRoot();
  const std::string key = RecoveryKey(root, row);
  auto work = [this, ctx, root, key, row]() -> RecoveryOutcome {
    auto read = kf::ReadLarkspireKernelRevision(root, row.version);
    if (!read.has_value()) return {std::nullopt, read.error()};
    if (*read) return {std::move(*read), {}};
    auto status = kf::Lstat(root / kf::LarkspireKernelDirectoryName(std::stoll(row.version)));
    if (!status.has_value()) return {std::nullopt, status.error()};

    auto& remembered = RememberedRecoveries::Process();
    if (auto entry = remembered.Get(key)) {
      if (entry->expires > now_() && kf::SameFile(entry->directory, *status)) return {std::nullopt, entry->err};
      remembered.Remove(key);
    }
    ++revision_recoveries_;
    base::ContextCancelToken cancel(ctx);
    browser::KernelGuard guard = [this, version = row.version]() -> base::Result<browser::ReleaseFunc> {
      return GuardLarkspireKernelRevision(version);
    };
    auto& manifests = manifests_ ? *manifests_ : browser::LegacyManifestCache::Process();
    auto recovered =
        browser::RecoverLarkspireKernelRevision(cancel.token(), *kernel_catalog_, root, guard, row, manifests);
    if (!recovered.has_value()) {
      if (!recovered.error().Is(ErrKernelInstalling) && !ctx->Done()) {
        remembered.Put(key, {*status, now_() + kRememberError, recovered.error()});
      }
      return {std::nullopt, recovered.error()};
    }
    if (!*recovered && !ctx->Done()) remembered.Put(key, {*status, now_() + kRememberNothingFound, {}});
    return {std::move(*recovered), {}};
  };
  auto outcome =
      Recoveries().Do(ctx, key, std::move(work), [this](std::function<void()> task) { Spawn(std::move(task)); });
  if (!outcome) return base::Fail(ctx->Err());
  if (outcome->err) return base::Fail(outcome->err);
  return std::move(outcome->record);
}

base::Result<std::function<void()>> BrowserService::GuardLarkspireKernelRevision(std::string_view version) {
  LockKernel();
  {
    std::lock_guard lock(lark_install_mu_);
    if (RunningInstallJob(version) != nullptr) {
      UnlockKernel();
      return base::Fail(ErrKernelInstalling);
    }
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  return std::function<void()>([this, once] {
    if (!once->exchange(true)) UnlockKernel();
  });
}

}  // namespace wrenmoor::services
