// The "hysteria2" outbound's implementation, the module that links the QUIC
// and TLS libraries.
#include "proxy/engine/outbound/hysteria2/hysteria2.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <random>

#include "base/random.h"
#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "proxy/engine/crypto/blake2b.h"
#include "proxy/engine/net/prefixed.h"
#include "proxy/engine/net/reader.h"
#include "proxy/engine/net/tcp.h"
#include "proxy/engine/outbound/hysteria2/options.h"
#include "proxy/engine/outbound/module.h"
#include "proxy/engine/outbound/server.h"
#include "proxy/engine/quic/quic.h"
#include "proxy/engine/services.h"

namespace wrenmoor::proxy::engine::outbound {
namespace hysteria2 {

// Writes `value` as a QUIC variable-length integer: the top two bits of the first byte give the
// size (1, 2, 4 or 8 bytes), the rest is the number, big-endian. Values must stay below 2^62,
// since the size bits are ORed over the top of the eight-byte form.
void AppendVarint(std::string& out, std::uint64_t value) {
  if (value < 64) {
    out.push_back(static_cast<char>(value));
  } else if (value < 16384) {
    // The shift binds before the OR: 0x401 gives 0x40 | 0x04, so the bytes are 0x44 0x01.
    out.push_back(static_cast<char>(0x40 | value >> 8));
    out.push_back(static_cast<char>(value));
  } else if (value < (1ull << 30)) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((shift == 24 ? 0x80 : 0) | (value >> shift & 0xff)));
    }
  } else {
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((shift == 56 ? 0xc0 : 0) | (value >> shift & 0xff)));
    }
  }
}

// Returns the value with the number of bytes it took, so that the caller can find what follows it.
// Bytes after the number are ignored; input shorter than its first byte announces gives nullopt.
std::optional<std::pair<std::uint64_t, std::size_t>> ReadVarint(std::string_view in) {
  if (in.empty()) return std::nullopt;
  auto first = static_cast<unsigned char>(in[0]);
  // The top two bits 0, 1, 2, 3 stand for 1, 2, 4, 8 bytes. 0x44 >> 6 is 1, so 0x44 0x01 needs two
  // bytes and reads as 4 << 8 | 1 = 1025.
  std::size_t length = std::size_t(1) << (first >> 6);
  if (in.size() < length) return std::nullopt;
  std::uint64_t value = first & 0x3f;
  for (std::size_t i = 1; i < length; ++i) value = value << 8 | static_cast<unsigned char>(in[i]);
  return std::pair{value, length};
}

namespace {
// Returns `n` random letters and digits, which fit an HTTP header value as well as the filler of a
// stream request.
std::string Padding(std::size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out(n, 'a');
  std::string random(n, '\0');
  base::RandomBytes(random.data(), n);
  // The byte is made unsigned first, as a negative char would give a negative index. The 62 leaves
  // out the array's terminating zero.
  for (std::size_t i = 0; i < n; ++i) out[i] = kAlphabet[static_cast<unsigned char>(random[i]) % 62];
  return out;
}
// Both ends are included, and `low` must not exceed `high`: for 64 and 512 the random number is
// taken modulo 449 and added to 64.
std::size_t RandomBetween(std::size_t low, std::size_t high) {
  std::uint32_t r = 0;
  base::RandomBytes(&r, sizeof r);
  return low + r % (high - low + 1);
}
}  // namespace

// Builds the bytes that open a proxied TCP stream: the type 0x401, then address and padding, each
// behind its varint length. "a.com:80" with 64 characters of padding gives 0x44 0x01, 0x08, the
// address, 0x40 0x40 and the padding.
std::string TcpRequest(std::string_view address, std::size_t padding) {
  std::string out;
  AppendVarint(out, 0x401);
  AppendVarint(out, address.size());
  out.append(address);
  AppendVarint(out, padding);
  out += Padding(padding);
  return out;
}

// Lays out eight fixed bytes (session, packet id, fragment index, fragment count), then the
// address behind its varint length, then the payload. The payload has no length of its own: it
// runs to the end of the datagram.
std::string EncodeUdpMessage(const UdpMessage& message) {
  std::string out;
  out.reserve(8 + 2 + message.address.size() + message.payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(message.session >> shift));
  out.push_back(static_cast<char>(message.packet >> 8));
  out.push_back(static_cast<char>(message.packet));
  out.push_back(static_cast<char>(message.fragment));
  out.push_back(static_cast<char>(message.fragments));
  AppendVarint(out, message.address.size());
  out += message.address;
  out += message.payload;
  return out;
}

// The inverse of EncodeUdpMessage. It gives nullopt when the fixed part, the address length or the
// address is cut short; an empty payload is accepted.
std::optional<UdpMessage> ParseUdpMessage(std::string_view datagram) {
  if (datagram.size() < 8) return std::nullopt;
  UdpMessage message;
  const auto* p = reinterpret_cast<const unsigned char*>(datagram.data());
  message.session = std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
  message.packet = static_cast<std::uint16_t>(p[4] << 8 | p[5]);
  message.fragment = p[6];
  message.fragments = p[7];
  auto length = ReadVarint(datagram.substr(8));
  // UdpSession::Deliver indexes its parts by `fragment` without a check of its own, so an index at
  // or past the count has to be refused here.
  if (!length || message.fragments == 0 || message.fragment >= message.fragments) return std::nullopt;
  std::size_t at = 8 + length->second;
  // ReadVarint never reports more bytes than it was given, so the subtraction cannot wrap.
  // Comparing with what is left also avoids adding a huge announced length to `at`.
  if (datagram.size() - at < length->first) return std::nullopt;
  message.address = std::string(datagram.substr(at, length->first));
  message.payload = std::string(datagram.substr(at + length->first));
  return message;
}

// Splits a message into encoded datagrams of at most `limit` bytes, each repeating the session,
// packet id and address. An empty result means it cannot be sent: the header leaves no room, or
// more than 255 pieces would be needed.
std::vector<std::string> Fragment(const UdpMessage& message, std::size_t limit) {
  UdpMessage piece = message;
  piece.payload.clear();
  // Encoding with an empty payload measures the header. Index and count take one byte each
  // whatever their value, so the size holds for every piece.
  std::size_t header = EncodeUdpMessage(piece).size();
  if (header + message.payload.size() <= limit) {
    piece.payload = message.payload;
    piece.fragment = 0;
    piece.fragments = 1;
    return {EncodeUdpMessage(piece)};
  }
  if (limit <= header) return {};
  std::size_t room = limit - header;
  // Rounds up: with a limit of 1200 and a header of 20, `room` is 1180, and a payload of 3000
  // gives three pieces of 1180, 1180 and 640 bytes.
  std::size_t count = (message.payload.size() + room - 1) / room;
  if (count > 255) return {};
  std::vector<std::string> out;
  piece.fragments = static_cast<std::uint8_t>(count);
  for (std::size_t i = 0; i < count; ++i) {
    piece.fragment = static_cast<std::uint8_t>(i);
    piece.payload = message.payload.substr(i * room, room);
    out.push_back(EncodeUdpMessage(piece));
  }
  return out;
}

// The result is the salt in clear, then the packet XORed with the 32-byte BLAKE2b hash of key and
// salt, repeated as often as needed. The receiver must see the salt to compute the same hash.
std::string Obfuscate(std::string_view key, std::string_view salt, std::string_view packet) {
  std::string hash = crypto::Blake2b(std::string(key) + std::string(salt), 32);
  std::string out(salt);
  out.resize(salt.size() + packet.size());
  for (std::size_t i = 0; i < packet.size(); ++i) out[salt.size() + i] = static_cast<char>(packet[i] ^ hash[i % 32]);
  return out;
}

// Takes the first eight bytes as the salt, which must match kSaltSize on the sending side. A
// datagram with nothing after the salt gives nullopt; a different key gives different bytes, not
// an error.
std::optional<std::string> Deobfuscate(std::string_view key, std::string_view datagram) {
  if (datagram.size() <= 8) return std::nullopt;
  std::string hash = crypto::Blake2b(std::string(key) + std::string(datagram.substr(0, 8)), 32);
  std::string out(datagram.substr(8));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ hash[i % 32]);
  return out;
}

}  // namespace hysteria2

namespace {

namespace asio = boost::asio;
using hysteria2::Padding;
using hysteria2::RandomBetween;
using net::Task;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Connect takes this HTTP status alone as a successful authentication; any other, 200 included, is
// a refusal.
constexpr int kStatusOk = 233;

// Every datagram obfuscated on the way out and cleared on the way in.
constexpr std::size_t kSaltSize = 8;
class SalamanderPath final : public quic::DatagramPath {
 public:
  SalamanderPath(std::shared_ptr<quic::DatagramPath> inner, std::string key)
      : inner_(std::move(inner)), key_(std::move(key)) {}
  // Draws a new salt for each datagram, so equal packets do not look equal on the wire.
  bool Send(std::span<const std::uint8_t> datagram) override {
    char salt[kSaltSize];
    base::RandomBytes(salt, sizeof salt);
    std::string out = hysteria2::Obfuscate(key_, {salt, sizeof salt},
                                           {reinterpret_cast<const char*>(datagram.data()), datagram.size()});
    return inner_->Send({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
  }
  Task<void> WaitWritable() override { return inner_->WaitWritable(); }
  // The salt uses up part of each datagram: an inner limit of 1200 leaves QUIC 1192. An inner
  // limit of 8 or less gives 0 instead of wrapping round.
  std::size_t KnownMaxDatagram() const override {
    std::size_t inner = inner_->KnownMaxDatagram();
    return inner > kSaltSize ? inner - kSaltSize : 0;
  }
  void Start(std::function<void(std::span<const std::uint8_t>)> sink) override {
    // The callback owns copies of the key and the sink and does not use `this`, so it does not
    // depend on this object's lifetime. Datagrams too short to clear are dropped.
    inner_->Start([key = key_, sink = std::move(sink)](std::span<const std::uint8_t> datagram) {
      auto clear = hysteria2::Deobfuscate(key, {reinterpret_cast<const char*>(datagram.data()), datagram.size()});
      if (clear) sink({reinterpret_cast<const std::uint8_t*>(clear->data()), clear->size()});
    });
  }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<quic::DatagramPath> inner_;
  std::string key_;
};

using PathOpener = std::function<Task<base::Result<std::shared_ptr<quic::DatagramPath>>>(std::uint16_t port)>;

// Moves to another of the server's ports every interval: the new path
// takes the sends, the one before keeps receiving until the next move.
class HoppingPath final : public quic::DatagramPath, public std::enable_shared_from_this<HoppingPath> {
 public:
  HoppingPath(net::Executor executor, std::shared_ptr<quic::DatagramPath> first, PathOpener opener,
              std::vector<std::pair<std::uint16_t, std::uint16_t>> ports, std::chrono::nanoseconds interval,
              std::chrono::nanoseconds interval_max)
      : executor_(executor),
        current_(std::move(first)),
        opener_(std::move(opener)),
        ports_(std::move(ports)),
        interval_(interval),
        interval_max_(interval_max),
        timer_(executor) {}
  bool Send(std::span<const std::uint8_t> datagram) override { return current_->Send(datagram); }
  std::size_t SendSegments(std::span<const std::uint8_t> data, std::size_t segment) override {
    return current_->SendSegments(data, segment);
  }
  Task<void> WaitWritable() override {
    // Hop may replace `current_` during the wait, and a later move drops the old path; the local
    // copy keeps it alive until the wait ends.
    auto path = current_;
    co_await path->WaitWritable();
  }
  // Every port is on the same host.
  std::size_t KnownMaxDatagram() const override { return current_->KnownMaxDatagram(); }
  // Keeps the sink as well as passing it on, because Hop starts every later path with it. This
  // must therefore run before BeginHopping.
  void Start(std::function<void(std::span<const std::uint8_t>)> sink) override {
    sink_ = std::move(sink);
    current_->Start(sink_);
  }
  // QUIC does not let a connection change its path before the handshake
  // is done, so the moves begin once it is.
  void BeginHopping() { asio::co_spawn(executor_, Hop(shared_from_this()), asio::detached); }
  // The flag is set before the timer is cancelled, since Hop tells a close from an elapsed
  // interval by the flag alone. A path still being opened is not known here; Hop closes that one
  // itself.
  void Close() override {
    closed_ = true;
    timer_.cancel();
    current_->Close();
    if (previous_) previous_->Close();
  }

  // Draws from all ranges as if they were one list, so a wide range is chosen more often. Ranges
  // include both ends, and the list must not be empty. With 443-443 and 5000-5009 there are 11
  // ports: a pick of 4 passes the first range, becomes 3 and gives 5003.
  static std::uint16_t PickPort(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& ports) {
    std::size_t total = 0;
    for (auto [first, last] : ports) total += std::size_t(last - first) + 1;
    std::size_t pick = RandomBetween(0, total - 1);
    for (auto [first, last] : ports) {
      std::size_t size = std::size_t(last - first) + 1;
      if (pick < size) return static_cast<std::uint16_t>(first + pick);
      pick -= size;
    }
    return ports.front().first;
  }

 private:
  // Static, with a shared_ptr of its own, so that the object outlives each suspension. The loop
  // runs until Close sets `closed_`.
  static Task<void> Hop(std::shared_ptr<HoppingPath> self) {
    while (!self->closed_) {
      auto wait = self->interval_;
      // Without a larger maximum the interval is fixed; with one, a new wait is drawn for every
      // move.
      if (self->interval_max_ > wait) {
        wait = std::chrono::nanoseconds(RandomBetween(static_cast<std::size_t>(wait.count()),
                                                      static_cast<std::size_t>(self->interval_max_.count())));
      }
      self->timer_.expires_after(wait);
      co_await self->timer_.async_wait(kTuple);
      if (self->closed_) co_return;
      auto next = co_await self->opener_(PickPort(self->ports_));
      // Close may have run while the opener was suspended, and it could not reach the path just
      // opened.
      if (self->closed_) {
        if (next) (*next)->Close();
        co_return;
      }
      if (!next) continue;  // stays on the port it has
      (*next)->Start(self->sink_);
      // By now the new path is receiving, so sends can move to it. After moves from A to B to C, C
      // sends, B still receives packets that are under way, and A is closed.
      if (self->previous_) self->previous_->Close();
      self->previous_ = std::exchange(self->current_, *next);
    }
  }

  net::Executor executor_;
  std::shared_ptr<quic::DatagramPath> current_;
  // Null until the first move.
  std::shared_ptr<quic::DatagramPath> previous_;
  PathOpener opener_;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ports_;
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds interval_max_;
  std::function<void(std::span<const std::uint8_t>)> sink_;
  asio::steady_timer timer_;
  bool closed_ = false;
};

class UdpSession;

// One authenticated QUIC connection and the UDP sessions on it.
struct Session {
  std::shared_ptr<quic::Connection> connection;
  // Taken from the server's answer to the authentication; ListenPacket refuses when it is false.
  bool udp = false;
  std::uint32_t next_udp_session = 1;
  // Does not own the sessions. Each UdpSession adds itself in its constructor and removes itself
  // in Close, which its destructor also calls, so no pointer here outlives its object.
  std::map<std::uint32_t, UdpSession*> udp_sessions;
};

// One UDP association on the shared connection. SendTo splits packets with Fragment; the
// connection's datagram sink hands incoming ones to Deliver, which joins and queues them for
// ReceiveFrom. `arrived_` serves as a signal: it is set to the end of time, and cancelling it
// wakes the reader.
class UdpSession final : public net::PacketConn {
 public:
  UdpSession(std::shared_ptr<Session> session, std::uint32_t id, net::Executor executor)
      : session_(std::move(session)), id_(id), executor_(executor), arrived_(executor, Clock::time_point::max()) {
    session_->udp_sessions[id_] = this;
  }
  ~UdpSession() override { Close(); }
  net::Executor GetExecutor() override { return executor_; }

  Task<net::IoResult> SendTo(asio::const_buffer payload, const net::Destination& to) override {
    if (closed_ || session_->connection->Closed()) co_return net::IoResult{asio::error::connection_aborted, 0};
    hysteria2::UdpMessage message;
    message.session = id_;
    // All fragments of a packet share this id, by which the receiver groups them. It wraps from
    // 65535 to 0.
    message.packet = next_packet_++;
    message.address = to.ToString();
    message.payload.assign(static_cast<const char*>(payload.data()), payload.size());
    auto pieces = hysteria2::Fragment(message, session_->connection->MaxDatagramPayload());
    if (pieces.empty()) co_return net::IoResult{asio::error::message_size, 0};
    for (auto& piece : pieces) session_->connection->SendDatagram(std::move(piece));
    // Success means that the pieces were handed to the connection, not that they arrived.
    co_return net::IoResult{{}, payload.size()};
  }

  Task<net::IoResult> ReceiveFrom(asio::mutable_buffer payload, net::Destination& from) override {
    // Packets already queued are still handed out after a close; the error comes once the queue is
    // empty. The loop checks again after each wake, because Close and Deliver wake it in the same
    // way.
    while (queue_.empty()) {
      if (closed_ || session_->connection->Closed()) co_return net::IoResult{asio::error::connection_aborted, 0};
      arrived_.expires_at(Clock::time_point::max());
      co_await arrived_.async_wait(kTuple);
    }
    auto [source, data] = std::move(queue_.front());
    queue_.pop_front();
    from = source;
    // A buffer smaller than the packet gets its beginning, and the rest is dropped, as on a UDP
    // socket.
    std::size_t n = std::min(payload.size(), data.size());
    std::memcpy(payload.data(), data.data(), n);
    co_return net::IoResult{{}, n};
  }

  // May be called more than once. Leaving the map stops further deliveries, and the cancel wakes a
  // waiting ReceiveFrom, which then sees `closed_`.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    session_->udp_sessions.erase(id_);
    arrived_.cancel();
  }

  void Deliver(hysteria2::UdpMessage message) {
    if (message.fragments > 1) {
      auto& parts = fragments_[message.packet];
      // A new entry has no parts yet. Another count under the same id means that the id now
      // belongs to a different packet, so what was collected is discarded.
      if (parts.size() != message.fragments) parts.assign(message.fragments, std::nullopt);
      parts[message.fragment] = std::move(message.payload);
      if (std::any_of(parts.begin(), parts.end(), [](const auto& p) { return !p; })) {
        // A lost fragment would keep its packet here for good, so beyond 64 unfinished packets the
        // one with the lowest id is dropped.
        if (fragments_.size() > 64) fragments_.erase(fragments_.begin());
        return;
      }
      message.payload.clear();
      // Joins by index, so the order of arrival does not matter: fragments that came as 2, 0, 1
      // are joined as 0, 1, 2.
      for (auto& p : parts) message.payload += *p;
      fragments_.erase(message.packet);
    }
    auto source = net::ParseDestination(message.address);
    if (!source) return;
    // At most 512 packets wait for a reader. When the queue is full the oldest makes room for the
    // new one.
    if (queue_.size() >= 512) queue_.pop_front();
    queue_.emplace_back(*source, std::move(message.payload));
    arrived_.cancel();
  }

 private:
  std::shared_ptr<Session> session_;
  std::uint32_t id_;
  net::Executor executor_;
  std::uint16_t next_packet_ = 0;
  std::deque<std::pair<net::Destination, std::string>> queue_;
  std::map<std::uint16_t, std::vector<std::optional<std::string>>> fragments_;
  asio::steady_timer arrived_;
  bool closed_ = false;
};

// The outbound itself. All its TCP streams and UDP associations share one authenticated
// connection, which CurrentSession makes on first use and replaces on the next call after it has
// closed.
class Hysteria2 final : public net::Outbound {
 public:
  Hysteria2(Services& services, const OutboundOptions& options, std::shared_ptr<const Hysteria2Options> hy)
      : services_(services),
        options_(options),
        hy_(std::move(hy)),
        connecting_(std::make_shared<asio::steady_timer>(services.Executor())) {}
  ~Hysteria2() override { Close(); }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    connecting_->cancel();
    // Waiters in CurrentSession hold their own reference to the timer, so it lasts until they have
    // woken and seen `closed_`.
    connecting_.reset();
    if (!session_) return;
    // Walks a copy, because each conn->Close() erases its entry from the session's map.
    auto udp = session_->udp_sessions;
    for (auto& [id, conn] : udp) conn->Close();
    session_->connection->Close();
    session_.reset();
  }
  const std::string& Tag() const override { return options_.tag; }
  const std::string& Type() const override { return options_.type; }
  std::vector<std::string> Networks() const override {
    std::vector<std::string> networks;
    if (hy_->server.tcp) networks.emplace_back(net::kNetworkTCP);
    if (hy_->server.udp) networks.emplace_back(net::kNetworkUDP);
    return networks;
  }

  Task<base::Result<std::unique_ptr<net::Stream>>> Dial(net::Destination destination) override {
    if (!hy_->server.tcp) co_return base::Fail(NetworkRefusal("hysteria2", net::kNetworkTCP));
    // Taken before CurrentSession, so the time spent connecting comes off what OpenStream has
    // left.
    auto deadline = std::chrono::steady_clock::now() + ConnectTimeout(options_);
    auto session = co_await CurrentSession();
    if (!session) co_return base::Fail(session.error());
    auto opened = co_await (*session)->connection->OpenStream(deadline);
    if (!opened) co_return base::Fail(base::Wrap(opened.error(), "hysteria2"));
    std::shared_ptr<net::Stream> stream = std::move(*opened);
    // Closing the stream ends a pending read or write with an error; Expired then tells a timeout
    // from other failures. The callback shares ownership of the stream, so it cannot be left with
    // a dangling one.
    net::Watchdog watchdog(services_.Executor(), ConnectTimeout(options_), [stream] { stream->Close(); });
    std::string request = hysteria2::TcpRequest(destination.ToString(), RandomBetween(64, 512));
    auto written = co_await stream->Write(asio::buffer(request));
    if (written.ec) co_return base::Fail(base::Wrap(net::NetError("write", written.ec), "hysteria2"));
    net::HandshakeReader reader(*stream);
    auto status = co_await reader.ReadByte();
    base::Result<std::string> message = base::Fail(base::Error::New("no answer"));
    // Collects the first failure of the three reads (status, message, padding), so that one check
    // below covers them all. The padding is read only to get past it to the proxied data.
    base::Result<std::string> padding = base::Fail(base::Error::New("no answer"));
    if (!status) {
      padding = base::Fail(status.error());
    } else {
      message = co_await ReadVarintBytes(reader);
      if (!message) {
        padding = base::Fail(message.error());
      } else {
        padding = co_await ReadVarintBytes(reader);
      }
    }
    if (!padding) {
      stream->Close();
      co_return base::Fail(watchdog.Expired() ? base::Error::New("hysteria2: the server did not answer in time")
                                              : base::Wrap(padding.error(), "hysteria2: reading the answer"));
    }
    // Has to come before the stream is handed out, or the watchdog would later close a working
    // connection.
    watchdog.Disarm();
    if (*status != 0) {
      stream->Close();
      co_return base::Fail(base::Errorf("hysteria2: the server refused %s: %s", destination.ToString(), *message));
    }
    // The reader may have taken in bytes beyond the answer. They belong to the destination's data,
    // so PrefixedStream returns them ahead of the stream.
    std::string rest = reader.TakeRest();
    if (rest.empty()) co_return std::unique_ptr<net::Stream>(std::make_unique<SharedStream>(stream));
    co_return std::unique_ptr<net::Stream>(std::make_unique<net::PrefixedStream>(stream, std::move(rest)));
  }

  // The destination is not used: SendTo puts an address on each packet.
  Task<base::Result<std::unique_ptr<net::PacketConn>>> ListenPacket(net::Destination) override {
    if (!hy_->server.udp) co_return base::Fail(NetworkRefusal("hysteria2", net::kNetworkUDP));
    auto session = co_await CurrentSession();
    if (!session) co_return base::Fail(session.error());
    if (!(*session)->udp) co_return base::Fail(base::Error::New("hysteria2: the server does not relay UDP"));
    auto& s = **session;
    std::uint32_t id = s.next_udp_session++;
    co_return std::unique_ptr<net::PacketConn>(std::make_unique<UdpSession>(*session, id, services_.Executor()));
  }

 private:
  // Lets the caller have a unique_ptr to a stream whose ownership is shared with the watchdog's
  // callback.
  class SharedStream final : public net::Stream {
   public:
    explicit SharedStream(std::shared_ptr<net::Stream> inner) : inner_(std::move(inner)) {}
    net::Executor GetExecutor() override { return inner_->GetExecutor(); }
    Task<net::IoResult> ReadSome(asio::mutable_buffer b) override { co_return co_await inner_->ReadSome(b); }
    Task<net::IoResult> Write(asio::const_buffer b) override { co_return co_await inner_->Write(b); }
    Task<bool> ShutdownWrite() override { co_return co_await inner_->ShutdownWrite(); }
    void Close() override { inner_->Close(); }

   private:
    std::shared_ptr<net::Stream> inner_;
  };

  // Reads a varint length and then that many bytes. The first byte tells how much of the length is
  // still to come: 0x40 calls for one byte more.
  static Task<base::Result<std::string>> ReadVarintBytes(net::HandshakeReader& reader) {
    auto first = co_await reader.ReadByte();
    if (!first) co_return base::Fail(first.error());
    std::string encoded(1, static_cast<char>(*first));
    std::size_t length = std::size_t(1) << (*first >> 6);
    if (length > 1) {
      auto more = co_await reader.ReadExactly(length - 1);
      if (!more) co_return base::Fail(more.error());
      encoded += *more;
    }
    auto value = hysteria2::ReadVarint(encoded);
    // A varint can announce almost 2^62 bytes; the cap bounds what the reader is asked to collect.
    if (!value || value->first > 65536) co_return base::Fail(base::Error::New("malformed answer"));
    if (value->first == 0) co_return std::string();
    co_return co_await reader.ReadExactly(static_cast<std::size_t>(value->first));
  }

  // The live session, or a new one when there is none; one connect at a
  // time, the others wait for it.
  Task<base::Result<std::shared_ptr<Session>>> CurrentSession() {
    // Checked again after every wake, as another waiter may have started the next attempt first.
    // Nothing suspends between leaving this loop and setting the flag.
    while (connecting_busy_ && !closed_) {
      // Shared: the wait may outlive Close, which lets the timer go.
      auto wake = connecting_;
      wake->expires_at(Clock::time_point::max());
      co_await wake->async_wait(kTuple);
    }
    if (closed_) co_return base::Fail(base::Error::New("hysteria2: the outbound is closed"));
    if (session_ && !session_->connection->Closed()) co_return session_;
    connecting_busy_ = true;
    auto made = co_await Connect();
    // Cleared before the waiters are woken, so the first to run finds the way free: it takes the
    // new session or, if this attempt failed, starts its own.
    connecting_busy_ = false;
    if (connecting_) connecting_->cancel();
    if (!made) co_return base::Fail(made.error());
    // Close may have run during Connect, before `session_` was set, so it could not close this
    // connection.
    if (closed_) {
      (*made)->connection->Close();
      co_return base::Fail(base::Error::New("hysteria2: the outbound is closed"));
    }
    session_ = *made;
    co_return session_;
  }

  // Static, with its own copies: the hopping path calls it as long as the
  // connection lives, which may be longer than this outbound.
  static Task<base::Result<std::shared_ptr<quic::DatagramPath>>> OpenPath(Services& services_, OutboundOptions options_,
                                                                          std::shared_ptr<const Hysteria2Options> hy_,
                                                                          std::uint16_t port) {
    const auto& server = hy_->server.server;
    std::shared_ptr<quic::DatagramPath> path;
    if (!options_.detour.empty()) {
      // Through a detour the server is addressed by its host name. Otherwise the name is looked up
      // here, again for each hop, and the first address is used.
      net::Destination peer{server.host, port};
      auto conn = co_await ListenPacketThrough(services_, options_.detour, options_.domain_resolver, peer);
      if (!conn) {
        co_return base::Fail(base::Wrap(
            conn.error(), base::Sprintf("hysteria2: QUIC needs UDP through the detour %q", options_.detour)));
      }
      path = quic::PacketConnPath(std::move(*conn), peer);
    } else {
      auto addresses = co_await services_.Lookup(server.host, options_.domain_resolver);
      if (!addresses) co_return base::Fail(base::Wrap(addresses.error(), "hysteria2"));
      if (addresses->empty()) co_return base::Fail(base::Errorf("hysteria2: no address for %s", server.host));
      auto opened = quic::UdpSocketPath(services_.Executor(), addresses->front(), port);
      if (!opened) co_return base::Fail(base::Wrap(opened.error(), "hysteria2"));
      path = *opened;
    }
    if (!hy_->salamander.empty()) path = std::make_shared<SalamanderPath>(path, hy_->salamander);
    co_return path;
  }

  // Builds the path, makes the QUIC connection over it, authenticates with an HTTP request and
  // only then creates the Session. It leaves `session_` alone; storing the result is up to
  // CurrentSession.
  Task<base::Result<std::shared_ptr<Session>>> Connect() {
    std::uint16_t port = hy_->server.server.port;
    // With port ranges set, the first port is drawn from them too, and the server's single port is
    // not used.
    if (!hy_->ports.empty()) port = HoppingPath::PickPort(hy_->ports);
    auto first = co_await OpenPath(services_, options_, hy_, port);
    if (!first) co_return base::Fail(first.error());
    std::shared_ptr<quic::DatagramPath> path = *first;
    std::shared_ptr<HoppingPath> hopping;
    if (!hy_->ports.empty()) {
      // Captures copies of the options instead of `this`, but `services` by reference, so the
      // services must outlive the connection.
      PathOpener opener = [&services = services_, options = options_, hy = hy_](std::uint16_t next) {
        return OpenPath(services, options, hy, next);
      };
      hopping = std::make_shared<HoppingPath>(services_.Executor(), path, std::move(opener), hy_->ports,
                                              hy_->hop_interval, hy_->hop_interval_max);
      path = hopping;
    }
    // Create refuses options without TLS, which is what allows this dereference.
    const auto& tls = *hy_->server.tls;
    quic::ClientConfig config;
    config.server_name = tls.server_name;
    config.disable_sni = tls.disable_sni;
    config.insecure = tls.insecure;
    config.alpn = tls.alpn.empty() ? std::vector<std::string>{"h3"} : tls.alpn;
    config.certificate_pem = tls.certificate_pem;
    config.certificate_public_key_sha256 = tls.certificate_public_key_sha256;
    config.client_certificate_pem = tls.client_certificate_pem;
    config.client_key_pem = tls.client_key_pem;
    config.datagrams = true;
    config.handshake_timeout = ConnectTimeout(options_);
    // A handshake timeout above zero takes the place of the general connect timeout.
    if (hy_->server.handshake_timeout > std::chrono::nanoseconds::zero()) {
      config.handshake_timeout = hy_->server.handshake_timeout;
    }
    auto connected = co_await quic::Connection::Connect(services_.Executor(), path, std::move(config));
    if (!connected) co_return base::Fail(base::Wrap(connected.error(), "hysteria2"));
    auto connection = *connected;
    std::vector<std::pair<std::string, std::string>> headers = {
        {":method", "POST"},
        {":scheme", "https"},
        {":authority", "hysteria"},
        {":path", "/auth"},
        {"hysteria-auth", hy_->password},
        {"hysteria-cc-rx", std::to_string(hy_->down_bytes)},
        {"hysteria-padding", Padding(RandomBetween(256, 2048))},
    };
    auto response = co_await connection->Request(std::move(headers));
    if (!response) {
      connection->Close();
      co_return base::Fail(base::Wrap(response.error(), "hysteria2: authentication"));
    }
    if (response->status != kStatusOk) {
      connection->Close();
      co_return base::Fail(
          base::Errorf("hysteria2: authentication failed (the server answered HTTP status %d)", response->status));
    }
    auto session = std::make_shared<Session>();
    session->connection = connection;
    session->udp = response->headers["hysteria-udp"] == "true";
    // The send rate: the server's receive rate, capped by ours; "auto", or
    // no figure on either side, leaves it to congestion control.
    const std::string& server_rx = response->headers["hysteria-cc-rx"];
    std::uint64_t rate = 0;
    // Zero means no figure. With ours 10 and the server's 5 the rate is 5; with 10 and 20 it is
    // 10; with 0 and 5 it is 5. A value that does not parse counts as 0, so ours stands.
    if (server_rx != "auto") {
      auto parsed = base::ParseUint(server_rx, 10, 64);
      std::uint64_t server_rate = parsed ? *parsed : 0;
      rate = hy_->up_bytes;
      if (server_rate > 0 && (rate == 0 || server_rate < rate)) rate = server_rate;
    }
    connection->SetSendRate(rate);
    if (hopping) hopping->BeginHopping();
    // The session owns the connection and the connection keeps this callback; a strong reference
    // would close the circle and neither would be freed.
    std::weak_ptr<Session> weak = session;
    connection->SetDatagramSink([weak](std::string_view datagram) {
      auto s = weak.lock();
      if (!s) return;
      auto message = hysteria2::ParseUdpMessage(datagram);
      if (!message) return;
      // Datagrams for an association that has already closed find no entry and are dropped.
      auto it = s->udp_sessions.find(message->session);
      if (it != s->udp_sessions.end()) it->second->Deliver(std::move(*message));
    });
    co_return session;
  }

  Services& services_;
  OutboundOptions options_;
  std::shared_ptr<const Hysteria2Options> hy_;
  std::shared_ptr<Session> session_;
  // Used as a signal, like `arrived_` in UdpSession: callers wait on it while another one
  // connects. Null after Close.
  std::shared_ptr<asio::steady_timer> connecting_;
  bool connecting_busy_ = false;
  bool closed_ = false;
};

// The cast is unchecked and relies on `options.typed` having been made for this outbound type.
// Unsupported settings and missing TLS are refused here, before anything connects.
base::Result<std::shared_ptr<net::Outbound>> Create(Services& services, const OutboundOptions& options) {
  auto typed = std::static_pointer_cast<const Hysteria2Options>(options.typed);
  if (auto err = CheckFeatures(typed->server, "hysteria2")) return base::Fail(err);
  if (!typed->server.tls) return base::Fail(base::Error::New("hysteria2: TLS must be enabled"));
  return std::shared_ptr<net::Outbound>(std::make_shared<Hysteria2>(services, options, typed));
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::outbound

// C linkage keeps the name unmangled, so that a loader can find it by its plain symbol. The table
// is static, so the pointer stays valid after the return.
extern "C" const wrenmoor::proxy::engine::outbound::OutboundModule* wrenmoor_outbound_hysteria2() {
  static constexpr wrenmoor::proxy::engine::outbound::OutboundModule kModule{
      .create = wrenmoor::proxy::engine::outbound::Create};
  return &kModule;
}
