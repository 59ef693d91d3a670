// Streams and datagram connections of a running engine for callers on
// other threads: every operation runs on the engine's thread and the
// caller waits for it, at most until its deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"

namespace wrenmoor::proxy::engine {

class Engine;
namespace net {
class Stream;
class PacketConn;
class Outbound;
}  // namespace net

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// The error of an operation cut short by its deadline.
extern const base::Error ErrDeadlineExceeded;
// The error of an operation on a closed engine or connection.
extern const base::Error ErrClosed;

class Connection {
 public:
  Connection(std::shared_ptr<Engine> engine, std::shared_ptr<net::Stream> stream);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Some bytes; 0 at the end of the stream. Close may be called from
  // another thread meanwhile, which ends the wait.
  base::Result<std::size_t> Read(std::span<char> buffer, Deadline deadline = kNoDeadline);
  base::Error Write(std::string_view bytes, Deadline deadline = kNoDeadline);
  // Reads until the end of the stream, at most `limit` bytes.
  base::Result<std::string> ReadAll(std::size_t limit, Deadline deadline = kNoDeadline);
  void CloseWrite();
  void Close();

 private:
  std::shared_ptr<net::Stream> CurrentStream();

  std::shared_ptr<Engine> engine_;
  std::mutex mutex_;  // Close may come from another thread than Read or Write
  std::shared_ptr<net::Stream> stream_;
};

class PacketConnection {
 public:
  PacketConnection(std::shared_ptr<Engine> engine, std::shared_ptr<net::PacketConn> conn);
  ~PacketConnection();
  PacketConnection(const PacketConnection&) = delete;
  PacketConnection& operator=(const PacketConnection&) = delete;

  // `to` is "host:port".
  base::Error SendTo(std::string_view payload, std::string_view to, Deadline deadline = kNoDeadline);
  // One datagram and its source as "host:port".
  base::Result<std::pair<std::string, std::string>> ReceiveFrom(Deadline deadline = kNoDeadline);
  void Close();

 private:
  std::shared_ptr<net::PacketConn> CurrentConn();

  std::shared_ptr<Engine> engine_;
  std::mutex mutex_;  // Close may come from another thread than SendTo or ReceiveFrom
  std::shared_ptr<net::PacketConn> conn_;
};

// A stream to `address` ("host:port") through the outbound, dialed on the
// engine's thread. The call returns at the deadline (ErrDeadlineExceeded)
// or as soon as `stop` is requested (base::ErrCanceled), however long the
// outbound's own handshakes would still take; the abandoned dial ends on
// the engine's thread and closes what it made.
base::Result<std::unique_ptr<Connection>> Dial(std::shared_ptr<Engine> engine, net::Outbound& outbound,
                                               std::string_view address, Deadline deadline = kNoDeadline,
                                               std::stop_token stop = {});
// Datagrams through the outbound, `address` ("host:port") the first peer;
// the deadline and `stop` as for Dial.
base::Result<std::unique_ptr<PacketConnection>> ListenPacket(std::shared_ptr<Engine> engine, net::Outbound& outbound,
                                                             std::string_view address, Deadline deadline = kNoDeadline,
                                                             std::stop_token stop = {});

}  // namespace wrenmoor::proxy::engine
