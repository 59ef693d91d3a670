/*
 * Edits a copy of the network settings against the stored record and follows the filter list's
 * status. Service calls run in the work part of a job, and the function that part returns applies
 * the answer to the state. Frame starts the first load and, once that has succeeded, polls the
 * status of the edited URL. Save and UpdateRules exclude each other through busy, and each raises
 * statusEpoch so that a status answer asked for earlier is recognised as stale and dropped.
 */
#include "gui/proxies/proxy_settings.h"

#include <re2/re2.h>

#include <memory>

#include "base/strings.h"
#include "gui/proxies/local_dates.h"

namespace wrenmoor::gui::proxies {
namespace {

using services::AdBlockUpdateStatus;

// The resolver of the service's default DNS-over-HTTPS address.
std::string DefaultResolver() {
  std::string_view address = proxy::kDefaultDNSAddress;
  if (const auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  return std::string(address.substr(0, address.find('/')));
}

// Compiled once, on the first call, since Poll matches against it on every frame. The scheme must
// be lower case and be followed by at least one character, with no white space anywhere.
const RE2& FilterURLPattern() {
  static const RE2 pattern(R"(^https?://\S+$)");
  return pattern;
}

// A save that succeeded, with either the status or the error of asking for it, so a failed status
// query does not turn the save into a failure.
struct SaveResult {
  proxy::NetworkSettings settings;
  std::optional<AdBlockUpdateStatus> status;
  base::Error statusErr;
};

}  // namespace

std::string DnsModeDefault(std::string_view mode) {
  if (mode == "https") return std::string(proxy::kDefaultDNSAddress);
  if (mode == "tls") return "tls://" + DefaultResolver();
  if (mode == "tcp" || mode == "udp") return DefaultResolver();
  return "";
}

std::string ProxySettingsTime(const base::Time& t, std::string_view locale) {
  if (t.IsZero()) return "—";
  return FormatLocalSkeleton(t, "yMdjms", locale);
}

std::vector<std::pair<std::int64_t, std::string>> UpdateIntervalChoices(const TabEnv& env) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const std::int64_t hours : {6, 12, 24, 48, 168}) {
    std::string label;
    // Tested before the hour range, because 24 is also below 25. The larger choices are whole
    // days, so the division below is exact: 168 / 24 = 7.
    if (hours == 24) {
      label = env.Text("proxySettingsDaily");
    } else if (hours < 25) {
      label = env.Text("proxySettingsEveryHours", {{"n", hours}});
    } else {
      label = env.Text("proxySettingsEveryDays", {{"n", hours / 24}});
    }
    out.emplace_back(hours, std::move(label));
  }
  return out;
}

// A failed load leaves started true and ready false, so later frames neither retry nor poll until
// Load is called again.
void ProxySettingsState::Frame() {
  if (!started) Load();
  if (ready) Poll();
}

void ProxySettingsState::Load() {
  if (loading) return;
  started = true;
  loading = true;
  loadError.clear();
  services::ProxyService* service = env_->proxy_service;
  env_->jobs->Start([this, service]() -> std::function<void()> {
    auto result = std::make_shared<base::Result<proxy::NetworkSettings>>(service ? service->GetNetworkSettings()
                                                                                 : base::Fail(base::Error::New("")));
    return [this, result] {
      loading = false;
      if (!*result) {
        loadError = env_->ErrorText(result->error());
        return;
      }
      settings = **result;
      // Both copies start equal, so Dirty is false; a repeated load also replaces the edits.
      saved = **result;
      ready = true;
      ResetStatus(settings.AdBlockURL);
    };
  });
}

void ProxySettingsState::ResetStatus(std::string url) {
  statusURL = std::move(url);
  status.reset();
  statusError.clear();
  statusLoading = false;
  // Disowns a query still in flight. Its answer will return early without clearing statusLoading,
  // which is why that flag is cleared here.
  ++statusEpoch;
  nextStatus = env_->now().Add(kStatusDelay);
}

void ProxySettingsState::Poll() {
  // Compared on each frame, so every change of the URL restarts the 250 ms delay, whether it was
  // typed or set by UseDefaultFilter.
  if (statusURL != settings.AdBlockURL) ResetStatus(settings.AdBlockURL);
  if (!RE2::FullMatch(statusURL, FilterURLPattern()) || !busy.empty() || statusLoading) return;
  const base::Time now = env_->now();
  if (nextStatus > now) {
    // The cast cuts fractions of a millisecond: 0.4 ms left would become 0, so at least 1 ms is
    // asked for.
    env_->redraw_after(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(nextStatus.Sub(now)),
                                std::chrono::milliseconds(1)));
    return;
  }
  statusLoading = true;
  const std::uint64_t epoch = statusEpoch;
  const std::string url = statusURL;
  services::ProxyService* service = env_->proxy_service;
  env_->jobs->Start([this, service, epoch, url]() -> std::function<void()> {
    auto result = std::make_shared<base::Result<AdBlockUpdateStatus>>(service ? service->GetAdBlockStatus(url)
                                                                              : base::Fail(base::Error::New("")));
    return [this, epoch, url, result] {
      // statusLoading is left alone here, as it may already belong to a newer query.
      if (statusEpoch != epoch) return;
      // The URL changed since: the next reset starts over.
      if (settings.AdBlockURL != url) return;
      statusLoading = false;
      // Set before the result is looked at, so a failed query is also repeated after 60 s. The
      // previous status then stays beside the error.
      nextStatus = env_->now().Add(kStatusEvery);
      if (!*result) {
        statusError = env_->ErrorText(result->error());
        return;
      }
      status = **result;
      statusError.clear();
    };
  });
}

void ProxySettingsState::Save() {
  if (!ready || !busy.empty() || !Dirty()) return;
  busy = "save";
  ++statusEpoch;
  statusLoading = false;
  const std::string toast = env_->Notify("loading", env_->Text("proxySettingsSaving"));
  services::ProxyService* service = env_->proxy_service;
  env_->jobs->Start([this, service, copy = settings, toast]() -> std::function<void()> {
    // Starts as a failure, which is what a null service ends up reporting.
    auto stored = std::make_shared<base::Result<SaveResult>>(base::Fail(base::Error::New("")));
    if (service) {
      if (auto saved_settings = service->SaveNetworkSettings(copy)) {
        SaveResult r{.settings = *saved_settings};
        if (auto s = service->GetAdBlockStatus(saved_settings->AdBlockURL)) {
          r.status = *s;
        } else {
          r.statusErr = s.error();
        }
        *stored = std::move(r);
      } else {
        *stored = base::Fail(saved_settings.error());
      }
    }
    return [this, stored, toast] {
      env_->Dismiss(toast);
      busy.clear();
      if (!*stored) {
        env_->Notify("error", env_->ErrorText(stored->error()));
        return;
      }
      // The record the service returned goes into both copies, so Dirty turns false even if it
      // differs from what was sent.
      settings = (*stored)->settings;
      saved = (*stored)->settings;
      ResetStatus(settings.AdBlockURL);
      // Must follow ResetStatus, which sets the 250 ms delay and clears status and error. The
      // answer came with the save, so the next query can wait 60 s.
      nextStatus = env_->now().Add(kStatusEvery);
      if ((*stored)->statusErr) {
        statusError = env_->ErrorText((*stored)->statusErr);
      } else {
        status = (*stored)->status;
      }
      env_->Notify("success", env_->Text("proxySettingsSaved"));
    };
  });
}

// Works on the edited URL, saved or not, and leaves the saved record alone. Trimming only serves
// the blank test; the URL is passed on as typed.
void ProxySettingsState::UpdateRules() {
  if (!ready || !busy.empty() || base::TrimSpace(settings.AdBlockURL).empty()) return;
  busy = "update";
  ++statusEpoch;
  statusLoading = false;
  const std::string toast = env_->Notify("loading", env_->Text("proxySettingsUpdating"));
  services::ProxyService* service = env_->proxy_service;
  env_->jobs->Start([this, service, url = settings.AdBlockURL, toast]() -> std::function<void()> {
    auto result = std::make_shared<base::Result<AdBlockUpdateStatus>>(service ? service->UpdateAdBlockRules(url)
                                                                              : base::Fail(base::Error::New("")));
    return [this, result, toast] {
      env_->Dismiss(toast);
      busy.clear();
      if (!*result) {
        env_->Notify("error", env_->ErrorText(result->error()));
        return;
      }
      status = **result;
      statusError.clear();
      nextStatus = env_->now().Add(kStatusEvery);
      env_->Notify("success", env_->Text("proxySettingsUpdated", {{"n", (*result)->rule_count}}));
    };
  });
}

void ProxySettingsState::ChangeMode(const std::string& mode) {
  // Without this, picking the current mode again would replace a typed address with the default.
  if (mode == settings.DNSMode) return;
  settings.DNSMode = mode;
  if (mode != "system") settings.DNSAddress = DnsModeDefault(mode);
}

void ProxySettingsState::UseDefaultFilter() { settings.AdBlockURL = std::string(proxy::kDefaultAdBlockURL); }

std::string ProxySettingsState::StatusText() const {
  if (StatusReady()) return env_->Text("proxySettingsReady", {{"n", status->rule_count}});
  return env_->Text("proxySettingsNotDownloaded");
}

std::string ProxySettingsState::StatusDescription() const {
  if (!status) return "";
  const std::string locale = env_->locale();
  std::string text;
  if (status->ready)
    text = env_->Text("proxySettingsUpdatedAt", {{"time", ProxySettingsTime(status->updated_at, locale)}});
  // Leaves the line out for the zero time and for any time in year 1 or earlier.
  if (!status->next_update_at.IsZero() && status->next_update_at.civil().year > 1) {
    text += "\n" + env_->Text("proxySettingsNextUpdate", {{"time", ProxySettingsTime(status->next_update_at, locale)}});
  }
  // If the list is not ready, the text begins with the line break of the next-update line, which
  // is trimmed off here.
  return std::string(base::TrimSpace(text));
}

std::string ProxySettingsState::StatusErrorText() const {
  // An error recorded in the status hides the error of the query itself.
  if (status && !status->last_error.empty()) {
    return env_->Text("proxySettingsUpdateError", {{"message", env_->Translate(status->last_error)}});
  }
  return statusError;
}

}  // namespace wrenmoor::gui::proxies
