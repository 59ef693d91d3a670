#include "proxy/engine/net/stream.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>

#include "base/files.h"
#include "base/strconv.h"
#include "base/strings.h"

#ifdef __linux__
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace wrenmoor::proxy::engine::net {

const base::Error ErrUDPNotSupported = base::Error::New("UDP is not supported by this outbound");

bool Destination::IsIP() const {
  ErrorCode ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string Destination::ToString() const {
  std::string out;
  if (host.find(':') != std::string::npos) {
    out = "[" + host + "]";
  } else {
    out = host;
  }
  out += ":";
  out += std::to_string(port);
  return out;
}

base::Result<Destination> ParseDestination(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return base::Fail(base::Error::New("missing port in address"));
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return base::Fail(base::Error::New("missing port in address"));
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return base::Fail(base::Error::New("too many colons in address"));
    port = address.substr(colon + 1);
  }
  auto number = base::ParseUint(port, 10, 16);
  if (!number) return base::Fail(base::Error::New("invalid port"));
  return Destination{std::string(host), static_cast<std::uint16_t>(*number)};
}

std::size_t TakeHeld(std::string& held, std::size_t& offset, asio::mutable_buffer buffer) {
  std::size_t n = std::min(buffer.size(), held.size() - offset);
  std::memcpy(buffer.data(), held.data() + offset, n);
  offset += n;
  if (offset == held.size()) {
    std::string().swap(held);
    offset = 0;
  }
  return n;
}

namespace {

// What the two directions of a copying relay share. Once one direction has
// ended and its end could not be carried to the peer, nothing makes the
// peer end the other: that one is watched, and the relay ends once it has
// been quiet for kRelayQuietAfterUncarriedEnd.
struct Directions {
  explicit Directions(const Executor& executor) : quiet(executor) {}
  asio::steady_timer quiet;
  bool watched = false;
  std::chrono::steady_clock::time_point moved;  // the watched direction's last bytes
  int running = 2;
};

// Pipe, one direction of `both` when given.
Task<std::uint64_t> Copy(Stream& from, Stream& to, Directions* both) {
  constexpr std::size_t kBuffer = 64 * 1024;
  auto buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
  std::uint64_t total = 0;
  // The other direction, waiting on this one, learns that it has ended.
  struct Ended {
    Directions* both;
    ~Ended() {
      if (both && --both->running > 0) both->quiet.cancel();
    }
  } ended{both};
  for (;;) {
    auto read = co_await from.ReadSome(asio::buffer(buffer.get(), kBuffer));
    if (read.bytes > 0) {
      auto written = co_await to.Write(asio::buffer(buffer.get(), read.bytes));
      total += written.bytes;
      if (written.ec) {
        // The peer went away: nothing more can travel either way.
        from.Close();
        to.Close();
        co_return total;
      }
      if (both && both->watched) both->moved = std::chrono::steady_clock::now();
    }
    if (read.ec) {
      if (read.ec != asio::error::eof) {
        from.Close();
        to.Close();
        co_return total;
      }
      break;
    }
  }
  bool carried = co_await to.ShutdownWrite();
  if (!both || carried || both->running < 2) co_return total;
  both->watched = true;
  both->moved = std::chrono::steady_clock::now();
  while (both->running == 2) {
    auto quiet_until = both->moved + kRelayQuietAfterUncarriedEnd;
    if (std::chrono::steady_clock::now() >= quiet_until) {
      from.Close();
      to.Close();
      break;
    }
    both->quiet.expires_at(quiet_until);
    co_await both->quiet.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return total;
}

}  // namespace

Task<std::uint64_t> Pipe(Stream& from, Stream& to) { return Copy(from, to, nullptr); }

#ifdef __linux__
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kSpliceChunk = 1 << 20;

// A splice(2) into a socket whose peer has gone raises SIGPIPE (it has no
// MSG_NOSIGNAL as send(2) has): the signal is held back on this thread
// while the call runs, and one it raised is taken away again. The call's
// result doesn't tell: a splice that moved some bytes before the peer's
// reset returns their count and still raises the signal.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    was_pending_ = Pending();
  }
  ~SigpipeHeld() {
    if (!was_pending_ && Pending()) {
      timespec none{};
      while (sigtimedwait(&pipe_, nullptr, &none) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  static bool Pending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
  }

  sigset_t pipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

// Set on a thread that keeps SIGPIPE blocked for good: a signal a splice
// raises there stays pending and is never delivered, so nothing needs to
// hold it back or take it away.
thread_local bool sigpipe_blocked_for_good = false;

// The bytes by which this process's relay pipes have grown beyond the
// system's size, and how far they may grow: half of the pipe pages a user
// may hold before the system refuses to grow pipes and gives new ones a
// single page, so that many relays leave the rest to other programs. A
// hundred bulk relays whose pipes have all grown move their bytes in a
// fifth of the splices and half the wakeups of pipes left at the system's
// size.
std::atomic<std::int64_t> grown_pipe_bytes{0};

std::int64_t GrownPipeLimit() {
  static const std::int64_t limit = [] {
    std::int64_t pages = 16384;  // the system's default
    if (auto text = base::ReadFile("/proc/sys/fs/pipe-user-pages-soft", 64)) {
      auto soft = base::ParseUint(base::TrimSpace(*text), 10, 32);
      if (soft && *soft > 0) pages = static_cast<std::int64_t>(*soft);
    }
    return pages * ::sysconf(_SC_PAGESIZE) / 2;
  }();
  return limit;
}

// One direction of a relay between two plain TCP sockets through a pipe,
// the bytes never leaving the kernel.
class SplicePipe {
 public:
  SplicePipe() {
    if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    int size = ::fcntl(fds_[1], F_GETPIPE_SZ);
    if (size > 0) capacity_ = size;
  }
  SplicePipe(SplicePipe&& other) noexcept
      : fds_{other.fds_[0], other.fds_[1]},
        capacity_(other.capacity_),
        grown_(other.grown_),
        grow_tried_(other.grow_tried_) {
    other.fds_[0] = other.fds_[1] = -1;
    other.grown_ = 0;
  }
  ~SplicePipe() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
    if (grown_ > 0) grown_pipe_bytes.fetch_sub(grown_, std::memory_order_relaxed);
  }
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  SplicePipe& operator=(SplicePipe&&) = delete;
  bool ok() const { return fds_[0] >= 0; }

  // As Pipe, between the sockets of `from` and `to` (the streams' own or
  // duplicates of them): until the end of `in`, then ends `out`'s sending
  // direction; on an error both sockets are closed. The streams are told
  // what moved.
  Task<void> Run(asio::ip::tcp::socket& in, asio::ip::tcp::socket& out, Stream& from, Stream& to) {
    for (;;) {
      ssize_t got =
          ::splice(in.native_handle(), nullptr, fds_[1], nullptr, kSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (got == 0) {
        if (!HalfClosedByPeer(in)) {
          // Closed here (a duplicate sees Close as the end of its input):
          // nothing more can travel either way.
          End(in, from, out, to);
          co_return;
        }
        break;
      }
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) {
          auto [ec] = co_await in.async_wait(asio::ip::tcp::socket::wait_read, kTuple);
          if (!ec) continue;
        }
        End(in, from, out, to);
        co_return;
      }
      if (!from.Moved(static_cast<std::size_t>(got), 0)) {
        End(in, from, out, to);
        co_return;
      }
      // The pipe is empty before each splice into it: a full one carries a
      // bulk transfer, which a larger pipe moves in fewer calls.
      if (got >= capacity_) GrowOnce();
      for (auto left = static_cast<std::size_t>(got); left > 0;) {
        int error = 0;
        ssize_t put = PutSome(out.native_handle(), left, error);
        if (put <= 0) {
          if (error == EAGAIN || error == EINTR) {
            auto [ec] = co_await out.async_wait(asio::ip::tcp::socket::wait_write, kTuple);
            if (!ec) continue;
          }
          End(in, from, out, to);
          co_return;
        }
        left -= static_cast<std::size_t>(put);
        if (!to.Moved(0, static_cast<std::size_t>(put))) {
          End(in, from, out, to);
          co_return;
        }
      }
    }
    ErrorCode ignored;
    out.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

 private:
  // Whether the end of input is the peer's alone, this side still sending.
  static bool HalfClosedByPeer(asio::ip::tcp::socket& socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return true;
    return info.tcpi_state == TCP_CLOSE_WAIT;
  }

  // Ends the relay on both sockets after an error or a Close.
  static void End(asio::ip::tcp::socket& in, Stream& from, asio::ip::tcp::socket& out, Stream& to) {
    CloseSocketOf(in, from);
    CloseSocketOf(out, to);
  }

  // A duplicate of a closed stream's socket is its last descriptor. Bytes
  // read after Close's shutdown never open the receive window again, so a
  // peer held by a full window would only see the end when the orphaned
  // connection times out, minutes later: the connection is reset instead,
  // as closing a socket with unread bytes does.
  static void CloseSocketOf(asio::ip::tcp::socket& socket, Stream& stream) {
    ErrorCode ignored;
    if (socket.is_open() && !stream.Moved(0, 0)) socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  // Moves bytes from the pipe into the socket; `error` is the call's errno.
  ssize_t PutSome(int socket, std::size_t size, int& error) {
    std::optional<SigpipeHeld> held;
    if (!sigpipe_blocked_for_good) held.emplace();
    ssize_t put = ::splice(fds_[0], nullptr, socket, nullptr, size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    error = put < 0 ? errno : 0;
    return put;
  }

  // Quietly stays at its size when the budget or the system refuses.
  void GrowOnce() {
    if (grow_tried_) return;
    grow_tried_ = true;
    for (std::int64_t size : kGrownPipeSizes) {
      std::int64_t extra = size - capacity_;
      if (extra <= 0) return;
      if (grown_pipe_bytes.fetch_add(extra, std::memory_order_relaxed) + extra <= GrownPipeLimit() &&
          ::fcntl(fds_[1], F_SETPIPE_SZ, static_cast<int>(size)) >= 0) {
        grown_ = extra;
        capacity_ = size;
        return;
      }
      grown_pipe_bytes.fetch_sub(extra, std::memory_order_relaxed);
    }
  }

  static constexpr std::int64_t kGrownPipeSizes[] = {1 << 20, 512 << 10};

  int fds_[2];
  std::int64_t capacity_ = 64 << 10;
  std::int64_t grown_ = 0;  // bytes counted in grown_pipe_bytes
  bool grow_tried_ = false;
};

bool Spliceable(Stream& stream) {
  asio::ip::tcp::socket* socket = stream.PlainSocket();
  if (!socket || !socket->is_open()) return false;
  ErrorCode ec;
  socket->native_non_blocking(true, ec);
  return !ec;
}

// A duplicate of `socket` served by `executor`'s loop, so that another
// thread may wait on it while the stream keeps its own; none when the
// process is out of descriptors.
std::optional<asio::ip::tcp::socket> Duplicate(asio::ip::tcp::socket& socket, const Executor& executor) {
  ErrorCode ec;
  auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return std::nullopt;
  int fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  asio::ip::tcp::socket duplicate(executor);
  duplicate.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return duplicate;
}

// Both directions on duplicates of the streams' sockets, on the executor of
// the duplicates; the streams themselves are only told what moved. Ending
// a stream's connection (shutdown by Close) ends these. Everything it
// holds is its own, so a loop that stops before it runs leaves nothing open.
Task<void> SpliceDuplicates(std::shared_ptr<Stream> a, std::shared_ptr<Stream> b, asio::ip::tcp::socket socket_a,
                            asio::ip::tcp::socket socket_b, SplicePipe forward, SplicePipe backward) {
  using namespace asio::experimental::awaitable_operators;
  co_await (forward.Run(socket_a, socket_b, *a, *b) && backward.Run(socket_b, socket_a, *b, *a));
}

}  // namespace
#endif

void BlockSigpipeOnThisThread() {
#ifdef __linux__
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0) sigpipe_blocked_for_good = true;
#endif
}

namespace {

Task<void> CopyBoth(std::shared_ptr<Stream> a, std::shared_ptr<Stream> b) {
  using namespace asio::experimental::awaitable_operators;
  Directions both(a->GetExecutor());
  co_await (Copy(*a, *b, &both) && Copy(*b, *a, &both));
  a->Close();
  b->Close();
}

// Whether `executor`'s loop can wait on sockets. A loop's first socket
// makes its epoll and wake-up descriptors, which throws when none are
// left; the relay then stays where it is.
bool WaitsOnSockets(const Executor& executor) {
  try {
    asio::ip::tcp::socket probe(executor);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Task<void> Relay(std::shared_ptr<Stream> a, std::shared_ptr<Stream> b, std::optional<Executor> relay_executor) {
  using namespace asio::experimental::awaitable_operators;
  if (relay_executor && !WaitsOnSockets(*relay_executor)) relay_executor.reset();
#ifdef __linux__
  // Both plain before either is made non-blocking for splice(2).
  if (a->PlainSocket() && b->PlainSocket() && Spliceable(*a) && Spliceable(*b)) {
    // Without descriptors for the pipes (or the duplicates) the relay
    // copies (or splices on this thread) rather than failing.
    SplicePipe forward;
    SplicePipe backward;
    if (forward.ok() && backward.ok()) {
      asio::ip::tcp::socket& socket_a = *a->PlainSocket();
      asio::ip::tcp::socket& socket_b = *b->PlainSocket();
      std::optional<asio::ip::tcp::socket> duplicate_a;
      std::optional<asio::ip::tcp::socket> duplicate_b;
      if (relay_executor) duplicate_a = Duplicate(socket_a, *relay_executor);
      if (duplicate_a) duplicate_b = Duplicate(socket_b, *relay_executor);
      if (!duplicate_b) duplicate_a.reset();
      if (duplicate_b) {
        auto work = SpliceDuplicates(a, b, std::move(*duplicate_a), std::move(*duplicate_b), std::move(forward),
                                     std::move(backward));
        co_await asio::co_spawn(*relay_executor, std::move(work), asio::use_awaitable);
      } else {
        co_await (forward.Run(socket_a, socket_b, *a, *b) && backward.Run(socket_b, socket_a, *b, *a));
      }
      a->Close();
      b->Close();
      co_return;
    }
  }
#endif
  if (relay_executor && a->Movable() && b->Movable()) {
    a->MoveTo(*relay_executor);
    b->MoveTo(*relay_executor);
    co_await asio::co_spawn(*relay_executor, CopyBoth(std::move(a), std::move(b)), asio::use_awaitable);
    co_return;
  }
  co_await CopyBoth(std::move(a), std::move(b));
}

}  // namespace wrenmoor::proxy::engine::net
