// A small HTTP/1.1 server: one IPv4 listening socket, one thread per
// connection (a handler that blocks delays only its own connection) and a
// bounded number of connections, each holding only its socket,
// bodies read only when the handler asks, time limits for reading the
// header, reading the request and writing the answer, and a graceful
// shutdown bounded by a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "api/http.h"
#include "base/error.h"
#include "base/result.h"

namespace wrenmoor::api {

// What Serve returns after Shutdown or Close.
extern const base::Error ErrServerClosed;
// Shutdown did not finish before its deadline.
extern const base::Error ErrShutdownDeadline;

// A bound and listening IPv4 socket.
class Listener {
 public:
  // `host` must be an IPv4 literal; port 0 picks a free port.
  static base::Result<std::unique_ptr<Listener>> Listen(const std::string& host, int port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port actually bound.
  int port() const { return port_; }
  // Closes the socket (the port is free when this returns); Serve on it
  // ends. Safe to call from any thread, more than once.
  void Close();

 private:
  friend class HttpServer;
  struct Impl;
  Listener();
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// The stack of every connection's thread; how deep a request body may nest
// is chosen to fit in it.
inline constexpr std::size_t kConnectionStackBytes = 8u << 20;

// Runs `run` on a new detached thread with a stack of kConnectionStackBytes;
// false when no thread could be made. An exception `run` lets out ends only
// that thread.
bool StartConnectionThread(std::function<void()> run);

// The most connections a server holds at once when its options name no
// bound, and the bound for a soft open-file limit: a quarter of that limit,
// 16 at least, kMaxConnectionsCeiling at most. Each costs one descriptor.
inline constexpr std::size_t kMaxConnectionsCeiling = 1024;
std::size_t DefaultMaxConnections();

struct HttpServerOptions {
  std::chrono::milliseconds header_timeout{5000};
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{180000};
  std::size_t max_header_bytes = (1u << 20) + 4096;
  // The most connections held at once (0: DefaultMaxConnections()). Past
  // it the connections that waited longest for a request are closed for
  // new clients; while all are busy, new clients wait to be accepted.
  std::size_t max_connections = 0;
  // Given to every request of this server.
  std::shared_ptr<ConnectionGroup> connection_group;
};

class HttpServer {
 public:
  HttpServer(Handler handler, HttpServerOptions options);
  // Closes every connection and waits for their threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts connections on `listener` until it is closed or the server
  // shuts down; ErrServerClosed after Shutdown or Close.
  base::Error Serve(Listener& listener);
  // Stops accepting, closes idle connections, lets running requests finish
  // and then closes their connections. ErrShutdownDeadline (after closing
  // everything) when they are not done by the deadline.
  base::Error Shutdown(std::chrono::steady_clock::time_point deadline);
  // Closes the listener and every connection at once.
  void Close();
  // No connection thread is left (a closed connection's thread may still be
  // finishing a handler).
  bool Idle() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace wrenmoor::api
