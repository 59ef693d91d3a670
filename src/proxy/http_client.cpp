#include "proxy/http_client.h"

#include <atomic>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "proxy/http2.h"
#include "proxy/url.h"

namespace wrenmoor::proxy {

const base::Error ErrRequestBodyNotSent = base::Error::New("http: answered before the request body was sent");

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

struct Target {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  std::uint16_t port = 0;
  std::string host_header;
  std::string request_target;
  std::string key;  // the pool's key
};

base::Result<Target> ParseTarget(const std::string& text) {
  WRENMOOR_ASSIGN_OR_RETURN(auto url, ParseURL(text));
  Target target;
  target.scheme = url.scheme;
  if (target.scheme != "http" && target.scheme != "https") {
    return base::Fail(base::Errorf("unsupported protocol scheme %q", url.scheme));
  }
  target.host = url.Hostname();
  if (target.host.empty()) return base::Fail(base::Errorf("http: no Host in request URL"));
  std::string port = url.Port();
  if (port.empty()) {
    target.port = target.scheme == "https" ? 443 : 80;
  } else {
    auto parsed = base::Atoi(port);
    if (!parsed || *parsed <= 0 || *parsed > 65535) return base::Fail(base::Errorf("invalid port %q", port));
    target.port = static_cast<std::uint16_t>(*parsed);
  }
  target.host_header = url.host;
  target.request_target = url.EscapedPath();
  if (target.request_target.empty()) target.request_target = "/";
  if (url.force_query || !url.raw_query.empty()) target.request_target += "?" + url.raw_query;
  target.key = base::Sprintf("%s://%s:%d", target.scheme, target.host, target.port);
  return target;
}

std::string ResolveLocation(const std::string& base_url, const Target& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  if (location.starts_with("//")) return base.scheme + ":" + location;
  std::string origin = base.scheme + "://" + base.host_header;
  if (location.starts_with("/")) return origin + location;
  (void)base_url;
  std::string dir = base.request_target.substr(0, base.request_target.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return origin + dir + location;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const base::Error ErrServerClosedIdle = base::Error::New("http: server closed idle connection");

}  // namespace

// An idle connection: HTTP/1.1 or HTTP/2.
struct PooledConn {
  std::unique_ptr<Conn> conn;
  std::unique_ptr<Http2Connection> h2;

  void Close() {
    if (conn) conn->Close();
    if (h2) h2->Close();
  }
};

struct HttpClient::Pool {
  std::mutex mutex;
  std::map<std::string, std::deque<PooledConn>> idle;
  std::size_t max_idle_per_host = 2;

  PooledConn Take(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = idle.find(key);
    if (it == idle.end() || it->second.empty()) return {};
    auto conn = std::move(it->second.back());
    it->second.pop_back();
    return conn;
  }

  void Put(const std::string& key, PooledConn conn) {
    std::lock_guard lock(mutex);
    auto& list = idle[key];
    if (list.size() >= max_idle_per_host) {
      conn.Close();
      return;
    }
    list.push_back(std::move(conn));
  }

  void CloseAll() {
    std::map<std::string, std::deque<PooledConn>> all;
    {
      std::lock_guard lock(mutex);
      all.swap(idle);
    }
    for (auto& [key, list] : all) {
      for (auto& conn : list) conn.Close();
    }
  }
};

// Writes a request body on its own thread while the answer is read, so an
// answer that comes first is seen.
class BodyWriter {
 public:
  BodyWriter(Conn& conn, HttpRequest& request, Deadline deadline)
      : conn_(conn),
        body_(request.body),
        length_(request.content_length),
        hook_(request.wrote_request),
        deadline_(deadline) {}
  ~BodyWriter() { Join(); }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }

  // Waits up to `grace` for the body to be written; stops it otherwise
  // (the connection must then be closed, which `stop` does).
  void Finish(std::chrono::milliseconds grace, const std::function<void()>& stop) {
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, grace, [this] { return done_; })) {
        abandoned_.store(true);
        lock.unlock();
        stop();
      }
    }
    Join();
  }

  bool done() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  base::Error error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  void Run() {
    base::Error err;
    std::vector<char> chunk(32 * 1024);
    std::int64_t left = length_;
    while (left > 0 && !abandoned_.load()) {
      auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size())));
      auto got = body_(std::span(chunk.data(), want));
      if (!got) {
        err = got.error();
        break;
      }
      if (*got == 0) {
        err = base::Error::New("http: ContentLength mismatch: body ended early");
        break;
      }
      if (auto write_err = conn_.Write(std::string_view(chunk.data(), *got), deadline_)) {
        err = write_err;
        break;
      }
      left -= static_cast<std::int64_t>(*got);
    }
    if (abandoned_.load() && (err || left > 0)) err = ErrRequestBodyNotSent;
    if (hook_) hook_(err);
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      error_ = err;
    }
    changed_.notify_all();
  }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  Conn& conn_;
  std::function<base::Result<std::size_t>(std::span<char>)> body_;
  std::int64_t length_;
  std::function<void(const base::Error&)> hook_;
  Deadline deadline_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  base::Error error_;
  std::atomic<bool> abandoned_{false};
};

struct HttpResponse::Exchange {
  std::shared_ptr<HttpClient::Pool> pool;
  std::string key;
  std::unique_ptr<Conn> conn;
  std::unique_ptr<Http2Connection> h2;  // instead of conn
  base::Context::Ptr ctx;
  std::unique_ptr<CloseOnCancel> cancel;  // the connection a cancel of the request's context closes
  http::response_parser<http::buffer_body> parser;
  std::string input;
  std::size_t input_pos = 0;
  std::unique_ptr<BodyWriter> writer;
  bool finished = false;

  ~Exchange() { Release(false); }

  Deadline deadline() const { return ctx->Deadline(); }

  base::Error ReadMore(Deadline deadline, bool& eof) {
    if (input_pos > 0) {
      input.erase(0, input_pos);
      input_pos = 0;
    }
    char chunk[16 * 1024];
    auto got = conn->Read(chunk, deadline);
    if (!got) {
      if (auto err = ctx->Err()) return err;
      return got.error();
    }
    eof = *got == 0;
    input.append(chunk, *got);
    return base::kOk;
  }

  std::string_view Pending() const { return std::string_view(input).substr(input_pos); }

  // Parses the head; `any_byte` tells whether the server sent anything.
  base::Error ReadHead(Deadline deadline, bool& any_byte) {
    any_byte = false;
    while (!parser.is_header_done()) {
      if (!Pending().empty()) {
        boost::beast::error_code ec;
        auto used = parser.put(boost::asio::buffer(Pending().data(), Pending().size()), ec);
        input_pos += used;
        if (ec && ec != http::error::need_more) return base::Errorf("malformed HTTP response: %s", ec.message());
        if (parser.is_header_done()) break;
      }
      bool eof = false;
      if (auto err = ReadMore(deadline, eof)) return err;
      if (eof) return any_byte ? base::Error::New("unexpected EOF") : ErrServerClosedIdle;
      any_byte = true;
    }
    return base::kOk;
  }

  base::Result<std::size_t> ReadBody(std::span<char> out) {
    if (h2) {
      if (finished) return std::size_t{0};
      auto got = h2->ReadBody(out, deadline());
      if (got && *got == 0) Finish();
      if (!got) {
        if (auto err = ctx->Err()) return base::Fail(err);
      }
      return got;
    }
    if (finished || parser.is_done()) {
      Finish();
      return std::size_t{0};
    }
    auto& body = parser.get().body();
    for (;;) {
      body.data = out.data();
      body.size = out.size();
      if (!Pending().empty()) {
        boost::beast::error_code ec;
        auto used = parser.put(boost::asio::buffer(Pending().data(), Pending().size()), ec);
        input_pos += used;
        if (ec == http::error::need_buffer) ec = {};
        if (ec && ec != http::error::need_more)
          return base::Fail(base::Errorf("malformed HTTP body: %s", ec.message()));
        std::size_t produced = out.size() - body.size;
        if (parser.is_done()) Finish();
        if (produced > 0 || finished) return produced;
        if (!ec && used > 0) continue;
      }
      bool eof = false;
      if (auto err = ReadMore(deadline(), eof)) return base::Fail(err);
      if (eof) {
        boost::beast::error_code ec;
        parser.put_eof(ec);
        if (ec) return base::Fail(base::Error::New("unexpected EOF"));
        Finish();
        return std::size_t{0};
      }
    }
  }

  // The body is complete: the connection goes back to the pool when both
  // sides allow it.
  void Finish() {
    if (finished) return;
    finished = true;
    Release(Reusable());
  }

  // For HTTP/1.1 the whole answer must have been read; an HTTP/2 stream
  // left unfinished is reset instead.
  bool Reusable() { return h2 ? true : finished && parser.is_done() && parser.get().keep_alive(); }

  // From here on a cancel leaves the connection alone.
  void ForgetCancel() { cancel.reset(); }

  void Release(bool reusable) {
    if (h2) {
      ForgetCancel();
      if (reusable && h2->FinishStream(ctx->Deadline()) && !ctx->Done()) {
        pool->Put(key, PooledConn{nullptr, std::move(h2)});
      } else {
        h2->Close();
        h2.reset();
      }
      return;
    }
    if (writer) {
      writer->Finish(std::chrono::milliseconds(500), [this] {
        if (conn) conn->Close();
      });
      reusable = reusable && writer->done() && !writer->error();
      writer.reset();
    }
    ForgetCancel();
    if (!conn) return;
    if (reusable && !ctx->Done() && Pending().empty()) {
      pool->Put(key, PooledConn{std::move(conn), nullptr});
    } else {
      conn->Close();
      conn.reset();
    }
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}

HttpResponse::~HttpResponse() { Close(); }

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (base::EqualFold(key, name)) return value;
  }
  return {};
}

base::Result<std::size_t> HttpResponse::Read(std::span<char> buffer) {
  if (!exchange_) return base::Fail(base::Error::New("http: read on closed response body"));
  return exchange_->ReadBody(buffer);
}

base::Result<std::int64_t> HttpResponse::Discard(std::int64_t limit) {
  std::vector<char> chunk(32 * 1024);
  std::int64_t total = 0;
  while (total < limit) {
    auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(limit - total, static_cast<std::int64_t>(chunk.size())));
    WRENMOOR_ASSIGN_OR_RETURN(auto got, Read(std::span(chunk.data(), want)));
    if (got == 0) break;
    total += static_cast<std::int64_t>(got);
  }
  return total;
}

void HttpResponse::Close() {
  if (!exchange_) return;
  exchange_->Release(exchange_->Reusable());
  exchange_.reset();
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), pool_(std::make_shared<Pool>()) {
  pool_->max_idle_per_host = options_.max_idle_per_host;
}

HttpClient::~HttpClient() { CloseIdleConnections(); }

void HttpClient::CloseIdleConnections() { pool_->CloseAll(); }

base::Result<std::unique_ptr<HttpResponse>> HttpClient::Do(const base::Context::Ptr& parent, HttpRequest request) {
  auto ctx = options_.timeout.count() > 0 ? base::Context::WithTimeout(parent, options_.timeout)
                                          : base::Context::WithCancel(parent);
  for (int redirects = 0;; ++redirects) {
    WRENMOOR_ASSIGN_OR_RETURN(auto response, RoundTrip(ctx, request));
    if (options_.max_redirects <= 0 || !IsRedirect(response->status())) return response;
    std::string location = response->Header("Location");
    if (location.empty()) return response;
    if (redirects >= options_.max_redirects) {
      return base::Fail(
          base::Errorf("%s %q: stopped after %d redirects", request.method, request.url, options_.max_redirects));
    }
    if (request.content_length >= 0 && response->status() != 307 && response->status() != 308) {
      request.content_length = -1;
      request.body = nullptr;
      if (request.method != "HEAD") request.method = "GET";
    } else if (request.content_length > 0) {
      return response;  // the body cannot be sent twice
    }
    auto target = ParseTarget(request.url);
    if (!target) return response;
    response->Close();
    request.url = ResolveLocation(request.url, *target, location);
  }
}

base::Result<std::unique_ptr<HttpResponse>> HttpClient::RoundTrip(const base::Context::Ptr& ctx, HttpRequest& request) {
  WRENMOOR_ASSIGN_OR_RETURN(auto target, ParseTarget(request.url));
  for (int attempt = 0;; ++attempt) {
    if (auto err = ctx->Err()) return base::Fail(err);
    auto exchange = std::make_unique<HttpResponse::Exchange>();
    exchange->pool = pool_;
    exchange->key = target.key;
    exchange->ctx = ctx;
    bool reused = false;
    if (attempt == 0) {
      auto idle = pool_->Take(target.key);
      exchange->conn = std::move(idle.conn);
      exchange->h2 = std::move(idle.h2);
    }
    if (exchange->conn || exchange->h2) {
      reused = true;
    } else {
      auto dialed = options_.dial(target.host, target.port, ctx);
      if (!dialed) {
        if (auto err = ctx->Err()) return base::Fail(err);
        return base::Fail(dialed.error());
      }
      exchange->conn = std::move(*dialed);
      if (target.scheme == "https") {
        TlsSettings tls{target.host, options_.ca_pem, {"http/1.1"}};
        if (options_.try_http2) tls.alpn = {"h2", "http/1.1"};
        auto handshake = base::Context::WithTimeout(ctx, options_.tls_handshake_timeout);
        auto secured = TlsClient(std::move(exchange->conn), tls, handshake);
        handshake->Cancel();
        if (!secured) {
          if (auto err = ctx->Err()) return base::Fail(err);
          if (secured.error().Is(ErrIOTimeout)) {
            return base::Fail(base::Error::Wrapping("net/http: TLS handshake timeout", {ErrIOTimeout}));
          }
          return base::Fail(secured.error());
        }
        if ((*secured)->NegotiatedProtocol() == "h2") {
          exchange->h2 = std::make_unique<Http2Connection>(std::move(*secured));
        } else {
          exchange->conn = std::move(*secured);
        }
      }
    }
    Conn* raw = exchange->h2 ? &exchange->h2->conn() : exchange->conn.get();
    exchange->cancel = std::make_unique<CloseOnCancel>(ctx, raw);
    if (request.got_connection) request.got_connection(reused);
    // The wait for the answer's head starts once the request is written.
    auto header_deadline = [&] {
      return options_.response_header_timeout.count() > 0
                 ? ctx->Earlier(Clock::now() + options_.response_header_timeout)
                 : ctx->Deadline();
    };
    auto head_failure = [&](const base::Error& err, Deadline deadline) {
      if (err.Is(ErrIOTimeout) && deadline < ctx->Deadline()) {
        return base::Error::Wrapping("net/http: timeout awaiting response headers", {ErrIOTimeout});
      }
      return err;
    };
    auto response = std::unique_ptr<HttpResponse>(new HttpResponse(nullptr));
    response->reused_ = reused;

    if (exchange->h2) {
      Http2Request stream{request.method,  target.scheme,          target.host_header, target.request_target,
                          request.headers, request.content_length, request.body,       request.wrote_request};
      if (auto err = exchange->h2->Submit(std::move(stream), ctx->Deadline())) {
        exchange->Release(false);
        if (auto ctx_err = ctx->Err()) return base::Fail(ctx_err);
        if (reused && attempt == 0) continue;
        return base::Fail(err);
      }
      auto deadline = header_deadline();
      if (auto err = exchange->h2->ReadHead(deadline, ErrServerClosedIdle, response->status_, response->headers_)) {
        exchange->Release(false);
        if (auto ctx_err = ctx->Err()) return base::Fail(ctx_err);
        if (err == ErrServerClosedIdle && reused && attempt == 0 && request.content_length <= 0) continue;
        return base::Fail(head_failure(err, deadline));
      }
      response->exchange_ = std::move(exchange);
      return response;
    }

    std::string head =
        base::Sprintf("%s %s HTTP/1.1\r\nHost: %s\r\n", request.method, target.request_target, target.host_header);
    for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
    if (request.content_length >= 0) head += base::Sprintf("Content-Length: %d\r\n", request.content_length);
    head += "\r\n";
    if (auto err = exchange->conn->Write(head, ctx->Deadline())) {
      if (auto ctx_err = ctx->Err()) return base::Fail(ctx_err);
      if (reused && attempt == 0) continue;
      if (request.wrote_request) request.wrote_request(err);
      return base::Fail(err);
    }
    if (request.content_length > 0) {
      exchange->writer = std::make_unique<BodyWriter>(*exchange->conn, request, ctx->Deadline());
      exchange->writer->Start();
    } else if (request.wrote_request) {
      request.wrote_request(base::kOk);
    }
    if (request.method == "HEAD") exchange->parser.skip(true);
    exchange->parser.body_limit(boost::none);
    bool any_byte = false;
    auto deadline = header_deadline();
    if (auto err = exchange->ReadHead(deadline, any_byte)) {
      exchange->Release(false);
      if (auto ctx_err = ctx->Err()) return base::Fail(ctx_err);
      if (err == ErrServerClosedIdle && reused && attempt == 0 && request.content_length <= 0) continue;
      return base::Fail(head_failure(err, deadline));
    }
    const auto& message = exchange->parser.get();
    response->status_ = static_cast<int>(message.result_int());
    for (const auto& field : message) {
      response->headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (exchange->parser.is_done()) exchange->Finish();
    response->exchange_ = std::move(exchange);
    return response;
  }
}

}  // namespace wrenmoor::proxy
