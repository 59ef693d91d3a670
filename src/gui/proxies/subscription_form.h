// The add and edit dialog of a subscription: name, link and refresh
// schedule, checked before anything is sent; for a new subscription the
// link field also takes pasted Surge groups, whose "policy-path" sources
// are imported as subscriptions of their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/subscription.h"
#include "gui/proxies/tab_env.h"
#include "services/subscription_service.h"

namespace wrenmoor::gui::proxies {

// The interval presets in minutes, in their order in the select.
inline constexpr std::int64_t kIntervalPresets[] = {0, 15, 30, 60, 360, 720, 1440};
inline constexpr std::size_t kNameLimit = 160;

class SubscriptionForm {
 public:
  explicit SubscriptionForm(const TabEnv* env) : env_(env) {}

  // A new subscription (none) or a copy of `record`.
  void Show(const std::optional<db::ProxySubscription>& record);
  void Close();
  // The trimmed link text while it holds Surge groups of a new
  // subscription; else empty.
  std::string SurgePolicyInput() const;
  bool SurgeMode() const { return !SurgePolicyInput().empty(); }
  // `reload`: the subscriptions tab's forced records load.
  void Save(std::function<void()> reload);
  void FinishPolicyImport(const std::function<void()>& reload,
                          const std::optional<services::SubscriptionSourcesImportResult>& result,
                          const base::Error& err);
  // The name input changed: cut to its first 160 characters.
  void EditName(std::string_view text);
  // The interval select picked `value` (a preset's minutes or "custom").
  void ChooseInterval(const std::string& value);
  // The schedule checkbox: shown checked, and disabled.
  bool ScheduleChecked() const { return record.Enabled && interval != "0"; }
  bool ScheduleDisabled() const { return saving || interval == "0"; }

  bool open = false;
  bool saving = false;
  db::ProxySubscription record;
  std::string interval;
  std::string custom;
  std::string err;
  std::string errorField;  // "name", "url" or "interval"

 private:
  const TabEnv* env_;
};

}  // namespace wrenmoor::gui::proxies
