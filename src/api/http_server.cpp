#include "api/http_server.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <set>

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
    done.set_value();
  });
  lock.unlock();
  done.get_future().wait();
}

// ---- connections --------------------------------------------------------------

namespace {

struct Connection {
  std::mutex mu;
  int fd = -1;
  bool closed = false;
  bool idle = true;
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
  void SetIdle(bool v) {
    std::lock_guard lock(mu);
    idle = v;
  }
};

// Runs one asynchronous operation on the connection's own io_context and
// waits for it, so that the stream's time limits apply.
template <class Op>
boost::system::error_code Run(asio::io_context& ioc, Op&& op) {
  boost::system::error_code result;
  ioc.restart();
  op([&result](boost::system::error_code ec, std::size_t) { result = ec; });
  ioc.run();
  return result;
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
  StreamBody(asio::io_context& ioc, beast::tcp_stream& stream, beast::flat_buffer& buffer, HeaderParser& header,
             Clock::time_point deadline, bool expect_continue)
      : ioc_(ioc),
        stream_(stream),
        buffer_(buffer),
        header_(header),
        deadline_(deadline),
        expect_continue_(expect_continue) {}

  base::Result<std::string> ReadAll(std::size_t limit) override {
    if (done_) return base::Fail(base::Error::New("http: invalid Read on closed Body"));
    done_ = true;
    if (header_.is_done()) {
      complete_ = true;
      return std::string();
    }
    if (header_.content_length() && *header_.content_length() > limit) return base::Fail(ErrBodyTooLarge);
    if (expect_continue_) {
      stream_.expires_at(deadline_);
      auto ec = Run(ioc_, [&](auto cb) { asio::async_write(stream_, asio::buffer(kContinue), cb); });
      if (ec) return base::Fail(base::Error::New(ec.message()));
    }
    BodyParser parser(std::move(static_cast<http::request_parser<http::empty_body>&>(header_)));
    parser.body_limit(limit);
    stream_.expires_at(deadline_);
    auto ec = Run(ioc_, [&](auto cb) { http::async_read(stream_, buffer_, parser, cb); });
    if (ec == http::error::body_limit) return base::Fail(ErrBodyTooLarge);
    if (ec) return base::Fail(base::Error::New(ec.message()));
    complete_ = true;
    return parser.release().body();
  }

  // The body was read to its end (or there was none), so the connection can
  // carry another request.
  bool Complete() const { return complete_ || (!done_ && header_.is_done()); }

 private:
  asio::io_context& ioc_;
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  HeaderParser& header_;
  Clock::time_point deadline_;
  bool expect_continue_;
  bool done_ = false;
  bool complete_ = false;
};

class Takeover : public ConnectionTakeover {
 public:
  Takeover(tcp::socket& socket, const beast::flat_buffer& buffer) : socket_(socket), buffer_(buffer) {}
  int DuplicateSocket() override {
    if (buffer_.size() > 0) return -1;
    return ::fcntl(socket_.native_handle(), F_DUPFD_CLOEXEC, 0);
  }
  void Detach() override { detached_ = true; }
  bool detached() const { return detached_; }

 private:
  tcp::socket& socket_;
  const beast::flat_buffer& buffer_;
  bool detached_ = false;
};

}  // namespace

struct HttpServer::State {
  Handler handler;
  HttpServerOptions options;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Connection>> connections;
  int threads = 0;
  std::atomic<bool> shutting_down{false};
  std::vector<Listener*> listeners;

  void ServeConnection(const std::shared_ptr<Connection>& conn, int fd);
  void ServeRequests(Connection& conn, asio::io_context& ioc, beast::tcp_stream& stream);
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

void WriteSimple(asio::io_context& ioc, beast::tcp_stream& stream, http::status status, std::string body) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::move(body);
  res.prepare_payload();
  stream.expires_after(std::chrono::seconds(5));
  (void)Run(ioc, [&](auto cb) { http::async_write(stream, res, cb); });
}

// Reads and drops what the client still sends, briefly, so that closing
// the socket does not reset the answer before the client has read it.
void Drain(asio::io_context& ioc, beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 64 * 1024> sink;
  const auto until = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < until) {
    stream.expires_at(until);
    ec = Run(ioc, [&](auto cb) { stream.async_read_some(asio::buffer(sink), cb); });
    if (ec) break;
  }
}

}  // namespace

void HttpServer::State::ServeConnection(const std::shared_ptr<Connection>& conn, int fd) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  boost::system::error_code ec;
  stream.socket().assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  // Whatever a read, a write or a handler throws ends this connection only.
  try {
    ServeRequests(*conn, ioc, stream);
  } catch (...) {
  }
  std::lock_guard lock(conn->mu);
  conn->closed = true;
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

void HttpServer::State::ServeRequests(Connection& conn, asio::io_context& ioc, beast::tcp_stream& stream) {
  boost::system::error_code ec;
  std::string remote;
  if (auto ep = stream.socket().remote_endpoint(ec); !ec) {
    remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  std::string local;
  if (auto ep = stream.socket().local_endpoint(ec); !ec) {
    local = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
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
    ec = Run(ioc, [&](auto cb) { http::async_read_header(stream, buffer, header, cb); });
    conn.SetIdle(false);
    if (ec) {
      // The rest of the refused header is read and dropped, so that closing
      // does not reset the answer before the client has read it.
      if (ec == http::error::header_limit) {
        WriteSimple(ioc, stream, http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
        Drain(ioc, stream);
      } else if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && ec != asio::error::operation_aborted && buffer.size() > 0) {
        WriteSimple(ioc, stream, http::status::bad_request, "400 Bad Request");
        Drain(ioc, stream);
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
    StreamBody body(ioc, stream, buffer, header, start + options.read_timeout,
                    base::EqualFold(req.headers.Get("Expect"), "100-continue"));
    req.body = &body;
    Takeover takeover(stream.socket(), buffer);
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
      ec = Run(ioc, [&](auto cb) { http::async_write_header(stream, sr, cb); });
    } else {
      ec = Run(ioc, [&](auto cb) { http::async_write(stream, out, cb); });
    }
    if (ec) break;
    if (!keep_alive) {
      if (!complete) Drain(ioc, stream);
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
  std::function<void()> accept = [&] {
    impl.acceptor.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
      if (ec) {
        if (!impl.acceptor.is_open() || ec == asio::error::operation_aborted) return;
        retry.expires_after(std::chrono::milliseconds(10));
        retry.async_wait([&](boost::system::error_code) { accept(); });
        return;
      }
      auto conn = std::make_shared<Connection>();
      {
        std::lock_guard lock(state->mu);
        if (state->shutting_down) {
          boost::system::error_code ignored;
          socket.close(ignored);
          accept();
          return;
        }
        conn->fd = socket.release(ec);
        if (ec) {
          accept();
          return;
        }
        state->connections.insert(conn);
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
        state->connections.erase(conn);
        --state->threads;
        state->cv.notify_all();
      }
      accept();
    });
  };
  accept();
  impl.ioc.run();
  {
    std::lock_guard lock(impl.mu);
    impl.serving = false;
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
