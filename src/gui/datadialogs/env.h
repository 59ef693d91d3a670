// What the data dialogs' models use of their surroundings: background jobs
// whose completions come back to the event loop, the browser and cookie
// services' operations, the native file dialogs, the clipboard and the
// display text of an error. The Qt dialogs fill it from the application;
// tests fill it with a loop of their own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "db/profile.h"
#include "db/traffic.h"
#include "services/profile_data.h"

namespace wrenmoor::services {
class BrowserService;
class CookieService;
}  // namespace wrenmoor::services

namespace wrenmoor::gui::datadialogs {

// A status text, made each time it is read so that a shown text follows a
// switch of the interface language.
class ShownText {
 public:
  ShownText() = default;
  template <class Make>
  requires std::is_invocable_r_v<std::string, Make> ShownText(Make make) : make_(std::move(make)) {}
  std::string operator()() const { return make_ ? make_() : std::string(); }
  bool empty() const { return !make_; }
  void clear() { make_ = nullptr; }

 private:
  std::function<std::string()> make_;
};

// Runs background work; the closure the work returns runs on the event loop.
class JobRunner {
 public:
  virtual ~JobRunner() = default;
  virtual void Start(std::function<std::function<void()>()> work) = 0;
};

// The services' operations the dialogs call, from background jobs. The
// default forwards to the browser and cookie services; tests wrap it.
class DataBackend {
 public:
  DataBackend(services::BrowserService* browser, services::CookieService* cookies)
      : browser_(browser), cookies_(cookies) {}
  virtual ~DataBackend() = default;

  virtual base::Result<db::TrafficHistoryPage> ProfileTrafficPage(const std::string& profile_id, int page,
                                                                  int page_size);
  virtual base::Result<db::TrafficHistoryPage> ProxyTrafficPage(const std::string& proxy_id, int page, int page_size);

  virtual base::Result<services::ProfileDataInfo> GetProfileDataInfo(const std::string& profile_id);
  virtual base::Result<services::ProfileDataInfo> ClearProfileCache(const std::string& profile_id);
  virtual base::Error OpenProfileDataDirectory(const std::string& profile_id);
  virtual base::Result<std::string> ExportProfileData(const std::string& profile_id, const std::string& folder);
  // `warnings` receives what the browser will not keep of the imported
  // cookies.
  virtual base::Error ImportCookies(const std::string& profile_id, const std::string& path, std::string_view format,
                                    std::vector<std::string>* warnings = nullptr);
  virtual base::Error ExportCookiesToFile(const std::string& profile_id, const std::string& path,
                                          std::string_view format);
  // Whether the profile's kernel family has a binding (main loop).
  virtual bool KernelSupported(const db::Profile& profile);

 private:
  services::BrowserService* browser_;
  services::CookieService* cookies_;
};

// A native file dialog: a folder to choose, one file to open, or a file to
// save; its title, the accept button's text, one named filter with its
// extensions and, for a save, the proposed file name.
struct FileDialog {
  enum class Kind { kFolder, kOpenFile, kSaveFile };
  Kind kind = Kind::kOpenFile;
  std::string title;
  std::string accept_label;
  std::string filter_name;
  std::vector<std::string> extensions;
  std::string file_name;
};

// The chosen path, "" when the dialog was cancelled, or the dialog's error.
using FileChoice = base::Result<std::string>;

struct DataEnv {
  DataBackend* backend = nullptr;  // none: nothing to load
  JobRunner* jobs = nullptr;
  // Shows a native dialog on the main window (asked on the event loop);
  // `done` runs on the event loop with the choice.
  std::function<void(const FileDialog&, std::function<void(FileChoice)> done)> file_dialog;
  // Writes the system clipboard (event loop).
  std::function<void(std::string_view text)> clipboard;
  // The display text of a back-end error in the interface language.
  std::function<std::string(const base::Error&)> error_text = [](const base::Error& e) { return e.message(); };
  // After every completion that changed a dialog (event loop).
  std::function<void()> changed;

  void Changed() const {
    if (changed) changed();
  }
};

}  // namespace wrenmoor::gui::datadialogs
