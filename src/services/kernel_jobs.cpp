// The kernel pages' catalog views, install and update jobs that callers
// poll as copies, the update's swap guard and the opening of the kernel
// folder.
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "base/log.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "browser/catalog.h"
#include "browser/install.h"
#include "browser/kernelfiles/kernel_dirs.h"
#include "browser/kernelfiles/revision.h"
#include "db/profiles.h"
#include "services/browser_service.h"
#include "services/config_write_guards.h"
#include "services/profile_data.h"

namespace wrenmoor::services {

namespace fs = std::filesystem;
namespace kf = browser::kernelfiles;

namespace {

// An upper bound, since the pool takes the smaller of this and the row count: two rows start two
// threads, ten rows start four.
constexpr std::size_t kInspectionWorkers = 4;
// One limit for the whole view, not for each row, so a slow row uses up the time of the rows after
// it.
constexpr auto kInspectionTime = std::chrono::seconds(20);

}  // namespace

fs::path BrowserService::KernelRoot() const { return fs::path(data_dir_) / "browsers" / "larkspire"; }

// The list and the error come back side by side, so a caller must look at error before it uses the
// kernels.
BrowserService::InstalledKernels BrowserService::GetLarkspireKernels() {
  InstalledKernels out;
  const fs::path root = KernelRoot();
  const fs::path roots[] = {root};
  auto found = kf::DiscoverLarkspireKernels(roots, kf::HostSystem());
  out.kernels.kernels = std::move(found.majors);
  std::error_code ec;
  // symlink_status does not follow links, so a root that is a link is not listed; with ec a
  // missing root gives false instead of an exception.
  if (fs::is_directory(fs::symlink_status(root, ec))) out.kernels.roots.push_back(root.string());
  out.error = std::move(found.error);
  return out;
}

base::Result<std::vector<kf::LarkspireDownload>> BrowserService::KernelCatalogRows(
    const std::vector<std::string>& installed) {
  return kernel_catalog_->List(base::CancelToken::Never(), installed);
}

namespace {

// Sizes versions up front so that callers fill slots by catalog index. The inspection workers
// depend on this: they write to different elements without a lock, which a growing vector would
// not allow.
LarkspireKernelCatalog CatalogFrame(const browser::KernelDistributionSettings& settings,
                                    std::vector<std::string> installed, std::size_t rows) {
  LarkspireKernelCatalog catalog;
  catalog.platform = {settings.system, settings.processor};
  catalog.installed = std::move(installed);
  catalog.versions.resize(rows);
  return catalog;
}

}  // namespace

base::Result<LarkspireKernelCatalog> BrowserService::GetAvailableLarkspireKernels() {
  auto installed = GetLarkspireKernels();
  if (installed.error) return base::Fail(installed.error);
  auto rows = KernelCatalogRows(installed.kernels.kernels);
  if (!rows.has_value()) return base::Fail(rows.error());
  LarkspireKernelCatalog catalog =
      CatalogFrame(kernel_catalog_->settings(), std::move(installed.kernels.kernels), rows->size());

  auto deadline = base::Context::WithTimeout(context(), kInspectionTime);
  // Installed rows first, each pass in catalog order.
  std::vector<std::size_t> order;
  // With a catalog of 152, 151 and 150 where the last two are installed, order becomes 1, 2, 0, so
  // installed kernels get the shared time first.
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if ((*rows)[i].installed) order.push_back(i);
  }
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (!(*rows)[i].installed) order.push_back(i);
  }
  std::vector<base::Error> errors(rows->size());
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> workers;
    for (std::size_t w = 0; w < std::min(rows->size(), kInspectionWorkers); ++w) {
      workers.emplace_back([&] {
        for (std::size_t at = next.fetch_add(1); at < order.size(); at = next.fetch_add(1)) {
          const std::size_t index = order[at];
          auto record = InspectLarkspireKernelVersion(deadline, (*rows)[index]);
          if (record.has_value()) {
            catalog.versions[index] = std::move(*record);
          } else {
            errors[index] = record.error();
          }
        }
      });
    }
  }
  // The jthreads were joined at the end of the block above, so the slots and errors are complete
  // here and no worker still uses the deadline.
  deadline->Cancel();
  // One failed row fails the whole view. The search goes by catalog index, so the reported error
  // does not depend on which worker finished first.
  for (const auto& err : errors) {
    if (err) return base::Fail(err);
  }
  return catalog;
}

// Inspects no row, so it needs neither workers nor a deadline, and the revision fields stay empty
// even for an installed kernel.
base::Result<LarkspireKernelCatalog> BrowserService::GetLarkspireKernelDownloadChoices() {
  auto installed = GetLarkspireKernels();
  if (installed.error) return base::Fail(installed.error);
  auto rows = KernelCatalogRows(installed.kernels.kernels);
  if (!rows.has_value()) return base::Fail(rows.error());
  LarkspireKernelCatalog catalog =
      CatalogFrame(kernel_catalog_->settings(), std::move(installed.kernels.kernels), rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) catalog.versions[i] = LarkspireKernelVersionOf(nullptr, (*rows)[i]);
  return catalog;
}

// The caller must hold lark_install_mu_ for as long as it uses the pointer, which leads into the
// job table. Ended jobs are passed over, so they do not block a new job for the same version.
const LarkspireInstallJob* BrowserService::RunningInstallJob(std::string_view version) const {
  for (const auto& [id, job] : lark_install_jobs_) {
    if (job.version == version && job.status == kInstallRunning) return &job;
  }
  return nullptr;
}

// The caller must hold lark_install_mu_ from its last check until this returns; otherwise two
// callers could both find no running job and start one each.
LarkspireInstallJob BrowserService::StartInstallJob(const kf::LarkspireDownload& row, bool update) {
  LarkspireInstallJob job;
  job.id = base::NewUUID();
  job.job_id = job.id;
  job.version = row.version;
  job.status = std::string(kInstallRunning);
  job.phase = "downloading";
  job.total = row.size;
  LarkspireInstallJob copy = CloneLarkspireInstallJob(job);
  lark_install_jobs_.emplace(job.id, std::move(job));
  // The job is in the table before the task starts, because the task looks it up with at(). The
  // task gets its own id and row, as it outlives the caller's row list.
  Spawn([this, id = copy.id, update, row] { RunLarkspireKernelInstallJob(id, update, row); });
  return copy;
}

namespace {

bool Installed(const LarkspireKernels& kernels, std::string_view version) {
  return std::find(kernels.kernels.begin(), kernels.kernels.end(), version) != kernels.kernels.end();
}

// The pointer leads into rows, which must stay alive and unchanged while it is used. The first
// match wins if a version is listed twice.
const kf::LarkspireDownload* RowOf(const std::vector<kf::LarkspireDownload>& rows, std::string_view version) {
  for (const auto& row : rows) {
    if (row.version == version) return &row;
  }
  return nullptr;
}

}  // namespace

// Checks twice: first without keeping the lock, so that the catalog read does not hold up polls
// and progress reports, then under the lock that stays held until the job is in the table.
base::Result<LarkspireInstallJob> BrowserService::InstallLarkspireKernel(std::string_view version) {
  if (auto err = ValidateKernelVersionText(version)) return base::Fail(err);
  if (auto err = ValidateRetiredKernel(version)) return base::Fail(err);
  WRENMOOR_ASSIGN_OR_RETURN(auto start, CheckKernelJobStart(version, false, false));
  if (start.running) return std::move(*start.running);
  auto rows = KernelCatalogRows(start.kernels.kernels);
  if (!rows.has_value()) return base::Fail(rows.error());
  const kf::LarkspireDownload* row = RowOf(*rows, version);
  if (row == nullptr) return base::Fail(ErrKernelVersionNotInCatalog);
  if (row->installed) return base::Fail(ErrKernelAlreadyInstalled);

  std::lock_guard lock(lark_install_mu_);
  // A caller that lost the race during the catalog read gets the winner's job here, or the
  // already-installed error if that job has ended.
  WRENMOOR_ASSIGN_OR_RETURN(auto again, CheckKernelJobStart(version, false, true));
  if (again.running) return std::move(*again.running);
  return StartInstallJob(*row, false);
}

// A running job is looked for before the disk is scanned, so its version counts as busy whether or
// not its directory exists yet. With locked set, the caller already holds lark_install_mu_ and it
// is not taken again.
base::Result<BrowserService::KernelJobCheck> BrowserService::CheckKernelJobStart(std::string_view version,
                                                                                 bool installed, bool locked) {
  {
    std::unique_lock lock(lark_install_mu_, std::defer_lock);
    if (!locked) lock.lock();
    if (const auto* running = RunningInstallJob(version)) {
      return KernelJobCheck{.running = CloneLarkspireInstallJob(*running)};
    }
  }
  auto found = GetLarkspireKernels();
  if (found.error) return base::Fail(found.error);
  // Installs pass false and updates pass true. A version found on disk with installed false gives
  // the already-installed error; a missing one with installed true gives the not-installed error.
  if (Installed(found.kernels, version) != installed) {
    return base::Fail(installed ? ErrKernelNotInstalled : ErrKernelAlreadyInstalled);
  }
  return KernelJobCheck{.kernels = std::move(found.kernels)};
}

base::Result<LarkspireInstallJob> BrowserService::GetLarkspireKernelInstall(std::string_view job_id) {
  std::lock_guard lock(lark_install_mu_);
  auto it = lark_install_jobs_.find(job_id);
  if (it == lark_install_jobs_.end()) return base::Fail(ErrKernelInstallJobNotFound);
  return CloneLarkspireInstallJob(it->second);
}

// Works without the lock and takes it only to write progress and the outcome. Status, phase and
// result change in one locked step, so a poller cannot see a done job without its result.
void BrowserService::RunLarkspireKernelInstallJob(const std::string& job_id, bool update,
                                                  const kf::LarkspireDownload& row) {
  auto progress = [this, &job_id](const browser::LarkspireInstallProgress& report) {
    std::lock_guard lock(lark_install_mu_);
    auto& job = lark_install_jobs_.at(job_id);
    job.phase = report.phase;
    job.received = report.received;
    job.total = report.total;
    job.extract_received = report.extract_received;
    job.extract_total = report.extract_total;
  };
  base::ContextCancelToken cancel(context());
  browser::KernelInstaller installer(*kernel_catalog_);
  base::Result<fs::path> binary = base::Fail(base::Error::New("not run"));
  if (update) {
    // Handed to the installer, which calls it for the swap. The hook runs only once the guard is
    // granted, while the kernel lock and the users' locks are still held.
    browser::KernelGuard guard = [this, version = row.version]() -> base::Result<browser::ReleaseFunc> {
      auto release = GuardLarkspireKernelUpdate(version);
      if (release.has_value() && kernel_update_guarded_) kernel_update_guarded_();
      return release;
    };
    binary = installer.Update(cancel.token(), KernelRoot(), progress, guard, row);
  } else {
    binary = installer.Install(cancel.token(), KernelRoot(), progress, row);
  }
  std::lock_guard lock(lark_install_mu_);
  auto& job = lark_install_jobs_.at(job_id);
  if (!binary.has_value()) {
    job.status = std::string(kInstallError);
    job.phase = std::string(kInstallError);
    job.error = binary.error().message();
    base::log::Error(update ? "kernel update job failed" : "kernel install job failed",
                     {{"job", job_id}, {"version", row.version}, {"error", job.error}});
    return;
  }
  job.status = std::string(kInstallDone);
  job.phase = std::string(kInstallDone);
  job.result = std::map<std::string, std::string>{{"version", row.version}, {"binary", binary->string()}};
}

base::Error BrowserService::OpenLarkspireKernelDirectory() {
  const fs::path root = KernelRoot();
  if (auto err = CheckProfileDataDirectory(root)) {
    if (err.Is(base::ErrNotExist)) return base::Errorf("内核安装目录不存在，请先安装内核：%w", err);
    return base::Errorf("内核安装目录不可用：%w", err);
  }
  if (auto err = OpenSystemDirectory(root)) return base::Errorf("打开内核安装目录：%w", err);
  return {};
}

namespace {

// Names the first running profile and wraps the sentinel so that Is still finds it. Profiles that
// use the kernel but are not running do not stop an update.
base::Error UpdateUsageError(const LarkspireKernelUsage& usage) {
  for (const auto& user : usage.profiles) {
    if (user.running) return base::Errorf("%w%s", ErrKernelInUseForUpdate, "：" + user.name);
  }
  return {};
}

}  // namespace

base::Result<LarkspireInstallJob> BrowserService::UpdateLarkspireKernel(std::string_view version) {
  if (auto err = ValidateKernelVersionText(version)) return base::Fail(err);
  if (auto err = ValidateRetiredKernel(version)) return base::Fail(err);
  WRENMOOR_ASSIGN_OR_RETURN(auto start, CheckKernelJobStart(version, true, false));
  if (start.running) return std::move(*start.running);
  // An early answer before any download. It holds no locks afterwards, so the guard asks the same
  // question again at the swap.
  auto usage = GetLarkspireKernelUsage(version);
  if (!usage.has_value()) return base::Fail(usage.error());
  if (auto err = UpdateUsageError(*usage)) return base::Fail(err);
  auto rows = KernelCatalogRows(start.kernels.kernels);
  if (!rows.has_value()) return base::Fail(rows.error());
  const kf::LarkspireDownload* row = RowOf(*rows, version);
  if (row == nullptr) return base::Fail(ErrKernelVersionNotInCatalog);
  if (!row->from_remote) return base::Fail(base::Error::New("无法获取最新内核目录，请检查网络后重试更新"));
  // The inspected record itself is dropped; only a failure matters. An inspection can rebuild a
  // missing revision record on disk, so it has to come before the read below.
  if (auto inspected = InspectLarkspireKernelVersion(context(), *row); !inspected.has_value()) {
    return base::Fail(inspected.error());
  }

  std::lock_guard lock(lark_install_mu_);
  WRENMOOR_ASSIGN_OR_RETURN(auto again, CheckKernelJobStart(version, true, true));
  if (again.running) return std::move(*again.running);
  auto record = kf::ReadLarkspireKernelRevision(KernelRoot(), version);
  if (!record.has_value()) return base::Fail(base::Errorf("读取 Larkspire %s 已安装修订：%w", version, record.error()));
  // An absent record lets the update go on, since nothing shows that the kernel is current. A
  // record dated 20260422 against a row of 20260501 starts a job; equal revisions are refused.
  if (*record && !LarkspireKernelUpdateAvailable(&**record, *row)) {
    return base::Fail(base::Error::New("该 Larkspire 内核已是最新修订，无需更新"));
  }
  return StartInstallJob(*row, true);
}

// On success the kernel lock and the locks of the version's users stay held until the returned
// function is called. On failure everything is given back before the error returns.
base::Result<std::function<void()>> BrowserService::GuardLarkspireKernelUpdate(std::string_view version) {
  LockKernel();
  if (auto root = OpenLarkspireUninstallRoot(version); !root.has_value()) {
    UnlockKernel();
    return base::Fail(root.error());
  }
  // Three one-shot hand-overs with the task that holds the users' locks:
  // ready (an error or none), proceed, finished (the locked read's result).
  struct Signals {
    std::promise<base::Error> ready;
    std::promise<void> proceed;
    std::promise<base::Error> finished;
  };
  // Shared, because both the task and the release function use the promises and neither can count
  // on the other still being there.
  auto signals = std::make_shared<Signals>();
  auto ready = signals->ready.get_future();
  auto proceed = signals->proceed.get_future().share();
  auto finished = signals->finished.get_future().share();
  // The users' locks are taken inside the WithLockedProfiles callback, so a task of its own stays
  // parked there while the swap runs elsewhere. version is copied because the view's text may be
  // gone by then.
  Spawn([this, signals, proceed, version = std::string(version)] {
    bool gave_ready = false;
    base::Error result = db::Profiles(database_).WithLockedProfiles([&](const std::vector<db::Profile>& profiles) {
      KernelUsageLocks locks = LarkspireKernelUsageOf(version, profiles, true);
      base::Error refusal = locks.error ? locks.error : UpdateUsageError(locks.usage);
      if (refusal) {
        locks.release();
        return refusal;
      }
      gave_ready = true;
      signals->ready.set_value(base::Error{});
      proceed.wait();
      locks.release();
      return base::Error{};
    });
    // ready must be set exactly once, as a second set_value throws. This line covers a refusal and
    // also a failure before the callback ran, which would otherwise leave the caller waiting for
    // ever.
    if (!gave_ready) signals->ready.set_value(result);
    signals->finished.set_value(result);
  });
  if (base::Error err = ready.get()) {
    // Waits until the task has left WithLockedProfiles, so that the kernel lock is the last one
    // given back, as in the release function.
    finished.wait();
    UnlockKernel();
    return base::Fail(err);
  }
  // Copies of the returned function share this flag. The first exchange yields false and releases;
  // a later one yields true and returns, since a second UnlockKernel could free a lock someone
  // else has taken.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return std::function<void()>([this, signals, finished, once] {
    if (once->exchange(true)) return;
    signals->proceed.set_value();
    // An error here is only logged, because the swap is already over; the kernel lock must be
    // freed in either case.
    if (base::Error err = finished.get()) {
      base::log::Warn(base::Sprintf("释放 Larkspire 内核更新的环境快照失败：%v", err));
    }
    UnlockKernel();
  });
}

}  // namespace wrenmoor::services
