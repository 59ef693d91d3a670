#include "api/server.h"

#include <openssl/crypto.h>

#include "api/errors.h"
#include "api/http_server.h"
#include "api/origin.h"
#include "api/router.h"
#include "api/routes.h"
#include "base/sprintf.h"
#include "base/strings.h"

namespace wrenmoor::api {

namespace {

constexpr auto kRetireTimeout = std::chrono::seconds(3);

std::string Address(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string EffectiveHost(const std::string& host) { return host.empty() ? std::string(kLocalHost) : host; }

// Closes the listener, shuts the server down by the deadline and closes it
// forcibly when that fails.
base::Error StopHTTPServer(std::chrono::steady_clock::time_point deadline, HttpServer& http, Listener* listener) {
  if (listener) listener->Close();
  auto err = http.Shutdown(deadline);
  if (err) http.Close();
  return err;
}

}  // namespace

struct Server::Activation {
  std::string host;
  int port = 0;
  std::shared_ptr<HttpServer> http;
  std::unique_ptr<Listener> listener;
  std::thread serve;
};

Server::Server(ServerConfig config) : config_(std::move(config)) {}

Server::~Server() {
  (void)Stop(kRetireTimeout);
  std::vector<std::unique_ptr<Activation>> all;
  {
    std::lock_guard lock(lifecycle_mu_);
    all.swap(retired_);
  }
  for (auto& a : all) {
    if (a->serve.joinable()) a->serve.join();
  }
  // Handlers still running hold this server; wait for them.
  std::vector<std::unique_ptr<Activation>> draining;
  {
    std::lock_guard lock(lifecycle_mu_);
    draining.swap(draining_);
  }
  draining.clear();
}

base::Result<bool> Server::ExtensionGroupExists(const std::string& id) const {
  if (!config_.extension_group_exists) {
    return base::Fail(APIError{503, "service_unavailable", "This API service is not ready"}.AsError());
  }
  return config_.extension_group_exists(id);
}

// ---- middlewares --------------------------------------------------------------

Handler Server::NewHandler() {
  auto router = std::make_shared<Router>();
  router->NotFound([](Request& req, Response& res) { Fail(res, req, 404, "not_found", "Endpoint not found"); });
  router->MethodNotAllowed(
      [](Request& req, Response& res) { Fail(res, req, 405, "method_not_allowed", "Method not allowed"); });
  RegisterRoutes(*router, *this, config_.handlers);

  const Middleware cdp_path = [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      if (IsDevToolsPath(req.path) && req.path.ends_with('/')) req.path.pop_back();
      next(req, res);
    };
  };
  const Middleware recover = [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      try {
        next(req, res);
      } catch (const AbortConnection&) {
        throw;
      } catch (...) {
        Fail(res, req, 500, "internal_error", "An internal error occurred");
      }
    };
  };
  const Middleware security = [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      res.headers().Set("Cache-Control", "no-store");
      res.headers().Set("X-Content-Type-Options", "nosniff");
      next(req, res);
    };
  };
  // A page whose own name was made to resolve to this machine (DNS
  // rebinding) still sends that name.
  const Middleware host = [this](Handler next) -> Handler {
    return [this, next = std::move(next)](Request& req, Response& res) {
      if (!IsAllowedHost(req.headers.Get("Host"), remote_mode_.load())) {
        Fail(res, req, 403, "origin_forbidden", "The Host header does not name this server");
        return;
      }
      next(req, res);
    };
  };
  const Middleware cors = [this](Handler next) -> Handler {
    return [this, next = std::move(next)](Request& req, Response& res) {
      const std::string origin = req.headers.Get("Origin");
      res.headers().Add("Vary", "Origin");
      const bool allowed = !origin.empty() && IsAllowedOrigin(origin, remote_mode_.load());
      if (!origin.empty() && !allowed) {
        SetRequestError(req, "origin_forbidden");
        WriteJSON(res, 403, R"({"error":{"code":"origin_forbidden","message":"Browser origin is not allowed"}})");
        return;
      }
      if (allowed) {
        res.headers().Set("Access-Control-Allow-Origin", origin);
        res.headers().Set("Access-Control-Expose-Headers", "X-Request-ID");
      }
      res.headers().Set("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS");
      res.headers().Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
      if (req.method == "OPTIONS") {
        res.WriteHeader(204);
        return;
      }
      next(req, res);
    };
  };
  const Middleware auth = [this](Handler next) -> Handler {
    return [this, next = std::move(next)](Request& req, Response& res) {
      if (IsDevToolsPath(req.path) || (req.method == "GET" && req.path == "/api/v1/health")) {
        next(req, res);
        return;
      }
      std::string token;
      if (!Authorized(req, token)) {
        res.headers().Set("WWW-Authenticate", "Bearer");
        Fail(res, req, 401, "unauthorized", "A valid Bearer token is required");
        return;
      }
      req.authenticated_token = std::move(token);
      next(req, res);
    };
  };

  const Router& root = *router;
  return Chain({cdp_path, LoggingMiddleware(root, config_.backend, config_.log), recover, security, host, cors, auth},
               [router](Request& req, Response& res) { router->Serve(req, res); });
}

bool Server::Authorized(const Request& req, std::string& token) const {
  {
    std::shared_lock lock(token_mu_);
    token = token_;
  }
  if (token.empty()) return false;
  std::string expected = "Bearer " + token;
  const std::string given = req.headers.Get("Authorization");
  bool ok = given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
  OPENSSL_cleanse(expected.data(), expected.size());
  return ok;
}

// ---- token ----------------------------------------------------------------------

void Server::SetToken(std::string token) {
  {
    std::unique_lock lock(token_mu_);
    token_ = std::move(token);
    ++token_generation_;
  }
  CloseConnectionGroups(false);
}

std::string Server::AuthToken() const {
  std::shared_lock lock(token_mu_);
  return token_;
}

std::pair<std::string, std::uint64_t> Server::TokenWithGeneration() const {
  std::shared_lock lock(token_mu_);
  return {token_, token_generation_.load()};
}

// ---- connection groups ---------------------------------------------------------

void Server::RetireGroup(const HttpServer* http) {
  std::shared_ptr<ConnectionGroup> group;
  {
    std::lock_guard lock(cdp_mu_);
    auto it = cdp_groups_.find(http);
    if (it == cdp_groups_.end()) return;
    group = std::move(it->second);
    cdp_groups_.erase(it);
  }
  group->CloseConnections(true);
}

void Server::CloseConnectionGroups(bool retire) {
  std::vector<std::shared_ptr<ConnectionGroup>> groups;
  {
    std::lock_guard lock(cdp_mu_);
    for (const auto& [_, g] : cdp_groups_) groups.push_back(g);
    if (retire) cdp_groups_.clear();
  }
  for (const auto& g : groups) g->CloseConnections(retire);
}

std::size_t Server::OpenBridges() {
  std::lock_guard lock(cdp_mu_);
  std::size_t n = 0;
  for (const auto& [_, g] : cdp_groups_) n += g->size();
  return n;
}

// ---- lifecycle ---------------------------------------------------------------------

int Server::port() {
  std::lock_guard lock(lifecycle_mu_);
  return config_.port;
}

std::string Server::host() {
  std::lock_guard lock(lifecycle_mu_);
  return EffectiveHost(config_.host);
}

Server::RuntimeState Server::Runtime() {
  std::lock_guard lock(lifecycle_mu_);
  return {active_ != nullptr, serve_error_};
}

base::Error Server::RebindAddress(const std::string& host, int port, const std::function<base::Error()>& persist) {
  base::Error err;
  {
    std::lock_guard lock(lifecycle_mu_);
    err = RebindLocked(host, port, persist);
  }
  JoinFinished();
  return err;
}

base::Error Server::RebindLocked(const std::string& host, int port, const std::function<base::Error()>& persist) {
  if (host != kLocalHost && host != kAllInterfaces) {
    return base::Error::New("API listen host must be 127.0.0.1 or 0.0.0.0");
  }
  if (AuthToken().empty()) return base::Error::New("API bearer token must not be empty");
  const std::string current_host = EffectiveHost(config_.host);
  if (active_ && host == current_host && port == config_.port) return persist ? persist() : base::Error{};

  const std::string saved_host = current_host;
  const int saved_port = config_.port;
  const bool shares_port = active_ && port == config_.port;
  std::unique_ptr<Activation> old = std::move(active_);
  if (shares_port) {
    RetireGroup(old->http.get());
    old->listener->Close();
  }

  auto restore = [&](base::Error cause) -> base::Error {
    if (!shares_port) {
      active_ = std::move(old);  // never detached: it kept serving
      return cause;
    }
    auto relisten = Listener::Listen(saved_host, saved_port);
    if (relisten) {
      ActivateLocked(saved_host, std::move(*relisten));
      RetireLocked(std::move(old));
      return cause;
    }
    serve_error_ = base::Join(
        {cause, base::Errorf("restore API listener %s: %w", Address(saved_host, saved_port), relisten.error())});
    RetireLocked(std::move(old));
    return serve_error_;
  };

  auto listener = Listener::Listen(host, port);
  if (!listener) return restore(base::Errorf("bind %s: %w", Address(host, port), listener.error()));
  if (persist) {
    if (auto err = persist()) {
      (*listener)->Close();
      return restore(err);
    }
  }
  ActivateLocked(host, std::move(*listener));
  RetireLocked(std::move(old));
  return {};
}

void Server::ActivateLocked(const std::string& host, std::unique_ptr<Listener> listener) {
  auto act = std::make_unique<Activation>();
  act->host = host;
  act->port = listener->port();
  HttpServerOptions options;
  auto handler = NewHandler();
  // The group is keyed by the server, which exists only after it is built.
  auto group = std::make_shared<ConnectionGroup>();
  options.connection_group = group;
  act->http = std::make_shared<HttpServer>(std::move(handler), options);
  {
    std::lock_guard lock(cdp_mu_);
    cdp_groups_[act->http.get()] = group;
  }
  act->listener = std::move(listener);
  config_.port = act->port;
  config_.host = host;
  serve_error_ = {};
  remote_mode_ = host == kAllInterfaces;
  Activation* raw = act.get();
  active_ = std::move(act);
  raw->serve = std::thread([this, raw] {
    auto err = raw->http->Serve(*raw->listener);
    std::lock_guard lock(lifecycle_mu_);
    if (active_.get() != raw) return;
    RetireGroup(raw->http.get());
    raw->http->Close();
    if (!err.Is(ErrServerClosed)) serve_error_ = err;
    retired_.push_back(std::move(active_));
  });
}

void Server::RetireLocked(std::unique_ptr<Activation> old) {
  if (!old) return;
  RetireGroup(old->http.get());
  (void)StopHTTPServer(std::chrono::steady_clock::now() + kRetireTimeout, *old->http, old->listener.get());
  retired_.push_back(std::move(old));
}

base::Error Server::Stop(std::chrono::milliseconds timeout) {
  base::Error err;
  {
    std::lock_guard lock(lifecycle_mu_);
    serve_error_ = {};
    CloseConnectionGroups(true);
    if (active_) {
      auto act = std::move(active_);
      err = StopHTTPServer(std::chrono::steady_clock::now() + timeout, *act->http, act->listener.get());
      retired_.push_back(std::move(act));
    }
  }
  JoinFinished();
  return err;
}

void Server::JoinFinished() {
  std::vector<std::unique_ptr<Activation>> done;
  {
    std::lock_guard lock(lifecycle_mu_);
    done.swap(retired_);
  }
  // Each serve task ends promptly once its server is shut down; it takes
  // lifecycle_mu_ on the way out, so the join happens without it.
  for (auto& a : done) {
    if (a->serve.joinable()) a->serve.join();
  }
  // A handler that outlived its server's shutdown (a long launch check)
  // keeps its server until it returns; nobody waits for it here.
  std::lock_guard lock(lifecycle_mu_);
  for (auto& a : done) draining_.push_back(std::move(a));
  std::erase_if(draining_, [](const auto& a) { return a->http->Idle(); });
}

}  // namespace wrenmoor::api
