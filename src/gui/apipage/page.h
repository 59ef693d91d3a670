// The API page's state and rules, without the toolkit: the state load, the
// one configuration change at a time, tab switches, the copy buttons with
// their read-back check, the configuration tab's summary and the call log.
// Everything here runs on the GUI event loop; service calls run as jobs of
// the page's job runner, whose completions come back to the loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "gui/apipage/document.h"
#include "services/api_service.h"

namespace wrenmoor::gui::apipage {

// Runs background work; the closure the work returns runs on the event loop.
class JobRunner {
 public:
  virtual ~JobRunner() = default;
  virtual void Start(std::function<std::function<void()>()> work) = 0;
};

// What the page uses of its surroundings.
struct PageEnv {
  services::APIService* service = nullptr;  // none: nothing to load
  JobRunner* jobs = nullptr;
  std::function<base::Time()> now = base::Time::Now;
  // Asks for a redraw after the delay (0: at once).
  std::function<void(std::chrono::milliseconds)> redraw_after = [](std::chrono::milliseconds) {};
  // "success" or "error" toasts with their text.
  std::function<void(std::string_view kind, std::string_view text)> toast = [](std::string_view, std::string_view) {};
  // The system clipboard's plain text, written and read back (on the loop).
  std::function<base::Error(const std::string&)> write_text;
  std::function<std::string()> read_text;
  BackendTexts texts;
};

// A one-shot completion signal: fired once by a job on every way out.
class Signal {
 public:
  void Fire();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// The call log tab (its third tab).
class ApiLogs {
 public:
  explicit ApiLogs(const PageEnv* env) : env_(env) { Init(); }

  void Init();
  // At the start of every frame of the tab.
  void Poll();
  void Refresh();
  void Change(services::APILogQuery query);
  void Filters(const std::string& search, const std::string& method, const std::string& status);
  void GoToPage(std::int64_t page);
  void Latest();
  void ResetFilters();
  bool HasFilters() const;
  void Clear();
  // The text of the search box changed in this frame.
  void SearchEdited(std::string text);
  // The Live / Paused switch.
  void ToggleLive();
  // A new page size from the footer.
  void SetPageSize(int size);
  // Leaving the tab: results in flight are dropped.
  void Freeze() { ++epoch; }

  services::APILogQuery query;
  std::shared_ptr<const services::APILogPage> result;
  bool live = false;
  bool loading = false;
  bool refreshing = false;
  bool clearing = false;
  bool confirm = false;
  std::string failure;  // "", "load" or "clear"
  base::Time updated;
  base::Time last_refresh;
  bool need_refresh = false;
  std::uint64_t epoch = 0;
  std::shared_ptr<Signal> pending;
  std::string search;
  base::Time search_due;
  std::optional<services::APILogEntry> selected;

 private:
  const PageEnv* env_;
};

// Statistics and newest calls of the configuration tab.
struct ApiConfigSummary {
  std::optional<services::APIConfigStats> stats;
  std::vector<services::APILogEntry> recent;
  bool loading = false;
  bool failure = false;
  base::Time last_refresh;
  bool need_refresh = false;
  bool visible = false;
  std::uint64_t epoch = 0;
};

// The result of a load or change job.
struct ApiConfiguration {
  std::optional<services::APIRuntimeState> state;
  std::string token;
  base::Error state_err;
  base::Error token_err;
};

struct CopyState {
  bool busy = false;
  base::Time copied;  // shows "Copied" until then
};

class ApiPage {
 public:
  explicit ApiPage(PageEnv env);
  ApiPage(const ApiPage&) = delete;
  ApiPage& operator=(const ApiPage&) = delete;

  void Load();
  // "enabled", "listen_host" (with "127.0.0.1" or "0.0.0.0"), "port" (the
  // draft), "token".
  void Mutate(std::string_view kind, std::string_view value = "");
  static ApiConfiguration PerformMutation(services::APIService& service, const std::string& kind,
                                          const std::string& value, int port, bool enabled, base::Error& err);
  void ApplyMutation(const std::string& kind, ApiConfiguration result, base::Error err);

  // The tab control picked `tab` (also the links that switch tabs).
  void SelectTab(int tab);
  void SetConfigVisible(bool visible);

  // A copy button was clicked: runs `job` off the loop, writes its text and
  // reads it back; "Copied" for 1.5 s, else the toast "Copy failed".
  void Copy(const std::string& id, std::function<base::Result<std::string>()> job);
  bool CopyBusy(const std::string& id) const;
  bool Copied(const std::string& id) const;

  // The jobs of "Copy LLMs.txt" and "Copy with token": fresh state and
  // token from the service.
  std::function<base::Result<std::string>()> LLMsJob() const;
  std::function<base::Result<std::string>()> QuickstartJob(int language) const;

  // At the start of every frame of the configuration tab.
  void PollConfiguration();
  void RefreshConfiguration();

  // Connection controls and the Apply button are usable.
  bool Busy() const { return loading || !mutation.empty(); }
  bool Locked() const { return Busy() || !state; }

  const PageEnv& env() const { return env_; }

  int tab = 0;
  bool loaded = false;
  bool loading = false;
  bool load_failed = false;
  std::string mutation;
  std::shared_ptr<const services::APIRuntimeState> state;
  std::string port_draft;
  std::string token;
  bool show_token = false;
  std::string err;
  std::map<std::string, std::shared_ptr<CopyState>> clipboard;
  std::shared_ptr<const Document> document;
  base::Error document_err;
  int code_language = 0;
  bool regenerate_confirm = false;
  ApiConfigSummary summary;
  ApiLogs logs;

 private:
  void TabChanged(int previous);
  std::string DisplayError(const base::Error& err) const;

  PageEnv env_;
};

// The document as indented JSON with a final line break, written to `path`
// with mode 0600, replacing a file there.
base::Error SaveDocument(const Document& document, const std::filesystem::path& path);

}  // namespace wrenmoor::gui::apipage
