/*
 * Keeps the state of the subscription form and saves it in one of two ways. Save first looks for
 * pasted Surge policy text and imports that; otherwise it checks a trimmed copy of the record and
 * stores it. Either job ends by clearing saving, then closes the form and calls reload, or leaves
 * the form open with an error. Show must run before each use, as it resets what the last one left
 * behind.
 */
#include "gui/proxies/subscription_form.h"

#include <memory>

#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace wrenmoor::gui::proxies {
namespace {

// In minutes: 43200 / 60 / 24 = 30 days.
constexpr std::int64_t kMaxInterval = 43200;

bool IsPreset(std::int64_t minutes) {
  for (const std::int64_t p : kIntervalPresets) {
    if (p == minutes) return true;
  }
  return false;
}

std::string CutRunes(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  // Steps by whole characters, so a multi-byte one is never split: a limit of 1 keeps both bytes
  // of "é".
  for (std::size_t n = 0; n < limit && at < text.size(); ++n) at += base::utf8::DecodeRune(text.substr(at)).size;
  return std::string(text.substr(0, at));
}

}  // namespace

void SubscriptionForm::Show(const std::optional<db::ProxySubscription>& given) {
  open = true;
  saving = false;
  err.clear();
  errorField.clear();
  record = db::ProxySubscription{};
  record.RefreshIntervalMinutes = 60;
  record.Enabled = true;
  if (given) record = *given;
  const std::int64_t minutes = record.RefreshIntervalMinutes;
  // An interval outside the presets selects "custom". The custom text gets the number in either
  // case.
  interval = IsPreset(minutes) ? std::to_string(minutes) : "custom";
  custom = std::to_string(minutes);
}

// Ignored while a save is running, whose answer decides whether the form closes.
void SubscriptionForm::Close() {
  if (!saving) open = false;
}

// The trimmed text if a new record's URL field holds Surge policy lines, else empty. A plain http
// or https address stays a subscription even if "policy-path" occurs in it. Lower case is used
// only for the tests; the text keeps its own.
std::string SubscriptionForm::SurgePolicyInput() const {
  if (!record.ID.empty()) return "";
  const std::string_view text = base::TrimSpace(record.URL);
  const std::string lower = base::ToLower(text);
  if (lower.find("policy-path") == std::string::npos) return "";
  if (lower.starts_with("http://") || lower.starts_with("https://")) return "";
  return std::string(text);
}

void SubscriptionForm::EditName(std::string_view text) { record.Name = CutRunes(text, kNameLimit); }

void SubscriptionForm::ChooseInterval(const std::string& value) {
  if (value == interval) return;
  // Custom starts from the preset just left, but from 60 instead of 0, because Save rejects a
  // custom 0.
  if (value == "custom") custom = interval == "0" ? "60" : interval;
  interval = value;
}

void SubscriptionForm::Save(std::function<void()> reload) {
  if (saving) return;
  services::SubscriptionService* service = env_->subscription;
  // Comes before the checks below, so an import needs neither a name nor a valid interval.
  if (const std::string surge = SurgePolicyInput(); !surge.empty()) {
    saving = true;
    err.clear();
    errorField = "url";
    env_->jobs->Start([this, service, surge, reload]() -> std::function<void()> {
      auto result = std::make_shared<base::Result<services::SubscriptionSourcesImportResult>>(
          service ? service->ImportSurgeSubscriptions(surge) : base::Fail(base::Error::New("")));
      return [this, result, reload] {
        if (*result) {
          FinishPolicyImport(reload, **result, {});
        } else {
          FinishPolicyImport(reload, std::nullopt, result->error());
        }
      };
    });
    return;
  }
  // Trimming happens on a copy, so after an error the fields still show what was typed.
  db::ProxySubscription copy = record;
  copy.Name = std::string(base::TrimSpace(copy.Name));
  copy.URL = std::string(base::TrimSpace(copy.URL));
  if (copy.Name.empty()) {
    err = env_->Text("subscriptionFormEnterASubscriptionName");
    errorField = "name";
    return;
  }
  const bool is_custom = interval == "custom";
  const auto minutes = base::Atoi(is_custom ? custom : interval);
  // A failed parse ends the test before the value is read. Zero passes only as a preset; custom
  // accepts 1 to 43200.
  if (!minutes || *minutes < 0 || *minutes > kMaxInterval || (is_custom && *minutes == 0)) {
    err = env_->Text("subscriptionFormRefreshIntervalMustBeMinutesMeansManualRefreshOnly");
    errorField = "interval";
    return;
  }
  copy.RefreshIntervalMinutes = *minutes;
  saving = true;
  err.clear();
  // Set ahead of the answer, so an error from the service is shown at the URL field.
  errorField = "url";
  env_->jobs->Start([this, service, copy, reload]() -> std::function<void()> {
    auto result = std::make_shared<base::Result<db::ProxySubscription>>(service ? service->SaveSubscription(copy)
                                                                                : base::Fail(base::Error::New("")));
    return [this, result, reload] {
      saving = false;
      if (!*result) {
        err = env_->ErrorText(result->error());
        return;
      }
      open = false;
      reload();
      // The record was stored even if it carries an error, so the form has closed and only the
      // toast differs.
      if (!(*result)->LastError.empty()) {
        env_->Notify("error", env_->Translate((*result)->LastError));
      } else {
        env_->Notify("success", env_->Text("subscriptionsSaved"));
      }
    };
  });
}

void SubscriptionForm::FinishPolicyImport(const std::function<void()>& reload,
                                          const std::optional<services::SubscriptionSourcesImportResult>& result,
                                          const base::Error& error) {
  saving = false;
  if (error) {
    err = env_->ErrorText(error);
    return;
  }
  if (!result) {
    err = env_->Text("subscriptionsInvalidResponse");
    return;
  }
  open = false;
  reload();
  std::string text =
      env_->Text("subscriptionsSourcesImported", {{"created", result->Created}, {"skipped", result->Skipped}});
  if (result->Warnings.empty()) {
    env_->Notify("success", text);
    return;
  }
  // Warnings do not undo the import; each is added to the counts on a line of its own.
  for (const std::string& w : result->Warnings) text += "\n" + env_->Translate(w);
  env_->Notify("warning", text);
}

}  // namespace wrenmoor::gui::proxies
