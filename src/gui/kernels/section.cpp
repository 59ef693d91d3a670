#include "gui/kernels/section.h"

#include <algorithm>
#include <utility>

#include "kernelversion/supported.h"
#include "locales/messages.h"

namespace wrenmoor::gui::kernels {
namespace {

using services::LarkspireKernels;
using services::LarkspireKernelUninstallResult;

base::Error InvalidResponse() { return base::Error::New(locales::LarkspireInvalidResponse()); }

}  // namespace

std::string KernelConfirm::Title() const {
  return update ? locales::KernelInstallUpdateTitle(item.version) : locales::KernelInstallConfirmTitle(item.version);
}

std::string KernelConfirm::Description() const {
  return update ? locales::KernelInstallUpdateDescription() : locales::KernelInstallConfirmDescription();
}

std::string KernelConfirm::ConfirmLabel() const {
  return update ? locales::KernelInstallConfirmUpdate() : locales::KernelInstallConfirm();
}

std::string KernelConfirm::NotesTitle() const {
  return update ? locales::KernelsNewNotes() : locales::KernelInstallNotes();
}

bool KernelConfirm::Enabled(const KernelInstall& install) const {
  return kernelversion::Supported(item.version) && !install.Running() && (!available || available());
}

std::vector<InfoCell> KernelConfirm::Cells() const {
  std::vector<InfoCell> cells;
  std::string browser = SettingsKernelVersions(&item, installed).chromium;
  if (browser.empty()) browser = item.version.empty() ? "—" : item.version;
  cells.push_back({locales::KernelsBrowserVersion(), browser});
  cells.push_back({locales::KernelsReleaseDate(), KernelReleaseDate(&item, update)});
  if (update) cells.push_back({locales::KernelsRevisionDate(), KernelReleaseDate(&item, false), true});
  cells.push_back({locales::KernelsSize(), SettingsKernelSize(&item)});
  if (!update) cells.push_back({locales::KernelInstallPlatform(), KernelPlatformName(platform)});
  return cells;
}

std::vector<std::string> KernelConfirm::NoteLines(std::string_view backend_language) const {
  return KernelNoteLines(SettingsKernelNotes(&item, backend_language));
}

void KernelConfirm::Confirm() {
  open = false;
  if (confirm) confirm();
}

KernelsSection::KernelsSection(PageEnv* env, KernelInstall* install, KernelConfirm* confirm)
    : env_(env), install_(install), confirm_(confirm) {}

KernelsSection::~KernelsSection() = default;

void KernelsSection::Shown() {
  if (loaded) return;
  loaded = true;
  RefreshAll();
}

void KernelsSection::RefreshAll() {
  RefreshInstalled();
  RefreshCatalog();
}

void KernelsSection::RefreshInstalled() {
  KernelBackend* backend = env_->kernels;
  if (!backend) return;
  const std::uint64_t sequence = ++installed_sequence;
  installed_loading = true;
  installed_error.clear();
  using Loaded = base::Result<LarkspireKernels>;
  Async<Loaded>(
      *env_->jobs, alive_, [backend] { return backend->GetLarkspireKernels(); },
      [this, sequence](Loaded result) {
        if (sequence != installed_sequence) return;
        installed_loading = false;
        installed_loaded = true;
        if (!result) {
          installed_error = env_->ErrorText(result.error());
          return;
        }
        installed = kernelversion::SupportedNewestFirst(result->kernels);
        roots = result->roots;
        install_->err.clear();
        ReadUsage();
      });
}

void KernelsSection::RefreshCatalog() {
  KernelBackend* backend = env_->kernels;
  if (!backend) return;
  const std::uint64_t sequence = ++catalog_sequence;
  catalog_loading = true;
  catalog_error.clear();
  using Loaded = base::Result<LarkspireKernelCatalog>;
  Async<Loaded>(
      *env_->jobs, alive_, [backend] { return backend->GetAvailableLarkspireKernels(); },
      [this, sequence](Loaded result) {
        if (sequence != catalog_sequence) return;
        catalog_loading = false;
        if (!result) {
          catalog_error = env_->ErrorText(result.error());
          catalog.reset();
          return;
        }
        catalog = std::move(*result);
        install_->err.clear();
        ReadUsage();
      });
}

std::set<std::string> KernelsSection::InstalledSet() const {
  std::set<std::string> out;
  auto add = [&](const std::string& v) {
    if (kernelversion::Supported(v)) out.insert(v);
  };
  for (const std::string& v : installed) add(v);
  if (catalog) {
    for (const std::string& v : catalog->installed) add(v);
    for (const auto& row : catalog->versions) {
      if (row.installed) add(row.version);
    }
  }
  if (install_->job && install_->job->status == kPhaseDone) add(install_->job->version);
  return out;
}

std::string KernelsSection::InUse(const std::string& version) const {
  if (const auto it = usage_counts.find(version); it != usage_counts.end()) return std::to_string(it->second);
  if (!env_->profiles_loaded || !env_->profiles_loaded()) return "—";
  const std::vector<std::string> majors = env_->profile_kernel_majors();
  return std::to_string(std::count(majors.begin(), majors.end(), version));
}

const LarkspireKernelVersion* KernelsSection::RowOf(const std::string& version) const {
  if (!catalog) return nullptr;
  for (const auto& row : catalog->versions) {
    if (row.version == version) return &row;
  }
  return nullptr;
}

KernelLists KernelsSection::Lists() const {
  KernelLists out;
  std::vector<std::string> versions;
  if (catalog) {
    for (const auto& row : catalog->versions) versions.push_back(row.version);
  }
  out.catalog_versions = kernelversion::SupportedNewestFirst(versions);
  if (!out.catalog_versions.empty()) out.latest = out.catalog_versions.front();
  const std::set<std::string> set = InstalledSet();
  std::vector<std::string> all(set.begin(), set.end());
  all.insert(all.end(), out.catalog_versions.begin(), out.catalog_versions.end());
  out.all = kernelversion::SupportedNewestFirst(all);
  for (const std::string& v : out.all) {
    const LarkspireKernelVersion* row = RowOf(v);
    if (set.contains(v) && row && row->update_available) out.updates.push_back(v);
  }
  out.busy = installed_loading || catalog_loading;
  return out;
}

KernelRow KernelsSection::Row(const std::string& version, const KernelLists& lists) const {
  const LarkspireKernelVersion* r = RowOf(version);
  KernelRow row;
  row.version = version;
  row.name = locales::KernelsName(version);
  row.installed = InstalledSet().contains(version);
  row.update_available = row.installed && r && r->update_available;
  row.latest = !lists.latest.empty() && version == lists.latest;
  row.browser_version = SettingsKernelVersions(r, row.installed).chromium;
  if (row.browser_version.empty()) row.browser_version = version.empty() ? "—" : version;
  row.release_date = KernelReleaseDate(r, row.installed);
  row.revision_date = KernelReleaseDate(r, false);
  row.size = SettingsKernelSize(r);
  row.in_use = InUse(version);
  row.notes = SettingsKernelNotes(r, env_->Language());
  row.notes_summary = KernelNoteSummary(row.notes, locales::KernelsNotesSeparator());
  return row;
}

KernelActions KernelsSection::Actions(const std::string& version, bool installed_here, bool card) const {
  KernelActions out;
  const KernelInstall& j = *install_;
  if (j.version == version && j.Running()) {
    out.kind = KernelActions::Kind::kProgress;
    const std::string p = j.CurrentPhase();
    out.extraction = p == kPhaseExtracting;
    const StageStats figures = j.StageFigures(out.extraction);
    const KernelProgressText progress = KernelProgress(j.job ? &*j.job : nullptr, j.starting);
    const bool counting = p == kPhaseDownloading || p == kPhaseExtracting;
    if (p == kPhasePreparing) {
      out.spinner = true;
      out.bar = -1;
    } else if (p == kPhaseVerifying || p == kPhaseInstalling) {
      out.spinner = true;
      out.bar = 1;
      out.muted_bar = true;
    } else {
      out.bar = figures.total > 0 ? progress.percent / 100.0 : -1;
    }
    out.label = counting ? progress.label + " " + std::to_string(progress.percent) + "%" : progress.label;
    if (!out.spinner && figures.rate > 0) out.rate = SizeText(static_cast<std::int64_t>(figures.rate)) + "/s";
    if (counting) {
      out.sizes = KernelStageSize(figures.received, figures.total);
      out.remaining = KernelRemainingText(figures.remaining);
    }
    return out;
  }
  if (j.version == version && !j.err.empty()) {
    out.kind = KernelActions::Kind::kError;
    out.error = j.err;
    out.retry_enabled = !uninstalling;
    return out;
  }
  out.operation = SettingsKernelOperation(RowOf(version), installed_here);
  if (!out.operation.empty()) {
    out.install_label = out.operation == kOperationUpdate ? locales::KernelsUpdate() : locales::SettingsInstall();
    out.install_enabled = !uninstalling && !j.Running() && !catalog_loading;
  }
  out.uninstall = installed_here && !card;
  out.uninstall_enabled = !j.Running() && !uninstalling;
  return out;
}

void KernelsSection::RetryJob() {
  if (uninstalling) return;
  install_->Start(install_->version, install_->update, false);
}

std::string KernelsSection::PlatformLabel() const {
  if (!catalog || catalog->platform.empty()) return "";
  return KernelPlatformName(catalog->platform);
}

void KernelsSection::ConfirmInstall(const std::string& version, bool update) {
  LarkspireKernelVersion item;
  if (const LarkspireKernelVersion* row = RowOf(version)) {
    item = *row;
  } else {
    item.version = version;
  }
  KernelConfirm next;
  next.open = true;
  next.item = std::move(item);
  next.platform = catalog && !catalog->platform.empty() ? catalog->platform : HostPlatform();
  next.installed = InstalledSet().contains(version);
  next.update = update;
  next.available = [this, version, update, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.lock() || catalog_loading || uninstalling) return false;
    return SettingsKernelOperation(RowOf(version), InstalledSet().contains(version)) ==
           (update ? kOperationUpdate : kOperationInstall);
  };
  next.confirm = [install = install_, version, update] { install->Start(version, update, false); };
  *confirm_ = std::move(next);
}

void KernelsSection::OpenDirectory() {
  KernelBackend* backend = env_->kernels;
  if (opening_directory || !backend) return;
  opening_directory = true;
  Async<base::Error>(
      *env_->jobs, alive_, [backend] { return backend->OpenLarkspireKernelDirectory(); },
      [this](base::Error err) {
        opening_directory = false;
        if (err) env_->Notify("error", locales::KernelsOpenDirectoryError(env_->ErrorText(err)));
      });
}

void KernelsSection::JobFinished(const std::string& version, bool) {
  if (!loaded && !installed_loaded && !installed_loading) return;
  std::vector<std::string> next = installed;
  next.push_back(version);
  installed = kernelversion::SupportedNewestFirst(next);
  if (loaded) {
    RefreshAll();
  } else {
    RefreshInstalled();
  }
}

void KernelsSection::ProfilesChanged() {
  follow_usage_ = true;
  ReadUsage();
}

void KernelsSection::ReadUsage() {
  KernelBackend* backend = env_->kernels;
  if (!follow_usage_ || !backend) return;
  if (usage_reading_) {
    usage_again_ = true;
    return;
  }
  // The service counts the users of installed versions only.
  const std::set<std::string> installed_now = InstalledSet();
  std::vector<std::string> versions(installed_now.begin(), installed_now.end());
  if (versions.empty()) return;
  usage_reading_ = true;
  using Counts = std::map<std::string, std::int64_t>;
  Async<Counts>(
      *env_->jobs, alive_,
      [backend, versions = std::move(versions)] {
        Counts counts;
        for (const std::string& version : versions) {
          // A version whose users cannot be read keeps the profile list's figure.
          if (auto usage = backend->GetLarkspireKernelUsage(version)) {
            counts[version] = std::ssize(usage->profiles);
          }
        }
        return counts;
      },
      [this](Counts counts) {
        usage_reading_ = false;
        usage_counts = std::move(counts);
        if (usage_again_) {
          usage_again_ = false;
          ReadUsage();
        }
      });
}

std::int64_t KernelsSection::InstalledCount() {
  if (!loaded && !installed_loaded && !installed_loading && env_->kernels) RefreshInstalled();
  if (!installed_loaded || !installed_error.empty()) return -1;
  return static_cast<std::int64_t>(kernelversion::SupportedNewestFirst(installed).size());
}

void KernelsSection::CheckUninstall(const std::string& version) {
  KernelBackend* backend = env_->kernels;
  if (uninstalling || install_->Running() || !backend) return;
  const std::uint64_t sequence = ++uninstall_sequence;
  uninstall_version = version;
  uninstall_usage.reset();
  uninstall_error.clear();
  uninstall_open = true;
  uninstall_checking = true;
  usage_changed = false;
  using Usage = base::Result<LarkspireKernelUsage>;
  Async<Usage>(
      *env_->jobs, alive_, [backend, version] { return backend->GetLarkspireKernelUsage(version); },
      [this, sequence, version](Usage result) {
        if (sequence != uninstall_sequence || !uninstall_open) return;
        uninstall_checking = false;
        if (result && result->version != version) result = base::Fail(InvalidResponse());
        if (!result) {
          uninstall_error = env_->ErrorText(result.error());
          return;
        }
        uninstall_usage = std::move(*result);
      });
}

bool KernelsSection::HasRunningProfiles() const {
  if (!uninstall_usage) return false;
  return std::any_of(uninstall_usage->profiles.begin(), uninstall_usage->profiles.end(),
                     [](const auto& p) { return p.running; });
}

bool KernelsSection::RemoveEnabled() const {
  return !uninstall_checking && !uninstalling && uninstall_usage && !HasRunningProfiles() && !install_->Running();
}

void KernelsSection::CloseUninstall() {
  if (uninstalling) return;
  uninstall_open = false;
  ++uninstall_sequence;
}

void KernelsSection::ConfirmUninstall() {
  KernelBackend* backend = env_->kernels;
  if (!RemoveEnabled() || !backend) return;
  std::vector<std::string> ids;
  for (const auto& p : uninstall_usage->profiles) ids.push_back(p.id);
  uninstalling = true;
  uninstall_error.clear();
  const std::string version = uninstall_version;
  using Removal = base::Result<LarkspireKernelUninstallResult>;
  Async<Removal>(
      *env_->jobs, alive_, [backend, version, ids] { return backend->UninstallLarkspireKernel(version, ids); },
      [this, version](Removal result) {
        uninstalling = false;
        if (result && !result->removed && result->usage.version != version) result = base::Fail(InvalidResponse());
        if (!result) {
          uninstall_error = env_->ErrorText(result.error());
          return;
        }
        if (!result->removed) {
          uninstall_usage = std::move(result->usage);
          usage_changed = true;
          return;
        }
        ++installed_sequence;
        ++catalog_sequence;
        std::erase(installed, version);
        if (catalog) {
          std::erase(catalog->installed, version);
          for (auto& row : catalog->versions) {
            if (row.version == version) row.installed = false;
          }
        }
        if (install_->version == version) install_->Forget();
        uninstall_open = false;
        uninstall_usage.reset();
        env_->Notify("success", locales::KernelUninstallSuccess(version));
        RefreshAll();
      });
}

}  // namespace wrenmoor::gui::kernels
