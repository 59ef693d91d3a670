// Plain TCP streams and the watchdog that bounds a step in time.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "proxy/engine/net/stream.h"

namespace wrenmoor::proxy::engine::net {

class TcpStream final : public Stream {
 public:
  // `protocol`, where the caller knows it, spares asking the socket for it
  // when the stream moves.
  explicit TcpStream(asio::ip::tcp::socket socket, std::optional<asio::ip::tcp> protocol = std::nullopt);
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  Executor GetExecutor() override;
  Task<IoResult> ReadSome(asio::mutable_buffer buffer) override;
  Task<IoResult> Write(asio::const_buffer buffer) override;
  Task<bool> ShutdownWrite() override;
  void Close() override;
  asio::ip::tcp::socket* PlainSocket() override { return &Settled(); }
  bool Moved(std::size_t, std::size_t) override { return !closed_.load(std::memory_order_relaxed); }
  bool Movable() override { return socket_.is_open(); }
  void MoveTo(const Executor& executor) override;

  asio::ip::tcp::socket& Socket() { return Settled(); }

 private:
  // The socket, which a descriptor handed over by MoveTo joins at its first
  // use: on the new loop's thread, so that joining that loop's epoll with
  // bytes already waiting does not wake the thread before it has work.
  asio::ip::tcp::socket& Settled();

  asio::ip::tcp::socket socket_;
  std::optional<asio::ip::tcp> protocol_;
  int moving_fd_ = -1;
  // Both directions over: the peer's end was read and ours sent, so Close
  // has nothing left to shut down.
  bool read_ended_ = false;
  bool write_shut_ = false;
  std::atomic<bool> closed_{false};  // read by relay threads
};

// Runs `on_expiry` once when the time runs out before the watchdog is
// destroyed or disarmed. Everything runs on one executor.
class Watchdog {
 public:
  Watchdog(Executor executor, std::chrono::steady_clock::duration timeout, std::function<void()> on_expiry);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  void Disarm();
  bool Expired() const { return state_->expired; }

 private:
  struct State {
    bool armed = true;
    bool expired = false;
    std::function<void()> on_expiry;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

// How long one connection attempt, with the handshakes of a hop, may take.
inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};

// Connects to one of the addresses in turn within the timeout. With
// `fast_open` the socket asks for TCP Fast Open (TCP_FASTOPEN_CONNECT): the
// first bytes written ride on the SYN where the server has given a cookie.
Task<base::Result<std::unique_ptr<TcpStream>>> ConnectTCP(Executor executor,
                                                          const std::vector<asio::ip::address>& addresses,
                                                          std::uint16_t port,
                                                          std::chrono::steady_clock::duration timeout,
                                                          bool fast_open = false);

// The error text of an Asio error code as an Error.
base::Error NetError(std::string_view context, const ErrorCode& ec);

}  // namespace wrenmoor::proxy::engine::net
