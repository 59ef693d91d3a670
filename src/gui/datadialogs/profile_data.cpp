#include "gui/datadialogs/profile_data.h"

#include <utility>

#include "base/sprintf.h"
#include "locales/messages.h"

namespace wrenmoor::gui::datadialogs {

ProfileDataDialog::ProfileDataDialog(DataEnv env) : env_(std::move(env)) {}

ProfileDataDialog::~ProfileDataDialog() { *alive_ = false; }

void ProfileDataDialog::Show(const db::Profile& profile, std::function<void()> on_imported) {
  const std::int64_t session = state.session + 1;
  state = ProfileDataState{.open = true,
                           .profile = profile,
                           .loading = true,
                           .session = session,
                           .supported = env_.backend && env_.backend->KernelSupported(profile),
                           .on_imported = std::move(on_imported)};
  if (!env_.backend || !env_.jobs) {
    state.loading = false;
    return;
  }
  env_.jobs->Start([backend = env_.backend, id = profile.id, session, alive = std::weak_ptr<bool>(alive_),
                    this]() -> std::function<void()> {
    auto info = std::make_shared<base::Result<services::ProfileDataInfo>>(backend->GetProfileDataInfo(id));
    return [this, alive, session, info] {
      auto live = alive.lock();
      if (!live || !*live || state.session != session) return;
      state.loading = false;
      if (info->has_value()) {
        state.info = std::move(**info);
      } else {
        state.err = ErrorText(info->error());
      }
      env_.Changed();
    };
  });
}

ShownText ProfileDataDialog::ErrorText(const base::Error& err) const {
  return [text = env_.error_text, err] { return text(err); };
}

bool ProfileDataDialog::Close() {
  if (!state.busy.empty()) return false;
  if (state.open) ++state.session;
  state.open = false;
  state.confirm_open = false;
  return true;
}

ProfileDataControls ProfileDataDialog::Controls() const {
  ProfileDataControls c;
  c.locked = state.profile.id.empty() || state.loading || !state.busy.empty();
  c.exists = state.info && state.info->data_exists;
  c.closed = !state.info || !state.info->running;
  const bool idle = state.busy.empty();
  c.open_dir = !c.locked && c.exists;
  c.refresh = !c.locked;
  c.clear = !c.locked && c.exists && c.closed && state.info && state.info->cache_bytes != 0;
  c.backup = !c.locked && c.exists && c.closed;
  c.import_cookies = !c.locked && c.closed;
  c.export_cookies = !c.locked && (!state.supported || (c.exists && c.closed));
  c.copy_dir = c.exists && idle;
  c.close = idle;
  c.missing_note = state.info && !state.info->data_exists;
  c.running_warning = state.info && state.info->running;
  return c;
}

void ProfileDataDialog::Run(std::string_view action, std::optional<FileDialog> dialog, Work work) {
  if (!state.busy.empty()) return;
  state.busy = std::string(action);
  state.err.clear();
  state.message.clear();
  state.exported.clear();
  const std::int64_t session = state.session;
  if (!dialog) {
    Start(session, "", std::move(work));
    return;
  }
  if (!env_.file_dialog) {
    Finish(session, base::Fail(base::Error::New("file dialog unavailable")));
    return;
  }
  env_.file_dialog(
      *dialog, [this, session, alive = std::weak_ptr<bool>(alive_), work = std::move(work)](FileChoice choice) mutable {
        auto live = alive.lock();
        if (!live || !*live || state.session != session) return;
        if (!choice.has_value()) {
          Finish(session, base::Fail(choice.error()));
        } else if (choice->empty()) {
          Finish(session, Outcome{});
        } else {
          Start(session, std::move(*choice), std::move(work));
        }
      });
}

void ProfileDataDialog::Start(std::int64_t session, std::string path, Work work) {
  if (!env_.backend || !env_.jobs) {
    Finish(session, base::Fail(base::Error::New("service unavailable")));
    return;
  }
  env_.jobs->Start([this, session, path = std::move(path), work = std::move(work), on_imported = state.on_imported,
                    alive = std::weak_ptr<bool>(alive_)]() -> std::function<void()> {
    auto result = std::make_shared<base::Result<Outcome>>(work(path));
    return [this, alive, session, result, on_imported] {
      auto live = alive.lock();
      if (!live || !*live) return;
      // The cookies are stored whatever became of the dialog: the list
      // reloads to show them.
      if (result->has_value() && (*result)->imported && on_imported) on_imported();
      Finish(session, std::move(*result));
    };
  });
}

void ProfileDataDialog::Finish(std::int64_t session, base::Result<Outcome> result) {
  if (state.session != session) return;
  state.busy.clear();
  if (!result.has_value()) {
    state.err = ErrorText(result.error());
  } else {
    if (result->info) state.info = std::move(*result->info);
    if (!result->exported.empty()) state.exported = std::move(result->exported);
    if (!result->text.empty()) state.message = std::move(result->text);
  }
  env_.Changed();
}

void ProfileDataDialog::OpenFolder() {
  Run(kDataOpen, std::nullopt,
      [backend = env_.backend, id = state.profile.id](const std::string&) -> base::Result<Outcome> {
        if (auto err = backend->OpenProfileDataDirectory(id)) return base::Fail(std::move(err));
        return Outcome{};
      });
}

void ProfileDataDialog::Refresh() {
  Run(kDataRefresh, std::nullopt,
      [backend = env_.backend, id = state.profile.id](const std::string&) -> base::Result<Outcome> {
        WRENMOOR_ASSIGN_OR_RETURN(auto info, backend->GetProfileDataInfo(id));
        return Outcome{.text = [] { return locales::DialogsDataUsageUpdated(); }, .info = std::move(info)};
      });
}

void ProfileDataDialog::AskClear() {
  if (Controls().clear) state.confirm_open = true;
}

void ProfileDataDialog::ConfirmClear() {
  state.confirm_open = false;
  Run(kDataClear, std::nullopt,
      [backend = env_.backend, id = state.profile.id](const std::string&) -> base::Result<Outcome> {
        WRENMOOR_ASSIGN_OR_RETURN(auto info, backend->ClearProfileCache(id));
        return Outcome{.text = [] { return locales::DialogsDataCacheCleared(); }, .info = std::move(info)};
      });
}

void ProfileDataDialog::Backup() {
  FileDialog dialog{.kind = FileDialog::Kind::kFolder,
                    .title = locales::DialogsDataChooseAProfileBackupLocation(),
                    .accept_label = locales::DialogsDataSelectThisFolder()};
  Run(kDataBackup, std::move(dialog),
      [backend = env_.backend, id = state.profile.id](const std::string& folder) -> base::Result<Outcome> {
        WRENMOOR_ASSIGN_OR_RETURN(auto path, backend->ExportProfileData(id, folder));
        return Outcome{.text = [path] { return locales::DialogsDataBackupSavedTo(path); }};
      });
}

void ProfileDataDialog::ImportCookies() {
  FileDialog dialog{.kind = FileDialog::Kind::kOpenFile,
                    .title = locales::DialogsDataImportCookieConfiguration(),
                    .filter_name = locales::DialogsDataCookieFile(),
                    .extensions = {"json", "txt"}};
  Run(kDataCookieImport, std::move(dialog),
      [backend = env_.backend, id = state.profile.id, supported = state.supported,
       shown = env_.error_text](const std::string& path) -> base::Result<Outcome> {
        std::vector<std::string> warnings;
        if (auto err = backend->ImportCookies(id, path, "auto", &warnings)) return base::Fail(std::move(err));
        return Outcome{.text =
                           [supported, warnings, shown] {
                             std::string text = supported ? locales::DialogsDataTheCookieFileHasBeenSavedAndWillBe()
                                                          : locales::DialogsDataCookieConfigurationImported();
                             // The back end's sentences, shown as its errors are.
                             for (const std::string& warning : warnings) {
                               text += "\n" + (shown ? shown(base::Error::New(warning)) : warning);
                             }
                             return text;
                           },
                       .imported = true};
      });
}

void ProfileDataDialog::ExportCookies() {
  FileDialog dialog{.kind = FileDialog::Kind::kSaveFile,
                    .title = locales::DialogsDataExportCookieJSON(),
                    .filter_name = "Cookie JSON",
                    .extensions = {"json"},
                    .file_name = "cookies.json"};
  Run(kDataCookieExport, std::move(dialog),
      [backend = env_.backend, id = state.profile.id](const std::string& path) -> base::Result<Outcome> {
        if (auto err = backend->ExportCookiesToFile(id, path, "json")) return base::Fail(std::move(err));
        return Outcome{.text = [path] { return locales::DialogsDataCookiesExportedTo(path); }, .exported = path};
      });
}

void ProfileDataDialog::CopyDataFolder() {
  if (!Controls().copy_dir || !state.info) return;
  if (env_.clipboard) env_.clipboard(state.info->data_dir);
  state.message = [] { return locales::DialogsDataDataFolderPathCopied(); };
}

void ProfileDataDialog::CopyExported() {
  if (state.exported.empty()) return;
  if (env_.clipboard) env_.clipboard(state.exported);
  state.message = [] { return locales::DialogsDataExportedFilePathCopied(); };
}

std::string ProfileDataDialog::BusyText() const {
  if (state.busy == kDataRefresh) return locales::DialogsDataCalculatingProfileDataUsage();
  if (state.busy == kDataClear) return locales::DialogsDataClearingCache();
  if (state.busy == kDataBackup) return locales::DialogsDataExportingFullDataBackup();
  if (state.busy == kDataCookieImport) return locales::DialogsDataImportingCookies();
  if (state.busy == kDataCookieExport) return locales::DialogsDataExportingCookies();
  if (state.busy == kDataOpen) return locales::DialogsDataOpeningDataFolder();
  return "";
}

std::string ProfileDataDialog::Title() const { return locales::DialogsDataProfileData() + " " + state.profile.name; }

std::string ProfileDataDialog::CookieDescription() const {
  return state.supported ? locales::DialogsDataImportedCookiesAreAppliedOnTheNextLaunchSession()
                         : locales::DialogsDataLegacyKernelsCanImportOrExportConfiguredCookiesUse();
}

std::string ProfileDataDialog::ExportCookiesLabel() const {
  return state.supported ? locales::DialogsDataExportCookies() : locales::DialogsDataExportConfiguredCookies();
}

std::string FormatDataBytes(std::int64_t bytes) {
  if (bytes <= 0) return "0 B";
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  int unit = 0;
  std::int64_t scale = 1;
  while (unit < 4 && bytes / scale >= 1024) {
    scale *= 1024;
    ++unit;
  }
  const double value = static_cast<double>(bytes) / static_cast<double>(scale);
  if (unit >= 2) return base::Sprintf("%.1f %s", value, kUnits[unit]);
  std::string text = base::Sprintf("%.2f", value);
  while (text.ends_with('0')) text.pop_back();
  if (text.ends_with('.')) text.pop_back();
  return text + " " + kUnits[unit];
}

}  // namespace wrenmoor::gui::datadialogs
