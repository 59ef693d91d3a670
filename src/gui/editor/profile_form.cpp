#include "gui/editor/profile_form.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include "base/strings.h"
#include "gui/editor/fp_kernel_policy.h"
#include "gui/editor/fp_values.h"
#include "gui/editor/fpdata.h"
#include "gui/editor/languages.h"
#include "gui/editor/larkfp.h"
#include "gui/kernels/install.h"
#include "gui/kernels/section.h"
#include "gui/profiles/tag_list.h"
#include "jsonutil/record.h"
#include "kernelversion/supported.h"
#include "locales/messages.h"
#include "services/browser_service.h"
#include "services/cookie_service.h"
#include "services/extension_service.h"
#include "services/group_service.h"
#include "services/pending_markers.h"
#include "services/proxy_service.h"

namespace wrenmoor::gui::editor {
namespace l = locales;
namespace {

std::string_view TextOr(const c::Opt<std::string>& v) { return v ? std::string_view(*v) : std::string_view(); }

bool NoProxyScheme(std::string_view scheme) {
  const std::string s = base::ToLower(scheme);
  return s.empty() || s == "noproxy" || s == "direct" || s == "no_proxy" || s == "none";
}

std::string JoinLines(const std::optional<std::vector<std::string>>& lines) {
  return lines ? base::Join(*lines, "\n") : std::string();
}

void KeepOnlyRandomize(c::Fingerprint& fp) {
  const auto randomize = fp.generation.randomize_on_launch;
  fp.generation = {};
  fp.generation.randomize_on_launch = randomize;
}

bool ForLarkspire(std::string_view browser_type) {
  return browser_type == "larkspire" || browser_type == "chromium" || browser_type == "both";
}

}  // namespace

// --- back end -------------------------------------------------------------

FormData EditorBackend::LocalData(std::string_view family) {
  FormData data;
  if (services_.groups) {
    if (auto v = services_.groups->ListGroups()) data.groups = *std::move(v);
  }
  if (services_.proxies) {
    if (auto v = services_.proxies->ListProxies()) data.proxies = *std::move(v);
  }
  if (services_.extensions) {
    if (auto v = services_.extensions->ListExtensionGroups()) data.ext_groups = *std::move(v);
    if (auto v = services_.extensions->ListExtensions()) data.extensions = *std::move(v);
  }
  auto binding = Binding(family);
  if (!binding) {
    data.kernels_err = binding.error();
  } else if (binding->runtime) {
    std::stop_source stop;
    auto found = binding->runtime->Discover(stop.get_token());
    if (found.error) {
      data.kernels_err = found.error;
    } else {
      for (const auto& installation : found.installations) {
        c::Fingerprint fp;
        fp.kernel = installation.version;
        data.kernels.push_back(FingerprintKernelVersion(fp));
      }
    }
  }
  if (!services_.browser) {
    data.ua_err = base::Error::New("browser service unavailable");
  } else if (auto choices = services_.browser->FingerprintUAChoices(family); !choices) {
    data.ua_err = choices.error();
  } else {
    for (auto major : *choices) data.ua_versions.push_back(std::to_string(major));
  }
  return data;
}

base::Result<std::optional<services::LarkspireKernelCatalog>> EditorBackend::KernelCatalog() {
  if (!services_.browser) return std::optional<services::LarkspireKernelCatalog>();
  auto catalog = services_.browser->GetLarkspireKernelDownloadChoices();
  if (!catalog) return base::Fail(catalog.error());
  return std::optional<services::LarkspireKernelCatalog>(*std::move(catalog));
}

base::Result<c::Binding> EditorBackend::Binding(std::string_view family) {
  if (services_.browser) return services_.browser->Binding(family);
  return GuiBinding(family);
}

base::Result<c::Fingerprint> EditorBackend::Generate(std::string_view family, const c::GenerateRequest& request) {
  if (!services_.browser) return base::Fail(base::Error::New("browser service unavailable"));
  return services_.browser->GenerateFingerprint(family, request);
}

base::Result<c::RandomResult> EditorBackend::Random(std::string_view family, const c::RandomRequest& request) {
  if (!services_.browser) return base::Fail(base::Error::New("browser service unavailable"));
  return services_.browser->RandomFingerprint(family, request);
}

base::Result<std::optional<c::DeviceDetails>> EditorBackend::DeviceDetails(std::string_view family,
                                                                           const c::Fingerprint& fp) {
  if (!services_.browser) return std::optional<c::DeviceDetails>();
  auto text = c::EncodeFingerprint(fp);
  if (!text) return base::Fail(text.error());
  return services_.browser->FingerprintDeviceDetails(family, *text);
}

base::Result<services::LarkspireNativeSnapshot> EditorBackend::NativeSnapshot(std::string_view profile_id) {
  if (!services_.browser) return base::Fail(base::Error::New("browser service unavailable"));
  return services_.browser->GetLarkspireNativeSnapshot(profile_id);
}

base::Result<std::string> EditorBackend::MergeCookies(std::string_view existing, std::string_view addition) {
  auto merged = services::MergeLarkspireCookies(existing, addition);
  if (!merged) return base::Fail(merged.error());
  return merged->cookies;
}

base::Result<std::string> EditorBackend::ReadCookieFile(const std::string& path, std::string_view default_address) {
  if (!services_.cookies) return base::Fail(base::Error::New("cookie service unavailable"));
  return services_.cookies->ReadCookieFile(path, "auto", default_address);
}

base::Result<services::TestProxyResult> EditorBackend::TestProxy(std::string_view id) {
  if (!services_.proxies) return base::Fail(base::Error::New("proxy service unavailable"));
  return services_.proxies->TestProxy(id);
}

// --- records ----------------------------------------------------------------

LarkSettings InitialLarkSettings(const db::Profile* profile) {
  LarkSettings s;
  if (!profile) {
    s.advanced.automation_controlled = true;
    s.advanced.secure_preference_sync = true;
    s.advanced.cache_equal_profile_dir = true;
    return s;
  }
  s.cookies = profile->cookies;
  s.open_urls = profile->open_urls;
  s.tags = profile->tags;
  s.platform = profile->platform;
  if (profile->proxy) {
    if (auto endpoint = jsonutil::Decode<c::ProxyEndpoint>(profile->proxy->json)) s.proxy = *std::move(endpoint);
  }
  if (auto advanced = jsonutil::Decode<c::LaunchSettings>(profile->kernel_settings.json)) {
    s.advanced = *std::move(advanced);
  }
  return s;
}

std::vector<EditorTab> ProfileFormTabs() {
  return {{"basic", l::ProfileFormBasicSettings()},
          {"device", l::ProfileFormDeviceInformation()},
          {"proxy", l::ProfileFormProxyInformation()},
          {"extensions", l::ProfileFormBrowserExtensions()},
          {"fingerprint", l::ProfileFormFingerprintSettings()},
          {"advanced", l::ProxiesAdvancedSettings()}};
}

c::GenerateRequest GenerationRequest(std::string_view system_version, const c::Fingerprint& fp) {
  c::GenerateRequest r;
  r.target.kernel = fp.kernel;
  r.target.os = std::string(TextOr(fp.identity.os));
  if (r.target.os != "linux") {
    const std::string prefix = std::string(UserAgentOSName(r.target.os)) + " ";
    std::string_view version = system_version;
    if (prefix.size() > 1 && version.starts_with(prefix)) version.remove_prefix(prefix.size());
    r.target.os_version = std::string(version);
  }
  r.ua_version = FingerprintKernelVersion(fp);
  r.client_hints = fp.identity.client_hints;
  return r;
}

// --- lifecycle ----------------------------------------------------------------

void ProfileForm::Background(std::function<std::function<void()>()> work) { env_.jobs->Start(std::move(work)); }

void ProfileForm::Show(const db::Profile* stored) {
  // A save under way keeps its form: opening another would drop it.
  if (saving) return;
  const std::int64_t next = session + 1;
  std::optional<db::Profile> copy;
  if (stored) copy = *stored;
  EditorEnv env = std::move(env_);
  *this = ProfileForm(std::move(env));
  open = true;
  tab = "basic";
  loading = true;
  load_started = env_.now();
  profile = copy;
  session = next;

  c::Fingerprint start = NewProfileFingerprint(env_.host_os);
  if (profile) {
    name = profile->name;
    notes = profile->notes;
    start = c::DecodeFingerprint(profile->fingerprint.json).value_or(c::Fingerprint{});
    start.kernel.family = profile->kernel_family;
    group_id = profile->group_id.value_or("");
    proxy_id = profile->proxy_id.value_or("");
    ext_group_id = profile->extension_group_id.value_or("");
    ext_ids = profile->extension_ids.value_or(std::vector<std::string>{});
  }
  fp = NormalizeLarkFingerprint(start);
  settings = InitialLarkSettings(profile ? &*profile : nullptr);
  ext_mode = ext_group_id.empty() ? "extensions" : "groups";
  if (!proxy_id.empty()) {
    proxy_mode = "saved";
  } else if (settings.proxy && !NoProxyScheme(settings.proxy->scheme)) {
    proxy_mode = "legacy";
  } else {
    proxy_mode = "direct";
  }
  if (profile && profile->kernel_family == c::kKernelLarkspire) RefreshSnapshot(profile->id);
  Load(!profile);
}

void ProfileForm::Close() {
  if (saving) return;
  open = false;
  languages_dialog.reset();
  media_dialog.open = false;
  ++session;
}

void ProfileForm::Load(bool is_new) {
  const std::string family = fp.kernel.family;
  const std::int64_t at = session;
  const std::int64_t revision = env_.page_group_revision ? env_.page_group_revision() : 0;
  catalog_loading = true;
  catalog_error.clear();
  EditorBackend* backend = env_.backend;
  Background([this, backend, family, at, revision, is_new]() -> std::function<void()> {
    auto data = std::make_shared<FormData>(backend->LocalData(family));
    return [this, data, at, revision, is_new] {
      if (!Current(at)) return;
      loading = false;
      ApplyLocalFormData(is_new, *data);
      if (env_.page_group_revision && env_.page_groups && env_.page_group_revision() != revision) {
        groups = env_.page_groups();
      }
    };
  });
  Background([this, backend, at]() -> std::function<void()> {
    auto catalog =
        std::make_shared<base::Result<std::optional<services::LarkspireKernelCatalog>>>(backend->KernelCatalog());
    return [this, catalog, at] {
      if (!Current(at)) return;
      catalog_loading = false;
      if (!*catalog) {
        catalog_error = l::ProfileFormCouldNotReadTheKernelDownloadCatalog(env_.error_text(catalog->error()));
        return;
      }
      if (!catalog->value()) return;
      const auto& cat = *catalog->value();
      available.clear();
      for (const auto& row : cat.versions) available.push_back(row.version);
      kernel_catalog = cat.versions;
      kernel_platform = cat.platform;
    };
  });
}

void ProfileForm::ApplyLocalFormData(bool is_new, const FormData& data) {
  groups = data.groups;
  proxies = data.proxies;
  extensions.clear();
  for (const auto& e : data.extensions) {
    if (ForLarkspire(e.browser_type)) extensions.push_back(e);
  }
  ext_groups.clear();
  for (const auto& g : data.ext_groups) {
    if (ForLarkspire(g.browser_type)) ext_groups.push_back(g);
  }
  kernels = kernelversion::SupportedNewestFirst(data.kernels);
  ua_versions = kernelversion::SupportedNewestFirst(data.ua_versions);
  if (data.kernels_err) {
    notice = [text = env_.error_text, err = data.kernels_err] {
      return l::ProfileFormCouldNotVerifyInstalledKernelsRetryBeforeSelectingA(text(err));
    };
  } else if (data.ua_err) {
    notice = [text = env_.error_text, err = data.ua_err] {
      return l::ProfileFormCouldNotReadTheLocalFingerprintVersion(text(err));
    };
  }
  std::string version = is_new ? (kernels.empty() ? "" : kernels.front()) : FingerprintKernelVersion(fp);
  std::optional<c::Fingerprint> selection;
  if (is_new && !version.empty()) {
    c::Fingerprint copy = c::CloneFingerprint(fp);
    SetFingerprintKernelVersion(copy, version);
    auto binding = KernelBinding();
    auto resolved = ResolveGenerationSelection(kernels, false, binding ? &*binding : nullptr, copy);
    if (!resolved) {
      notice = [text = env_.error_text, err = resolved.error()] {
        return l::ProfileFormNoFingerprintGeneratedYetRetryOrEnterValuesManually(text(err));
      };
    } else {
      selection = *std::move(resolved);
    }
  }
  if (selection && selection->kernel.major != 0) version = FingerprintKernelVersion(*selection);
  SetFingerprintKernelVersion(fp, version);
  if (selection && selection->kernel.major != 0) RequestGeneration(*selection, c::Fingerprint{});
}

std::string ProfileForm::KernelDownloadHint(std::string_view version) const {
  const std::string v(version);
  if (!v.empty() && !kernelversion::Supported(v)) return KernelVersionError(v);
  if (!catalog_error.empty()) return catalog_error;
  if (std::find(kernels.begin(), kernels.end(), v) != kernels.end()) return "";
  if (!v.empty() && std::find(available.begin(), available.end(), v) != available.end()) {
    return l::ProfileFormTabsTheFingerprintUsesLarkspireWhichIsNotInstalledLocally(v);
  }
  if (catalog_loading) return l::ProfileFormKernelDownloadsLoading();
  if (!v.empty()) return l::ProfileFormTabsLarkspireIsNotInstalledAndNoPackageIsAvailable(v);
  if (!loading) return l::ProfileFormTabsSelectAnInstalledLarkspireKernelDownloadOtherVersionsFirst();
  return "";
}

void ProfileForm::RefreshSnapshot(const std::string& id) {
  native_busy = true;
  native_error.clear();
  const std::int64_t at = session;
  EditorBackend* backend = env_.backend;
  Background([this, backend, id, at]() -> std::function<void()> {
    auto result = std::make_shared<base::Result<services::LarkspireNativeSnapshot>>(backend->NativeSnapshot(id));
    return [this, result, at] {
      if (!Current(at)) return;
      native_busy = false;
      if (!*result) {
        native_error = env_.error_text(result->error());
        return;
      }
      snapshot = **result;
    };
  });
}

void ProfileForm::Run(std::string id, std::function<base::Result<std::function<void()>>()> work) {
  busy = id;
  err.clear();
  const std::int64_t at = session;
  Background([this, work = std::move(work), at]() -> std::function<void()> {
    auto result = std::make_shared<base::Result<std::function<void()>>>(work());
    return [this, result, at] {
      if (!Current(at)) return;
      busy.clear();
      if (!*result) {
        err = env_.error_text(result->error());
        return;
      }
      if (**result) (**result)();
    };
  });
}

bool ProfileForm::EditingRunning() const {
  if (!profile) return false;
  if (snapshot) return snapshot->running;
  return profile->status == "running";
}

bool ProfileForm::ControlsLocked() const { return EditingRunning() || (profile && native_busy); }

bool ProfileForm::Disabled() const {
  return (!busy.empty() && busy != "generate") || importing || saving || loading || ControlsLocked();
}

base::Result<c::Binding> ProfileForm::KernelBinding() const { return env_.backend->Binding(fp.kernel.family); }

std::string ProfileForm::FingerprintMismatch(const c::Fingerprint& f) const {
  auto binding = env_.backend->Binding(f.kernel.family);
  if (!binding) return env_.error_text(binding.error());
  return KernelMismatch(f, &*binding, env_.error_text);
}

// --- save -------------------------------------------------------------------

void ProfileForm::Fail(std::string message, std::string_view tab_id, std::string_view field) {
  err = std::move(message);
  failed_field = std::string(field);
  if (!tab_id.empty()) {
    tab = std::string(tab_id);
    scrolled_to_top = true;
  }
}

void ProfileForm::Submit() {
  if (!busy.empty() || importing || saving || loading) return;
  if (EditingRunning()) return Fail(l::ProfileFormStopTheRunningProfileBeforeChangingItsSettings(), "");
  if (profile && native_busy) return Fail(l::ProfileFormCheckingProfileStatusTryAgainShortly(), "");
  const std::string version = FingerprintKernelVersion(fp);
  if (!kernelversion::Supported(version)) return Fail(KernelVersionError(version), "device", "browser");
  if (auto mismatch = FingerprintMismatch(fp); !mismatch.empty()) return Fail(mismatch, "device", "system");
  if (proxy_mode == "saved") {
    const bool listed = std::any_of(proxies.begin(), proxies.end(),
                                    [&](const db::Proxy& p) { return p.ID == proxy_id && !p.SubscriptionMissing; });
    if (!listed) return Fail(l::ProfileFormSelectAnAvailableSavedProxy(), "proxy");
  }
  if (proxy_mode == "legacy") {
    const auto& p = settings.proxy;
    if (!p || base::TrimSpace(p->host).empty() || p->port < 1 || p->port > 65535) {
      return Fail(l::ProfileFormEnterAProxyHostAndAValidPortAn(), "proxy");
    }
  }
  if (TextOr(fp.timezone.mode) == "custom" && base::TrimSpace(Str(fp.timezone.value)).empty()) {
    return Fail(l::ProfileFormEnterACustomTimeZone(), "fingerprint", "timezone");
  }
  if (TextOr(fp.geo.mode) == "custom") {
    const std::string text = geoposition_draft ? *geoposition_draft : Str(fp.geo.position);
    if (auto message = ValidateGeoposition(text); !message.empty()) return Fail(message, "fingerprint", "geolocation");
  }
  if (TextOr(fp.locale.mode) == "custom" && UniqueLanguages(base::Split(Str(fp.locale.languages), ",")).empty()) {
    return Fail(l::ProfileFormAddAtLeastOneLanguage(), "fingerprint", "languages");
  }
  if (fp.features.disable_tls_features.value_or(false)) {
    const auto ciphers = Strs(fp.features.tls_ciphers);
    if (!ciphers || ciphers->empty())
      return Fail(l::ProfileFormSelectAtLeastOneCipherSuiteWhenDisablingTLS(), "fingerprint", "disable_tls_features");
  }
  if (TextOr(fp.hardware.mac_address_mode) == "custom") {
    const std::string mac = Str(fp.hardware.mac_address);
    if (!mac.empty() && !ValidMACAddress(mac))
      return Fail(l::ProfileFormUseTheMACAddressFormat(), "device", "mac_address");
  }
  const std::string_view screen_mode = TextOr(fp.screen.mode);
  if (screen_mode == "preset" && resolution_pending) {
    return Fail(l::ProfileFormSelectAPresetScreenResolution(), "device", "resolution");
  }
  if (screen_mode == "custom" || (screen_mode == "preset" && fp.screen.value)) {
    const std::string text = resolution_draft ? *resolution_draft : Str(fp.screen.value);
    if (auto message = ValidateResolution(text); !message.empty()) return Fail(message, "device", "resolution");
    if (IsMobileOS(fp) && (screen_mode == "preset" || TextOr(fp.screen.unit) == "physical") &&
        !EffectiveScreenResolution(fp).ok) {
      return Fail(l::ProfileFormAfterDividingPhysicalDimensionsByDPRBothPageDimensions(), "device", "resolution");
    }
  }
  if (TextOr(fp.gpu.mode) == "custom" && (Str(fp.gpu.vendor).empty() || Str(fp.gpu.renderer).empty())) {
    return Fail(l::ProfileFormWebGLMetadataIsIncompleteRegenerateTheFingerprint(), "device", "webgl");
  }
  const bool randomize = fp.generation.randomize_on_launch.value_or(false);
  if (!randomize) {
    const auto device = CurrentDevice();
    if (auto message = MacHardwareSelectionError(device ? &*device : nullptr, fp); !message.empty()) {
      return Fail(message, "device", "device");
    }
    if (fp.noise.canvas.enabled.value_or(false) && fp.noise.canvas.seed.value_or(0) <= 0) {
      return Fail(l::ProfileFormGenerateAPositiveIntegerCanvasSeedBeforeEnablingCanvas(), "fingerprint",
                  "hardware_noise");
    }
  }
  const auto& adv = settings.advanced;
  if (adv.browser_settings_mode == "custom" && adv.disable_image.value_or(false)) {
    const double size = adv.image_size.value_or(10.0);
    if (!(size >= 0 && size <= 2048 && std::floor(size) == size)) {
      return Fail(l::ProfileFormTheImageSizeThresholdMustBeAnIntegerFrom(), "advanced");
    }
  }

  const bool tabs_changed = tabs_draft && *tabs_draft != TabsBaseline();
  std::vector<std::string> open_urls = settings.open_urls.value_or(std::vector<std::string>{});
  if (tabs_changed) {
    open_urls.clear();
    for (const auto& line : base::Split(*tabs_draft, "\n")) {
      const std::string_view trimmed = base::TrimSpace(line);
      if (!trimmed.empty()) open_urls.emplace_back(trimmed);
    }
  }
  const bool cookies_changed = cookies.value && (cookies.forced || *cookies.value != CookiesBaseline());
  const std::string cookie_text = cookies_changed ? *cookies.value : settings.cookies;
  c::Fingerprint saved = SerializeLarkFingerprint(fp);
  if (TextOr(saved.fonts.mode) == "custom") {
    const std::string fonts = IncludePlatformFonts(Str(fp.fonts.allowed), OSParts(FingerprintOS(fp)).first);
    saved.fonts.allowed = Strs(fonts).value_or(c::Texts{});
  }
  db::Profile record = ProfileValue(cookie_text, open_urls, saved);
  saving = true;
  err.clear();
  env_.save(
      !profile, cookies_changed, tabs_changed,
      [this](base::Error error) {
        saving = false;
        if (error) {
          err = env_.error_text(error);
          return;
        }
        open = false;
        ++session;
      },
      std::move(record));
}

db::Profile ProfileForm::ProfileValue(const std::string& cookie_text, const std::vector<std::string>& open_urls,
                                      const c::Fingerprint& saved) const {
  db::Profile p = profile ? *profile : db::Profile{};
  const std::string_view trimmed = base::TrimSpace(name);
  p.name = trimmed.empty() ? l::LaunchCheckUnnamed() : std::string(trimmed);
  p.notes = notes;
  p.kernel_family = saved.kernel.family;
  p.group_id = group_id.empty() ? std::nullopt : std::optional<std::string>(group_id);
  p.proxy_id = proxy_mode == "saved" && !proxy_id.empty() ? std::optional<std::string>(proxy_id) : std::nullopt;
  p.extension_group_id =
      ext_mode == "groups" && !ext_group_id.empty() ? std::optional<std::string>(ext_group_id) : std::nullopt;
  p.extension_ids = ext_mode == "groups" ? std::vector<std::string>{} : ext_ids;
  if (!p.launch_args) p.launch_args = std::vector<std::string>{};
  p.fingerprint.json = c::EncodeFingerprint(saved).value_or("{}");
  p.proxy.reset();
  if (proxy_mode == "legacy" && settings.proxy) p.proxy = db::ProxyEndpoint{{jsonutil::Encode(*settings.proxy)}};
  p.cookies = cookie_text;
  p.open_urls = open_urls;
  p.tags = profiles::UniqueTagsOf(settings.tags);
  p.platform = settings.platform;
  p.kernel_settings.json = jsonutil::Encode(settings.advanced);
  return p;
}

std::optional<db::Proxy> ProfileForm::LegacyProxy() const {
  if (!profile || !profile->proxy_id.value_or("").empty() || !settings.proxy) return std::nullopt;
  const auto& endpoint = *settings.proxy;
  if (NoProxyScheme(endpoint.scheme)) return std::nullopt;
  db::Proxy draft;
  draft.Name = l::ProfileFormProxy(profile->name);
  draft.Protocol = endpoint.scheme;
  draft.Host = endpoint.host;
  draft.Port = endpoint.port;
  draft.Username = endpoint.username;
  draft.Password = endpoint.password;
  draft.ConfigJSON = base::TrimSpace(endpoint.config_json).empty() ? "{}" : endpoint.config_json;
  return draft;
}

void ProfileForm::AddProxy(std::optional<db::Proxy> draft) {
  if (!env_.open_proxy_editor) return;
  if (draft) {
    draft->ID.clear();
    draft->Source = "manual";
  }
  const std::int64_t at = session;
  env_.open_proxy_editor(std::move(draft), proxies, [this, at](const db::Proxy& saved) {
    if (!Current(at)) return;
    std::vector<db::Proxy> next{saved};
    for (auto& p : proxies) {
      if (p.ID != saved.ID) next.push_back(std::move(p));
    }
    proxies = std::move(next);
    created_id = saved.ID;
    proxy_id = saved.ID;
    proxy_mode = "saved";
    notice = [name = saved.Name] { return l::ProfileFormProxyAddedAndSelected(name); };
    err.clear();
    proxy_search.clear();
  });
}

// --- cookies, tabs and the proxy test ------------------------------------------

std::string ProfileForm::TabsBaseline() const {
  if (snapshot && snapshot->tabs_available) return base::Join(snapshot->tabs, "\n");
  return JoinLines(settings.open_urls);
}

std::string ProfileForm::TabsText() const { return tabs_draft ? *tabs_draft : TabsBaseline(); }

std::string ProfileForm::CookiesBaseline() const {
  if (snapshot && snapshot->cookies_available) return snapshot->cookies;
  return settings.cookies;
}

std::string ProfileForm::CookiesText() const { return cookies.value ? *cookies.value : CookiesBaseline(); }

void ProfileForm::ReplaceCookies(std::string text, std::string action) {
  undo = CookieUndo{cookies, std::move(action)};
  cookies = CookieDraft{std::move(text), true};
  merge_open = false;
  addition.clear();
}

void ProfileForm::ImportCookies() {
  if (Disabled()) return;
  std::string address;
  for (const auto& line : base::Split(TabsText(), "\n")) {
    if (!base::TrimSpace(line).empty()) {
      address = std::string(base::TrimSpace(line));
      break;
    }
  }
  importing = true;
  const CookieFileChoice choice = env_.pick_cookie_file();
  if (choice.err) {
    importing = false;
    err = env_.error_text(choice.err);
    return;
  }
  if (choice.path.empty()) {  // cancelled
    importing = false;
    return;
  }
  const std::int64_t at = session;
  EditorBackend* backend = env_.backend;
  Background([this, backend, path = choice.path, address, at]() -> std::function<void()> {
    auto text = std::make_shared<base::Result<std::string>>(backend->ReadCookieFile(path, address));
    return [this, text, at] {
      if (!Current(at)) return;
      importing = false;
      if (!*text) {
        err = env_.error_text(text->error());
        return;
      }
      ReplaceCookies(**text, l::ProxiesImport());
    };
  });
}

void ProfileForm::MergeCookies() {
  if (!Idle()) return;
  const std::string existing = CookiesText();
  const std::string added = addition;
  EditorBackend* backend = env_.backend;
  Run("cookies", [this, backend, existing, added]() -> base::Result<std::function<void()>> {
    auto merged = backend->MergeCookies(existing, added);
    if (!merged) return base::Fail(merged.error());
    return std::function<void()>([this, text = *merged] { ReplaceCookies(text, l::ProfileFormMerge()); });
  });
}

void ProfileForm::UndoCookies() {
  if (!undo) return;
  cookies = undo->draft;
  undo.reset();
}

void ProfileForm::TestProxy(const std::string& id) {
  if (!Idle()) return;
  std::string display = l::ProxiesTabProxies();
  for (const auto& p : proxies) {
    if (p.ID == id) display = p.Name;
  }
  busy = "proxy";
  testing_id = id;
  notice.clear();
  err.clear();
  const std::string toast = env_.notify("loading", l::ProfileFormTestingProxy(display));
  const std::int64_t at = session;
  EditorBackend* backend = env_.backend;
  Background([this, backend, id, display, toast, at]() -> std::function<void()> {
    auto result = std::make_shared<base::Result<services::TestProxyResult>>(backend->TestProxy(id));
    return [this, result, id, display, toast, at] {
      env_.dismiss(toast);
      if (!Current(at)) return;
      busy.clear();
      testing_id.clear();
      base::Error failure;
      if (!*result) {
        failure = result->error();
      } else if ((*result)->ip.empty()) {
        failure = base::Error::New(l::ProfileFormProxyTestReturnedNoExitIP());
      }
      if (failure) {
        env_.notify("error", env_.error_text(failure));
        return;
      }
      const auto& r = **result;
      for (auto& p : proxies) {
        if (p.ID != id) continue;
        p.GeoIP = r.ip;
        p.GeoCountryCode = r.country;
        p.GeoCountryName = r.country_name;
        p.GeoRegion = r.region;
        p.GeoCity = r.city;
        p.GeoTimeZone = r.time_zone;
        const bool located = r.latitude.has_value() && r.longitude.has_value();
        p.GeoLatitude = located ? *r.latitude : 0;
        p.GeoLongitude = located ? *r.longitude : 0;
        p.LastStatus = "ok";
        p.LatencyMs = r.latency_ms;
      }
      env_.notify("success", l::ProfileFormProxyConnected() + " " + display + " · " + r.ip + " · " +
                                 env_.latency_text(r.latency_ms));
    };
  });
}

// --- generation ----------------------------------------------------------------

void ProfileForm::Generate(const c::Fingerprint& patch) {
  if (!Idle()) return;
  c::Fingerprint next = MergeFingerprint(fp, patch);
  if (!patch.kernel.selected_version.empty() && patch.kernel.selected_version != fp.kernel.selected_version) {
    next.kernel = patch.kernel;
    next.kernel.family = fp.kernel.family;
  }
  auto binding = KernelBinding();
  if (!binding) {
    err = env_.error_text(binding.error());
    return;
  }
  auto selection = ResolveGenerationSelection(kernels, patch.identity.os.has_value(), &*binding, next);
  if (!selection) {
    err = env_.error_text(selection.error());
    return;
  }
  RequestGeneration(*selection, patch);
}

void ProfileForm::RequestGeneration(const c::Fingerprint& base, const c::Fingerprint& patch) {
  EditorBackend* backend = env_.backend;
  auto error_text = env_.error_text;
  Run("generate", [this, backend, base, patch, error_text]() -> base::Result<std::function<void()>> {
    auto found = backend->Binding(base.kernel.family);
    auto binding = found ? std::make_shared<c::Binding>(*found) : nullptr;
    auto system = ChooseSystemVersion(false, base, binding.get());
    if (!system) return base::Fail(system.error());
    c::GenerateRequest request = GenerationRequest(*system, base);
    request.fields = FingerprintGenerationFields(base, binding.get());
    request.client_hints.reset();
    auto generated = backend->Generate(base.kernel.family, request);
    if (!generated) return base::Fail(generated.error());
    generated->identity.resolved_system_version = *system;
    if (auto e = ValidateGeneratedUA(FingerprintKernelVersion(base), FingerprintOS(base), *generated, binding.get(),
                                     error_text)) {
      return base::Fail(e);
    }
    return std::function<void()>([this, base, patch, binding, g = *std::move(generated)] {
      c::Fingerprint merged = MergeFingerprint(fp, patch);
      merged.kernel = base.kernel;
      auto result = MergeGeneratedFingerprint(FingerprintOS(base), merged, g, binding.get(), env_.error_text);
      if (!result) {
        err = env_.error_text(result.error());
        return;
      }
      device_template = {Str(g.generation.profile_id), DeviceDetailsOf(g.hardware.device_details)};
      fp = *std::move(result);
      notice.clear();
    });
  });
}

std::vector<std::string> ProfileForm::SelectedSystems() const {
  if (TextOr(fp.identity.os_selection_mode) == "range") {
    return fp.identity.os_candidates.value_or(std::vector<std::string>{});
  }
  return {FingerprintOS(fp)};
}

void ProfileForm::SelectSystems(const std::vector<std::string>& keys) {
  c::Fingerprint patch;
  patch.identity.os_selection_mode = "range";
  patch.identity.os_candidates = keys;
  Generate(patch);
}

void ProfileForm::SelectKernel(const std::string& version) {
  if (!Idle()) return;
  if (!kernelversion::Supported(version)) {
    err = KernelVersionError(version);
    return;
  }
  auto binding = KernelBinding();
  const auto selected = SelectedSystems();
  std::vector<std::string> compatible;
  for (const auto& key : selected) {
    if (IsCompatibleSystemVersion(key, version, binding ? &*binding : nullptr)) compatible.push_back(key);
  }
  if (compatible.empty()) {
    KeepOnlyRandomize(fp);
    SetFingerprintKernelVersion(fp, version);
    err.clear();
    notice.clear();
    return;
  }
  c::Fingerprint patch;
  SetFingerprintKernelVersion(patch, version);
  if (compatible.size() != selected.size()) {
    patch.identity.os_selection_mode = "range";
    patch.identity.os_candidates = compatible;
  }
  Generate(patch);
}

void ProfileForm::RandomField(const std::string& field, const std::string& label) {
  if (!Idle()) return;
  const std::string version = FingerprintKernelVersion(fp);
  if (!kernelversion::Supported(version)) {
    err = KernelVersionError(version);
    return;
  }
  if (field == "device_memory" && IsIOSFingerprint(fp)) {
    err = l::ProfileFormIOSDoesNotExposeDeviceMemoryRealUnavailableModeIs();
    return;
  }
  const std::string template_id = GenerationProfileConstraint(fp);
  if ((field == "device_name" || field == "device_memory" || field == "hardware_concurrency" || field == "webgl") &&
      template_id.empty()) {
    err = l::ProfileFormTheFingerprintHasNoTraceableHardwareTemplateGenerateA();
    return;
  }
  const c::Fingerprint copy = c::CloneFingerprint(fp);
  EditorBackend* backend = env_.backend;
  Run(field, [this, backend, copy, field, label, template_id]() -> base::Result<std::function<void()>> {
    auto found = backend->Binding(copy.kernel.family);
    auto system = ChooseSystemVersion(true, copy, found ? &*found : nullptr);
    if (!system) return base::Fail(system.error());
    c::RandomRequest request;
    request.base = GenerationRequest(*system, copy);
    request.base.template_id = template_id;
    request.kind = "field";
    request.field = field;
    request.current_device_info = copy.hardware;
    auto result = backend->Random(copy.kernel.family, request);
    if (!result) return base::Fail(result.error());
    return std::function<void()>([this, field, label, template_id, system = *system, r = *std::move(result)] {
      c::Fingerprint next = c::CloneFingerprint(fp);
      const auto& g = r.fingerprint;
      const std::pair<const char*, c::NoiseField c::Noise::*> noise[] = {{"canvas_id", &c::Noise::canvas},
                                                                         {"webgl_image_id", &c::Noise::webgl_image},
                                                                         {"audio_id", &c::Noise::audio},
                                                                         {"client_rects_id", &c::Noise::client_rects}};
      if (field == "fonts") next.fonts.allowed = g.fonts.allowed;
      if (field == "device_name") next.hardware.device_name = g.hardware.device_name;
      if (field == "mac_address") next.hardware.mac_address = g.hardware.mac_address;
      if (field == "device_memory") next.hardware.memory_gb = g.hardware.memory_gb;
      if (field == "hardware_concurrency") next.hardware.cpu_cores = g.hardware.cpu_cores;
      for (const auto& [id, source] : noise) {
        if (field != id) continue;
        (next.noise.*source).seed = (g.noise.*source).seed;
        if (!label.empty()) (next.noise.*source).enabled = true;
      }
      next.identity.resolved_system_version = system;
      if (!template_id.empty()) {
        const auto randomize = next.generation.randomize_on_launch;
        next.generation = g.generation;
        next.generation.randomize_on_launch = randomize;
        next.generation.seed = "";
      } else {
        KeepOnlyRandomize(next);
      }
      fp = std::move(next);
    });
  });
}

void ProfileForm::SelectHardwareOption(const HardwareOption& option) {
  if (!Idle()) return;
  const c::Fingerprint copy = c::CloneFingerprint(fp);
  EditorBackend* backend = env_.backend;
  auto error_text = env_.error_text;
  Run("device-option", [this, backend, copy, option, error_text]() -> base::Result<std::function<void()>> {
    auto found = backend->Binding(copy.kernel.family);
    auto binding = found ? std::make_shared<c::Binding>(*found) : nullptr;
    auto system = ChooseSystemVersion(true, copy, binding.get());
    if (!system) return base::Fail(system.error());
    c::GenerateRequest request = GenerationRequest(*system, copy);
    request.fields = std::vector<c::FieldID>{"kernel_version", "webgl", "hardware_concurrency", "device_memory"};
    request.client_hints.reset();
    request.template_id = option.ProfileID;
    auto generated = backend->Generate(copy.kernel.family, request);
    if (!generated) return base::Fail(generated.error());
    generated->identity.resolved_system_version = *system;
    if (auto e = ValidateGeneratedUA(FingerprintKernelVersion(copy), FingerprintOS(copy), *generated, binding.get(),
                                     error_text)) {
      return base::Fail(e);
    }
    return std::function<void()>([this, binding, g = *std::move(generated)] {
      auto result = MergeGeneratedDeviceProfile(fp, g, binding.get(), env_.error_text);
      if (!result) {
        err = env_.error_text(result.error());
        return;
      }
      device_template = {Str(g.generation.profile_id), DeviceDetailsOf(g.hardware.device_details)};
      fp = *std::move(result);
    });
  });
}

std::optional<DeviceDetails> ProfileForm::CurrentDevice() const {
  const std::string id = GenerationProfileConstraint(fp);
  if (id.empty() || device_template.profile != id) return std::nullopt;
  return device_template.details;
}

void ProfileForm::RefreshTemplate() {
  const std::string id = GenerationProfileConstraint(fp);
  const std::string key = base::Join({id, FingerprintKernelVersion(fp), Str(fp.identity.resolved_system_version),
                                      FingerprintOS(fp), Str(fp.gpu.renderer)},
                                     "|");
  if (!open || id.empty() || key == template_key) return;
  template_key = key;
  template_loading = true;
  const std::int64_t at = session;
  const c::Fingerprint copy = c::CloneFingerprint(fp);
  EditorBackend* backend = env_.backend;
  Background([this, backend, copy, key, id, at]() -> std::function<void()> {
    auto result = std::make_shared<base::Result<std::optional<c::DeviceDetails>>>(
        backend->DeviceDetails(copy.kernel.family, copy));
    return [this, result, key, id, at] {
      if (!Current(at) || template_key != key) return;
      template_loading = false;
      if (!*result) {
        if (base::ToLower(env_.error_text(result->error())).find("hardware template") != std::string::npos) {
          notice = [] { return l::ProfileFormThisDeviceTemplateIsNoLongerInTheCatalog(); };
        }
        return;
      }
      if (auto details = DeviceDetailsOf(**result)) device_template = {id, std::move(details)};
    };
  });
}

void ProfileForm::PromptDownload(const std::string& version, bool downloadable) {
  if (!kernelversion::Supported(version)) {
    err = KernelVersionError(version);
    tab = "device";
    scrolled_to_top = true;
    return;
  }
  if (env_.install && env_.install->Running()) {
    env_.install->open = true;
    return;
  }
  err.clear();
  if (downloadable) {
    ConfirmKernel(version);
    return;
  }
  download_confirm = version;
  download_open = true;
}

void ProfileForm::ConfirmKernel(const std::string& version) {
  if (!env_.confirm || !env_.install) return;
  services::LarkspireKernelVersion row;
  row.version = version;
  bool found = false;
  for (const auto& r : kernel_catalog) {
    if (r.version == version) {
      row = r;
      found = true;
      break;
    }
  }
  download_open = false;
  download_confirm.reset();
  kernels::KernelConfirm& c = *env_.confirm;
  c = kernels::KernelConfirm{};
  c.open = true;
  c.item = row;
  c.platform = kernel_platform.empty() ? env_.host_platform : kernel_platform;
  c.installed = false;
  c.update = false;
  const std::int64_t asked = session;
  c.available = [this, found, asked, version] {
    return found && open && session == asked &&
           std::find(available.begin(), available.end(), version) != available.end();
  };
  kernels::KernelInstall* install = env_.install;
  c.confirm = [this, install, version] {
    await_install = version;
    install->Start(version, false, true);
  };
}

void ProfileForm::Installed(const std::string& version, bool update) {
  if (update || !open) return;
  kernels.push_back(version);
  kernels = kernelversion::SupportedNewestFirst(kernels);
  if (version != await_install) return;
  await_install.clear();
  KeepOnlyRandomize(fp);
  SetFingerprintKernelVersion(fp, version);
  SelectKernel(version);
}

}  // namespace wrenmoor::gui::editor
