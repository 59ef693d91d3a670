// Blocking byte streams for the probes' HTTP client: plain TCP, streams
// through an engine runtime, SOCKS5 through a proxy (names passed on
// unresolved) and TLS over any of them. A stream may be read by one thread
// while another writes; Close may come from any thread and ends both.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace wrenmoor::proxy::engine {
class Connection;
}

namespace wrenmoor::proxy {

using Deadline = std::chrono::steady_clock::time_point;

class Conn {
 public:
  virtual ~Conn() = default;
  // Some bytes; 0 at the end of the stream. Past the deadline the read fails
  // with an error that Is(ErrIOTimeout).
  virtual base::Result<std::size_t> Read(std::span<char> buffer, Deadline deadline) = 0;
  virtual base::Error Write(std::string_view bytes, Deadline deadline) = 0;
  virtual void Close() = 0;
  // The application protocol TLS agreed on by ALPN; empty without one.
  virtual std::string NegotiatedProtocol() const { return {}; }
};

// "i/o timeout": a network operation ran past its deadline.
extern const base::Error& ErrIOTimeout;

// A network failure naming the operation ("dial tcp 127.0.0.1:1: connect:
// connection refused") with the errno as base::ErrnoDetail.
base::Error SocketError(std::string_view op, int errnum);

// The failure of a host-name lookup (recognised with As()).
struct LookupFailure : base::ErrorDetail {};

// Opens a stream to host:port within the context's deadline; names are the
// dialer's to resolve. A cancellation of the context ends a dial that waits
// on a peer.
using Dialer = std::function<base::Result<std::unique_ptr<Conn>>(const std::string& host, std::uint16_t port,
                                                                 const base::Context::Ptr& ctx)>;

// A TCP connection from this host (names resolved by the system).
base::Result<std::unique_ptr<Conn>> DialTCP(const std::string& host, std::uint16_t port, const base::Context::Ptr& ctx);

// A stream of an engine runtime as a Conn.
std::unique_ptr<Conn> EngineConn(std::unique_ptr<engine::Connection> connection);

// Dials `proxy` and asks it, by SOCKS5 without authentication, for a stream
// to host:port; a host name is passed as a name.
base::Result<std::unique_ptr<Conn>> DialSocks5(const Dialer& proxy_dialer, const std::string& proxy_host,
                                               std::uint16_t proxy_port, const std::string& host, std::uint16_t port,
                                               const base::Context::Ptr& ctx);

struct TlsSettings {
  std::string server_name;        // SNI and the name the certificate must carry
  std::string ca_pem;             // trusted roots instead of the system's, when set
  std::vector<std::string> alpn;  // protocols offered
};

// The TLS failures the probes tell apart, recovered with As().
struct TlsFailure : base::ErrorDetail {
  enum class Kind { kUnknownAuthority, kHostnameMismatch, kInvalidCertificate, kRecordHeader, kOther };
  explicit TlsFailure(Kind k) : kind(k) {}
  Kind kind;
};

// Handshakes as a TLS client over `inner` within the context (its deadline,
// and its cancellation, which ends the handshake); the result owns `inner`.
base::Result<std::unique_ptr<Conn>> TlsClient(std::unique_ptr<Conn> inner, const TlsSettings& settings,
                                              const base::Context::Ptr& ctx);

// Closes `conn` when `ctx` is cancelled (at once when it already is), for
// as long as this lives. The destructor waits for a close in progress, so
// the connection may be destroyed right after this.
class CloseOnCancel {
 public:
  CloseOnCancel(base::Context::Ptr ctx, Conn* conn);
  ~CloseOnCancel();
  CloseOnCancel(const CloseOnCancel&) = delete;
  CloseOnCancel& operator=(const CloseOnCancel&) = delete;

 private:
  // A cancel on another thread may run the hook after RemoveOnDone
  // returned, so the hook holds this instead of the connection.
  struct Target {
    std::mutex mutex;
    Conn* conn;
  };
  base::Context::Ptr ctx_;
  std::shared_ptr<Target> target_;
  std::uint64_t hook_ = 0;
};

}  // namespace wrenmoor::proxy
