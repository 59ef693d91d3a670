// The REST API server: one listening socket at a time on 127.0.0.1 or
// 0.0.0.0, a fresh router and HTTP server for every activation, the fixed
// middleware chain (DevTools path normalisation, request logging, failure
// recovery, security headers, CORS with the origin policy, Bearer
// authentication) and the version 1 routes under "/api/v1".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/backend.h"
#include "api/connection_group.h"
#include "api/http.h"
#include "api/request_log.h"
#include "base/error.h"
#include "services/api_service.h"

namespace wrenmoor::api {

class HttpServer;
class Listener;
class Router;

inline constexpr std::string_view kLocalHost = services::kAPILocalHost;
inline constexpr std::string_view kAllInterfaces = services::kAPIAllInterfaces;
inline constexpr int kDefaultPort = 9922;

struct ServerConfig {
  std::string host = std::string(kLocalHost);
  int port = kDefaultPort;
  RequestLogSink log;  // none: no request log
  Backend backend;
  std::shared_ptr<ProfileLauncher> runner;
  // Handlers of the route table by "METHOD /path" (relative to "/api/v1")
  // that replace the resource handlers; a route with neither answers 503
  // "service_unavailable".
  std::map<std::string, Handler> handlers;
  // Whether an extension group exists, for the checks of written profiles.
  std::function<base::Result<bool>(const std::string& id)> extension_group_exists;
  // Where the DevTools gateway finds a LAN address for its public URLs.
  services::InterfaceLister interfaces = services::SystemInterfaces;
};

class Server : public services::APIServerControl {
 public:
  explicit Server(ServerConfig config);
  // Stops serving and waits for the serve tasks.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A new router with the middleware chain and the routes; every
  // activation gets its own.
  Handler NewHandler();

  // Binds host:port (host "127.0.0.1" or "0.0.0.0") and serves there; the
  // running server keeps serving until the new socket is bound, unless the
  // port is the same. `persist` runs after the bind; its failure undoes
  // the move.
  base::Error RebindAddress(const std::string& host, int port,
                            const std::function<base::Error()>& persist = nullptr) override;
  // Stops serving and closes every connection group; the shutdown's error.
  base::Error Stop(std::chrono::milliseconds timeout) override;
  RuntimeState Runtime() override;

  // Replaces the token (requests with the old one are refused from now on)
  // and closes the open DevTools bridges.
  void SetToken(std::string token) override;
  std::string AuthToken() const;
  // The token and the generation it belongs to, read together.
  std::pair<std::string, std::uint64_t> TokenWithGeneration() const;
  std::uint64_t TokenGeneration() const { return token_generation_.load(); }
  bool RemoteMode() const { return remote_mode_.load(); }
  // The configured port; after activation the port actually bound.
  int port();
  std::string host();

  const Backend& backend() const { return config_.backend; }
  const services::InterfaceLister& interfaces() const { return config_.interfaces; }
  ProfileLauncher* runner() const { return config_.runner.get(); }
  std::mutex& mutation_mutex() { return mutation_mu_; }
  // 503 "service_unavailable" without the check.
  base::Result<bool> ExtensionGroupExists(const std::string& id) const;

  // The connection groups, one per activated HTTP server.
  void CloseConnectionGroups(bool retire);
  // The open DevTools bridges of every group.
  std::size_t OpenBridges();

 private:
  struct Activation;
  base::Error RebindLocked(const std::string& host, int port, const std::function<base::Error()>& persist);
  void ActivateLocked(const std::string& host, std::unique_ptr<Listener> listener);
  void RetireLocked(std::unique_ptr<Activation> old);
  void RetireGroup(const HttpServer* http);
  void JoinFinished();
  bool Authorized(const Request& req, std::string& token) const;

  ServerConfig config_;
  std::atomic<bool> remote_mode_{false};
  mutable std::shared_mutex token_mu_;
  std::string token_;
  std::atomic<std::uint64_t> token_generation_{0};

  std::mutex cdp_mu_;
  std::map<const HttpServer*, std::shared_ptr<ConnectionGroup>> cdp_groups_;

  std::mutex lifecycle_mu_;
  std::unique_ptr<Activation> active_;
  std::vector<std::unique_ptr<Activation>> retired_;   // serve task to join
  std::vector<std::unique_ptr<Activation>> draining_;  // handlers still running
  base::Error serve_error_;

  std::mutex mutation_mu_;
};

}  // namespace wrenmoor::api
