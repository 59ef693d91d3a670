// What the profile list's models use of their surroundings: the back-end
// services, the background work, the clock, the redraws, the toasts and the
// preferences. The window fills it in with the application's own; tests
// fill it in with their own runners and recorders.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "gui/kit/prefs.h"

namespace wrenmoor::db {
struct Profile;
struct Group;
}  // namespace wrenmoor::db

namespace wrenmoor::services {
class ProfileService;
class BrowserService;
class ProxyService;
class GroupService;
}  // namespace wrenmoor::services

namespace wrenmoor::gui::profiles {

class LaunchBackend;

using Clock = std::chrono::steady_clock;

// Runs background work; the closure the work returns runs on the event
// loop (and is dropped when the loop has gone away).
class JobRunner {
 public:
  virtual ~JobRunner() = default;
  virtual void Start(std::function<std::function<void()>()> work) = 0;
  // Runs `op` on the event loop after `delay`, from a waiting task of its own.
  virtual void After(std::chrono::milliseconds delay, std::function<void()> op) = 0;
  // Runs `op` on the event loop from any thread.
  virtual void Post(std::function<void()> op) = 0;
};

struct PageEnv {
  services::ProfileService* profiles = nullptr;
  services::BrowserService* browser = nullptr;
  services::ProxyService* proxies = nullptr;
  services::GroupService* groups = nullptr;
  JobRunner* jobs = nullptr;
  // The pre-launch checks' back end; none: the browser service's.
  LaunchBackend* launch_backend = nullptr;
  std::function<Clock::time_point()> now = Clock::now;
  // The Unix time in milliseconds (remembered proxy checks).
  std::function<std::int64_t()> unix_millis;
  // Asks for a redraw after the delay.
  std::function<void(std::chrono::milliseconds)> redraw_after = [](std::chrono::milliseconds) {};
  // Raises a toast of a kind ("success", "error", "warning", "loading") and
  // answers its id; safe from any thread.
  std::function<std::string(std::string_view kind, std::string_view text)> notify =
      [](std::string_view, std::string_view) { return std::string(); };
  std::function<void(std::string_view id)> dismiss = [](std::string_view) {};
  // The display text of a back-end error ("" for none).
  std::function<std::string(const base::Error&)> error_text = [](const base::Error& e) { return e.message(); };
  // The display text of a latency in milliseconds.
  std::function<std::string(std::int64_t)> latency_text = [](std::int64_t ms) { return std::to_string(ms) + " ms"; };
  // "en" or "zh-cn": the language back-end texts are shown in.
  std::function<std::string()> backend_language = [] { return std::string("en"); };
  // The remembered proxy checks of the preferences, and a new entry (saved).
  std::function<const std::map<std::string, ProxyTestResult>&()> proxy_tests;
  std::function<void(const std::string& proxy_id, const ProxyTestResult&)> remember_proxy_test;
  // Moves on with every change of the preferences (the remembered checks
  // among them, whichever page made it).
  std::function<std::uint64_t()> prefs_revision = [] { return std::uint64_t{0}; };
  // The native save dialog, asked on the event loop: `done` gets the path,
  // an empty path when the user cancelled, or the dialog's error.
  std::function<void(std::string_view title, std::string_view file_name,
                     std::function<void(base::Result<std::string>)> done)>
      save_path;
  // The native open dialog for one image file, asked on the event loop:
  // `done` gets the path, an empty path when the user cancelled, or the
  // dialog's error.
  std::function<void(std::string_view title, std::function<void(base::Result<std::string>)> done)> open_image;
  // The profile editor: opened on a record (none: a new profile), and told
  // of the groups after a group reload while it is open.
  std::function<void(const db::Profile*)> open_editor;
  std::function<bool()> editor_open = [] { return false; };
  std::function<void(const std::vector<db::Group>&)> editor_groups;
};

}  // namespace wrenmoor::gui::profiles
