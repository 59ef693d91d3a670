#include "proxy/engine/quic/quic.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/udp.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>

#include "base/random.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "proxy/engine/crypto/aead.h"
#include "proxy/engine/net/tcp.h"

// GnuTLS would otherwise initialize itself when it is loaded, which every
// process that links the engine pays for in resident memory even when no QUIC
// node is ever used; InitTlsLibrary does it on the first QUIC connection.
extern "C" {
GNUTLS_SKIP_GLOBAL_INIT
}

namespace wrenmoor::proxy::engine::quic {

base::Error InitTlsLibrary() {
  static const int status = gnutls_global_init();
  if (status < 0) return base::Errorf("tls: cannot initialize GnuTLS: %s", gnutls_strerror(status));
  return {};
}

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using net::Task;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxPacket = 1452;
// The largest packet QUIC may send to a peer whose path is known to take
// more (the transport parameter's ceiling).
constexpr std::size_t kLargestPacket = 65527;
// Packets of one size handed to the kernel at once (UDP GSO), well within
// its 64 segments and the 64 KiB of one IP packet.
constexpr std::size_t kBatch = 32;
constexpr std::size_t kBatchBytes = 65000;
constexpr std::uint64_t kStreamWindow = 8 << 20;
constexpr std::uint64_t kConnectionWindow = 32 << 20;
// Bytes a stream holds unacknowledged before its writer waits.
constexpr std::uint64_t kStreamSendBuffer = 4 << 20;
// The room a stream's send chunk is made with, and how many acknowledged
// chunks the connection keeps for the next writes: fresh memory for every
// chunk costs page faults, and giving it back costs the system calls that
// trim the heap.
constexpr std::size_t kChunkRoom = 64 << 10;
constexpr std::size_t kSpareChunks = 2 * kStreamSendBuffer / kChunkRoom;

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

class SocketPath final : public DatagramPath, public std::enable_shared_from_this<SocketPath> {
 public:
  SocketPath(udp::socket socket, std::size_t known_max) : socket_(std::move(socket)), known_max_(known_max) {}
  std::size_t KnownMaxDatagram() const override { return known_max_; }
  bool Send(std::span<const std::uint8_t> datagram) override {
    ssize_t n = ::send(socket_.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return true;
    return !WouldBlock();
  }
  // One call for all of them, the kernel cutting them apart (UDP GSO),
  // where it can.
  std::size_t SendSegments(std::span<const std::uint8_t> data, std::size_t segment) override {
    if (!segmenting_ || data.size() <= segment) return DatagramPath::SendSegments(data, segment);
    iovec io{const_cast<std::uint8_t*>(data.data()), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(header), &size, sizeof size);
    if (::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return data.size();
    if (WouldBlock()) return 0;
    // A kernel or device without segmentation: one by one from now on.
    if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
      segmenting_ = false;
      return DatagramPath::SendSegments(data, segment);
    }
    return data.size();  // refused or unreachable: lost datagrams to QUIC
  }
  Task<void> WaitWritable() override {
    auto self = shared_from_this();
    co_await socket_.async_wait(udp::socket::wait_write, kTuple);
  }
  void Start(std::function<void(std::span<const std::uint8_t>)> sink) override {
    asio::co_spawn(socket_.get_executor(), Receive(shared_from_this(), std::move(sink)), asio::detached);
  }
  void Close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  static Task<void> Receive(std::shared_ptr<SocketPath> self, std::function<void(std::span<const std::uint8_t>)> sink) {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      auto [ec, n] = co_await self->socket_.async_receive(asio::buffer(buffer), kTuple);
      if (ec == asio::error::operation_aborted || !self->socket_.is_open()) co_return;
      if (!ec) sink({buffer.data(), n});
      // Whatever else is waiting, without going back to the reactor.
      for (int i = 0; i < 64 && self->socket_.is_open(); ++i) {
        ssize_t more = ::recv(self->socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (more < 0) break;
        sink({buffer.data(), static_cast<std::size_t>(more)});
      }
    }
  }
  // A refused or unreachable port is a lost datagram to QUIC; a full
  // buffer is a wait.
  static bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS; }

  udp::socket socket_;
  std::size_t known_max_;
  bool segmenting_ = true;
};

class ConnPath final : public DatagramPath, public std::enable_shared_from_this<ConnPath> {
 public:
  ConnPath(std::unique_ptr<net::PacketConn> conn, net::Destination peer)
      : conn_(std::move(conn)), peer_(std::move(peer)), wake_(conn_->GetExecutor(), Clock::time_point::max()) {}
  bool Send(std::span<const std::uint8_t> datagram) override {
    if (closed_) return true;
    if (queue_.size() >= 256) return false;
    queue_.emplace_back(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(conn_->GetExecutor(), Write(shared_from_this()), asio::detached);
    }
    return true;
  }
  Task<void> WaitWritable() override {
    auto self = shared_from_this();
    while (!closed_ && queue_.size() >= 256) co_await wake_.async_wait(kTuple);
  }
  void Start(std::function<void(std::span<const std::uint8_t>)> sink) override {
    asio::co_spawn(conn_->GetExecutor(), Receive(shared_from_this(), std::move(sink)), asio::detached);
  }
  void Close() override {
    closed_ = true;
    conn_->Close();
    wake_.cancel();
  }

 private:
  static Task<void> Write(std::shared_ptr<ConnPath> self) {
    while (!self->queue_.empty() && !self->closed_) {
      std::string datagram = std::move(self->queue_.front());
      self->queue_.pop_front();
      self->wake_.cancel();
      auto sent = co_await self->conn_->SendTo(asio::buffer(datagram), self->peer_);
      if (sent.ec && sent.ec != asio::error::connection_refused) break;
    }
    self->writing_ = false;
  }
  static Task<void> Receive(std::shared_ptr<ConnPath> self, std::function<void(std::span<const std::uint8_t>)> sink) {
    std::vector<std::uint8_t> buffer(65536);
    while (!self->closed_) {
      net::Destination from;
      auto got = co_await self->conn_->ReceiveFrom(asio::buffer(buffer), from);
      if (self->closed_) co_return;
      if (got.ec && got.ec != asio::error::connection_refused) co_return;
      if (!got.ec) sink({buffer.data(), got.bytes});
    }
  }
  std::unique_ptr<net::PacketConn> conn_;
  net::Destination peer_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closed_ = false;
  asio::steady_timer wake_;
};

}  // namespace

std::size_t DatagramPath::SendSegments(std::span<const std::uint8_t> data, std::size_t segment) {
  std::size_t taken = 0;
  while (taken < data.size()) {
    std::size_t n = std::min(segment, data.size() - taken);
    if (!Send(data.subspan(taken, n))) break;
    taken += n;
  }
  return taken;
}

std::shared_ptr<DatagramPath> PacketConnPath(std::unique_ptr<net::PacketConn> conn, net::Destination peer) {
  return std::make_shared<ConnPath>(std::move(conn), std::move(peer));
}

base::Result<std::shared_ptr<DatagramPath>> UdpSocketPath(net::Executor executor, const asio::ip::address& address,
                                                          std::uint16_t port) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  udp::endpoint peer(address, port);
  socket.open(peer.protocol(), ec);
  if (!ec) socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  if (!ec) socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  if (!ec) socket.connect(peer, ec);
  if (ec) return base::Fail(net::NetError("udp", ec));
  // To a loopback address the kernel's MTU is that of the whole way.
  std::size_t known_max = 0;
  if (address.is_loopback()) {
    int mtu = 0;
    socklen_t length = sizeof mtu;
    bool v4 = address.is_v4();
    int level = v4 ? IPPROTO_IP : IPPROTO_IPV6;
    int name = v4 ? IP_MTU : IPV6_MTU;
    std::size_t headers = v4 ? 28 : 48;
    // Nor more than the length fields allow: IPv4's counts its header too.
    std::size_t ceiling = v4 ? 65535 - 28 : 65535 - 8;
    if (::getsockopt(socket.native_handle(), level, name, &mtu, &length) == 0 &&
        static_cast<std::size_t>(mtu) > headers) {
      known_max = std::min({static_cast<std::size_t>(mtu) - headers, ceiling, kLargestPacket});
    }
  }
  return std::shared_ptr<DatagramPath>(std::make_shared<SocketPath>(std::move(socket), known_max));
}

namespace {

struct StreamState {
  explicit StreamState(net::Executor executor, std::int64_t stream_id)
      : id(stream_id), readable(executor, Clock::time_point::max()), writable(executor, Clock::time_point::max()) {}
  std::int64_t id;
  std::string received;
  std::size_t read_at = 0;
  bool fin_received = false;
  bool failed = false;
  // Sent data is kept until the peer acknowledges it.
  std::deque<std::string> chunks;
  std::uint64_t chunks_base = 0;  // the stream offset of chunks.front()
  std::uint64_t queued = 0;       // every byte handed to Write
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  bool blocked = false;
  bool closed = false;
  asio::steady_timer readable;
  asio::steady_timer writable;
};

}  // namespace

struct Connection::State {
  explicit State(net::Executor ex)
      : executor(ex),
        event(ex, Clock::time_point::max()),
        expiry(ex, Clock::time_point::max()),
        pacer(ex, Clock::time_point::max()) {}
  ~State() {
    if (h3) nghttp3_conn_del(h3);
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }

  net::Executor executor;
  std::weak_ptr<Connection> owner;
  ClientConfig config;
  std::shared_ptr<DatagramPath> path;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t credentials = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  ngtcp2_path_storage path_storage{};
  sockaddr_in fake_local{};
  sockaddr_in fake_remote{};
  nghttp3_conn* h3 = nullptr;

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::vector<std::string> spare_chunks;  // empty, with their room
  std::int64_t next_stream_hint = -1;
  std::deque<std::string> datagrams;
  std::function<void(std::string_view)> datagram_sink;

  asio::steady_timer event;  // handshake, requests and stream credit
  // The timers of OpenStream calls waiting for stream credit.
  std::vector<asio::steady_timer*> credit_waiters;
  asio::steady_timer expiry;  // ngtcp2's timers
  bool expiry_armed = false;
  ngtcp2_tstamp expiry_at = 0;
  asio::steady_timer pacer;  // the send rate
  bool handshake_done = false;
  bool closed = false;
  base::Error close_reason;
  bool flush_posted = false;
  bool waiting_writable = false;
  std::string pending_packets;  // what the path could not take, of pending_segment bytes each
  std::size_t pending_segment = 0;
  std::string alpn_list;
  // Packets written and not sent yet, all of batch_segment bytes but the
  // last.
  std::size_t packet_size = kMaxPacket;  // the largest packet this path takes
  std::vector<std::uint8_t> batch;
  std::size_t batch_size = 0;
  std::size_t batch_count = 0;
  std::size_t batch_segment = 0;

  std::uint64_t rate = 0;
  double tokens = 0;
  Clock::time_point refilled = Clock::now();
  bool pacer_armed = false;

  std::int64_t request_stream = -1;
  Http3Response response;
  bool response_done = false;

  void Fail(base::Error reason) {
    if (closed) return;
    closed = true;
    close_reason = std::move(reason);
    event.cancel();
    WakeCreditWaiters();
    expiry.cancel();
    pacer.cancel();
    for (auto& [id, stream] : streams) {
      stream->failed = true;
      stream->readable.cancel();
      stream->writable.cancel();
    }
    if (path) path->Close();
  }

  void WakeCreditWaiters() {
    for (auto* waiter : credit_waiters) waiter->cancel();
  }

  void FailLib(std::string_view what, int code) {
    std::string reason = base::Sprintf("quic %s: %s", what, ngtcp2_strerror(code));
    if (code == NGTCP2_ERR_CRYPTO) {
      auto alert = ngtcp2_conn_get_tls_alert(conn);
      reason = base::Sprintf("quic %s: tls alert %s", what,
                             gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert)));
    }
    Fail(base::Error::New(reason));
  }

  void ScheduleFlush() {
    if (flush_posted || closed) return;
    flush_posted = true;
    asio::post(executor, [weak = owner] {
      if (auto self = weak.lock()) {
        self->state_->flush_posted = false;
        self->state_->Flush();
      }
    });
  }

  std::shared_ptr<StreamState> NextSendable() {
    if (streams.empty()) return nullptr;
    // Round robin from the stream after the last one served.
    auto it = streams.upper_bound(next_stream_hint);
    for (std::size_t i = 0; i < streams.size(); ++i, ++it) {
      if (it == streams.end()) it = streams.begin();
      auto& s = *it->second;
      if (s.id == request_stream || s.blocked || s.closed) continue;
      if (s.sent < s.queued || (s.fin_wanted && !s.fin_sent)) {
        next_stream_hint = s.id;
        return it->second;
      }
    }
    return nullptr;
  }

  void Refill() {
    auto now = Clock::now();
    double seconds = std::chrono::duration<double>(now - refilled).count();
    refilled = now;
    double burst = std::max<double>(rate / 50.0, 16.0 * kMaxPacket);
    tokens = std::min(burst, tokens + seconds * static_cast<double>(rate));
  }

  void ArmPacer() {
    if (pacer_armed) return;
    pacer_armed = true;
    double missing = static_cast<double>(kMaxPacket) - tokens;
    auto wait = std::chrono::nanoseconds(static_cast<std::int64_t>(missing / static_cast<double>(rate) * 1e9) + 1);
    pacer.expires_after(std::max<std::chrono::nanoseconds>(wait, std::chrono::microseconds(200)));
    pacer.async_wait([weak = owner](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      self->state_->pacer_armed = false;
      self->state_->Flush();
    });
  }

  void ArmExpiry() {
    if (closed) return;
    ngtcp2_tstamp at = ngtcp2_conn_get_expiry(conn);
    // Most flushes move the deadline later, if at all: the timer set for an
    // earlier one stays, and ngtcp2 finds nothing due when it fires early
    // (then it is set again), which costs less than setting it each time.
    if (expiry_armed && at >= expiry_at) return;
    expiry_armed = true;
    expiry_at = at;
    ngtcp2_tstamp now = Now();
    auto wait = at > now ? std::chrono::nanoseconds(at - now) : std::chrono::nanoseconds(0);
    if (at == UINT64_MAX) wait = std::chrono::hours(1);
    expiry.expires_after(wait);
    expiry.async_wait([weak = owner](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      auto& st = *self->state_;
      st.expiry_armed = false;
      if (st.closed) return;
      int rv = ngtcp2_conn_handle_expiry(st.conn, Now());
      if (rv != 0) {
        st.Fail(base::Error::New(rv == NGTCP2_ERR_IDLE_CLOSE          ? "quic: connection idle"
                                 : rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT ? "quic: handshake timed out"
                                                                      : "quic: timed out"));
        return;
      }
      st.Flush();
    });
  }

  // Where the next packet is written, and the room it has.
  std::uint8_t* NextPacket() { return batch.data() + batch_size; }
  std::size_t NextRoom() const { return std::min(packet_size, batch.size() - batch_size); }

  // Takes the packet of `n` bytes just written at NextPacket; the batch
  // goes when it is full or the packet is short (a longer one could not
  // follow it). False when the path cannot take it now.
  bool Queue(std::size_t n) {
    if (batch_count == 0) batch_segment = n;
    batch_size += n;
    ++batch_count;
    // The peer may take less than the path: packets are then as short as it
    // asks, and more of them fit in one batch.
    std::size_t largest = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    bool short_packet = n < batch_segment || n < largest;
    bool room = batch_count < kBatch && batch_size + largest <= std::min(batch.size(), kBatchBytes);
    if (room && !short_packet) return true;
    return SendBatch();
  }

  bool SendBatch() {
    if (batch_count == 0) return true;
    std::span<const std::uint8_t> packets(batch.data(), batch_size);
    std::size_t taken = path->SendSegments(packets, batch_segment);
    std::size_t segment = batch_segment;
    batch_size = batch_count = 0;
    if (taken == packets.size()) return true;
    pending_packets.assign(reinterpret_cast<const char*>(packets.data()) + taken, packets.size() - taken);
    pending_segment = segment;
    waiting_writable = true;
    asio::co_spawn(
        executor,
        [weak = owner, path = path]() -> Task<void> {
          for (;;) {
            co_await path->WaitWritable();
            auto self = weak.lock();
            if (!self) co_return;
            auto& st = *self->state_;
            if (st.closed) co_return;
            auto rest =
                std::span(reinterpret_cast<const std::uint8_t*>(st.pending_packets.data()), st.pending_packets.size());
            st.pending_packets.erase(0, st.path->SendSegments(rest, st.pending_segment));
            if (!st.pending_packets.empty()) continue;
            st.waiting_writable = false;
            st.Flush();
            co_return;
          }
        },
        asio::detached);
    return false;
  }

  void Account(StreamState& s, std::size_t bytes, bool fin) {
    s.sent += bytes;
    if (fin && s.sent == s.queued) s.fin_sent = true;
  }

  void Flush() {
    if (closed || waiting_writable || !conn) return;
    ngtcp2_tstamp ts = Now();
    for (;;) {
      if (rate > 0) {
        Refill();
        if (tokens < static_cast<double>(kMaxPacket)) {
          ArmPacer();
          break;
        }
      }
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize datalen = -1;
      std::int64_t stream_id = -1;
      int fin = 0;
      ngtcp2_vec vecs[16];
      std::size_t count = 0;
      bool from_h3 = false;
      // Held: a callback during the write may close and drop the stream.
      std::shared_ptr<StreamState> stream;
      if (h3) {
        nghttp3_vec hv[16];
        nghttp3_ssize n = nghttp3_conn_writev_stream(h3, &stream_id, &fin, hv, 16);
        if (n < 0) {
          Fail(base::Errorf("http3: %s", nghttp3_strerror(static_cast<int>(n))));
          return;
        }
        if (stream_id >= 0) {
          from_h3 = true;
          count = static_cast<std::size_t>(n);
          for (std::size_t i = 0; i < count; ++i) vecs[i] = {hv[i].base, hv[i].len};
        }
      }
      if (stream_id < 0 && (stream = NextSendable())) {
        stream_id = stream->id;
        std::uint64_t offset = stream->sent - stream->chunks_base;
        for (auto& chunk : stream->chunks) {
          if (count == 16) break;
          if (offset >= chunk.size()) {
            offset -= chunk.size();
            continue;
          }
          vecs[count++] = {reinterpret_cast<std::uint8_t*>(chunk.data()) + offset, chunk.size() - offset};
          offset = 0;
        }
        fin = stream->fin_wanted && count < 16 ? 1 : 0;
      }
      if (stream_id < 0 && !datagrams.empty()) {
        int accepted = 0;
        ngtcp2_vec dv{reinterpret_cast<std::uint8_t*>(datagrams.front().data()), datagrams.front().size()};
        auto n = ngtcp2_conn_writev_datagram(conn, &path_storage.path, &pi, NextPacket(), NextRoom(), &accepted,
                                             NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &dv, 1, ts);
        if (accepted || n == NGTCP2_ERR_INVALID_ARGUMENT) datagrams.pop_front();
        if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_ARGUMENT) continue;
        if (n < 0) {
          FailLib("write", static_cast<int>(n));
          return;
        }
        if (n == 0) break;
        if (rate > 0) tokens -= static_cast<double>(n);
        if (!Queue(static_cast<std::size_t>(n))) break;
        continue;
      }
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      auto n = ngtcp2_conn_writev_stream(conn, &path_storage.path, &pi, NextPacket(), NextRoom(), &datalen, flags,
                                         stream_id, count ? vecs : nullptr, count, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          if (from_h3) {
            nghttp3_conn_block_stream(h3, stream_id);
          } else if (stream) {
            stream->blocked = true;
          }
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
          if (from_h3) {
            nghttp3_conn_shutdown_stream_write(h3, stream_id);
          } else if (stream) {
            stream->closed = true;
          }
          continue;
        }
        if (n == NGTCP2_ERR_WRITE_MORE) {
          if (from_h3) {
            nghttp3_conn_add_write_offset(h3, stream_id, static_cast<std::size_t>(datalen));
          } else if (stream) {
            Account(*stream, static_cast<std::size_t>(datalen), fin);
          }
          continue;
        }
        FailLib("write", static_cast<int>(n));
        return;
      }
      if (datalen >= 0) {
        if (from_h3) {
          nghttp3_conn_add_write_offset(h3, stream_id, static_cast<std::size_t>(datalen));
        } else if (stream) {
          Account(*stream, static_cast<std::size_t>(datalen), fin);
        }
      }
      if (n == 0) break;
      if (rate > 0) tokens -= static_cast<double>(n);
      if (!Queue(static_cast<std::size_t>(n))) break;
    }
    SendBatch();
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    ArmExpiry();
  }

  void OnDatagram(std::span<const std::uint8_t> data) {
    if (closed) return;
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn, &path_storage.path, &pi, data.data(), data.size(), Now());
    if (rv != 0) {
      if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error error;
        ngtcp2_conn_get_connection_close_error(conn, &error);
        Fail(base::Errorf("quic: closed by the peer (code %d)", static_cast<int>(error.error_code)));
      } else if (rv != NGTCP2_ERR_DISCARD_PKT && rv != NGTCP2_ERR_PROTO) {
        FailLib("read", rv);
      }
      return;
    }
    ScheduleFlush();
  }

  bool IsH3Stream(std::int64_t stream_id) const {
    return h3 && (stream_id == request_stream || (stream_id & 0x2) != 0);
  }

  void Consume(std::int64_t stream_id, std::size_t n) {
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
  }

  // ngtcp2 callbacks.
  static State& Of(void* user_data) { return *static_cast<State*>(user_data); }

  static int OnRecvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                              const std::uint8_t* data, std::size_t datalen, void* user_data, void*) {
    auto& st = Of(user_data);
    bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    if (st.IsH3Stream(stream_id)) {
      auto consumed = nghttp3_conn_read_stream(st.h3, stream_id, data, datalen, fin ? 1 : 0);
      if (consumed < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      st.Consume(stream_id, static_cast<std::size_t>(consumed));
      return 0;
    }
    auto it = st.streams.find(stream_id);
    if (it == st.streams.end()) {
      // Nothing of ours: let the data go.
      st.Consume(stream_id, datalen);
      return 0;
    }
    auto& s = *it->second;
    if (s.read_at > 0 && s.read_at == s.received.size()) {
      s.received.clear();
      s.read_at = 0;
    }
    s.received.append(reinterpret_cast<const char*>(data), datalen);
    if (fin) s.fin_received = true;
    s.readable.cancel();
    return 0;
  }

  static int OnAcked(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t datalen, void* user_data,
                     void*) {
    auto& st = Of(user_data);
    if (st.IsH3Stream(stream_id)) {
      return nghttp3_conn_add_ack_offset(st.h3, stream_id, datalen) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    }
    auto it = st.streams.find(stream_id);
    if (it == st.streams.end()) return 0;
    auto& s = *it->second;
    s.acked += datalen;
    while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= s.acked) {
      s.chunks_base += s.chunks.front().size();
      if (st.spare_chunks.size() < kSpareChunks) {
        s.chunks.front().clear();
        st.spare_chunks.push_back(std::move(s.chunks.front()));
      }
      s.chunks.pop_front();
    }
    s.writable.cancel();
    return 0;
  }

  static int OnStreamClose(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t app_error_code,
                           void* user_data, void*) {
    auto& st = Of(user_data);
    if (st.IsH3Stream(stream_id)) {
      if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) app_error_code = NGHTTP3_H3_NO_ERROR;
      int rv = nghttp3_conn_close_stream(st.h3, stream_id, app_error_code);
      if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
      if (stream_id == st.request_stream && !st.response_done) {
        st.response_done = true;
        st.event.cancel();
      }
      return 0;
    }
    auto it = st.streams.find(stream_id);
    if (it == st.streams.end()) return 0;
    auto& s = *it->second;
    s.closed = true;
    if (!s.fin_received) s.failed = true;
    s.readable.cancel();
    s.writable.cancel();
    st.streams.erase(it);
    return 0;
  }

  static int OnStreamReset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t app_error_code,
                           void* user_data, void*) {
    auto& st = Of(user_data);
    if (st.IsH3Stream(stream_id)) {
      return nghttp3_conn_shutdown_stream_read(st.h3, stream_id) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    }
    (void)app_error_code;
    auto it = st.streams.find(stream_id);
    if (it != st.streams.end()) {
      it->second->failed = true;
      it->second->readable.cancel();
    }
    return 0;
  }

  static int OnExtendStreamData(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
    auto& st = Of(user_data);
    if (st.IsH3Stream(stream_id)) return nghttp3_conn_unblock_stream(st.h3, stream_id) == 0 ? 0 : -1;
    auto it = st.streams.find(stream_id);
    if (it != st.streams.end()) it->second->blocked = false;
    return 0;
  }

  static int OnExtendStreams(ngtcp2_conn*, std::uint64_t, void* user_data) {
    Of(user_data).event.cancel();
    Of(user_data).WakeCreditWaiters();
    return 0;
  }

  static int OnHandshakeCompleted(ngtcp2_conn*, void* user_data) {
    auto& st = Of(user_data);
    st.handshake_done = true;
    st.event.cancel();
    return 0;
  }

  static int OnRecvDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t datalen,
                            void* user_data) {
    auto& st = Of(user_data);
    if (st.datagram_sink) st.datagram_sink({reinterpret_cast<const char*>(data), datalen});
    return 0;
  }

  static void OnRand(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*) {
    base::RandomBytes(dest, destlen);
  }

  static int OnNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    base::RandomBytes(cid->data, cidlen);
    cid->datalen = cidlen;
    base::RandomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

  // nghttp3 callbacks.
  static int OnH3Acked(nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }
  static int OnH3Consume(nghttp3_conn*, std::int64_t stream_id, std::size_t consumed, void* user_data, void*) {
    Of(user_data).Consume(stream_id, consumed);
    return 0;
  }
  static int OnH3Header(nghttp3_conn*, std::int64_t stream_id, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                        std::uint8_t, void* user_data, void*) {
    auto& st = Of(user_data);
    if (stream_id != st.request_stream) return 0;
    auto n = nghttp3_rcbuf_get_buf(name);
    auto v = nghttp3_rcbuf_get_buf(value);
    std::string key(reinterpret_cast<const char*>(n.base), n.len);
    std::string text(reinterpret_cast<const char*>(v.base), v.len);
    if (key == ":status") {
      int status = 0;
      for (char c : text) status = status * 10 + (c - '0');
      st.response.status = status;
    } else {
      st.response.headers[base::ToLower(key)] = text;
    }
    return 0;
  }
  static int OnH3EndHeaders(nghttp3_conn*, std::int64_t stream_id, int, void* user_data, void*) {
    auto& st = Of(user_data);
    if (stream_id == st.request_stream) {
      st.response_done = true;
      st.event.cancel();
    }
    return 0;
  }
  static int OnH3StopSending(nghttp3_conn*, std::int64_t stream_id, std::uint64_t code, void* user_data, void*) {
    ngtcp2_conn_shutdown_stream_read(Of(user_data).conn, stream_id, code);
    return 0;
  }
  static int OnH3Reset(nghttp3_conn*, std::int64_t stream_id, std::uint64_t code, void* user_data, void*) {
    ngtcp2_conn_shutdown_stream_write(Of(user_data).conn, stream_id, code);
    return 0;
  }
  static int OnH3StreamClose(nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }

  static ngtcp2_conn* ConnOf(ngtcp2_crypto_conn_ref* ref) { return static_cast<State*>(ref->user_data)->conn; }

  static int VerifyCertificate(gnutls_session_t session);

  base::Error SetUpTls();
  base::Error SetUpConnection();
  base::Error SetUpHttp3();
};

int Connection::State::VerifyCertificate(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto& st = *static_cast<State*>(ref->user_data);
  const auto& config = st.config;
  unsigned count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
  if (!config.certificate_public_key_sha256.empty()) {
    if (!chain || count == 0) return GNUTLS_E_CERTIFICATE_ERROR;
    gnutls_x509_crt_t cert;
    gnutls_x509_crt_init(&cert);
    bool matched = false;
    if (gnutls_x509_crt_import(cert, &chain[0], GNUTLS_X509_FMT_DER) == 0) {
      gnutls_pubkey_t key;
      gnutls_pubkey_init(&key);
      if (gnutls_pubkey_import_x509(key, cert, 0) == 0) {
        std::size_t size = 0;
        gnutls_pubkey_export(key, GNUTLS_X509_FMT_DER, nullptr, &size);
        std::string der(size, '\0');
        if (gnutls_pubkey_export(key, GNUTLS_X509_FMT_DER, der.data(), &size) == 0) {
          der.resize(size);
          std::string digest = crypto::Sha256(der);
          gnutls_datum_t raw{reinterpret_cast<unsigned char*>(digest.data()), static_cast<unsigned>(digest.size())};
          gnutls_datum_t encoded{};
          if (gnutls_base64_encode2(&raw, &encoded) == 0) {
            std::string text(reinterpret_cast<const char*>(encoded.data), encoded.size);
            gnutls_free(encoded.data);
            for (const auto& pin : config.certificate_public_key_sha256) matched = matched || pin == text;
          }
        }
      }
      gnutls_pubkey_deinit(key);
    }
    gnutls_x509_crt_deinit(cert);
    return matched ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (config.insecure) return 0;
  unsigned status = 0;
  gnutls_typed_vdata_st data{};
  data.type = GNUTLS_DT_DNS_HOSTNAME;
  data.data = reinterpret_cast<unsigned char*>(const_cast<char*>(config.server_name.c_str()));
  if (gnutls_certificate_verify_peers(session, &data, config.server_name.empty() ? 0 : 1, &status) != 0 ||
      status != 0) {
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

base::Error Connection::State::SetUpTls() {
  gnutls_certificate_allocate_credentials(&credentials);
  if (!config.certificate_pem.empty()) {
    gnutls_datum_t pem{reinterpret_cast<unsigned char*>(config.certificate_pem.data()),
                       static_cast<unsigned>(config.certificate_pem.size())};
    if (gnutls_certificate_set_x509_trust_mem(credentials, &pem, GNUTLS_X509_FMT_PEM) <= 0) {
      return base::Error::New("tls: invalid certificate");
    }
  } else {
    gnutls_certificate_set_x509_system_trust(credentials);
  }
  if (!config.client_certificate_pem.empty()) {
    gnutls_datum_t cert{reinterpret_cast<unsigned char*>(config.client_certificate_pem.data()),
                        static_cast<unsigned>(config.client_certificate_pem.size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char*>(config.client_key_pem.data()),
                       static_cast<unsigned>(config.client_key_pem.size())};
    if (gnutls_certificate_set_x509_key_mem(credentials, &cert, &key, GNUTLS_X509_FMT_PEM) != 0) {
      return base::Error::New("tls: invalid client certificate or key");
    }
  }
  gnutls_certificate_set_verify_function(credentials, &State::VerifyCertificate);
  if (gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
    return base::Error::New("tls: cannot create a session");
  }
  if (gnutls_priority_set_direct(session,
                                 "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                                 "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
                                 "%DISABLE_TLS13_COMPAT_MODE",
                                 nullptr) != 0 ||
      ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
    return base::Error::New("tls: cannot configure the session");
  }
  conn_ref.get_conn = &State::ConnOf;
  conn_ref.user_data = this;
  gnutls_session_set_ptr(session, &conn_ref);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
  std::vector<gnutls_datum_t> protocols;
  for (auto& protocol : config.alpn) {
    protocols.push_back({reinterpret_cast<unsigned char*>(protocol.data()), static_cast<unsigned>(protocol.size())});
  }
  if (!protocols.empty()) {
    gnutls_alpn_set_protocols(session, protocols.data(), static_cast<unsigned>(protocols.size()),
                              GNUTLS_ALPN_MANDATORY);
  }
  if (!config.disable_sni && !config.server_name.empty()) {
    boost::system::error_code ec;
    asio::ip::make_address(config.server_name, ec);
    if (ec) gnutls_server_name_set(session, GNUTLS_NAME_DNS, config.server_name.data(), config.server_name.size());
  }
  return base::kOk;
}

base::Error Connection::State::SetUpConnection() {
  ngtcp2_callbacks callbacks{};
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.handshake_completed = &State::OnHandshakeCompleted;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_stream_data = &State::OnRecvStreamData;
  callbacks.acked_stream_data_offset = &State::OnAcked;
  callbacks.stream_close = &State::OnStreamClose;
  callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  callbacks.extend_max_local_streams_bidi = &State::OnExtendStreams;
  callbacks.rand = &State::OnRand;
  callbacks.get_new_connection_id = &State::OnNewConnectionId;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.stream_reset = &State::OnStreamReset;
  callbacks.extend_max_stream_data = &State::OnExtendStreamData;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.recv_datagram = &State::OnRecvDatagram;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  base::RandomBytes(dcid.data, dcid.datalen);
  scid.datalen = 17;
  base::RandomBytes(scid.data, scid.datalen);

  // The connection never sees the real addresses: the path below it may
  // change ports without QUIC taking it for a migration.
  fake_local.sin_family = AF_INET;
  fake_local.sin_addr.s_addr = htonl(0x7f000001);
  fake_local.sin_port = htons(1);
  fake_remote = fake_local;
  fake_remote.sin_port = htons(2);
  ngtcp2_path_storage_init(&path_storage, reinterpret_cast<sockaddr*>(&fake_local), sizeof fake_local,
                           reinterpret_cast<sockaddr*>(&fake_remote), sizeof fake_remote, nullptr);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.max_window = 4 * kConnectionWindow;
  settings.max_stream_window = 2 * kStreamWindow;
  // A path that takes larger datagrams for certain gets them: fewer packets
  // to write, encrypt and acknowledge for the same bytes.
  if (std::size_t known = path->KnownMaxDatagram(); known > kMaxPacket) {
    packet_size = std::min(known, kLargestPacket);
    settings.max_tx_udp_payload_size = packet_size;
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
  }
  batch.resize(std::max(packet_size, kMaxPacket * kBatch));
  settings.handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(config.handshake_timeout).count());
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = 16;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(config.idle_timeout).count());
  if (config.datagrams) params.max_datagram_frame_size = 65535;
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path_storage.path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return base::Errorf("quic: %s", ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn, session);
  ngtcp2_conn_set_keep_alive_timeout(conn, 10 * NGTCP2_SECONDS);
  return base::kOk;
}

base::Error Connection::State::SetUpHttp3() {
  nghttp3_callbacks callbacks{};
  callbacks.acked_stream_data = &State::OnH3Acked;
  callbacks.stream_close = &State::OnH3StreamClose;
  callbacks.deferred_consume = &State::OnH3Consume;
  callbacks.recv_header = &State::OnH3Header;
  callbacks.end_headers = &State::OnH3EndHeaders;
  callbacks.stop_sending = &State::OnH3StopSending;
  callbacks.reset_stream = &State::OnH3Reset;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  if (nghttp3_conn_client_new(&h3, &callbacks, &settings, nghttp3_mem_default(), this) != 0) {
    return base::Error::New("http3: cannot create the connection");
  }
  std::int64_t control = -1, encoder = -1, decoder = -1;
  if (ngtcp2_conn_open_uni_stream(conn, &control, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn, &encoder, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn, &decoder, nullptr) != 0 || nghttp3_conn_bind_control_stream(h3, control) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3, encoder, decoder) != 0) {
    return base::Error::New("http3: cannot open the control streams");
  }
  return base::kOk;
}

namespace {

class QuicStream final : public net::Stream {
 public:
  QuicStream(std::shared_ptr<Connection> connection, Connection::State& state, std::shared_ptr<StreamState> stream)
      : connection_(std::move(connection)), state_(state), stream_(std::move(stream)) {}
  ~QuicStream() override { Close(); }
  net::Executor GetExecutor() override { return state_.executor; }

  Task<net::IoResult> ReadSome(asio::mutable_buffer buffer) override {
    auto keep = connection_;
    auto stream = stream_;
    for (;;) {
      std::size_t available = stream->received.size() - stream->read_at;
      if (available > 0) {
        std::size_t n = std::min(available, buffer.size());
        std::memcpy(buffer.data(), stream->received.data() + stream->read_at, n);
        stream->read_at += n;
        if (stream->read_at == stream->received.size()) {
          stream->received.clear();
          stream->read_at = 0;
        }
        if (!state_.closed && !stream->closed) {
          state_.Consume(stream->id, n);
          state_.ScheduleFlush();
        }
        co_return net::IoResult{{}, n};
      }
      if (stream->fin_received) co_return net::IoResult{asio::error::eof, 0};
      if (stream->failed || state_.closed) co_return net::IoResult{asio::error::connection_reset, 0};
      stream->readable.expires_at(Clock::time_point::max());
      co_await stream->readable.async_wait(kTuple);
    }
  }

  Task<net::IoResult> Write(asio::const_buffer buffer) override {
    auto keep = connection_;
    auto stream = stream_;
    const char* data = static_cast<const char*>(buffer.data());
    std::size_t left = buffer.size();
    while (left > 0) {
      if (stream->failed || stream->closed || stream->fin_wanted || state_.closed) {
        co_return net::IoResult{asio::error::broken_pipe, buffer.size() - left};
      }
      if (stream->queued - stream->acked >= kStreamSendBuffer) {
        stream->writable.expires_at(Clock::time_point::max());
        co_await stream->writable.async_wait(kTuple);
        continue;
      }
      std::size_t n = std::min<std::size_t>(left, kStreamSendBuffer - (stream->queued - stream->acked));
      n = std::min<std::size_t>(n, 256 << 10);
      // Sent bytes stay where ngtcp2 saw them: a chunk grows only within
      // the room it was made with.
      auto& chunks = stream->chunks;
      if (!chunks.empty() && chunks.back().capacity() - chunks.back().size() >= n) {
        chunks.back().append(data, n);
      } else {
        if (chunks.empty()) stream->chunks_base = stream->queued;
        std::string chunk;
        auto& spare = state_.spare_chunks;
        if (!spare.empty() && spare.back().capacity() >= n) {
          chunk = std::move(spare.back());
          spare.pop_back();
        } else {
          chunk.reserve(std::max(n, kChunkRoom));
        }
        chunk.append(data, n);
        chunks.push_back(std::move(chunk));
      }
      stream->queued += n;
      data += n;
      left -= n;
      state_.ScheduleFlush();
    }
    co_return net::IoResult{{}, buffer.size()};
  }

  Task<bool> ShutdownWrite() override {
    if (done_ || state_.closed || stream_->closed) co_return false;
    if (stream_->fin_wanted) co_return true;
    stream_->fin_wanted = true;
    state_.ScheduleFlush();
    co_return true;
  }

  void Close() override {
    if (done_) return;
    done_ = true;
    if (!state_.closed && !stream_->closed) {
      if (!stream_->fin_received) ngtcp2_conn_shutdown_stream_read(state_.conn, stream_->id, 0);
      if (!stream_->fin_wanted) ngtcp2_conn_shutdown_stream_write(state_.conn, stream_->id, 0);
      state_.ScheduleFlush();
    }
    stream_->failed = true;
    stream_->readable.cancel();
    stream_->writable.cancel();
  }

 private:
  std::shared_ptr<Connection> connection_;
  Connection::State& state_;
  std::shared_ptr<StreamState> stream_;
  bool done_ = false;
};

}  // namespace

Connection::Connection(net::Executor executor) : state_(std::make_unique<State>(executor)) {}

Connection::~Connection() { Close(); }

Task<base::Result<std::shared_ptr<Connection>>> Connection::Connect(net::Executor executor,
                                                                    std::shared_ptr<DatagramPath> path,
                                                                    ClientConfig config) {
  std::shared_ptr<Connection> connection(new Connection(executor));
  auto& st = *connection->state_;
  st.owner = connection;
  st.config = std::move(config);
  st.path = path;
  if (auto err = InitTlsLibrary()) co_return base::Fail(err);
  if (auto err = st.SetUpTls()) co_return base::Fail(err);
  if (auto err = st.SetUpConnection()) co_return base::Fail(err);
  std::weak_ptr<Connection> weak = connection;
  path->Start([weak](std::span<const std::uint8_t> datagram) {
    if (auto self = weak.lock()) self->state_->OnDatagram(datagram);
  });
  st.Flush();
  st.event.expires_after(st.config.handshake_timeout);
  auto deadline = Clock::now() + st.config.handshake_timeout;
  while (!st.handshake_done && !st.closed && Clock::now() < deadline) {
    co_await st.event.async_wait(kTuple);
    st.event.expires_at(deadline);
  }
  if (!st.handshake_done) {
    base::Error reason = st.closed ? st.close_reason : base::Error::New("quic: handshake timed out");
    connection->Close();
    co_return base::Fail(reason);
  }
  st.event.expires_at(Clock::time_point::max());
  co_return connection;
}

Task<base::Result<Http3Response>> Connection::Request(std::vector<std::pair<std::string, std::string>> headers) {
  auto self = shared_from_this();
  auto& st = *state_;
  if (st.closed) co_return base::Fail(st.close_reason);
  if (!st.h3) {
    if (auto err = st.SetUpHttp3()) co_return base::Fail(err);
  }
  std::int64_t stream_id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(st.conn, &stream_id, nullptr);
  while (rv == NGTCP2_ERR_STREAM_ID_BLOCKED && !st.closed) {
    st.event.expires_after(st.config.handshake_timeout);
    co_await st.event.async_wait(kTuple);
    rv = ngtcp2_conn_open_bidi_stream(st.conn, &stream_id, nullptr);
  }
  if (rv != 0) co_return base::Fail(st.closed ? st.close_reason : base::Errorf("quic: %s", ngtcp2_strerror(rv)));
  std::vector<nghttp3_nv> nva;
  for (auto& [name, value] : headers) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                   name.size(), value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  st.request_stream = stream_id;
  st.response = {};
  st.response_done = false;
  if (nghttp3_conn_submit_request(st.h3, stream_id, nva.data(), nva.size(), nullptr, nullptr) != 0) {
    co_return base::Fail(base::Error::New("http3: cannot submit the request"));
  }
  st.Flush();
  auto deadline = Clock::now() + st.config.handshake_timeout;
  while (!st.response_done && !st.closed && Clock::now() < deadline) {
    st.event.expires_at(deadline);
    co_await st.event.async_wait(kTuple);
  }
  st.event.expires_at(Clock::time_point::max());
  if (st.closed) co_return base::Fail(st.close_reason);
  if (!st.response_done || st.response.status == 0) {
    co_return base::Fail(base::Error::New("http3: no response in time"));
  }
  co_return st.response;
}

Task<base::Result<std::unique_ptr<net::Stream>>> Connection::OpenStream(Clock::time_point deadline) {
  auto self = shared_from_this();
  auto& st = *state_;
  // Each waiter has its own timer: on a shared one every waiter re-arming
  // it would wake all the others.
  asio::steady_timer credit(st.executor);
  struct Waiting {
    std::vector<asio::steady_timer*>& waiters;
    asio::steady_timer* timer;
    ~Waiting() { std::erase(waiters, timer); }
  } waiting{st.credit_waiters, &credit};
  st.credit_waiters.push_back(&credit);
  for (;;) {
    if (st.closed) co_return base::Fail(st.close_reason);
    std::int64_t stream_id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(st.conn, &stream_id, nullptr);
    if (rv == 0) {
      auto stream = std::make_shared<StreamState>(st.executor, stream_id);
      st.streams[stream_id] = stream;
      co_return std::unique_ptr<net::Stream>(std::make_unique<QuicStream>(self, st, stream));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return base::Fail(base::Errorf("quic: %s", ngtcp2_strerror(rv)));
    if (Clock::now() >= deadline) {
      co_return base::Fail(base::Error::New("quic: the server allowed no new stream in time"));
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return base::Fail(base::Error::New("quic: opening a stream was cancelled"));
    }
    credit.expires_at(deadline);
    co_await credit.async_wait(kTuple);
  }
}

void Connection::SendDatagram(std::string payload) {
  auto& st = *state_;
  if (st.closed) return;
  if (st.datagrams.size() >= 1024) st.datagrams.pop_front();
  st.datagrams.push_back(std::move(payload));
  st.ScheduleFlush();
}

void Connection::SetDatagramSink(std::function<void(std::string_view)> sink) {
  state_->datagram_sink = std::move(sink);
}

std::size_t Connection::MaxDatagramPayload() const {
  // A short header with the longest connection ID and packet number, the
  // frame's type and length, and the AEAD tag.
  constexpr std::size_t kOverhead = 1 + 20 + 4 + 1 + 8 + 16;
  if (!state_->conn) return 0;
  // UDP messages keep to packets that cross any network, on every path:
  // how they are cut into fragments does not depend on where the peer is.
  std::size_t packet = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(state_->conn), kMaxPacket);
  std::size_t limit = packet - kOverhead;
  auto* params = ngtcp2_conn_get_remote_transport_params(state_->conn);
  if (params && params->max_datagram_frame_size < limit)
    limit = static_cast<std::size_t>(params->max_datagram_frame_size);
  return limit;
}

void Connection::SetSendRate(std::uint64_t bytes_per_second) {
  state_->rate = bytes_per_second;
  state_->tokens = 0;
  state_->refilled = Clock::now();
}

bool Connection::Closed() const { return state_->closed; }

base::Error Connection::CloseReason() const { return state_->close_reason; }

void Connection::Close() {
  auto& st = *state_;
  if (st.closed) return;
  if (st.conn && st.handshake_done) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_pkt_info pi{};
    std::vector<std::uint8_t> packet(st.packet_size);
    auto n = ngtcp2_conn_write_connection_close(st.conn, &st.path_storage.path, &pi, packet.data(), packet.size(),
                                                &error, Now());
    if (n > 0) st.path->Send({packet.data(), static_cast<std::size_t>(n)});
  }
  st.Fail(base::Error::New("quic: connection closed"));
}

}  // namespace wrenmoor::proxy::engine::quic
