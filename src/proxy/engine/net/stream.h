// The engine's connection interfaces: byte streams, datagram connections,
// destinations and outbounds, all as Asio awaitables on the engine's
// executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace wrenmoor::proxy::engine::net {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using Executor = asio::any_io_executor;
template <class T>
using Task = asio::awaitable<T>;

// Bytes moved by one operation and how it ended.
struct IoResult {
  ErrorCode ec;
  std::size_t bytes = 0;
};

// Where a connection goes: a host name or an IP literal (IPv6 without
// brackets) and a port.
struct Destination {
  std::string host;
  std::uint16_t port = 0;

  bool IsIP() const;
  // "host:port", an IPv6 host in square brackets.
  std::string ToString() const;
  friend bool operator==(const Destination&, const Destination&) = default;
};

// Splits "host:port" (IPv6 in brackets); the port must be 0..65535.
base::Result<Destination> ParseDestination(std::string_view address);

// A byte stream. One reader and one writer may work at the same time.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Executor GetExecutor() = 0;
  // Reads at least one byte; end of stream is asio::error::eof.
  virtual Task<IoResult> ReadSome(asio::mutable_buffer buffer) = 0;
  // Writes the whole buffer.
  virtual Task<IoResult> Write(asio::const_buffer buffer) = 0;
  // Ends the writing direction once what was written has gone; reading
  // goes on. Not while a write is pending. True when the end reaches the
  // peer (a TCP shutdown, a TLS close_notify, the protocol's own end of the
  // stream), which may then answer and end the connection itself; false
  // when nothing tells the peer until the stream is closed.
  virtual Task<bool> ShutdownWrite() = 0;
  virtual void Close() = 0;
  // The TCP socket beneath when the stream's bytes are exactly the socket's
  // (nothing buffered, framed or encrypted), so that a relay may move them
  // between sockets inside the kernel; null otherwise.
  virtual asio::ip::tcp::socket* PlainSocket() { return nullptr; }
  // Told about bytes a relay moved through PlainSocket: read from this
  // stream and written to it. May be called on another thread. False once
  // the stream has been closed: the relay then ends, even while the peer
  // goes on sending.
  virtual bool Moved(std::size_t /*read*/, std::size_t /*written*/) { return true; }
  // Copies what the stream already holds for reading (decrypted, decoded,
  // left over) into `buffer` without waiting for the peer: up to the
  // buffer's size, 0 when it holds nothing or has reached its end. A read
  // of a stream above fills what one read of this one left room for.
  virtual std::size_t ReadHeld(asio::mutable_buffer /*buffer*/) { return 0; }
  // Whether MoveTo can hand the stream over to another loop: what it wraps
  // is this connection's alone (no session shared with other streams) and
  // it keeps no timer or work of its own.
  virtual bool Movable() { return false; }
  // Serves the stream's sockets from `executor`'s loop from now on, so that
  // a relay may run there; only when Movable and while no operation is
  // pending. From then on the stream is used on that loop only (Close
  // included). A socket that could not move is closed.
  virtual void MoveTo(const Executor& /*executor*/) {}
};

// A datagram connection whose datagrams carry their destination or source.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual Executor GetExecutor() = 0;
  virtual Task<IoResult> SendTo(asio::const_buffer payload, const Destination& to) = 0;
  // One datagram; `from` receives its source.
  virtual Task<IoResult> ReceiveFrom(asio::mutable_buffer payload, Destination& from) = 0;
  virtual void Close() = 0;
};

inline constexpr std::string_view kNetworkTCP = "tcp";
inline constexpr std::string_view kNetworkUDP = "udp";

// An outbound: a way out of the engine, possibly through other outbounds.
class Outbound {
 public:
  virtual ~Outbound() = default;
  virtual const std::string& Tag() const = 0;
  virtual const std::string& Type() const = 0;
  // "tcp" and, when datagrams are supported, "udp".
  virtual std::vector<std::string> Networks() const = 0;
  virtual Task<base::Result<std::unique_ptr<Stream>>> Dial(Destination destination) = 0;
  // A datagram connection whose datagrams leave through this outbound;
  // `destination` is the first peer the caller means to reach.
  virtual Task<base::Result<std::unique_ptr<PacketConn>>> ListenPacket(Destination destination) = 0;
  // Ends what it keeps open between dials (pooled sessions); the engine
  // calls it on its own thread when it closes.
  virtual void Close() {}
};

// The error an outbound without datagrams answers ListenPacket with.
extern const base::Error ErrUDPNotSupported;

// Copies what `held` holds from `offset` on into `buffer`, as much as fits,
// and moves `offset` on; frees `held` once everything is taken. Returns the
// bytes copied.
std::size_t TakeHeld(std::string& held, std::size_t& offset, asio::mutable_buffer buffer);

// Copies from `from` to `to` until the end of `from`, then ends `to`'s
// writing direction. Returns the bytes copied.
Task<std::uint64_t> Pipe(Stream& from, Stream& to);

// How long a relay goes on once one direction has ended and the peer
// could not be told: the other direction then ends the relay once it has
// moved nothing for this long.
inline constexpr std::chrono::seconds kRelayQuietAfterUncarriedEnd{5};

// Both directions at once until both have ended; closes both streams.
// Once one direction has ended without its end reaching the peer, the relay
// also ends when the other has moved nothing for
// kRelayQuietAfterUncarriedEnd.
// Between two plain TCP streams on Linux the bytes move by splice(2), on
// `relay_executor` when one is given (another thread: the streams are then
// only told there what moved). Other streams are copied there when both
// can move onto its loop, else on the calling coroutine's.
Task<void> Relay(std::shared_ptr<Stream> a, std::shared_ptr<Stream> b,
                 std::optional<Executor> relay_executor = std::nullopt);

// Blocks SIGPIPE on the calling thread for the rest of its life, so that
// relays running there move bytes into sockets without holding the signal
// back around each call. For threads that run nothing but relays.
void BlockSigpipeOnThisThread();

}  // namespace wrenmoor::proxy::engine::net
