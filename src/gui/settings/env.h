// What the settings page's models use of their surroundings: background
// work whose completion comes back to the event loop, timers that fire on
// the event loop, toasts, texts in the interface language and the local
// date. The Qt views fill it from the application; tests fill it with a
// loop and a clock of their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wrenmoor::gui::settings {

// Runs background work and timers. Every closure it hands back runs on the
// event loop, and is dropped when the loop has gone away.
class Loop {
 public:
  virtual ~Loop() = default;
  // Runs `work` in the background; the closure it returns runs on the loop.
  virtual void Start(std::function<std::function<void()>()> work) = 0;
  // Runs `op` on the loop once `delay` has passed.
  virtual void After(std::chrono::milliseconds delay, std::function<void()> op) = 0;
  // Runs `op` on the loop; callable from any thread.
  virtual void Post(std::function<void()> op) = 0;
};

// Runs `work` in the background and `done` with its value on the loop,
// while `alive` still holds true.
template <class T, class Work, class Done>
void RunOnLoop(Loop& loop, const std::shared_ptr<bool>& alive, Work work, Done done) {
  loop.Start([alive = std::weak_ptr<bool>(alive), work = std::move(work),
              done = std::move(done)]() mutable -> std::function<void()> {
    auto value = std::make_shared<T>(work());
    return [alive, value, done = std::move(done)]() mutable {
      auto live = alive.lock();
      if (live && *live) done(std::move(*value));
    };
  });
}

// A toast handed to the window's list; the same id replaces the earlier one.
struct ToastSpec {
  std::string id;
  std::string kind;  // "success", "error", "warning", "loading"
  std::string title;
  // Zero: the kind's own lifetime; negative: never expires.
  std::chrono::milliseconds timeout{0};
};

struct Env {
  Loop* loop = nullptr;
  // A toast of a kind with its own lifetime.
  std::function<void(std::string_view kind, std::string_view text)> notify = [](std::string_view, std::string_view) {};
  // Adds or replaces a toast by id (event loop).
  std::function<void(const ToastSpec&)> show_toast = [](const ToastSpec&) {};
  // A fresh toast id.
  std::function<std::string()> next_toast_id = [] { return std::string("toast"); };
  // A back-end text and error in the interface language.
  std::function<std::string(std::string_view)> runtime_text = [](std::string_view t) { return std::string(t); };
  std::function<std::string(const base::Error&)> runtime_error = [](const base::Error& e) { return e.message(); };
  // The interface language's catalog tag ("en", "zh-Hans").
  std::function<std::string()> locale = [] { return std::string("en"); };
  // "en" or another: the language back-end texts are shown in.
  std::function<std::string()> backend_language = [] { return std::string("en"); };
  // Today's local date as "YYYY-MM-DD".
  std::function<std::string()> today;
  // Opens a link in the system browser (from a background job); its error.
  std::function<base::Error(const std::string& url)> open_url;

  void Notify(std::string_view kind, std::string_view text) const {
    if (notify) notify(kind, text);
  }
  std::string ErrorText(const base::Error& err) const { return runtime_error ? runtime_error(err) : err.message(); }
  std::string Translate(std::string_view text) const { return runtime_text ? runtime_text(text) : std::string(text); }
  std::string Locale() const { return locale ? locale() : std::string("en"); }
  std::string BackendLanguage() const { return backend_language ? backend_language() : std::string("en"); }
};

// Today's date on the local clock as "YYYY-MM-DD".
std::string LocalDate(std::chrono::system_clock::time_point now);

}  // namespace wrenmoor::gui::settings
