#include "gui/settings/browser_icon.h"

#include <utility>

#include "browser/larkconfig/config.h"
#include "locales/catalog.h"
#include "services/browser_service.h"

namespace wrenmoor::gui::settings {
namespace {

std::string Text(std::string_view key, std::string_view locale) {
  return locales::Registered().Format(std::string(locale), key);
}

}  // namespace

std::string BrowserIconLabel(std::string_view id, std::string_view locale) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"teal", "browserIconTeal"},
      {"graphite-amber", "browserIconGraphiteAmber"},
      {"porcelain-cobalt", "browserIconPorcelainCobalt"},
      {"forest-mint", "browserIconForestMint"},
      {"violet-silver", "browserIconVioletSilver"},
      {"coral-cream", "browserIconCoralCream"}};
  for (const auto& [scheme, key] : kLabels) {
    if (scheme == id) return Text(key, locale);
  }
  return Text(kLabels[0].second, locale);
}

BrowserIconChoice::BrowserIconChoice(Env env, services::BrowserService* browser, Check check, Save save)
    : env_(std::move(env)), check_(std::move(check)), save_(std::move(save)) {
  if (!check_ && browser) check_ = [browser] { return browser->GetBrowserIconTheme(); };
  if (!save_ && browser) save_ = [browser](const std::string& id) { return browser->SetBrowserIconTheme(id); };
}

BrowserIconChoice::~BrowserIconChoice() { *alive_ = false; }

void BrowserIconChoice::Shown() {
  if (!started_) Load();
}

void BrowserIconChoice::Load() {
  if (loading_ || saving_ || !check_) return;
  started_ = true;
  ready_ = false;
  loading_ = true;
  pending_.clear();
  failure_.clear();
  RunOnLoop<base::Result<std::string>>(*env_.loop, alive_, check_, [this](base::Result<std::string> result) {
    loading_ = false;
    if (!result.has_value()) {
      failure_ = env_.ErrorText(result.error());
      return;
    }
    theme_ = browser::larkconfig::ValidCustomIconTheme(*result) ? *result : std::string("teal");
    ready_ = true;
  });
}

void BrowserIconChoice::Persist(const std::string& id) {
  if (loading_ || saving_ || !browser::larkconfig::ValidCustomIconTheme(id)) return;
  if (ready_ && theme_ == id && failure_.empty()) return;
  if (!save_) return;
  saving_ = true;
  pending_ = id;
  failure_.clear();
  RunOnLoop<base::Error>(
      *env_.loop, alive_, [save = save_, id] { return save(id); },
      [this, id](base::Error err) {
        saving_ = false;
        if (err) {
          failure_ = env_.ErrorText(err);
          return;
        }
        theme_ = id;
        ready_ = true;
        pending_.clear();
      });
}

void BrowserIconChoice::Retry() {
  if (!pending_.empty()) {
    Persist(pending_);
  } else {
    Load();
  }
}

std::string BrowserIconChoice::FailureLine() const {
  if (failure_.empty()) return {};
  const std::string locale = env_.Locale();
  return Text(pending_.empty() ? "browserIconLoadFailed" : "browserIconSaveFailed", locale) + ": " + failure_;
}

}  // namespace wrenmoor::gui::settings
