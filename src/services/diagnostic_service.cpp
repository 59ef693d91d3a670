/*
 * Runs network diagnostics for windows identified by session id. RunNodeDiagnostics validates the
 * request, turns its target into a chain of nodes, then finds or builds the session's runtime
 * under mu_ and runs the diagnostic without the lock, publishing log entries on the way. Sessions
 * keep their runtime between runs, and a key made of source and chain tells whether it still fits.
 * Stop, close and shutdown act by cancelling the run's context; the run itself clears its session
 * state and lowers running_, the count on which shutdown waits.
 */
#include "services/diagnostic_service.h"

#include <array>
#include <utility>

#include "appevents/events.h"
#include "base/time.h"
#include "base/uuid.h"
#include "db/proxies.h"
#include "db/subscriptions.h"
#include "i18n/translate.h"
#include "proxy/runtime.h"
#include "services/proxy_service.h"

namespace wrenmoor::services {

namespace {

constexpr std::array<std::string_view, 5> kModes = {"nat", "tcp", "udp", "download", "upload"};

base::Error InvalidTarget() { return base::Error::New("诊断目标无效，请选择代理或订阅节点"); }

// An empty error means valid. The bounds are inclusive: 1,000,000,000 bytes passes, while 1 GiB
// (1,073,741,824) is refused. The target ids are left to DiagnosticNodes.
base::Error ValidateRequest(const DiagnosticRequest& request) {
  if (!base::ParseUUID(request.SessionID)) return base::Error::New("诊断会话无效");
  if (!base::ParseUUID(request.RunID)) return base::Error::New("诊断任务无效");
  bool known = false;
  for (auto mode : kModes) known = known || request.Mode == mode;
  if (!known) return base::Error::New("诊断方式无效");
  if (request.DurationSeconds < 1 || request.DurationSeconds > 30 || request.Concurrency < 1 ||
      request.Concurrency > 8 || request.MaxBytes < 1024 || request.MaxBytes > 1000000000) {
    return base::Error::New("诊断参数超出范围：最长 30 秒、并发 1–8、流量最多 1 GB");
  }
  return {};
}

proxy::DiagnosticEntry OpeningEntry(std::string message) {
  proxy::DiagnosticEntry entry;
  entry.Time = base::Time::Now();
  entry.Level = "info";
  // Reads message, so it has to come before the move on the next line.
  entry.MessageI18n = i18n::Describe(message);
  entry.Message = std::move(message);
  return entry;
}

}  // namespace

proxy::DiagnosticOptions DefaultDiagnosticOptions() {
  proxy::DiagnosticOptions options;
  options.Duration = std::chrono::seconds(10);
  options.Concurrency = 4;
  options.MaxBytes = 1000000000;
  options.TCPURL = "http://cp.cloudflare.com/generate_204";
  options.DownloadURL = "https://speed.cloudflare.com/__down?bytes=1000000000";
  options.UploadURL = "https://speed.cloudflare.com/__up";
  options.DNSAddress = "1.1.1.1:53";
  options.DNSFallbackAddresses = {"8.8.8.8:53", "9.9.9.9:53"};
  options.DNSName = "www.cloudflare.com.";
  options.STUNServers = {"stun.cloudflare.com:3478", "stun.nextcloud.com:3478"};
  options.UDPTimeout = std::chrono::seconds(3);
  return options;
}

DiagnosticService::DiagnosticService(db::DB& database, proxy::DiagnosticOptions options)
    : db_(database), options_(std::move(options)), ctx_(base::Context::WithCancel(base::Context::Background())) {}

DiagnosticService::~DiagnosticService() { (void)ServiceShutdown(); }

base::Error DiagnosticService::ServiceStartup(const base::Context::Ptr& startup) {
  std::lock_guard lock(mu_);
  // Runs begun before startup derive from the old context, so cancelling it stops them.
  ctx_->Cancel();
  ctx_ = base::Context::WithCancel(startup);
  return {};
}

base::Error DiagnosticService::ServiceShutdown() {
  std::unique_lock lock(mu_);
  // Set under the lock that RunNodeDiagnostics checks it under, so no run can register after this
  // point and keep the wait below from ending.
  closing_ = true;
  ctx_->Cancel();
  for (auto& [id, session] : sessions_) {
    if (session.run) session.run->Cancel();
    if (session.instance) session.instance->Close();
  }
  sessions_.clear();
  // The wait releases mu_, which finishing runs need in order to lower running_. They hold their
  // own reference to the runtime, so clearing the sessions first does not destroy it under them.
  idle_.wait(lock, [&] { return running_ == 0; });
  return {};
}

base::Result<DiagnosticTarget> DiagnosticService::DiagnosticNodes(std::string_view proxy_id,
                                                                  std::string_view subscription_id,
                                                                  std::string_view node_id) {
  auto chain_of = [&](std::string_view id) -> base::Result<DiagnosticTarget> {
    auto stored = db::Proxies(db_).GetProxy(id);
    if (!stored.has_value()) return base::Fail(stored.error());
    if (!*stored) return base::Fail(base::Error::New("代理不存在或已删除"));
    auto nodes = ResolveProxyNodes(db_, **stored);
    if (!nodes.has_value()) return base::Fail(nodes.error());
    return DiagnosticTarget{std::move(*nodes), "proxy:" + std::string(id)};
  };
  if (!proxy_id.empty()) {
    if (!subscription_id.empty() || !node_id.empty()) return base::Fail(InvalidTarget());
    return chain_of(proxy_id);
  }
  if (subscription_id.empty() || node_id.empty()) return base::Fail(InvalidTarget());
  auto nodes = db::Subscriptions(db_).ListSubscriptionNodes(subscription_id);
  if (!nodes.has_value()) return base::Fail(nodes.error());
  for (const auto& node : *nodes) {
    if (node.ID != node_id || node.Status != "active") continue;
    // An imported node takes its proxy's chain and key: with ImportedProxyID "p1" the source key
    // is "proxy:p1", the same as choosing that proxy directly, so a session's runtime can be
    // reused between the two.
    if (!node.ImportedProxyID.empty()) return chain_of(node.ImportedProxyID);
    return DiagnosticTarget{{NodeOfProxy(node.Proxy)},
                            "subscription:" + std::string(subscription_id) + ":" + std::string(node_id)};
  }
  return base::Fail(base::Error::New("节点已移除或不存在，请刷新订阅"));
}

base::Result<proxy::DiagnosticResult> DiagnosticService::RunNodeDiagnostics(const DiagnosticRequest& request) {
  if (auto err = ValidateRequest(request)) return base::Fail(err);
  WRENMOOR_ASSIGN_OR_RETURN(DiagnosticTarget target,
                            DiagnosticNodes(request.ProxyID, request.SubscriptionID, request.NodeID));
  // Includes the hops as well as the source, so a chain whose node keys changed under the same
  // proxy id gets a new runtime at the next run.
  std::string key = target.source_key;
  for (const auto& node : target.nodes) key += ":" + proxy::Key(node);

  std::shared_ptr<proxy::Runtime> runtime;
  base::Context::Ptr run;
  bool started = false;
  {
    // Checking and registering under one lock keeps two calls for the same session from both
    // passing the running test.
    std::lock_guard lock(mu_);
    if (closing_) return base::Fail(base::Error::New("应用正在退出"));
    auto it = sessions_.find(request.SessionID);
    if (it != sessions_.end() && it->second.running) {
      return base::Fail(base::Error::New("该诊断会话正在运行，请先停止当前任务"));
    }
    if (it != sessions_.end() && it->second.key == key) {
      runtime = it->second.instance;
    } else {
      if (it != sessions_.end()) it->second.instance->Close();
      auto made = proxy::Runtime::New(target.nodes, "", {});
      if (!made.has_value()) {
        // The old runtime is already closed but the session still carries its key; left in place,
        // a later request for that target would reuse it.
        if (it != sessions_.end()) sessions_.erase(it);
        return base::Fail(made.error());
      }
      runtime = std::shared_ptr<proxy::Runtime>(std::move(*made));
      started = true;
      it = sessions_
               .insert_or_assign(request.SessionID,
                                 Session{.key = key, .instance = runtime, .running = false, .run = nullptr})
               .first;
    }
    run = base::Context::WithCancel(ctx_);
    it->second.running = true;
    it->second.run = run;
    ++running_;
  }

  proxy::DiagnosticOptions options = options_;
  options.Duration = std::chrono::seconds(request.DurationSeconds);
  options.Concurrency = request.Concurrency;
  options.MaxBytes = request.MaxBytes;
  auto publish = [&](const proxy::DiagnosticEntry& entry) {
    appevents::Emit(appevents::kProxyDiagnosticProgress, DiagnosticProgress{.SessionID = request.SessionID,
                                                                            .RunID = request.RunID,
                                                                            .ProxyID = request.ProxyID,
                                                                            .NodeID = request.NodeID,
                                                                            .Entry = entry});
  };
  std::vector<proxy::DiagnosticEntry> opening;
  opening.push_back(OpeningEntry("代理协议：" + (target.nodes.empty() ? std::string() : target.nodes.back().Protocol)));
  opening.push_back(OpeningEntry(started ? "诊断内核已就绪" : "复用诊断内核实例"));
  for (const auto& entry : opening) publish(entry);
  proxy::DiagnosticResult result = proxy::RunDiagnostics(
      run, *runtime, request.Mode,
      [&](const proxy::DiagnosticEntry& written) {
        proxy::DiagnosticEntry entry = written;
        entry.MessageI18n = i18n::Describe(entry.Message);
        publish(entry);
      },
      options);
  result.Logs.insert(result.Logs.begin(), opening.begin(), opening.end());

  run->Cancel();
  std::lock_guard lock(mu_);
  // The session may have been closed and opened again under the same id during the run. Comparing
  // contexts keeps this run from clearing the running flag of its successor.
  if (auto it = sessions_.find(request.SessionID); it != sessions_.end() && it->second.run == run) {
    it->second.running = false;
    it->second.run = nullptr;
  }
  // Done even when the session is gone, because shutdown counts runs and not sessions.
  if (--running_ == 0) idle_.notify_all();
  return result;
}

// Only cancels: running stays set until RunNodeDiagnostics has finished with the diagnostic, so a
// new run asked for at once is refused.
void DiagnosticService::StopNodeDiagnostics(std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it != sessions_.end() && it->second.run) it->second.run->Cancel();
}

// Does not wait for the run, which keeps the runtime alive through its own shared_ptr and still
// counts in running_ until it ends.
void DiagnosticService::CloseNodeDiagnostics(std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  if (it->second.run) it->second.run->Cancel();
  it->second.instance->Close();
  sessions_.erase(it);
}

}  // namespace wrenmoor::services
