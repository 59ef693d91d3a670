// What the proxies page's models use of their surroundings: background
// jobs whose completions come back to the event loop, the proxy service's
// operations, toasts, the GUI preferences, texts in the interface language,
// the clock, the clipboard and the native file dialogs. The Qt views fill it
// from the application; tests fill it with a loop of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "db/proxy.h"
#include "gui/kit/prefs.h"
#include "gui/proxies/jobs.h"
#include "services/proxy_service.h"

namespace wrenmoor::gui::proxies {

// The proxy service's operations the page calls, from background jobs. The
// default forwards to a ProxyService; tests wrap it.
class ProxyBackend {
 public:
  explicit ProxyBackend(services::ProxyService* service = nullptr) : service_(service) {}
  virtual ~ProxyBackend() = default;

  virtual base::Result<std::vector<db::Proxy>> ListProxies();
  virtual base::Result<std::map<std::string, std::int64_t>> GetProxyProfileCounts();
  virtual base::Result<services::TestProxyResult> TestProxy(const std::string& id);
  virtual base::Error DeleteProxy(const std::string& id);
  virtual base::Result<db::Proxy> CreateProxy(db::Proxy proxy);
  virtual base::Error UpdateProxy(db::Proxy proxy);
  virtual services::ImportProxiesResult ImportProxies(const std::string& text);
  virtual base::Result<services::ImportProxiesResult> ImportProxiesJSONFile(const std::string& path);
  virtual base::Result<std::string> ExportProxiesJSONFile(const std::string& path);
  virtual base::Error CopyProxyURI(const std::string& id, const services::ClipboardWrite& write);
  virtual base::Result<std::int64_t> CopyExportedProxyURIs(const services::ClipboardWrite& write);

  services::ProxyService* service() const { return service_; }

 private:
  services::ProxyService* service_;
};

// A native file dialog: its title, one named extension filter and, for a
// save dialog, the proposed file name.
struct FileDialog {
  std::string title;
  std::string filter_name;
  std::string extension;
  std::string file_name;
};

// The outcome of a file dialog: a path, or a cancellation, or an error.
struct FileChoice {
  std::string path;
  bool cancelled = false;
  base::Error err;
};

struct PageEnv {
  ProxyBackend* proxy = nullptr;  // none: nothing to load
  JobRunner* jobs = nullptr;
  // A toast of kind "loading", "success", "error" or "warning"; its id.
  std::function<std::string(std::string_view kind, std::string_view text)> notify;
  std::function<void(std::string_view id)> dismiss;
  // The GUI preferences and a change of them (saved by the shell).
  std::function<const Prefs&()> prefs;
  std::function<void(const std::function<void(Prefs&)>&)> set_prefs;
  // The back-end language ("en" or another), a back-end text and an error
  // in the interface language, a latency ("—", "120 ms", "1.23 s") and a
  // byte count as the pages write them.
  std::function<std::string()> language;
  std::function<std::string(std::string_view)> runtime_text;
  std::function<std::string(const base::Error&)> runtime_error;
  std::function<std::string(std::int64_t)> latency_text;
  std::function<std::string(std::int64_t)> bytes_text;
  std::function<base::Time()> now = base::Time::Now;
  // Writes the system clipboard; callable from any thread.
  services::ClipboardWrite clipboard;
  // Native dialogs on the main window, asked on the event loop.
  std::function<FileChoice(const FileDialog&)> open_file;
  std::function<FileChoice(const FileDialog&)> save_file;

  // Toast helpers.
  std::string Notify(std::string_view kind, std::string_view text) const {
    return notify ? notify(kind, text) : std::string();
  }
  void Dismiss(std::string_view id) const {
    if (dismiss && !id.empty()) dismiss(id);
  }
  // An error toast with the error's display text, or `fallback` when that
  // is blank.
  void Failed(const base::Error& err, std::string_view fallback) const;
  std::string ErrorText(const base::Error& err) const;
  std::string Translate(std::string_view text) const { return runtime_text ? runtime_text(text) : std::string(text); }
  std::string Language() const { return language ? language() : std::string("en"); }
  std::string Latency(std::int64_t ms) const;
  std::string Bytes(std::int64_t n) const;
};

}  // namespace wrenmoor::gui::proxies
