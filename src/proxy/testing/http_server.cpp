/*
 * Runs small servers for tests of network clients: an HTTP/1.1 server, plain or over TLS, with
 * programmable replies, and sockets that stay silent. One thread accepts connections and starts a
 * worker thread for each, which reads requests in turn, finds the route by path, calls its
 * handler, records the request and writes the reply. Routes, recorded requests, open descriptors
 * and workers are shared under mutex_. Stop, also run by the destructor, ends the listener before
 * the connections and joins every thread. Handlers run on worker threads, so state they share
 * needs its own locking.
 */
#include "proxy/testing/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"

namespace wrenmoor::proxy::testing {
namespace {

// The port is read and written: 0 lets the kernel pick a free one, and the number bound is stored
// back. The caller owns the returned descriptor. Failure to bind or listen aborts the program.
int ListenLoopback(std::uint16_t& port, int backlog, int receive_buffer = 0, const std::string& host = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before listen, because accepted sockets inherit the buffer size and TCP fixes its window
  // scale during the handshake.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
    std::perror("test server: listen");
    std::abort();
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// One connection's bytes, plain or through TLS.
class Channel {
 public:
  // Takes over ssl, which the destructor frees, but not fd, which Serve closes. SSL_set_fd does
  // not make SSL_free close the descriptor, so it is closed once.
  Channel(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Channel() {
    if (ssl_) SSL_free(ssl_);
  }
  bool Handshake() { return !ssl_ || SSL_accept(ssl_) == 1; }
  // Bytes read; 0 at the end or on failure.
  std::size_t Read(char* out, std::size_t n) {
    if (ssl_) {
      int got = SSL_read(ssl_, out, static_cast<int>(n));
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    for (;;) {
      ssize_t got = ::recv(fd_, out, n, 0);
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
  }
  bool Write(std::string_view bytes) {
    // One call may take only part of the bytes, so the loop drops what was sent and goes on until
    // none are left.
    while (!bytes.empty()) {
      int n = 0;
      if (ssl_) {
        n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      } else {
        n = static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

std::string StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::EqualFold(key, name)) return value;
  }
  return {};
}

// Returns the first match as written, without percent-decoding. With "a=1&b&a=2", "a" gives "1",
// and "b" gives an empty string just like a missing key.
std::string Request::QueryValue(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
  }
  return {};
}

TestHttpServer::TestHttpServer(Options options) : address_(options.address) {
  // TLS writes to a client that went away must fail, not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  const auto* tls = options.tls;
  if (tls) {
    tls_ = true;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio = BIO_new_mem_buf(tls->server_cert_pem.data(), static_cast<int>(tls->server_cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO* key_bio = BIO_new_mem_buf(tls->server_key_pem.data(), static_cast<int>(tls->server_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      std::fprintf(stderr, "test server: certificate setup failed\n");
      std::abort();
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    ssl_ctx_ = ctx;
  }
  port_ = options.port;
  listener_ = ListenLoopback(port_, 128, options.receive_buffer, options.address);
  // Started last, since Accept and Serve use the listener and the TLS fields set above.
  acceptor_ = std::thread([this] { Accept(); });
}

std::string ClosedLoopbackURL(std::string_view path) {
  // The URL is built while this server still holds the port; its destructor then closes the
  // listener before the caller can connect.
  TestHttpServer gone;
  return gone.Url(path);
}

EnvironmentProxyTrap::EnvironmentProxyTrap(std::vector<std::string> variables) : variables_(std::move(variables)) {
  for (const std::string& name : variables_) ::setenv(name.c_str(), server_.Url("").c_str(), 1);
}

EnvironmentProxyTrap::~EnvironmentProxyTrap() {
  for (const std::string& name : variables_) ::unsetenv(name.c_str());
}

TestHttpServer::~TestHttpServer() {
  Stop();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void TestHttpServer::Handle(std::string path, std::function<Reply(const Request&)> handler, RouteOptions options) {
  std::lock_guard lock(mutex_);
  routes_[std::move(path)] = Route{std::move(handler), options};
}

std::string TestHttpServer::Url(std::string_view path_and_query) const {
  return std::string(tls_ ? "https" : "http") + "://" + address_ + ":" + std::to_string(port_) +
         std::string(path_and_query);
}

std::vector<Request> TestHttpServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestHttpServer::Stop() {
  // A second call, such as the destructor's after an explicit Stop, returns here.
  if (stopping_.exchange(true)) return;
  ::shutdown(listener_, SHUT_RDWR);
  // The shutdown above wakes a blocked accept4. Joining before close keeps the descriptor number
  // from being reused while the thread may still use it, and after the join no new worker can
  // appear.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  std::list<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without the lock, because each worker takes mutex_ in its finish step; holding it here
  // would deadlock.
  for (auto& worker : workers) worker.join();
}

void TestHttpServer::Accept() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_.load()) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    if (stopping_.load()) {
      ::close(fd);
      return;
    }
    connections_.fetch_add(1);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TestHttpServer::Serve(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
  }
  Channel channel(fd, ssl);
  // Removing and closing under one lock keeps Stop from shutting down a number the kernel has
  // already given to another descriptor.
  auto finish = [&] {
    std::lock_guard lock(mutex_);
    open_fds_.remove(fd);
    ::close(fd);
  };
  if (!channel.Handshake()) {
    ERR_clear_error();
    return finish();
  }
  // Bytes past the current head stay here: the start of a body, or the next request on the same
  // connection.
  std::string input;
  char chunk[64 * 1024];
  for (;;) {
    std::size_t end;
    while ((end = input.find("\r\n\r\n")) == std::string::npos) {
      std::size_t got = channel.Read(chunk, sizeof chunk);
      if (got == 0) return finish();
      input.append(chunk, got);
      if (input[0] < 'A' || input[0] > 'Z') {
        // Not HTTP (a TLS client, say): answered as a plain server would.
        channel.Write("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
        return finish();
      }
    }
    std::string head = input.substr(0, end);
    input.erase(0, end + 4);
    Request request;
    auto line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    // For "GET /a?b=1 HTTP/1.1" the target is "/a?b=1", the path "/a" and the query "b=1"; routes
    // match on the path alone.
    request.method = first.substr(0, sp1);
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = next + 2;
    }
    // Copied out under the lock so that the handler runs without it: it may call Handle or
    // Requests, and a slow one does not hold up other connections.
    Route route;
    {
      std::lock_guard lock(mutex_);
      auto it = routes_.find(request.path);
      if (it != routes_.end()) route = it->second;
    }
    std::int64_t length = 0;
    if (auto text = request.Header("Content-Length"); !text.empty()) length = std::atoll(text.c_str());
    if (route.options.read_body) {
      // The body is counted and thrown away. With Content-Length 10 and 4 bytes already in input,
      // those 4 are erased and 6 more are read; reading no further leaves the next request intact.
      std::int64_t have = std::min<std::int64_t>(length, static_cast<std::int64_t>(input.size()));
      input.erase(0, static_cast<std::size_t>(have));
      request.body_bytes = have;
      while (request.body_bytes < length) {
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length - request.body_bytes, sizeof chunk));
        std::size_t got = channel.Read(chunk, want);
        if (got == 0) return finish();
        request.body_bytes += static_cast<std::int64_t>(got);
      }
    }
    Reply reply = route.handler ? route.handler(request) : Reply{404, {}, "not found"};
    {
      std::lock_guard lock(mutex_);
      // Recorded after the handler but before the reply is written, so a client that has its reply
      // finds the request in Requests().
      requests_.push_back(request);
    }
    std::int64_t body_length =
        reply.generated_bytes >= 0 ? reply.generated_bytes : static_cast<std::int64_t>(reply.body.size());
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + StatusText(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    // HEAD and 304 still send Content-Length without a body; 204 sends neither.
    bool no_body = request.method == "HEAD" || reply.status == 204 || reply.status == 304;
    // A declared length replaces the real one in the header only, so a test can promise more or
    // fewer bytes than are sent.
    if (reply.declared_length >= 0) body_length = reply.declared_length;
    if (reply.status != 204) out += "Content-Length: " + std::to_string(body_length) + "\r\n";
    if (reply.close) out += "Connection: close\r\n";
    out += "\r\n";
    if (!no_body && reply.generated_bytes < 0) out += reply.body;
    if (!channel.Write(out)) return finish();
    if (!no_body && reply.generated_bytes > 0) {
      std::string block(64 * 1024, 'x');
      for (std::int64_t left = reply.generated_bytes; left > 0;) {
        auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size())));
        if (!channel.Write(std::string_view(block.data(), n))) return finish();
        left -= static_cast<std::int64_t>(n);
      }
    }
    // With read_body off, unread body bytes would be taken for the next request, so such a
    // connection is not reused.
    if (reply.stall || !route.options.read_body) {
      // Hold the connection, reading nothing, until the client or the
      // server ends it.
      while (!stopping_.load()) {
        pollfd p{fd, POLLRDHUP, 0};
        ::poll(&p, 1, 50);
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) break;
      }
      return finish();
    }
    if (reply.close) {
      // Sends the TLS close notice, so the client can tell a complete end from a cut connection.
      if (ssl) SSL_shutdown(ssl);
      return finish();
    }
  }
}

// Nothing here calls accept: the kernel completes connections into the backlog, so a client
// connects and then waits for an answer.
SilentListener::SilentListener() { fd_ = ListenLoopback(port_, 16); }

SilentListener::~SilentListener() { ::close(fd_); }

// The zeroed address has port 0, so the kernel chooses one. The socket is bound but not read:
// datagrams get no reply, nor the port-unreachable error that an unbound port would give.
SilentUdp::SilentUdp() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

SilentUdp::~SilentUdp() { ::close(fd_); }

}  // namespace wrenmoor::proxy::testing
