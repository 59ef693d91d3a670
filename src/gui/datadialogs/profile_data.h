// The profile data dialog's model: what a profile's browser data directory
// holds and the operations on it (open the folder, recalculate the usage,
// clear the cache, export a backup, import and export cookies). One action
// runs at a time; each opening and each closing takes a new session
// number, and answers of another session are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/profile.h"
#include "gui/datadialogs/env.h"
#include "services/profile_data.h"

namespace wrenmoor::gui::datadialogs {

// The actions' names.
inline constexpr std::string_view kDataOpen = "open";
inline constexpr std::string_view kDataRefresh = "refresh";
inline constexpr std::string_view kDataClear = "clear";
inline constexpr std::string_view kDataBackup = "backup";
inline constexpr std::string_view kDataCookieImport = "cookie-import";
inline constexpr std::string_view kDataCookieExport = "cookie-export";

struct ProfileDataState {
  bool open = false;
  db::Profile profile;
  std::optional<services::ProfileDataInfo> info;
  bool loading = false;  // the first usage load of this opening
  std::string busy;      // the running action, empty when none
  ShownText err;
  ShownText message;
  std::string exported;  // the last exported cookie file
  std::int64_t session = 0;
  bool confirm_open = false;
  bool supported = false;  // the profile's kernel family has a binding
  std::function<void()> on_imported;
};

// What the dialog shows and allows, derived from the state.
struct ProfileDataControls {
  bool locked = false;
  bool exists = false;
  bool closed = false;
  bool open_dir = false;
  bool refresh = false;
  bool clear = false;
  bool backup = false;
  bool import_cookies = false;
  bool export_cookies = false;
  bool copy_dir = false;
  bool close = false;
  bool missing_note = false;     // the folder will be created at the first launch
  bool running_warning = false;  // close the running browser first
};

class ProfileDataDialog {
 public:
  explicit ProfileDataDialog(DataEnv env);
  ~ProfileDataDialog();
  ProfileDataDialog(const ProfileDataDialog&) = delete;
  ProfileDataDialog& operator=(const ProfileDataDialog&) = delete;

  // Opens for the profile (replacing everything, a running action too) and
  // loads its usage; `on_imported` runs after a successful cookie import.
  void Show(const db::Profile& profile, std::function<void()> on_imported = {});
  // The close button or the toolkit's dismissal: refused (false) while an
  // action runs; a closed dialog's answers are dropped.
  bool Close();

  ProfileDataControls Controls() const;

  void OpenFolder();
  void Refresh();
  // The clear-cache confirmation; confirming closes it and clears.
  void AskClear();
  void CancelClear() { state.confirm_open = false; }
  void ConfirmClear();
  // A folder is chosen, then the backup written into it.
  void Backup();
  void ImportCookies();
  void ExportCookies();
  void CopyDataFolder();
  void CopyExported();

  // The running action's text, "" when none.
  std::string BusyText() const;
  std::string Title() const;
  std::string CookieDescription() const;
  std::string ExportCookiesLabel() const;

  ProfileDataState state;

 private:
  // What an action's work brings back besides its text.
  struct Outcome {
    ShownText text;
    std::optional<services::ProfileDataInfo> info;
    std::string exported;
    bool imported = false;
  };
  using Work = std::function<base::Result<Outcome>(const std::string& path)>;

  // Refused while busy; with a dialog, its choice comes first (cancelled:
  // the action ends with nothing else changed).
  void Run(std::string_view action, std::optional<FileDialog> dialog, Work work);
  void Start(std::int64_t session, std::string path, Work work);
  void Finish(std::int64_t session, base::Result<Outcome> result);
  // The error's display text, made again in each language it is read in.
  ShownText ErrorText(const base::Error& err) const;

  DataEnv env_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A byte count: "0 B" for 0 or less; B and KB with up to two decimals
// (trailing zeros dropped), MB, GB and TB with one.
std::string FormatDataBytes(std::int64_t bytes);

}  // namespace wrenmoor::gui::datadialogs
