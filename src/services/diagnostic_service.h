// The diagnostics window's sessions: one engine runtime per open window,
// kept between runs while the target's chain stays the same, one diagnostic
// at a time per session, every log line published as
// "proxy:diagnostic-progress" the moment it is written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "jsonutil/fields.h"
#include "proxy/diagnostics.h"
#include "proxy/node.h"
#include "services/service.h"

namespace wrenmoor::db {
class DB;
}

namespace wrenmoor::services {

struct DiagnosticRequest {
  std::string SessionID{};
  std::string RunID{};
  std::string ProxyID{};
  std::string SubscriptionID{};
  std::string NodeID{};
  std::string Mode{};  // "nat", "tcp", "udp", "download" or "upload"
  std::int64_t DurationSeconds = 0;
  std::int64_t Concurrency = 0;
  std::int64_t MaxBytes = 0;
};

constexpr auto JsonFields(jsonutil::Tag<DiagnosticRequest>) {
  using jsonutil::Field;
  using R = DiagnosticRequest;
  return std::tuple{Field("session_id", &R::SessionID),
                    Field("run_id", &R::RunID),
                    Field("proxy_id", &R::ProxyID, jsonutil::kOmitEmpty),
                    Field("subscription_id", &R::SubscriptionID),
                    Field("node_id", &R::NodeID),
                    Field("mode", &R::Mode),
                    Field("duration_seconds", &R::DurationSeconds),
                    Field("concurrency", &R::Concurrency),
                    Field("max_bytes", &R::MaxBytes)};
}

// The payload of "proxy:diagnostic-progress".
struct DiagnosticProgress {
  std::string SessionID{};
  std::string RunID{};
  std::string ProxyID{};
  std::string NodeID{};
  proxy::DiagnosticEntry Entry{};
};

constexpr auto JsonFields(jsonutil::Tag<DiagnosticProgress>) {
  using jsonutil::Field;
  using P = DiagnosticProgress;
  return std::tuple{Field("session_id", &P::SessionID), Field("run_id", &P::RunID),
                    Field("proxy_id", &P::ProxyID, jsonutil::kOmitEmpty), Field("node_id", &P::NodeID),
                    Field("entry", &P::Entry)};
}

// The public endpoints the diagnostics use, with a 10 s, 4-worker,
// 1,000,000,000-byte speed test.
proxy::DiagnosticOptions DefaultDiagnosticOptions();

// A diagnostic target's chain, first hop first, and the key of its source.
struct DiagnosticTarget {
  std::vector<proxy::Node> nodes;
  std::string source_key;  // "proxy:<id>" or "subscription:<id>:<node id>"
};

class DiagnosticService final : public Service {
 public:
  // `options`: the endpoints and defaults of every run (a run replaces the
  // duration, the concurrency and the byte limit).
  explicit DiagnosticService(db::DB& database, proxy::DiagnosticOptions options = DefaultDiagnosticOptions());
  ~DiagnosticService() override;
  DiagnosticService(const DiagnosticService&) = delete;
  DiagnosticService& operator=(const DiagnosticService&) = delete;

  base::Error ServiceStartup(const base::Context::Ptr& startup) override;
  // Cancels every run, closes every runtime and waits for the runs to end.
  base::Error ServiceShutdown() override;

  // Blocks until the diagnostic ends; a failed or stopped diagnostic is the
  // result's status, not an error.
  base::Result<proxy::DiagnosticResult> RunNodeDiagnostics(const DiagnosticRequest& request);
  // The session and its runtime stay for the next run.
  void StopNodeDiagnostics(std::string_view session_id);
  void CloseNodeDiagnostics(std::string_view session_id);

  base::Result<DiagnosticTarget> DiagnosticNodes(std::string_view proxy_id, std::string_view subscription_id,
                                                 std::string_view node_id);

 private:
  struct Session {
    std::string key;
    std::shared_ptr<proxy::Runtime> instance;
    bool running = false;
    base::Context::Ptr run;  // the running diagnostic's context; null when none runs
  };

  db::DB& db_;
  proxy::DiagnosticOptions options_;
  std::mutex mu_;
  base::Context::Ptr ctx_;
  std::map<std::string, Session, std::less<>> sessions_;
  bool closing_ = false;
  std::size_t running_ = 0;  // diagnostics in progress (mu_)
  std::condition_variable idle_;
};

}  // namespace wrenmoor::services
