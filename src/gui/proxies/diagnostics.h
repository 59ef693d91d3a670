// The diagnostics dialog of the proxies page: one diagnostic session per
// chosen target (a saved proxy or a subscription node), one run at a time,
// the run's live log lines from progress events, its result, the copied
// log text and the result strip. The session and run ids are the only
// guard against stale completions and events.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "db/proxy.h"
#include "db/subscription.h"
#include "gui/proxies/tab_env.h"
#include "proxy/diagnostics.h"
#include "services/diagnostic_service.h"

namespace wrenmoor::gui::proxies {

struct ProxyDiagnosticTarget {
  std::string id{};
  std::string name{};
  std::string protocol{};
  std::string endpoint{};
  bool active = true;
};

struct ProxyDiagnosticRun {
  std::string id{};
  std::string targetID{};
  std::string mode{};
  std::string err{};
  std::vector<proxy::DiagnosticEntry> entries{};
  std::optional<proxy::DiagnosticResult> result{};
};

// The five test modes in button order.
inline constexpr std::string_view kDiagnosticModes[] = {"tcp", "udp", "nat", "download", "upload"};

// The button and header label of a mode.
std::string DiagnosticModeLabel(const TabEnv& env, std::string_view mode);

// Empty for the zero time, else "15:04:05.000000" in the local zone.
std::string ProxyDiagnosticTime(const base::Time& t);

// One part of the result strip: its text and colour ("" for the text colour,
// "muted" or a "#rrggbb" colour).
struct SummaryPart {
  std::string text;
  std::string color;
};

class DiagnosticsState {
 public:
  using RunDiagnostics = std::function<base::Result<proxy::DiagnosticResult>(const services::DiagnosticRequest&)>;

  explicit DiagnosticsState(const TabEnv* env);

  void OpenProxies(const std::string& selected, const std::vector<db::Proxy>& proxies);
  void OpenNodes(const std::string& subscription, const std::string& selected,
                 const std::vector<db::SubscriptionNode>& nodes);
  void Reset(const std::string& selected, const std::string& source);
  void Close();
  void Choose(const std::string& target);
  void Start(const std::string& mode);
  void Stop();
  // A "proxy:diagnostic-progress" event.
  void HandleProgress(const services::DiagnosticProgress& progress);
  void Clear();
  // Writes the log text to the clipboard; "copied" for 1.2 s, an error
  // toast when the clipboard refused it.
  void Copy();
  bool Copied() const;

  const ProxyDiagnosticTarget* SelectedTarget() const;
  const ProxyDiagnosticTarget* Target(const std::string& id) const;
  bool CanStart() const;
  // The clipboard text: one block per run.
  std::string Logs() const;
  // The result strip of the newest run; empty without a result.
  std::vector<SummaryPart> Summary() const;

  bool open = false;
  std::string session;
  std::string current;
  std::string selected;
  std::string sourceID;
  std::string busy;
  std::vector<ProxyDiagnosticTarget> targets;
  std::vector<ProxyDiagnosticRun> runs;
  bool newOutput = false;
  // Set by a start: the log area jumps to its end whatever its offset.
  bool jumpToEnd = false;
  base::Time copiedUntil;
  // The run job: the diagnostic service's RunNodeDiagnostics unless replaced.
  RunDiagnostics run;

 private:
  ProxyDiagnosticRun* Run(const std::string& id);
  const TabEnv* env_;
};

}  // namespace wrenmoor::gui::proxies
