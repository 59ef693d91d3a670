// The kernels page's state and rules: the installed list and the catalog
// loaded under their own sequences, the rows, update cards and actions
// worked out from them and the followed install job, the install and
// update confirmation, and the uninstall dialog that reads the version's
// users and hands the service exactly the ids it showed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gui/kernels/env.h"
#include "gui/kernels/install.h"
#include "gui/kernels/rules.h"
#include "services/kernel_catalog.h"

namespace wrenmoor::gui::kernels {

using services::LarkspireKernelCatalog;
using services::LarkspireKernelUsage;

// One cell of a confirmation's or a card's info strip.
struct InfoCell {
  std::string label;
  std::string value;
  bool warning = false;  // the value in the warning colour
};

// The install and update confirmation, filled whole by the kernels page.
struct KernelConfirm {
  bool open = false;
  LarkspireKernelVersion item;
  std::vector<std::string> platform;
  bool installed = false;
  bool update = false;
  std::function<bool()> available;
  std::function<void()> confirm;

  std::string Title() const;
  std::string Description() const;
  std::string ConfirmLabel() const;
  std::string NotesTitle() const;
  // Whether the confirm button is enabled, this frame.
  bool Enabled(const KernelInstall& install) const;
  std::vector<InfoCell> Cells() const;
  std::vector<std::string> NoteLines(std::string_view backend_language) const;
  // Closes the dialog and starts the job.
  void Confirm();
};

// The page's lists, worked out each frame.
struct KernelLists {
  std::vector<std::string> catalog_versions;
  std::string latest;  // "" when the catalog lists nothing
  std::vector<std::string> all;
  std::vector<std::string> updates;
  bool busy = false;
};

// What a version's row (or card) shows.
struct KernelRow {
  std::string version;
  std::string name;  // "Chrome 146"
  bool installed = false;
  bool update_available = false;  // the installed badge reads "Update available"
  bool latest = false;
  std::string browser_version;
  std::string release_date;
  std::string revision_date;  // the new revision's date (cards)
  std::string size;
  std::string in_use;
  std::string notes;          // the whole notes text
  std::string notes_summary;  // one line of the notes
};

// The actions block of a row or card.
struct KernelActions {
  enum class Kind { kButtons, kProgress, kError } kind = Kind::kButtons;
  // kButtons
  std::string operation;  // "" (no install button), "install" or "update"
  std::string install_label;
  bool install_enabled = false;
  bool uninstall = false;  // the Uninstall button shows
  bool uninstall_enabled = false;
  // kError
  std::string error;
  bool retry_enabled = false;
  // kProgress
  bool spinner = false;
  double bar = 0;           // below 0: indeterminate
  bool muted_bar = false;   // a full bar in the muted colour
  bool extraction = false;  // the extraction's colour
  std::string label;
  std::string rate;
  std::string sizes;
  std::string remaining;
};

class KernelsSection {
 public:
  KernelsSection(PageEnv* env, KernelInstall* install, KernelConfirm* confirm);
  ~KernelsSection();
  KernelsSection(const KernelsSection&) = delete;
  KernelsSection& operator=(const KernelsSection&) = delete;

  // The first frame of the page starts the loads.
  void Shown();
  void RefreshAll();
  void RefreshInstalled();
  void RefreshCatalog();
  std::set<std::string> InstalledSet() const;
  std::string InUse(const std::string& version) const;
  KernelLists Lists() const;
  // The catalog row of a version; none when the catalog does not list it.
  const LarkspireKernelVersion* RowOf(const std::string& version) const;
  KernelRow Row(const std::string& version, const KernelLists& lists) const;
  KernelActions Actions(const std::string& version, bool installed, bool card) const;
  // The Retry of a failed job's row.
  void RetryJob();
  std::string PlatformLabel() const;
  void ConfirmInstall(const std::string& version, bool update);
  void OpenDirectory();
  // The install job's finished version joins the installed list (the
  // settings page's listener on the job).
  void JobFinished(const std::string& version, bool update);
  // The sidebar's count: -1 while unknown; asks for the installed list
  // while nothing has.
  std::int64_t InstalledCount();

  // "profiles:changed": the profile list page does not reload on it, so
  // from then on the "In use" figures of installed versions are the
  // service's, read again after each change and each reload of the lists.
  void ProfilesChanged();

  // Uninstall dialog.
  void CheckUninstall(const std::string& version);
  void ConfirmUninstall();
  bool HasRunningProfiles() const;
  // Cancel, Escape (not while removing) and the end of the dialog's frame.
  void CloseUninstall();
  bool RemoveEnabled() const;
  bool RecheckShown() const { return !uninstall_error.empty() || HasRunningProfiles(); }

  std::vector<std::string> installed;
  std::vector<std::string> roots;
  std::optional<LarkspireKernelCatalog> catalog;
  bool loaded = false;
  bool installed_loaded = false;
  bool installed_loading = false;
  bool catalog_loading = false;
  std::string installed_error;
  std::string catalog_error;
  std::uint64_t installed_sequence = 0;
  std::uint64_t catalog_sequence = 0;
  bool uninstall_open = false;
  std::string uninstall_version;
  std::optional<LarkspireKernelUsage> uninstall_usage;
  bool uninstall_checking = false;
  bool uninstalling = false;
  bool usage_changed = false;
  std::string uninstall_error;
  std::uint64_t uninstall_sequence = 0;
  bool opening_directory = false;
  // The service's count of profiles per installed version, once profiles
  // changed.
  std::map<std::string, std::int64_t> usage_counts;

 private:
  // Reads the counts of every listed version; one read at a time, a change
  // during a read reads again after it.
  void ReadUsage();

  bool follow_usage_ = false;
  bool usage_reading_ = false;
  bool usage_again_ = false;
  PageEnv* env_;
  KernelInstall* install_;
  KernelConfirm* confirm_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace wrenmoor::gui::kernels
