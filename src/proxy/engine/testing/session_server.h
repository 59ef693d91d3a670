// The server side of a multiplexed session for the loopback test servers:
// blocking threads, one per connection and one per stream. Each stream
// starts with its request (what the framing says: a flags word and an
// address, or an address alone); TCP streams are connected to their
// destination on 127.0.0.1, UDP streams relay address-framed datagrams.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wrenmoor::proxy::engine::testing {

// One connection as the session reads and writes it; writes are serialised.
class Link {
 public:
  virtual ~Link() = default;
  virtual bool Read(char* out, std::size_t n) = 0;
  virtual bool Write(std::string_view bytes) = 0;
  virtual void Shutdown() = 0;
};

// A plain socket, optionally with the padding of the first 16 frames each
// way (lengths of data and padding, two bytes each, in front).
std::unique_ptr<Link> SocketLink(int fd, bool padded);

struct ServerFrame {
  enum class Kind { kOpen, kData, kFin, kReset, kWindow, kPing, kOther };
  Kind kind = Kind::kOther;
  std::uint32_t stream = 0;
  std::uint32_t value = 0;
  std::string payload;
};

// What the session needs of a framing.
class ServerFraming {
 public:
  virtual ~ServerFraming() = default;
  // False when the connection ended or a frame is malformed.
  virtual bool Read(Link& link, ServerFrame& frame) = 0;
  virtual std::string Data(std::uint32_t stream, std::string_view payload) = 0;
  virtual std::string Fin(std::uint32_t stream) = 0;
  // Sent when a stream opens; "" for nothing.
  virtual std::string Accept(std::uint32_t) { return {}; }
  // Flow control: the window a stream starts with (0: none) and the update
  // that gives the peer `n` more bytes.
  virtual std::uint32_t Window() const { return 0; }
  virtual std::string WindowUpdate(std::uint32_t, std::uint32_t) { return {}; }
  virtual std::string PingAck(std::uint32_t) { return {}; }
  // Frames of kind kOther: the answer ("" for none); false ends the session.
  virtual bool Other(Link&, const ServerFrame&) { return true; }
  // Whether a stream's request starts with a flags word (UDP when bit 0).
  virtual bool Flags() const { return true; }
  // What tells the client its stream is open (a status byte 0 by default),
  // and what refuses it (status 1, the message with its varint length, the
  // end of the stream).
  virtual std::string Opened(std::uint32_t stream);
  virtual std::string Refused(std::uint32_t stream, std::string_view message);
};

// Counts what the servers saw.
struct SessionCounters {
  std::atomic<int> connections{0};
  std::atomic<int> streams{0};
  std::atomic<int> most_streams_at_once{0};
};

// Serves one session on `link` until it ends; joins its stream threads.
void ServeSession(Link& link, ServerFraming& framing, SessionCounters& counters);

// A loopback listener that runs `serve` for every accepted socket on its
// own thread; stops, shuts down and joins all of them at destruction.
class ConcurrentLoopbackServer {
 public:
  explicit ConcurrentLoopbackServer(std::function<void(int fd)> serve);
  ~ConcurrentLoopbackServer();
  std::uint16_t port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Reads a SOCKS5-style address (type, address, port) at the front of
// `bytes`: its size, or 0 while incomplete, or -1 when malformed.
int AddressSize(std::string_view bytes);
// The port of such an address.
std::uint16_t AddressPort(std::string_view address);

}  // namespace wrenmoor::proxy::engine::testing
