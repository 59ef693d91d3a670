#include "proxy/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/files.h"
#include "base/sprintf.h"
#include "proxy/engine/blocking.h"
#include "proxy/engine/net/socks_address.h"

namespace wrenmoor::proxy {

// A reference: the engine's error may be initialised after this file's.
const base::Error& ErrIOTimeout = engine::ErrDeadlineExceeded;

// The errno travels twice: as text in the message and as an ErrnoDetail for code that compares the
// number.
base::Error SocketError(std::string_view op, int errnum) {
  return base::Error::WithDetail(std::string(op) + ": " + base::ErrnoReason(errnum),
                                 std::make_shared<base::ErrnoDetail>(errnum));
}

namespace {

// Cancelled rather than past its deadline: a connection closed by the
// cancel fails with the cancel's error, while a deadline keeps the
// operation's own timeout error.
bool Cancelled(const base::Context::Ptr& ctx) { return ctx->Err().Is(base::ErrCanceled); }

// Turns a deadline into a poll timeout: -1 (wait without limit) for Deadline::max(), 0 when less
// than a whole millisecond is left, which WaitFor takes as expired. Otherwise the truncated count
// is raised by one so that poll does not wake just short of the deadline: 2.7 ms left gives 3. The
// cap of 1 << 30 ms, about 12 days, keeps the value inside an int.
int MillisUntil(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1 << 30));
}

// Waits for `events` on fd; ErrIOTimeout past the deadline.
base::Error WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int timeout = MillisUntil(deadline);
    if (timeout == 0) return ErrIOTimeout;
    int n = ::poll(&p, 1, timeout);
    // A signal restarts the loop, and the timeout is worked out anew from the deadline, so
    // interruptions do not lengthen the wait.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SocketError("poll", errno);
    if (n == 0) {
      // poll may have run out because of the capped timeout, so the clock decides whether the
      // deadline has really passed.
      if (std::chrono::steady_clock::now() >= deadline) return ErrIOTimeout;
      continue;
    }
    // Whatever event woke poll counts as ready, including POLLERR and POLLHUP, which it reports
    // unasked. The caller's next recv, send or getsockopt then learns the cause.
    return base::kOk;
  }
}

// Needs a non-blocking descriptor, such as ConnectAddress makes: a blocking recv or send would sit
// in the kernel and ignore the deadline. The deadline is looked at only when the kernel has
// nothing to give or no room, so data already received is returned even after it has passed.
class TcpConn final : public Conn {
 public:
  explicit TcpConn(base::UniqueFd fd) : fd_(std::move(fd)) {}
  ~TcpConn() override = default;

  base::Result<std::size_t> Read(std::span<char> buffer, Deadline deadline) override {
    for (;;) {
      if (closed_.load()) return base::Fail(engine::ErrClosed);
      ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
      if (n >= 0) {
        // A local Close makes recv return 0, which would read as the peer's end of stream.
        // Checking the flag again turns that into ErrClosed.
        if (closed_.load()) return base::Fail(engine::ErrClosed);
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(SocketError("read", errno));
      if (auto err = WaitFor(fd_.get(), POLLIN, deadline)) return base::Fail(err);
    }
  }

  // Returns success once the kernel has taken all bytes. A failure does not say how many went
  // before it: if send takes 6 of 10 bytes and the wait for the other 4 times out, the caller sees
  // just the timeout.
  base::Error Write(std::string_view bytes, Deadline deadline) override {
    while (!bytes.empty()) {
      if (closed_.load()) return engine::ErrClosed;
      // With MSG_NOSIGNAL a write to a peer that has gone fails with EPIPE instead of raising
      // SIGPIPE, which by default ends the process.
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return SocketError("write", errno);
      if (auto err = WaitFor(fd_.get(), POLLOUT, deadline)) return err;
    }
    return base::kOk;
  }

  // Shutting down wakes a poll in another thread; the descriptor itself is
  // released with the object.
  void Close() override {
    // The flag is set before the shutdown, so a thread woken by it finds closed_ true. The
    // descriptor stays open because its number could otherwise be given to a new file while
    // another thread still uses it.
    if (!closed_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
  }

 private:
  base::UniqueFd fd_;
  std::atomic<bool> closed_{false};
};

// Tries one resolved address. The label, "host:port" as the caller asked for it, goes into the
// error text, while the address itself comes from info.
base::Result<base::UniqueFd> ConnectAddress(const addrinfo& info, const std::string& label, Deadline deadline) {
  base::UniqueFd fd(::socket(info.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Fail(SocketError("dial tcp " + label + ": socket", errno));
  // Sends small writes at once instead of holding them back to be merged with later ones.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd.get(), info.ai_addr, info.ai_addrlen) != 0) {
    // A non-blocking connect usually reports EINPROGRESS; the socket becomes writable when the
    // attempt ends, whether it worked or not.
    if (errno != EINPROGRESS) return base::Fail(SocketError("dial tcp " + label + ": connect", errno));
    if (auto err = WaitFor(fd.get(), POLLOUT, deadline)) {
      // The timeout is wrapped so that the text names the address while Is(ErrIOTimeout) still
      // holds, which DialTCP relies on to stop trying.
      if (err == ErrIOTimeout)
        return base::Fail(base::Error::Wrapping("dial tcp " + label + ": i/o timeout", {ErrIOTimeout}));
      return base::Fail(err);
    }
    // Being writable says just that the attempt is over. SO_ERROR holds its outcome, 0 for a
    // connection that stands.
    int so_error = 0;
    socklen_t length = sizeof so_error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &length);
    if (so_error != 0) return base::Fail(SocketError("dial tcp " + label + ": connect", so_error));
  }
  return fd;
}

// A colon in the host marks an IPv6 literal, which gets brackets to set it apart from the port:
// "::1" and 443 give "[::1]:443", "example.com" and 443 give "example.com:443".
std::string HostPort(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return base::Sprintf("[%s]:%d", host, port);
  return base::Sprintf("%s:%d", host, port);
}

// Puts a closed flag in front of the engine's connection, so a Read or Write begun after Close
// fails with ErrClosed without reaching the engine.
class EngineConnAdapter final : public Conn {
 public:
  explicit EngineConnAdapter(std::unique_ptr<engine::Connection> connection) : connection_(std::move(connection)) {}
  base::Result<std::size_t> Read(std::span<char> buffer, Deadline deadline) override {
    if (closed_.load()) return base::Fail(engine::ErrClosed);
    return connection_->Read(buffer, deadline);
  }
  base::Error Write(std::string_view bytes, Deadline deadline) override {
    if (closed_.load()) return engine::ErrClosed;
    return connection_->Write(bytes, deadline);
  }
  // The engine's Close only schedules the close on its thread, so it may
  // be called while another thread waits in Read or Write.
  void Close() override {
    if (closed_.exchange(true)) return;
    std::lock_guard lock(mutex_);
    connection_->Close();
  }

 private:
  std::unique_ptr<engine::Connection> connection_;
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
};

}  // namespace

base::Result<std::unique_ptr<Conn>> DialTCP(const std::string& host, std::uint16_t port,
                                            const base::Context::Ptr& ctx) {
  const Deadline deadline = ctx->Deadline();
  std::string label = HostPort(host, port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    return base::Fail(base::Error::WithDetail(
        base::Sprintf("dial tcp %s: lookup %s: %s", label, host, rc == EAI_NONAME ? "no such host" : gai_strerror(rc)),
        std::make_shared<LookupFailure>()));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  base::Error last = base::Errorf("dial tcp %s: no address", label);
  for (addrinfo* info = found; info; info = info->ai_next) {
    auto fd = ConnectAddress(*info, label, deadline);
    if (fd) return std::unique_ptr<Conn>(std::make_unique<TcpConn>(std::move(*fd)));
    last = fd.error();
    if (last.Is(ErrIOTimeout)) break;
  }
  return base::Fail(last);
}

std::unique_ptr<Conn> EngineConn(std::unique_ptr<engine::Connection> connection) {
  return std::make_unique<EngineConnAdapter>(std::move(connection));
}

namespace {

// A stream may return fewer bytes than asked for, so this loops until n have arrived. Bytes read
// before a failure are gone from the stream, so the caller has to give the connection up, as
// DialSocks5 does.
base::Error ReadExactly(Conn& conn, char* out, std::size_t n, Deadline deadline) {
  while (n > 0) {
    auto got = conn.Read(std::span(out, n), deadline);
    if (!got) return got.error();
    if (*got == 0) return base::Error::New("socks5: unexpected end of stream");
    out += *got;
    n -= *got;
  }
  return base::kOk;
}

// The errno each SOCKS5 reply code stands for, where one does.
constexpr int kSocksReplyErrno[] = {0, 0, 0, ENETUNREACH, EHOSTUNREACH, ECONNREFUSED};

}  // namespace

base::Result<std::unique_ptr<Conn>> DialSocks5(const Dialer& proxy_dialer, const std::string& proxy_host,
                                               std::uint16_t proxy_port, const std::string& host, std::uint16_t port,
                                               const base::Context::Ptr& ctx) {
  WRENMOOR_ASSIGN_OR_RETURN(auto conn, proxy_dialer(proxy_host, proxy_port, ctx));
  const Deadline deadline = ctx->Deadline();
  auto cancel = std::make_unique<CloseOnCancel>(ctx, conn.get());
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<Conn>> {
    cancel.reset();
    conn->Close();
    return base::Fail(Cancelled(ctx) ? ctx->Err() : std::move(err));
  };
  if (auto err = conn->Write(std::string("\x05\x01\x00", 3), deadline)) return fail(err);
  char choice[2];
  if (auto err = ReadExactly(*conn, choice, 2, deadline)) return fail(err);
  if (choice[0] != 0x05 || choice[1] != 0x00) return fail(base::Error::New("socks5: no acceptable method"));
  if (host.size() > 255) return fail(base::Error::New("socks5: host name too long"));
  std::string request = std::string("\x05\x01\x00", 3) + engine::net::EncodeSocksAddress({host, port});
  if (auto err = conn->Write(request, deadline)) return fail(err);
  char head[4];
  if (auto err = ReadExactly(*conn, head, 4, deadline)) return fail(err);
  if (head[0] != 0x05) return fail(base::Error::New("socks5: malformed reply"));
  auto code = static_cast<unsigned char>(head[1]);
  if (code != 0) {
    std::string text(engine::net::SocksReplyText(code));
    int errnum = code < std::size(kSocksReplyErrno) ? kSocksReplyErrno[code] : 0;
    auto err = errnum ? base::Error::WithDetail("socks5: " + text, std::make_shared<base::ErrnoDetail>(errnum))
                      : base::Error::New("socks5: " + text);
    return fail(err);
  }
  std::size_t rest = 0;
  switch (head[3]) {
    case 0x01:
      rest = 4 + 2;
      break;
    case 0x04:
      rest = 16 + 2;
      break;
    case 0x03: {
      char length = 0;
      if (auto err = ReadExactly(*conn, &length, 1, deadline)) return fail(err);
      rest = static_cast<unsigned char>(length) + 2;
      break;
    }
    default:
      return fail(base::Error::New("socks5: malformed reply"));
  }
  char skip[260];
  if (auto err = ReadExactly(*conn, skip, rest, deadline)) return fail(err);
  cancel.reset();
  if (Cancelled(ctx)) return fail(ctx->Err());
  return conn;
}

// --- TLS --------------------------------------------------------------------

namespace {

base::Error TlsError(std::string_view what, TlsFailure::Kind kind) {
  return base::Error::WithDetail("tls: " + std::string(what), std::make_shared<TlsFailure>(kind));
}

// OpenSSL over memory buffers: bytes move between them and the inner stream
// outside the lock, so one thread can wait for input while another writes.
class TlsConn final : public Conn {
 public:
  // Takes over both the inner stream and the caller's reference to ctx, which the destructor gives
  // back.
  TlsConn(std::unique_ptr<Conn> inner, SSL_CTX* ctx) : inner_(std::move(inner)), ctx_(ctx) {
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // Hands both buffers to ssl_, and SSL_free releases them with it; in_ and out_ are plain views
    // that must not be freed separately.
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~TlsConn() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  SSL* ssl() { return ssl_; }

  // Alternates between a handshake step, sending its output and waiting for input. Sending comes
  // before the result is examined: the peer cannot answer messages still in the buffer, and an
  // alert produced by a failure should still go out.
  base::Error Handshake(Deadline deadline) {
    for (;;) {
      int rc = 0;
      int error = 0;
      {
        std::lock_guard lock(ssl_mutex_);
        // SSL_get_error also looks at the thread's error queue, so leftovers must be cleared
        // before the call and both must run on the same thread.
        ERR_clear_error();
        rc = SSL_do_handshake(ssl_);
        error = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      }
      if (auto err = FlushOut(deadline)) return err;
      if (rc == 1) {
        const unsigned char* selected = nullptr;
        unsigned length = 0;
        // Gives no pointer when ALPN chose nothing, and the name has no terminating NUL, hence the
        // length. protocol_ is set before TlsClient hands the stream out, so it is later read
        // without a lock.
        SSL_get0_alpn_selected(ssl_, &selected, &length);
        if (selected != nullptr) protocol_.assign(reinterpret_cast<const char*>(selected), length);
        return base::kOk;
      }
      if (error == SSL_ERROR_WANT_READ) {
        if (auto err = FillIn(deadline)) return err;
        continue;
      }
      return HandshakeFailure();
    }
  }

  // Asks OpenSSL for plaintext first and reads the inner stream when a complete record is missing.
  // SSL_read can also produce output, such as the reply to a key update, so that is flushed each
  // time round.
  base::Result<std::size_t> Read(std::span<char> buffer, Deadline deadline) override {
    for (;;) {
      int rc = 0;
      int error = 0;
      {
        std::lock_guard lock(ssl_mutex_);
        ERR_clear_error();
        rc = SSL_read(ssl_, buffer.data(), static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30)));
        error = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      }
      if (auto err = FlushOut(deadline)) return base::Fail(err);
      if (rc > 0) return static_cast<std::size_t>(rc);
      if (error == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      if (error == SSL_ERROR_WANT_READ) {
        auto filled = FillIn(deadline);
        // Must be tested before the general error case, since the marker is an error too. An inner
        // stream that just ends is reported as 0, like a close_notify above.
        if (filled == kEndOfStream) return std::size_t{0};
        if (filled) return base::Fail(filled);
        continue;
      }
      return base::Fail(TlsError("read failed", TlsFailure::Kind::kOther));
    }
  }

  // Encrypts at most 16384 bytes at a time, the plaintext limit of one TLS record, and sends the
  // result before the next piece so the buffer stays small: 40000 bytes go as 16384, 16384 and
  // 7232.
  base::Error Write(std::string_view bytes, Deadline deadline) override {
    while (!bytes.empty()) {
      int rc = 0;
      {
        std::lock_guard lock(ssl_mutex_);
        ERR_clear_error();
        rc = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 14)));
      }
      if (rc <= 0) return TlsError("write failed", TlsFailure::Kind::kOther);
      bytes.remove_prefix(static_cast<std::size_t>(rc));
      if (auto err = FlushOut(deadline)) return err;
    }
    return base::kOk;
  }

  // Closes the inner stream without sending a close_notify. No lock is taken, so it does not wait
  // for a thread blocked in Read or Write.
  void Close() override { inner_->Close(); }
  std::string NegotiatedProtocol() const override { return protocol_; }

 private:
  // Compared by value in Read, which turns it into 0; in Handshake it is passed on as a failure.
  static inline const base::Error kEndOfStream = base::Error::New("tls: end of stream");

  // Writes what OpenSSL produced, in the order produced.
  base::Error FlushOut(Deadline deadline) {
    // Held over both the draining and the sending: two threads could otherwise drain in one order
    // and send in the other, and TLS records must arrive in sequence. It is taken before
    // ssl_mutex_, so callers must have released that one first.
    std::lock_guard write_lock(write_mutex_);
    std::string pending;
    {
      std::lock_guard lock(ssl_mutex_);
      char chunk[16 * 1024];
      int n = 0;
      while ((n = BIO_read(out_, chunk, sizeof chunk)) > 0) pending.append(chunk, static_cast<std::size_t>(n));
    }
    if (pending.empty()) return base::kOk;
    return inner_->Write(pending, deadline);
  }

  // Waits for input without a lock so that another thread can go on writing; just the append is
  // locked. Two threads reading at once could append their chunks in the wrong order.
  base::Error FillIn(Deadline deadline) {
    char chunk[16 * 1024];
    auto got = inner_->Read(chunk, deadline);
    if (!got) return got.error();
    if (*got == 0) return kEndOfStream;
    std::lock_guard lock(ssl_mutex_);
    BIO_write(in_, chunk, static_cast<int>(*got));
    return base::kOk;
  }

  // Works from the calling thread's error queue, so it must run on the thread whose handshake step
  // failed, before anything clears that queue.
  base::Error HandshakeFailure() {
    long verify = SSL_get_verify_result(ssl_);
    unsigned long code = ERR_peek_last_error();
    if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED &&
        verify != X509_V_OK) {
      // The queue says merely that verification failed; the verify result tells an unknown issuer
      // from a wrong name. Codes not listed, an expired certificate for one, become
      // kInvalidCertificate.
      switch (verify) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
          return TlsError("certificate signed by unknown authority", TlsFailure::Kind::kUnknownAuthority);
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
          return TlsError("certificate is not valid for the server name", TlsFailure::Kind::kHostnameMismatch);
        default:
          return TlsError("invalid certificate", TlsFailure::Kind::kInvalidCertificate);
      }
    }
    if (ERR_GET_LIB(code) == ERR_LIB_SSL) {
      // Reasons that come up when the peer's first bytes are not a TLS record, as when a plain
      // HTTP server answers.
      switch (ERR_GET_REASON(code)) {
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_HTTP_REQUEST:
        case SSL_R_UNKNOWN_PROTOCOL:
        case SSL_R_RECORD_LENGTH_MISMATCH:
          return TlsError("first record does not look like a TLS handshake", TlsFailure::Kind::kRecordHeader);
        default:
          break;
      }
    }
    return TlsError("handshake failed", TlsFailure::Kind::kOther);
  }

  std::unique_ptr<Conn> inner_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  // Guards ssl_ and its two buffers once reading and writing run on separate threads. It is not
  // held while the inner stream is read or written.
  std::mutex ssl_mutex_;
  std::mutex write_mutex_;
  std::string protocol_;  // chosen by ALPN
};

// Accepts bare literals of both families: "::1" passes, "[::1]" does not. The 16 bytes hold the
// larger, IPv6, form.
bool IsIPLiteral(const std::string& host) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

base::Result<std::unique_ptr<Conn>> TlsClient(std::unique_ptr<Conn> inner, const TlsSettings& settings,
                                              const base::Context::Ptr& ctx) {
  SSL_CTX* ssl_ctx = SSL_CTX_new(TLS_client_method());
  if (!ssl_ctx) return base::Fail(TlsError("cannot create a context", TlsFailure::Kind::kOther));
  SSL_CTX_set_min_proto_version(ssl_ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ssl_ctx, SSL_VERIFY_PEER, nullptr);
  if (settings.ca_pem.empty()) {
    SSL_CTX_set_default_verify_paths(ssl_ctx);
  } else {
    BIO* bio = BIO_new_mem_buf(settings.ca_pem.data(), static_cast<int>(settings.ca_pem.size()));
    X509_STORE* store = SSL_CTX_get_cert_store(ssl_ctx);
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    ERR_clear_error();
    BIO_free(bio);
  }
  auto conn = std::make_unique<TlsConn>(std::move(inner), ssl_ctx);
  SSL* ssl = conn->ssl();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (IsIPLiteral(settings.server_name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, settings.server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, settings.server_name.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, settings.server_name.c_str(), settings.server_name.size());
  }
  if (!settings.alpn.empty()) {
    std::string wire;
    for (const auto& protocol : settings.alpn) {
      wire.push_back(static_cast<char>(protocol.size()));
      wire += protocol;
    }
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  base::Error err;
  {
    CloseOnCancel cancel(ctx, conn.get());
    err = conn->Handshake(ctx->Deadline());
  }
  if (Cancelled(ctx)) err = ctx->Err();
  if (err) {
    conn->Close();
    return base::Fail(err);
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

CloseOnCancel::CloseOnCancel(base::Context::Ptr ctx, Conn* conn)
    : ctx_(std::move(ctx)), target_(std::make_shared<Target>()) {
  target_->conn = conn;
  hook_ = ctx_->OnDone([target = target_] {
    std::lock_guard lock(target->mutex);
    if (target->conn) target->conn->Close();
  });
}

CloseOnCancel::~CloseOnCancel() {
  ctx_->RemoveOnDone(hook_);
  std::lock_guard lock(target_->mutex);
  target_->conn = nullptr;
}

}  // namespace wrenmoor::proxy
