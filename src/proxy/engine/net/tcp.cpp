#include "proxy/engine/net/tcp.h"

#include "base/files.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace wrenmoor::proxy::engine::net {
namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

TcpStream::TcpStream(asio::ip::tcp::socket socket, std::optional<asio::ip::tcp> protocol)
    : socket_(std::move(socket)), protocol_(protocol) {
  ErrorCode ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

TcpStream::~TcpStream() {
  if (moving_fd_ >= 0) ::close(moving_fd_);
}

asio::ip::tcp::socket& TcpStream::Settled() {
  if (moving_fd_ >= 0) {
    int fd = std::exchange(moving_fd_, -1);
    ErrorCode ec;
    socket_.assign(*protocol_, fd, ec);
    if (ec) ::close(fd);
  }
  return socket_;
}

Executor TcpStream::GetExecutor() { return socket_.get_executor(); }

Task<IoResult> TcpStream::ReadSome(asio::mutable_buffer buffer) {
  auto [ec, n] = co_await Settled().async_read_some(buffer, kTuple);
  if (ec == asio::error::eof) read_ended_ = true;
  co_return IoResult{ec, n};
}

Task<IoResult> TcpStream::Write(asio::const_buffer buffer) {
  auto [ec, n] = co_await asio::async_write(Settled(), buffer, kTuple);
  co_return IoResult{ec, n};
}

void TcpStream::MoveTo(const Executor& executor) {
  ErrorCode ec;
  if (!protocol_) {
    auto local = socket_.local_endpoint(ec);
    if (!ec) protocol_ = local.protocol();
  }
  int fd = -1;
  if (!ec) fd = socket_.release(ec);
  ErrorCode ignored;
  socket_.close(ignored);
  socket_ = asio::ip::tcp::socket(executor);
  if (!ec) moving_fd_ = fd;
}

Task<bool> TcpStream::ShutdownWrite() {
  ErrorCode ec;
  Settled().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  write_shut_ = true;
  co_return !ec;
}

void TcpStream::Close() {
  closed_.store(true, std::memory_order_relaxed);
  if (moving_fd_ >= 0) {
    ::shutdown(moving_fd_, SHUT_RDWR);
    ::close(std::exchange(moving_fd_, -1));
    return;
  }
  ErrorCode ignored;
  // Ends the connection for duplicates of the socket too (a relay's).
  if (!read_ended_ || !write_shut_) socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

Watchdog::Watchdog(Executor executor, std::chrono::steady_clock::duration timeout, std::function<void()> on_expiry)
    : state_(std::make_shared<State>()), timer_(executor) {
  state_->on_expiry = std::move(on_expiry);
  timer_.expires_after(timeout);
  timer_.async_wait([state = state_](const ErrorCode& ec) {
    if (ec || !state->armed) return;
    state->armed = false;
    state->expired = true;
    state->on_expiry();
  });
}

Watchdog::~Watchdog() { Disarm(); }

void Watchdog::Disarm() {
  state_->armed = false;
  timer_.cancel();
}

Task<base::Result<std::unique_ptr<TcpStream>>> ConnectTCP(Executor executor,
                                                          const std::vector<asio::ip::address>& addresses,
                                                          std::uint16_t port,
                                                          std::chrono::steady_clock::duration timeout, bool fast_open) {
  if (addresses.empty()) co_return base::Fail(base::Error::New("no address to connect to"));
  ErrorCode last;
  auto socket = std::make_shared<asio::ip::tcp::socket>(executor);
  Watchdog watchdog(executor, timeout, [socket] {
    ErrorCode ignored;
    socket->close(ignored);
  });
  for (const auto& address : addresses) {
    ErrorCode ec;
    socket->close(ec);
    if (fast_open) {
      socket->open(address.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
      int on = 1;
      // A kernel without it connects as usual.
      if (!ec) ::setsockopt(socket->native_handle(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &on, sizeof on);
    }
    auto [connect_ec] = co_await socket->async_connect(asio::ip::tcp::endpoint(address, port), kTuple);
    if (!connect_ec) {
      watchdog.Disarm();
      co_return std::make_unique<TcpStream>(std::move(*socket),
                                            address.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6());
    }
    last = connect_ec;
    if (watchdog.Expired()) co_return base::Fail(base::Error::New("dial tcp: i/o timeout"));
  }
  co_return base::Fail(NetError("dial tcp", last));
}

base::Error NetError(std::string_view context, const ErrorCode& ec) {
  std::string text = std::string(context) + ": " + ec.message();
  if (ec.category() == boost::system::system_category()) {
    return base::Error::WithDetail(std::move(text), std::make_shared<base::ErrnoDetail>(ec.value()));
  }
  return base::Error::New(std::move(text));
}

}  // namespace wrenmoor::proxy::engine::net
