// What the network settings tab, the diagnostics dialog and the
// subscriptions tab use of their surroundings: the page's own (background
// jobs, the clock, toasts, texts, the clipboard) and the services, timed
// redraws and one-shot timers, the interface locale and the router's tab.
// Everything here is called on the GUI event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"
#include "base/time.h"
#include "gui/proxies/env.h"
#include "locales/arg.h"

namespace wrenmoor::services {
class SubscriptionService;
class DiagnosticService;
}  // namespace wrenmoor::services

namespace wrenmoor::gui::proxies {

// The page's surroundings (jobs, clock, toasts, texts, clipboard) and
// what the tabs use besides.
struct TabEnv : PageEnv {
  services::ProxyService* proxy_service = nullptr;
  services::SubscriptionService* subscription = nullptr;
  services::DiagnosticService* diagnostic = nullptr;
  // Asks for a redraw after the delay.
  std::function<void(std::chrono::milliseconds)> redraw_after = [](std::chrono::milliseconds) {};
  // Runs `fire` on the event loop once the delay has passed.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
  // The interface locale the catalog formats for ("en", "zh-Hans").
  std::function<std::string()> locale = [] { return std::string("en"); };
  std::function<std::string()> new_id = base::NewUUID;
  // The router shows "/proxies…" with its "subscriptions" tab.
  std::function<bool()> subscriptions_shown = [] { return true; };
  // The proxy library's unforced reload.
  std::function<void()> reload_library = [] {};

  // A catalog text in the interface locale.
  std::string Text(std::string_view key, std::initializer_list<locales::NamedArg> args = {}) const;
  // The display text of an error: the generic "operation failed" text for
  // a blank message, else the message in the interface language.
  std::string ErrorText(const base::Error& err) const;
  // As ErrorText, with `fallback` for a blank message.
  std::string ErrorText(const base::Error& err, std::string_view fallback) const;
};

}  // namespace wrenmoor::gui::proxies
