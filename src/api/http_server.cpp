#include "api/http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/strings.h"

namespace wrenmoor::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const base::Error ErrServerClosed = base::Error::New("http: Server closed");
const base::Error ErrShutdownDeadline = base::Error::New("context deadline exceeded");

// ---- listener -----------------------------------------------------------------

struct Listener::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::mutex mu;
  bool serving = false;
  bool closed = false;
  // Run on the serving thread when the acceptor closes: ends what Serve
  // still waits for.
  std::function<void()> on_close;
};

Listener::Listener() : impl_(std::make_unique<Impl>()) {}

Listener::~Listener() { Close(); }

base::Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& host, int port) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(host, ec);
  if (ec) return base::Fail(base::Error::New(ec.message()));
  if (port < 0 || port > 65535) return base::Fail(base::Error::New("invalid port"));
  std::unique_ptr<Listener> l(new Listener());
  auto& a = l->impl_->acceptor;
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  if (a.open(tcp::v4(), ec); ec) return base::Fail(base::Error::New(ec.message()));
  if (a.set_option(asio::socket_base::reuse_address(true), ec); ec) return base::Fail(base::Error::New(ec.message()));
  if (a.bind(endpoint, ec); ec) return base::Fail(base::Error::New(ec.message()));
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) return base::Fail(base::Error::New(ec.message()));
  l->port_ = a.local_endpoint(ec).port();
  return l;
}

void Listener::Close() {
  std::unique_lock lock(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  if (!impl_->serving) {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    return;
  }
  // The serving thread owns the acceptor: close it there and wait, so the
  // port is free when Close returns.
  std::promise<void> done;
  asio::post(impl_->ioc, [this, &done] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    if (impl_->on_close) impl_->on_close();
    done.set_value();
  });
  lock.unlock();
  done.get_future().wait();
}

// ---- connections --------------------------------------------------------------

namespace {

bool HasUnreadBytes(int fd) {
  int pending = 0;
  return ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
}

struct Connection {
  std::mutex mu;
  int fd = -1;
  bool closed = false;
  bool idle = true;
  // Closed to make room for a newer connection.
  bool evicted = false;
  // Since when the connection waits for a request (accepted, or answered).
  Clock::time_point idle_since = Clock::now();
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  base::Context::Ptr context = base::Context::WithCancel(base::Context::Background());

  // Ends whatever the connection's thread waits for; the thread closes it.
  void Kill() {
    {
      std::lock_guard lock(mu);
      cancelled->store(true);
      if (!closed) ::shutdown(fd, SHUT_RDWR);
    }
    context->Cancel();
  }
  void KillIfIdle() {
    std::lock_guard lock(mu);
    if (idle && !closed) ::shutdown(fd, SHUT_RDWR);
  }
  // With mu held: closes the connection if it waits for a request; false
  // when it is busy with one or already going.
  bool EvictIfIdleLocked() {
    if (!idle || closed || evicted) return false;
    evicted = true;
    ::shutdown(fd, SHUT_RDWR);
    return true;
  }
  bool Evicted() {
    std::lock_guard lock(mu);
    return evicted;
  }
  void SetIdle(bool v) {
    std::lock_guard lock(mu);
    idle = v;
    if (v) idle_since = Clock::now();
  }
};

// A connected socket read and written on the connection's own thread,
// each operation ending with beast::error::timeout at the deadline. It
// holds no descriptor but the socket's.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  int native_handle() const { return fd_; }
  void expires_at(Clock::time_point deadline) { deadline_ = deadline; }
  void expires_after(Clock::duration d) { deadline_ = Clock::now() + d; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    return Transfer(buffers, POLLIN, ec, [this](msghdr& m) {
      const ssize_t n = ::recvmsg(fd_, &m, MSG_DONTWAIT);
      return n == 0 ? -2 : n;
    });
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    return Transfer(buffers, POLLOUT, ec,
                    [this](msghdr& m) { return ::sendmsg(fd_, &m, MSG_DONTWAIT | MSG_NOSIGNAL); });
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  static constexpr std::size_t kMaxBuffers = 64;

  // `io` moves bytes of the message's buffers and returns how many, -1
  // with errno, or -2 for the end of the stream.
  template <class Buffers, class Io>
  std::size_t Transfer(const Buffers& buffers, short events, boost::system::error_code& ec, Io io) {
    ec = {};
    std::array<iovec, kMaxBuffers> vectors;
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers), end = asio::buffer_sequence_end(buffers);
         it != end && count < kMaxBuffers; ++it) {
      const auto b = *it;
      if (b.size() == 0) continue;
      vectors[count++] = iovec{const_cast<void*>(static_cast<const void*>(b.data())), b.size()};
    }
    if (count == 0) return 0;
    msghdr m{};
    m.msg_iov = vectors.data();
    m.msg_iovlen = count;
    for (;;) {
      const ssize_t n = io(m);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (n == -2) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) {
        ec = beast::error::timeout;
        return 0;
      }
      pollfd p{fd_, events, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
      if (ready < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
  }

  int fd_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

// The address of a connection's end as "address:port", empty when unknown.
std::string EndpointText(int fd, bool peer) {
  tcp::endpoint ep;
  socklen_t size = static_cast<socklen_t>(ep.capacity());
  const int r = peer ? ::getpeername(fd, ep.data(), &size) : ::getsockname(fd, ep.data(), &size);
  if (r != 0) return "";
  ep.resize(size);
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Beast keeps a field's name and value lengths in 16 bits and throws for a
// longer one; this parser refuses such a field (in the header or a chunked
// trailer) as over the header limit instead.
template <class Body>
class RequestParser : public http::request_parser<Body> {
  using Base = http::request_parser<Body>;

 public:
  using Base::Base;

 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    constexpr std::size_t kMax = std::numeric_limits<std::uint16_t>::max();
    if (name_string.size() + 2 > kMax || value.size() + 2 > kMax) {
      ec = http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

using HeaderParser = RequestParser<http::empty_body>;
using BodyParser = RequestParser<http::string_body>;

class StreamBody : public BodyReader {
 public:
  StreamBody(SocketStream& stream, beast::flat_buffer& buffer, HeaderParser& header, Clock::time_point deadline,
             bool expect_continue)
      : stream_(stream), buffer_(buffer), header_(header), deadline_(deadline), expect_continue_(expect_continue) {}

  base::Result<std::string> ReadAll(std::size_t limit) override {
    if (done_) return base::Fail(base::Error::New("http: invalid Read on closed Body"));
    done_ = true;
    if (header_.is_done()) {
      complete_ = true;
      return std::string();
    }
    if (header_.content_length() && *header_.content_length() > limit) return base::Fail(ErrBodyTooLarge);
    boost::system::error_code ec;
    if (expect_continue_) {
      stream_.expires_at(deadline_);
      asio::write(stream_, asio::buffer(kContinue), ec);
      if (ec) return base::Fail(base::Error::New(ec.message()));
    }
    BodyParser parser(std::move(static_cast<http::request_parser<http::empty_body>&>(header_)));
    parser.body_limit(limit);
    stream_.expires_at(deadline_);
    http::read(stream_, buffer_, parser, ec);
    if (ec == http::error::body_limit) return base::Fail(ErrBodyTooLarge);
    if (ec) return base::Fail(base::Error::New(ec.message()));
    complete_ = true;
    return parser.release().body();
  }

  // The body was read to its end (or there was none), so the connection can
  // carry another request.
  bool Complete() const { return complete_ || (!done_ && header_.is_done()); }

 private:
  SocketStream& stream_;
  beast::flat_buffer& buffer_;
  HeaderParser& header_;
  Clock::time_point deadline_;
  bool expect_continue_;
  bool done_ = false;
  bool complete_ = false;
};

class Takeover : public ConnectionTakeover {
 public:
  Takeover(int fd, const beast::flat_buffer& buffer) : fd_(fd), buffer_(buffer) {}
  int DuplicateSocket() override {
    if (buffer_.size() > 0) return -1;
    return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  }
  void Detach() override { detached_ = true; }
  bool detached() const { return detached_; }

 private:
  int fd_;
  const beast::flat_buffer& buffer_;
  bool detached_ = false;
};

// How long the accept loop waits when every connection is busy, after it
// closed idle ones to make room, and after running out of descriptors.
constexpr auto kBusyPause = std::chrono::milliseconds(50);
constexpr auto kEvictedPause = std::chrono::milliseconds(1);
constexpr auto kNoDescriptorsPause = std::chrono::milliseconds(100);

bool OutOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace

std::size_t DefaultMaxConnections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxConnectionsCeiling;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 4, 16, kMaxConnectionsCeiling);
}

struct HttpServer::State {
  Handler handler;
  HttpServerOptions options;
  std::size_t max_connections = 0;
  std::mutex mu;
  std::condition_variable cv;
  // Every connection whose thread holds its socket.
  std::set<std::shared_ptr<Connection>> connections;
  int threads = 0;
  std::atomic<bool> shutting_down{false};
  std::vector<Listener*> listeners;
  // Since the last accept that failed for want of a descriptor, until one
  // succeeds again.
  bool out_of_descriptors = false;

  void ServeConnection(const std::shared_ptr<Connection>& conn, int fd);
  void ServeRequests(Connection& conn, SocketStream& stream);
  // Under mu: closes the connections that waited longest for a request,
  // for a waiting client, unless those closed before are still going;
  // false when every connection is busy.
  bool EvictOldestIdleLocked();
  void CloseListeners() {
    std::vector<Listener*> ls;
    {
      std::lock_guard lock(mu);
      ls = listeners;
    }
    for (auto* l : ls) l->Close();
  }
};

namespace {

void WriteSimple(SocketStream& stream, http::status status, std::string body) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::move(body);
  res.prepare_payload();
  stream.expires_after(std::chrono::seconds(5));
  boost::system::error_code ignored;
  http::write(stream, res, ignored);
}

// Reads and drops what the client still sends, briefly, so that closing
// the socket does not reset the answer before the client has read it.
void Drain(SocketStream& stream) {
  ::shutdown(stream.native_handle(), SHUT_WR);
  std::array<char, 64 * 1024> sink;
  const auto until = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < until) {
    stream.expires_at(until);
    boost::system::error_code ec;
    stream.read_some(asio::buffer(sink), ec);
    if (ec) break;
  }
}

}  // namespace

bool HttpServer::State::EvictOldestIdleLocked() {
  // A few at a time, so that a burst of new clients does not wait for one
  // thread after another to end, and no more while those are on their way.
  const std::size_t batch = std::max<std::size_t>(1, max_connections / 8);
  std::size_t going = 0;
  std::vector<std::pair<Clock::time_point, Connection*>> idle;
  for (const auto& c : connections) {
    std::lock_guard lock(c->mu);
    if (c->evicted) {
      ++going;
    } else if (c->fd >= 0 && c->idle && !c->closed && !HasUnreadBytes(c->fd)) {
      // Unread bytes are a request its thread has yet to take up.
      idle.emplace_back(c->idle_since, c.get());
    }
  }
  if (going >= batch) return true;
  const std::size_t evict = std::min(idle.size(), batch - going);
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(evict), idle.end());
  bool evicted = going > 0;
  for (std::size_t i = 0; i < evict; ++i) {
    std::lock_guard lock(idle[i].second->mu);
    evicted = idle[i].second->EvictIfIdleLocked() || evicted;
  }
  return evicted;
}

void HttpServer::State::ServeConnection(const std::shared_ptr<Connection>& conn, int fd) {
  SocketStream stream(fd);
  // Whatever a read, a write or a handler throws ends this connection only.
  try {
    ServeRequests(*conn, stream);
  } catch (...) {
  }
  std::lock_guard lock(conn->mu);
  conn->closed = true;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

void HttpServer::State::ServeRequests(Connection& conn, SocketStream& stream) {
  boost::system::error_code ec;
  const std::string remote = EndpointText(stream.native_handle(), true);
  const std::string local = EndpointText(stream.native_handle(), false);
  beast::flat_buffer buffer;
  bool first = true;
  while (true) {
    conn.SetIdle(true);
    if (shutting_down.load()) break;
    HeaderParser header;
    header.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
    header.body_limit(boost::none);
    const auto start = Clock::now();
    stream.expires_after(first ? options.header_timeout : options.read_timeout);
    http::read_header(stream, buffer, header, ec);
    conn.SetIdle(false);
    if (ec) {
      // The rest of the refused header is read and dropped, so that closing
      // does not reset the answer before the client has read it.
      if (conn.Evicted()) {
      } else if (ec == http::error::header_limit) {
        WriteSimple(stream, http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
        Drain(stream);
      } else if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && ec != asio::error::operation_aborted && buffer.size() > 0) {
        WriteSimple(stream, http::status::bad_request, "400 Bad Request");
        Drain(stream);
      }
      break;
    }
    first = false;
    auto& msg = header.get();

    Request req;
    req.method = std::string(msg.method_string());
    const std::string_view target = msg.target();
    const auto q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.remote_address = remote;
    req.local_address = local;
    if (header.content_length()) {
      req.content_length = *header.content_length();
    } else if (!header.chunked()) {
      req.content_length = 0;
    }
    req.cancelled = conn.cancelled;
    req.context = conn.context;
    req.connection_group = options.connection_group;
    StreamBody body(stream, buffer, header, start + options.read_timeout,
                    base::EqualFold(req.headers.Get("Expect"), "100-continue"));
    req.body = &body;
    Takeover takeover(stream.native_handle(), buffer);
    req.takeover = &takeover;
    const bool head = msg.method() == http::verb::head;
    const bool client_keep_alive = msg.keep_alive();

    Response res;
    try {
      handler(req, res);
    } catch (const AbortConnection&) {
      break;
    } catch (...) {
      break;
    }
    if (takeover.detached()) break;

    const bool complete = body.Complete();
    const bool keep_alive = client_keep_alive && complete && !shutting_down.load();
    http::response<http::string_body> out{static_cast<http::status>(res.status() == 0 ? 200 : res.status()), 11};
    for (const auto& [k, v] : res.headers().fields()) out.insert(k, v);
    out.body() = res.body();
    out.keep_alive(keep_alive);
    out.prepare_payload();
    stream.expires_after(options.write_timeout);
    if (head) {
      http::response_serializer<http::string_body> sr(out);
      http::write_header(stream, sr, ec);
    } else {
      http::write(stream, out, ec);
    }
    if (ec) break;
    if (!keep_alive) {
      if (!complete) Drain(stream);
      break;
    }
  }
}

// ---- server -------------------------------------------------------------------

bool StartConnectionThread(std::function<void()> run) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  auto* owned = new std::function<void()>(std::move(run));
  pthread_t thread;
  bool started = ::pthread_attr_setstacksize(&attr, kConnectionStackBytes) == 0 &&
                 ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                 ::pthread_create(
                     &thread, &attr,
                     [](void* arg) -> void* {
                       std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
                       try {
                         (*fn)();
                       } catch (...) {
                       }
                       return nullptr;
                     },
                     owned) == 0;
  ::pthread_attr_destroy(&attr);
  if (!started) delete owned;
  return started;
}

HttpServer::HttpServer(Handler handler, HttpServerOptions options) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = std::move(options);
  state_->max_connections =
      state_->options.max_connections > 0 ? state_->options.max_connections : DefaultMaxConnections();
}

HttpServer::~HttpServer() {
  Close();
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->threads == 0; });
}

base::Error HttpServer::Serve(Listener& listener) {
  auto& impl = *listener.impl_;
  {
    std::lock_guard lock(impl.mu);
    if (impl.closed || state_->shutting_down) {
      return state_->shutting_down ? ErrServerClosed : base::Error::New("use of closed network connection");
    }
    impl.serving = true;
  }
  {
    // A Shutdown from here on closes the listener through its io_context,
    // which runs below.
    std::lock_guard lock(state_->mu);
    state_->listeners.push_back(&listener);
  }

  auto state = state_;
  asio::steady_timer retry(impl.ioc);
  // Connections accepted before their client sent anything wait here, on
  // this thread, for their first bytes: one descriptor each and no thread,
  // oldest first.
  struct Waiting {
    Waiting(tcp::socket s, asio::io_context& ioc) : socket(std::move(s)), timer(ioc) {}
    tcp::socket socket;
    asio::steady_timer timer;
    std::shared_ptr<Connection> conn;
  };
  std::map<std::uint64_t, std::shared_ptr<Waiting>> waiting_room;
  std::uint64_t next_waiting = 0;
  // Closes up to `most` of them, oldest first; those whose first bytes have
  // come are about to leave and are kept unless `all`.
  const auto close_waiting = [&](std::size_t most, bool all) {
    std::size_t closed = 0;
    for (auto it = waiting_room.begin(); it != waiting_room.end() && closed < most; ++it) {
      auto& socket = it->second->socket;
      if (!socket.is_open() || (!all && HasUnreadBytes(socket.native_handle()))) continue;
      boost::system::error_code ignored;
      socket.close(ignored);
      ++closed;
    }
    return closed;
  };
  {
    std::lock_guard lock(impl.mu);
    impl.on_close = [&] { close_waiting(waiting_room.size(), true); };
  }
  const auto forget = [state](const std::shared_ptr<Connection>& conn) {
    std::lock_guard lock(state->mu);
    state->connections.erase(conn);
    state->cv.notify_all();
  };
  const auto serve_on_thread = [state, forget](const std::shared_ptr<Connection>& conn, tcp::socket& socket) {
    boost::system::error_code ec;
    {
      std::lock_guard lock(state->mu);
      if (!state->shutting_down) {
        std::lock_guard conn_lock(conn->mu);
        conn->fd = socket.release(ec);
      }
      if (state->shutting_down || ec) {
        boost::system::error_code ignored;
        socket.close(ignored);
        state->connections.erase(conn);
        state->cv.notify_all();
        return;
      }
      ++state->threads;
    }
    const bool started = StartConnectionThread([state, conn] {
      state->ServeConnection(conn, conn->fd);
      std::lock_guard lock(state->mu);
      state->connections.erase(conn);
      --state->threads;
      state->cv.notify_all();
    });
    if (!started) {
      ::close(conn->fd);
      std::lock_guard lock(state->mu);
      --state->threads;
      state->connections.erase(conn);
      state->cv.notify_all();
    }
  };
  const auto wait_for_bytes = [&](const std::shared_ptr<Connection>& conn, tcp::socket socket) {
    auto waiting = std::make_shared<Waiting>(std::move(socket), impl.ioc);
    waiting->conn = conn;
    const std::uint64_t key = next_waiting++;
    waiting_room.emplace(key, waiting);
    waiting->timer.expires_after(state->options.header_timeout);
    waiting->timer.async_wait([waiting](boost::system::error_code ec) {
      boost::system::error_code ignored;
      if (!ec) waiting->socket.close(ignored);
    });
    waiting->socket.async_wait(tcp::socket::wait_read, [&, key, waiting](boost::system::error_code ec) {
      waiting->timer.cancel();
      waiting_room.erase(key);
      if (ec || !waiting->socket.is_open()) {
        boost::system::error_code ignored;
        waiting->socket.close(ignored);
        forget(waiting->conn);
        return;
      }
      serve_on_thread(waiting->conn, waiting->socket);
    });
  };
  std::function<void()> accept;
  const auto accept_after = [&](Clock::duration pause) {
    retry.expires_after(pause);
    retry.async_wait([&](boost::system::error_code) { accept(); });
  };
  // With every connection slot taken, a client that waits makes the
  // longest-waiting connections close: first those that never sent a
  // byte, then those whose threads wait for a request; when all of them
  // are busy with a request, new clients wait in the backlog for a moment.
  const auto wait_for_room = [&] {
    impl.acceptor.async_wait(tcp::acceptor::wait_read, [&](boost::system::error_code ec) {
      if (!impl.acceptor.is_open() || ec == asio::error::operation_aborted) return;
      bool evicted = false;
      {
        std::lock_guard lock(state->mu);
        if (state->connections.size() < state->max_connections) {
          accept();
          return;
        }
      }
      if (close_waiting(std::max<std::size_t>(1, state->max_connections / 8), false) > 0) {
        evicted = true;
      } else {
        std::lock_guard lock(state->mu);
        evicted = state->EvictOldestIdleLocked();
      }
      accept_after(evicted ? Clock::duration(kEvictedPause) : Clock::duration(kBusyPause));
    });
  };
  accept = [&] {
    {
      std::lock_guard lock(state->mu);
      if (state->connections.size() >= state->max_connections) {
        wait_for_room();
        return;
      }
    }
    impl.acceptor.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
      if (ec) {
        if (!impl.acceptor.is_open() || ec == asio::error::operation_aborted) return;
        if (OutOfDescriptors(ec)) {
          if (!std::exchange(state->out_of_descriptors, true)) {
            base::log::Error("REST API: cannot accept a connection, no file descriptor is free; retrying",
                             {{"error", ec.message()}});
          }
          accept_after(kNoDescriptorsPause);
          return;
        }
        accept_after(std::chrono::milliseconds(10));
        return;
      }
      if (std::exchange(state->out_of_descriptors, false)) base::log::Info("REST API: accepting connections again");
      auto conn = std::make_shared<Connection>();
      {
        std::lock_guard lock(state->mu);
        if (state->shutting_down) {
          boost::system::error_code ignored;
          socket.close(ignored);
          accept();
          return;
        }
        state->connections.insert(conn);
      }
      if (HasUnreadBytes(socket.native_handle())) {
        serve_on_thread(conn, socket);
      } else {
        wait_for_bytes(conn, std::move(socket));
      }
      accept();
    });
  };
  accept();
  impl.ioc.run();
  {
    std::lock_guard lock(impl.mu);
    impl.serving = false;
    impl.on_close = nullptr;
    boost::system::error_code ignored;
    impl.acceptor.close(ignored);
  }
  {
    std::lock_guard lock(state_->mu);
    std::erase(state_->listeners, &listener);
  }
  return state_->shutting_down ? ErrServerClosed : base::Error::New("use of closed network connection");
}

base::Error HttpServer::Shutdown(Clock::time_point deadline) {
  state_->shutting_down = true;
  state_->CloseListeners();
  std::unique_lock lock(state_->mu);
  while (!state_->connections.empty()) {
    for (const auto& c : state_->connections) c->KillIfIdle();
    if (Clock::now() >= deadline) {
      lock.unlock();
      Close();
      return ErrShutdownDeadline;
    }
    state_->cv.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
  }
  return {};
}

bool HttpServer::Idle() const {
  std::lock_guard lock(state_->mu);
  return state_->threads == 0;
}

void HttpServer::Close() {
  state_->shutting_down = true;
  state_->CloseListeners();
  std::lock_guard lock(state_->mu);
  for (const auto& c : state_->connections) c->Kill();
}

}  // namespace wrenmoor::api
