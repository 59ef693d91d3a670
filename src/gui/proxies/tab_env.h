// What the network settings tab, the diagnostics dialog and the
// subscriptions tab use of their surroundings: the services, a runner for
// background jobs whose completions come back to the event loop, the clock,
// timed redraws and one-shot timers, toasts, the clipboard and the texts of
// the interface. Everything here is called on the GUI event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"
#include "base/time.h"
#include "gui/proxies/jobs.h"
#include "locales/arg.h"

namespace wrenmoor::services {
class ProxyService;
class SubscriptionService;
class DiagnosticService;
}  // namespace wrenmoor::services

namespace wrenmoor::gui::proxies {

struct TabEnv {
  services::ProxyService* proxy = nullptr;
  services::SubscriptionService* subscription = nullptr;
  services::DiagnosticService* diagnostic = nullptr;
  JobRunner* jobs = nullptr;
  std::function<base::Time()> now = base::Time::Now;
  // Asks for a redraw after the delay.
  std::function<void(std::chrono::milliseconds)> redraw_after = [](std::chrono::milliseconds) {};
  // Runs `fire` on the event loop once the delay has passed.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
  // Shows a toast ("loading", "success", "warning" or "error"); its id.
  std::function<std::string(std::string_view kind, std::string_view text)> toast =
      [](std::string_view, std::string_view) { return std::string(); };
  std::function<void(std::string_view id)> dismiss = [](std::string_view) {};
  // A back-end text in the interface language.
  std::function<std::string(std::string_view)> runtime_text = [](std::string_view t) { return std::string(t); };
  // "en" or "zh-cn".
  std::function<std::string()> backend_language = [] { return std::string("en"); };
  // The interface locale the catalog formats for ("en", "zh-Hans").
  std::function<std::string()> locale = [] { return std::string("en"); };
  std::function<std::string()> new_id = base::NewUUID;
  // The shell's latency text ("120 ms", "1.50 s").
  std::function<std::string(std::int64_t)> fmt_latency = [](std::int64_t ms) { return std::to_string(ms) + " ms"; };
  std::function<base::Error(const std::string&)> write_clipboard;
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
