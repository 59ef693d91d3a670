// The REST server's view of one HTTP exchange, free of the network library:
// the request as received (with the per-request state the middlewares
// attach to it) and the answer a handler writes. The HTTP server
// (http_server.h) fills the one and sends the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace wrenmoor::api {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of the field, empty when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Reading the body failed because it is longer than the limit.
extern const base::Error ErrBodyTooLarge;

// Reads a request's body on demand: nothing is read from the connection
// before the first call.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The whole body, at most `limit` bytes (ErrBodyTooLarge beyond).
  virtual base::Result<std::string> ReadAll(std::size_t limit) = 0;
};

struct RequestLogMetadata;
class ConnectionGroup;

// Thrown by a handler to drop the connection without an answer; the
// failure recovery step lets it pass.
struct AbortConnection {};

// The connection under a request, for a handler that turns it into another
// protocol (a WebSocket upgrade). Valid while the handler runs.
class ConnectionTakeover {
 public:
  virtual ~ConnectionTakeover() = default;
  // A duplicate of the connection's socket, owned by the caller; -1 when
  // it cannot be had or when the client already sent bytes past the
  // request's header (it must wait for the answer to an upgrade).
  virtual int DuplicateSocket() = 0;
  // From now on the server writes no answer; it closes its side of the
  // connection when the handler returns.
  virtual void Detach() = 0;
};

struct Request {
  std::string method;
  // The path as sent, still escaped, without the query.
  std::string path;
  std::string raw_query;
  Headers headers;
  // "ip:port" of the peer and of this side of the connection.
  std::string remote_address;
  std::string local_address;
  // The request came over TLS.
  bool tls = false;
  // The declared body length; none when not declared (chunked).
  std::optional<std::uint64_t> content_length;
  BodyReader* body = nullptr;
  // Set when the client went away or the server shuts down.
  std::shared_ptr<const std::atomic<bool>> cancelled;
  // Cancelled at the same moment, for the services' waits; none outside a
  // server.
  base::Context::Ptr context;

  // State attached by the middlewares and the router.
  RequestLogMetadata* log = nullptr;
  std::optional<std::string> authenticated_token;
  std::shared_ptr<ConnectionGroup> connection_group;
  ConnectionTakeover* takeover = nullptr;
  std::string route_pattern;  // the matched pattern, with the mount prefix
  std::vector<std::pair<std::string, std::string>> route_params;

  // The value of a path parameter of the matched route, empty when absent.
  std::string Param(std::string_view name) const;
  bool Cancelled() const { return cancelled && cancelled->load(); }
};

// The answer. The status is fixed by the first WriteHeader (or the first
// Write, as 200); later header changes are ignored once it is fixed.
class Response {
 public:
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  void WriteHeader(int status);
  void Write(std::string_view bytes);
  // 0 when nothing was written.
  int status() const { return status_; }
  bool wrote_header() const { return status_ != 0; }
  const std::string& body() const { return body_; }
  std::size_t bytes_written() const { return body_.size(); }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

// The handler wrapped by the middlewares, the first outermost.
Handler Chain(const std::vector<Middleware>& middlewares, Handler inner);

}  // namespace wrenmoor::api
