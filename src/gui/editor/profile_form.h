// The profile editor's state: one record edited on the event loop, opened on
// a stored profile or a new one, filled by background loaders, checked and
// turned into a profile record on save, with the cookie and tab drafts and
// the fingerprint generation it asks the browser service for. Background
// results carry the session they started under and are dropped once the
// editor was closed or reopened.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "chromium/fingerprint.h"
#include "chromium/launch.h"
#include "chromium/registry.h"
#include "db/extension.h"
#include "db/group.h"
#include "db/profile.h"
#include "db/proxy.h"
#include "gui/editor/fp_device.h"
#include "gui/editor/languages.h"
#include "gui/editor/media_devices.h"
#include "services/kernel_catalog.h"
#include "services/native_snapshot.h"
#include "services/proxy_test_result.h"

namespace wrenmoor::services {
class BrowserService;
class CookieService;
class ExtensionService;
class GroupService;
class ProxyService;
}  // namespace wrenmoor::services

namespace wrenmoor::gui::kernels {
class KernelInstall;
struct KernelConfirm;
}  // namespace wrenmoor::gui::kernels

namespace wrenmoor::gui::editor {

// What the local-data loader gives.
struct FormData {
  std::vector<db::Group> groups;
  std::vector<db::Proxy> proxies;
  std::vector<db::ExtensionGroup> ext_groups;
  std::vector<db::Extension> extensions;
  std::vector<std::string> kernels;
  base::Error kernels_err;
  std::vector<std::string> ua_versions;
  base::Error ua_err;
};

// The back end the editor calls from its background jobs. The default
// forwards to the services; tests replace single calls.
class EditorBackend {
 public:
  struct Services {
    services::BrowserService* browser = nullptr;
    services::GroupService* groups = nullptr;
    services::ProxyService* proxies = nullptr;
    services::ExtensionService* extensions = nullptr;
    services::CookieService* cookies = nullptr;
  };
  EditorBackend() = default;
  explicit EditorBackend(Services services) : services_(services) {}
  virtual ~EditorBackend() = default;

  // Never fails as a whole: failures land in the errors or leave lists empty.
  virtual FormData LocalData(std::string_view family);
  virtual base::Result<std::optional<services::LarkspireKernelCatalog>> KernelCatalog();
  // The browser service's binding, else the editor's own.
  virtual base::Result<c::Binding> Binding(std::string_view family);
  virtual base::Result<c::Fingerprint> Generate(std::string_view family, const c::GenerateRequest& request);
  virtual base::Result<c::RandomResult> Random(std::string_view family, const c::RandomRequest& request);
  virtual base::Result<std::optional<c::DeviceDetails>> DeviceDetails(std::string_view family,
                                                                      const c::Fingerprint& fp);
  virtual base::Result<services::LarkspireNativeSnapshot> NativeSnapshot(std::string_view profile_id);
  virtual base::Result<std::string> MergeCookies(std::string_view existing, std::string_view addition);
  virtual base::Result<std::string> ReadCookieFile(const std::string& path, std::string_view default_address);
  virtual base::Result<services::TestProxyResult> TestProxy(std::string_view id);

 private:
  Services services_{};
};

// Runs background work whose returned closure runs on the event loop.
class EditorJobs {
 public:
  virtual ~EditorJobs() = default;
  virtual void Start(std::function<std::function<void()>()> work) = 0;
};

// The outcome of the cookie file dialog.
struct CookieFileChoice {
  std::string path;  // empty: cancelled
  base::Error err;
};

// The name new profiles take their OS family from: "linux", "darwin" or
// "windows", as the program was built for.
constexpr std::string_view HostOSName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

struct EditorEnv {
  EditorBackend* backend = nullptr;
  EditorJobs* jobs = nullptr;
  std::string host_os{HostOSName()};
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<std::string(const base::Error&)> error_text = [](const base::Error& e) { return e.message(); };
  std::function<std::string(std::int64_t)> latency_text = [](std::int64_t ms) { return std::to_string(ms) + " ms"; };
  std::function<std::string(std::string_view kind, std::string_view text)> notify =
      [](std::string_view, std::string_view) { return std::string(); };
  std::function<void(std::string_view id)> dismiss = [](std::string_view) {};
  // The list page's save: created or updated in the background, `done` on
  // the event loop with the error or none.
  std::function<void(bool create, bool replace_cookies, bool replace_tabs, std::function<void(base::Error)> done,
                     db::Profile profile)>
      save;
  // The list page's groups and the counter its group reloads raise.
  std::function<std::vector<db::Group>()> page_groups;
  std::function<std::int64_t()> page_group_revision;
  // The native single-file dialog for cookie files, on the event loop.
  std::function<CookieFileChoice()> pick_cookie_file = [] { return CookieFileChoice{}; };
  // The application's one kernel install job and its confirmation; none:
  // a version that is not installed cannot be asked for.
  kernels::KernelInstall* install = nullptr;
  kernels::KernelConfirm* confirm = nullptr;
  // The host pair a confirmation names while the catalog names none.
  std::vector<std::string> host_platform;
  // Opens the proxy editor on a draft; `saved` gets the stored record.
  std::function<void(std::optional<db::Proxy> draft, const std::vector<db::Proxy>& upstreams,
                     std::function<void(const db::Proxy&)> saved)>
      open_proxy_editor;
};

// Launch settings that are not part of the fingerprint.
struct LarkSettings {
  std::string cookies;
  std::optional<std::vector<std::string>> open_urls;
  std::optional<std::vector<std::string>> tags;
  std::string platform;
  std::optional<c::ProxyEndpoint> proxy;
  c::LaunchSettings advanced;
};

LarkSettings InitialLarkSettings(const db::Profile* profile);

struct CookieDraft {
  std::optional<std::string> value;  // none: not edited
  bool forced = false;               // imported or merged: saved as changed
  friend bool operator==(const CookieDraft&, const CookieDraft&) = default;
};

struct CookieUndo {
  CookieDraft draft;
  std::string action;
};

struct DeviceTemplate {
  std::string profile;
  std::optional<DeviceDetails> details;
};

struct EditorTab {
  std::string id;
  std::string label;
};

// The six tabs in display order.
std::vector<EditorTab> ProfileFormTabs();

// The request the generator gets for a fingerprint and a system version.
c::GenerateRequest GenerationRequest(std::string_view system_version, const c::Fingerprint& fp);

// A text of the catalog, formatted in the interface language each time it
// is read, so that a shown text follows a language switch.
class CatalogText {
 public:
  CatalogText() = default;
  template <class Make>
  requires std::is_invocable_r_v<std::string, Make> CatalogText(Make make) : make_(std::move(make)) {}
  std::string operator()() const { return make_ ? make_() : std::string(); }
  bool empty() const { return !make_; }
  void clear() { make_ = nullptr; }

 private:
  std::function<std::string()> make_;
};

class ProfileForm {
 public:
  explicit ProfileForm(EditorEnv env) : env_(std::move(env)) {}

  // A back-end error as the editor shows it, in the interface language.
  std::string ErrorText(const base::Error& e) const { return env_.error_text(e); }

  // --- lifecycle
  void Show(const db::Profile* profile);
  // Refused while saving.
  void Close();
  bool Current(std::int64_t session) const { return open && session == this->session; }

  // --- predicates
  bool EditingRunning() const;
  bool ControlsLocked() const;
  bool Disabled() const;

  std::string KernelDownloadHint(std::string_view version) const;
  base::Result<c::Binding> KernelBinding() const;
  std::string FingerprintMismatch(const c::Fingerprint& fp) const;

  // --- save
  void Submit();
  db::Profile ProfileValue(const std::string& cookies, const std::vector<std::string>& open_urls,
                           const c::Fingerprint& fp) const;
  std::optional<db::Proxy> LegacyProxy() const;
  void AddProxy(std::optional<db::Proxy> draft);

  // --- cookies, tabs, proxy test
  std::string TabsBaseline() const;
  std::string TabsText() const;
  std::string CookiesBaseline() const;
  std::string CookiesText() const;
  void ReplaceCookies(std::string text, std::string action);
  void ImportCookies();
  void MergeCookies();
  void UndoCookies();
  void TestProxy(const std::string& id);

  // --- generation
  void Generate(const c::Fingerprint& patch);
  void RequestGeneration(const c::Fingerprint& base, const c::Fingerprint& patch);
  std::vector<std::string> SelectedSystems() const;
  void SelectSystems(const std::vector<std::string>& keys);
  void SelectKernel(const std::string& version);
  void RandomField(const std::string& field, const std::string& label);
  void SelectHardwareOption(const HardwareOption& option);
  std::optional<DeviceDetails> CurrentDevice() const;
  void RefreshTemplate();

  // --- kernel download
  // A version that is not installed was asked for: refused, the running
  // install's dialog, the confirmation or the no-download notice.
  void PromptDownload(const std::string& version, bool downloadable);
  void ConfirmKernel(const std::string& version);
  // The install job finished a job (its listener).
  void Installed(const std::string& version, bool update);
  // The application's install job, none without one.
  kernels::KernelInstall* install() const noexcept { return env_.install; }

  // The state, read and written by the views on the event loop.
  bool open = false;
  std::optional<db::Profile> profile;
  std::int64_t session = 0;
  std::string tab;
  std::string name;
  std::string notes;
  c::Fingerprint fp;
  bool resolution_pending = false;
  std::optional<std::string> resolution_draft;
  std::optional<std::string> geoposition_draft;
  LarkSettings settings;
  std::string group_id;
  std::string proxy_id;
  std::string ext_group_id;
  std::string proxy_mode;
  std::string ext_mode;
  std::vector<std::string> ext_ids;
  std::vector<db::Group> groups;
  std::vector<db::Proxy> proxies;
  std::vector<db::ExtensionGroup> ext_groups;
  std::vector<db::Extension> extensions;
  std::vector<std::string> kernels;
  std::vector<std::string> ua_versions;
  std::vector<std::string> available;
  std::vector<services::LarkspireKernelVersion> kernel_catalog;
  std::vector<std::string> kernel_platform;
  bool catalog_loading = false;
  std::string catalog_error;
  std::string busy;
  // The cookie import has a flag of its own, so that a generation finishing
  // while the file dialog is open cannot let a second job start.
  bool importing = false;
  bool loading = false;
  std::chrono::steady_clock::time_point load_started{};
  bool saving = false;
  std::string err;
  CatalogText notice;
  std::string testing_id;
  std::string created_id;
  std::optional<services::LarkspireNativeSnapshot> snapshot;
  bool native_busy = false;
  std::string native_error;
  std::optional<std::string> tabs_draft;
  CookieDraft cookies;
  bool merge_open = false;
  std::string addition;
  std::optional<CookieUndo> undo;
  DeviceTemplate device_template;
  std::string template_key;
  bool template_loading = false;
  std::string proxy_search;
  std::string ext_search;
  bool scrolled_to_top = false;  // a failure that selects a tab asks for it
  // The row ("field-<key>") a refused submit names: the view scrolls it into
  // sight, focuses it and clears this.
  std::string failed_field;
  std::optional<std::string> download_confirm;  // the version the no-download notice names
  bool download_open = false;
  // The fingerprint tab's add-language and media devices dialogs while
  // open, with what was ticked, searched or typed in them: a view made
  // again opens them as they were.
  std::optional<LanguageDialog> languages_dialog;
  MediaDevices media_dialog;
  std::string await_install;  // the version this editor asked to install

 private:
  void Load(bool is_new);
  void ApplyLocalFormData(bool is_new, const FormData& data);
  void RefreshSnapshot(const std::string& id);
  void Run(std::string id, std::function<base::Result<std::function<void()>>()> work);
  void Fail(std::string message, std::string_view tab_id, std::string_view field = {});
  bool Idle() const { return busy.empty() && !importing && !Disabled(); }
  // Posts `apply` when the background `work` is done, for this session only.
  void Background(std::function<std::function<void()>()> work);

  EditorEnv env_;
};

}  // namespace wrenmoor::gui::editor
