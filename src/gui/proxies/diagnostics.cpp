/*
 * Keeps the state of a dialog that tests one target at a time and turns its runs into log text and
 * summary parts. Opening resets the state under a new session id. Start adds a run and gives the
 * work to env_->jobs; the function which that work returns later writes the outcome back, while
 * HandleProgress adds live entries in between. Both compare the session and run ids with the
 * current ones, so late output of a closed session changes nothing. While busy is set, Start,
 * Choose and Clear do nothing.
 */
#include "gui/proxies/diagnostics.h"

#include <algorithm>
#include <memory>

#include "base/sprintf.h"
#include "base/strings.h"
#include "gui/proxies/display.h"
#include "gui/proxies/local_dates.h"
#include "locales/messages.h"

namespace wrenmoor::gui::proxies {
namespace {

constexpr std::chrono::milliseconds kCopiedFor{1200};

void TrimTrailingNewlines(std::string& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

}  // namespace

std::string DiagnosticModeLabel(const TabEnv& env, std::string_view mode) {
  if (mode == "tcp") return env.Text("diagnosticsTcp");
  if (mode == "udp") return env.Text("diagnosticsUdp");
  if (mode == "nat") return env.Text("diagnosticsNat");
  if (mode == "download") return env.Text("diagnosticsDownload");
  if (mode == "upload") return env.Text("diagnosticsUpload");
  return std::string(mode);
}

std::string ProxyDiagnosticTime(const base::Time& t) { return LocalClockMicros(t); }

DiagnosticsState::DiagnosticsState(const TabEnv* env) : env_(env) {
  run = [env](const services::DiagnosticRequest& request) -> base::Result<proxy::DiagnosticResult> {
    // The service is looked up when the job runs, not when the state is built, so one set on env
    // in between is still used. Without a service the run fails.
    if (!env->diagnostic) return base::Fail(base::Error::New(""));
    return env->diagnostic->RunNodeDiagnostics(request);
  };
}

void DiagnosticsState::OpenProxies(const std::string& id, const std::vector<db::Proxy>& proxies) {
  Reset(id, "");
  targets.reserve(proxies.size());
  for (const db::Proxy& p : proxies) {
    targets.push_back({p.ID, ProxyDisplayName(p), p.Protocol, FormatProxyEndpoint(p.Host, p.Port), true});
  }
}

void DiagnosticsState::OpenNodes(const std::string& subscription, const std::string& id,
                                 const std::vector<db::SubscriptionNode>& nodes) {
  Reset(id, subscription);
  targets.reserve(nodes.size());
  for (const db::SubscriptionNode& n : nodes) {
    // Nodes that are not active stay in the list but are marked, and CanStart refuses them.
    targets.push_back({n.ID, ProxyDisplayName(n.Proxy), n.Proxy.Protocol,
                       FormatProxyEndpoint(n.Proxy.Host, n.Proxy.Port), n.Status == db::kNodeActive});
  }
}

void DiagnosticsState::Reset(const std::string& id, const std::string& source) {
  // Close has to come before the new id is set: it sends the old session to the service for
  // closing and empties the field.
  Close();
  open = true;
  session = env_->new_id();
  current.clear();
  busy.clear();
  selected = id;
  sourceID = source;
  targets.clear();
  runs.clear();
  newOutput = false;
  jumpToEnd = false;
  copiedUntil = {};
}

void DiagnosticsState::Close() {
  open = false;
  current.clear();
  busy.clear();
  // Emptying session makes a second Close send nothing. The job holds copies of the id and the
  // service pointer, so it does not touch this object.
  const std::string old = std::exchange(session, std::string());
  if (old.empty() || !env_->diagnostic) return;
  services::DiagnosticService* service = env_->diagnostic;
  env_->jobs->Start([service, old]() -> std::function<void()> {
    service->CloseNodeDiagnostics(old);
    return [] {};
  });
}

void DiagnosticsState::Choose(const std::string& target) {
  if (!busy.empty() || target == selected) return;
  // Each newly chosen target gets a session of its own. The runs are kept, which is how one copied
  // log can cover several targets.
  const std::string old = std::exchange(session, env_->new_id());
  selected = target;
  if (old.empty() || !env_->diagnostic) return;
  services::DiagnosticService* service = env_->diagnostic;
  env_->jobs->Start([service, old]() -> std::function<void()> {
    service->CloseNodeDiagnostics(old);
    return [] {};
  });
}

const ProxyDiagnosticTarget* DiagnosticsState::Target(const std::string& id) const {
  for (const auto& t : targets) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

const ProxyDiagnosticTarget* DiagnosticsState::SelectedTarget() const { return Target(selected); }

bool DiagnosticsState::CanStart() const {
  const ProxyDiagnosticTarget* t = SelectedTarget();
  return busy.empty() && t && t->active;
}

// The pointer leads into runs, and Start's push_back may move the elements, so callers look a run
// up again by id instead of keeping it.
ProxyDiagnosticRun* DiagnosticsState::Run(const std::string& id) {
  for (auto& r : runs) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

void DiagnosticsState::Start(const std::string& mode) {
  if (!CanStart()) return;
  const std::string run_id = env_->new_id();
  current = run_id;
  busy = mode;
  newOutput = true;
  jumpToEnd = true;
  runs.push_back({.id = run_id, .targetID = selected, .mode = mode});
  services::DiagnosticRequest request{.SessionID = session,
                                      .RunID = run_id,
                                      .Mode = mode,
                                      .DurationSeconds = 10,
                                      .Concurrency = 4,
                                      .MaxBytes = 1000000000};
  // A node is addressed by its subscription and node id, a saved proxy by its id alone; sourceID
  // is empty for saved proxies.
  if (!sourceID.empty()) {
    request.SubscriptionID = sourceID;
    request.NodeID = selected;
  } else {
    request.ProxyID = selected;
  }
  // The work uses copies of run and request. The completion uses this object, which must therefore
  // outlive the jobs it has started.
  env_->jobs->Start([this, job = run, request]() -> std::function<void()> {
    auto result = std::make_shared<base::Result<proxy::DiagnosticResult>>(job(request));
    return [this, request, result] {
      if (!open || session != request.SessionID || current != request.RunID) return;
      if (ProxyDiagnosticRun* r = Run(request.RunID)) {
        if (!*result) {
          r->err = env_->ErrorText(result->error());
        } else if ((*result)->Status.empty() && (*result)->Logs.empty()) {
          // The job ended without running a test: nothing to show but that.
          r->err = locales::DiagnosticsNoResult();
        } else {
          // The result's log replaces the live entries, since appending it would show lines twice.
          // It is copied before the next line moves the result away.
          r->entries = (*result)->Logs;
          r->result = std::move(**result);
        }
      }
      current.clear();
      busy.clear();
      newOutput = true;
    };
  });
}

// Only asks the service to stop. The run stays busy until its own completion arrives, normally
// with a cancelled result.
void DiagnosticsState::Stop() {
  if (session.empty() || !env_->diagnostic) return;
  services::DiagnosticService* service = env_->diagnostic;
  env_->jobs->Start([service, s = session]() -> std::function<void()> {
    service->StopNodeDiagnostics(s);
    return [] {};
  });
}

void DiagnosticsState::HandleProgress(const services::DiagnosticProgress& progress) {
  // After a completion current is empty, so a late event cannot add a line to a log that has
  // already been replaced.
  if (!open || current.empty() || progress.SessionID != session || progress.RunID != current) return;
  if (ProxyDiagnosticRun* r = Run(progress.RunID)) {
    r->entries.push_back(progress.Entry);
    newOutput = true;
  }
}

void DiagnosticsState::Clear() {
  if (!busy.empty()) return;
  runs.clear();
}

void DiagnosticsState::Copy() {
  if (runs.empty()) return;
  if (env_->clipboard) {
    if (const base::Error err = env_->clipboard(Logs())) {
      env_->Notify("error", env_->ErrorText(err));
      return;
    }
  }
  copiedUntil = env_->now().Add(kCopiedFor);
  // Copied turns false by the clock alone, so a redraw is requested for that moment.
  env_->redraw_after(kCopiedFor);
}

bool DiagnosticsState::Copied() const { return env_->now() < copiedUntil; }

std::string DiagnosticsState::Logs() const {
  std::string out;
  for (const ProxyDiagnosticRun& r : runs) {
    const ProxyDiagnosticTarget* t = Target(r.targetID);
    std::string block = base::Sprintf("%s · %s", t ? t->name : std::string(), r.mode) + "\n";
    for (const proxy::DiagnosticEntry& e : r.entries) {
      block += base::Sprintf("%s  %s", ProxyDiagnosticTime(e.Time), env_->Translate(e.Message)) + "\n";
    }
    if (!r.err.empty()) block += env_->Translate(r.err) + "\n";
    // With trailing line ends removed, the separator gives exactly one blank line between blocks,
    // even if a message ends in a newline.
    TrimTrailingNewlines(block);
    if (!out.empty()) out += "\n\n";
    out += block;
  }
  return out;
}

std::vector<SummaryPart> DiagnosticsState::Summary() const {
  std::vector<SummaryPart> parts;
  // Only the newest run counts: the strip is empty while it is running or after it failed, even if
  // an earlier run has a result.
  if (runs.empty() || !runs.back().result) return parts;
  const proxy::DiagnosticResult& r = *runs.back().result;
  if (r.Status == "ok") {
    parts.push_back({env_->Text("diagnosticsSuccess"), "#10b981"});
  } else if (r.Status == "cancelled") {
    parts.push_back({env_->Text("diagnosticsCancelled"), "muted"});
  } else if (r.Status == "unsupported") {
    parts.push_back({env_->Text("diagnosticsUnsupported"), "#f59e0b"});
  } else {
    parts.push_back({env_->Text("diagnosticsFailed"), "#ef4444"});
  }
  if (r.LatencyMs > 0) {
    parts.push_back({"RTT " + env_->Latency(r.LatencyMs), ""});
  }
  if (!r.NATType.empty()) parts.push_back({env_->Translate(r.NATType), ""});
  if (!r.ExitIP.empty()) parts.push_back({r.ExitIP, ""});
  if (r.TotalBytes > 0) {
    parts.push_back({base::Sprintf("%.2f MiB", static_cast<double>(r.TotalBytes) / 1024 / 1024), ""});
    parts.push_back({base::Sprintf("%s %.2f Mbps", env_->Text("diagnosticsAverage"), r.AverageMbps), ""});
    parts.push_back({base::Sprintf("%s %.2f Mbps", env_->Text("diagnosticsMedian"), r.MedianMbps), ""});
  }
  return parts;
}

}  // namespace wrenmoor::gui::proxies
