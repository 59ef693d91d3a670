#include "proxy/engine/testing/session_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>

#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::engine::testing {
namespace {

// Counted separately for each direction; after that many frames the bytes go bare, with no header.
constexpr int kPaddedFrames = 16;
// Compared with an address from its third byte on, past the type and the name length.
constexpr std::string_view kUotHost = "sp.v2.udp-over-tcp.arpa";

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The casts to unsigned keep bytes of 0x80 and above from being sign-extended: 01 2c gives 300.
std::uint16_t Big16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) << 8 | static_cast<unsigned char>(p[1]));
}

class PlainLink final : public Link {
 public:
  PlainLink(int fd, bool padded) : fd_(fd), padded_(padded) {}
  // Fills all `n` bytes, crossing frames where needed. With frames of 5 and 3 data bytes, a read
  // of 8 takes 5, drops that frame's padding, reads the next header and takes the other 3.
  bool Read(char* out, std::size_t n) override {
    if (!padded_) return RecvExactly(fd_, out, n);
    while (n > 0) {
      if (data_left_ == 0) {
        // Tested only between frames, so the last padded frame is drained, padding included,
        // before bare reading begins.
        if (frames_in_ >= kPaddedFrames) return RecvExactly(fd_, out, n);
        char header[4];
        if (!RecvExactly(fd_, header, 4)) return false;
        data_left_ = Big16(header);
        padding_left_ = Big16(header + 2);
        ++frames_in_;
        // A frame without data still carries padding; the code below would not see it, as it runs
        // only with data left.
        if (data_left_ == 0 && !SkipPadding()) return false;
        continue;
      }
      std::size_t k = std::min(n, data_left_);
      if (!RecvExactly(fd_, out, k)) return false;
      out += k;
      n -= k;
      data_left_ -= k;
      if (data_left_ == 0 && !SkipPadding()) return false;
    }
    return true;
  }
  bool Write(std::string_view bytes) override {
    // Held over both the count and the send: pumps and the session thread write concurrently, and
    // their frames must neither interleave nor miscount the padded ones.
    std::lock_guard lock(write_mutex_);
    if (!padded_ || frames_out_ >= kPaddedFrames) return SendAll(fd_, bytes);
    ++frames_out_;
    std::string frame;
    // Goes into the header as 01 2c, after the two bytes of the data length.
    std::size_t padding = 300;
    frame.push_back(static_cast<char>(bytes.size() >> 8));
    frame.push_back(static_cast<char>(bytes.size() & 0xff));
    frame.push_back(static_cast<char>(padding >> 8));
    frame.push_back(static_cast<char>(padding & 0xff));
    frame.append(bytes);
    frame.append(padding, '\0');
    return SendAll(fd_, frame);
  }
  // Ends both directions, which wakes a blocked reader or writer, but leaves the descriptor open:
  // the link does not own it.
  void Shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  bool SkipPadding() {
    std::string skipped(padding_left_, '\0');
    padding_left_ = 0;
    return RecvExactly(fd_, skipped.data(), skipped.size());
  }

  int fd_;
  bool padded_;
  std::mutex write_mutex_;
  int frames_in_ = 0;
  int frames_out_ = 0;
  std::size_t data_left_ = 0;
  std::size_t padding_left_ = 0;
};

// The session thread owns the request, the datagram buffer and `client_done`. `window` and `stop`
// need `mutex`, since the pump waits on them; `target` is set before the pump starts and stays
// unchanged while it runs.
struct Stream {
  std::uint32_t id = 0;
  std::string request;
  bool started = false;
  bool udp = false;
  bool client_done = false;
  std::uint16_t port = 0;
  // Stays -1 until the request is complete, and for refused streams; data for such a stream is
  // dropped.
  int target = -1;
  std::string datagrams;
  std::mutex mutex;
  std::condition_variable changed;
  std::int64_t window = 0;
  bool stop = false;
  std::atomic<bool> pumped{false};
  std::thread pump;
};

class SessionRun {
 public:
  SessionRun(Link& link, ServerFraming& framing, SessionCounters& counters)
      : link_(link), framing_(framing), counters_(counters) {}

  void Run() {
    ++counters_.connections;
    ServerFrame frame;
    while (framing_.Read(link_, frame)) {
      auto it = streams_.find(frame.stream);
      Stream* stream = it == streams_.end() ? nullptr : it->second.get();
      switch (frame.kind) {
        case ServerFrame::Kind::kOpen:
          // Frees ended streams before adding one, so a long session does not pile up threads and
          // sockets. An open for an id already in the map at lookup is ignored.
          Sweep();
          if (!stream) Open(frame.stream);
          break;
        case ServerFrame::Kind::kData:
          if (!stream) break;
          Feed(*stream, frame.payload);
          // Gives the client back exactly what it spent, once Feed has dealt with the bytes: a
          // payload of 1000 earns an update of 1000.
          if (framing_.Window() > 0 && !frame.payload.empty()) {
            Send(framing_.WindowUpdate(stream->id, static_cast<std::uint32_t>(frame.payload.size())));
          }
          break;
        case ServerFrame::Kind::kFin:
        case ServerFrame::Kind::kReset:
          // Either frame counts once, so a reset after a fin cannot lower `open_` twice.
          if (!stream || stream->client_done) break;
          stream->client_done = true;
          --open_;
          // A fin on TCP closes only the sending side, so the target can still answer and the pump
          // sends the closing fin later. UDP and resets shut both sides, which ends the pump.
          // Without a request there is no pump, so the fin is answered here.
          if (stream->target >= 0) {
            ::shutdown(stream->target, stream->udp || frame.kind == ServerFrame::Kind::kReset ? SHUT_RDWR : SHUT_WR);
          } else if (!stream->started) {
            Send(framing_.Fin(stream->id));
          }
          break;
        case ServerFrame::Kind::kWindow:
          if (stream) {
            std::lock_guard lock(stream->mutex);
            stream->window += frame.value;
            stream->changed.notify_all();
          }
          break;
        case ServerFrame::Kind::kPing:
          Send(framing_.PingAck(frame.value));
          break;
        case ServerFrame::Kind::kOther:
          if (!framing_.Other(link_, frame)) return Finish();
          break;
      }
    }
    Finish();
  }

 private:
  // An empty string is how a framing says it has nothing to send; it counts as success and never
  // reaches the link, where it would use up a padded frame.
  bool Send(const std::string& bytes) { return bytes.empty() || link_.Write(bytes); }

  void Open(std::uint32_t id) {
    auto stream = std::make_unique<Stream>();
    stream->id = id;
    stream->window = framing_.Window();
    Send(framing_.Accept(id));
    streams_[id] = std::move(stream);
    ++counters_.streams;
    int now = ++open_;
    // Raises the shared maximum without a lock. A failed exchange reloads `most`: with now 3 and
    // most 2, another session storing 5 ends the loop and 5 stays.
    int most = counters_.most_streams_at_once.load();
    while (now > most && !counters_.most_streams_at_once.compare_exchange_weak(most, now)) {
    }
  }

  // A request may arrive split over several frames, so bytes are collected and parsed again from
  // the start until it is complete; after that they go to the target.
  void Feed(Stream& stream, std::string_view bytes) {
    if (!stream.started) {
      stream.request.append(bytes);
      std::size_t at = framing_.Flags() ? 2 : 0;
      if (stream.request.size() < at) return;
      // The flags are big-endian, so bit 0 of the word sits in the second byte.
      if (at == 2) stream.udp = stream.request[1] & 1;
      int size = AddressSize(std::string_view(stream.request).substr(at));
      if (size == 0) return;
      if (size < 0) {
        // Marks the request as settled; with no target, later data is then discarded instead of
        // parsed again.
        stream.started = true;
        Send(framing_.Refused(stream.id, "bad request"));
        return;
      }
      std::string_view address = std::string_view(stream.request).substr(at, static_cast<std::size_t>(size));
      std::string rest = stream.request.substr(at + static_cast<std::size_t>(size));
      if (!framing_.Flags() && address.substr(2, kUotHost.size()) == kUotHost) {
        // UDP over TCP version 2: "is connect" (0 here) and a destination,
        // then addressed datagrams.
        int inner = rest.empty() ? 0 : AddressSize(std::string_view(rest).substr(1));
        if (inner == 0) return;
        if (inner < 0 || rest[0] != 0) {
          stream.started = true;
          Send(framing_.Refused(stream.id, "bad request"));
          return;
        }
        stream.udp = true;
        // Only the datagrams remain: the flag byte and the inner destination go, as each datagram
        // names its own port.
        rest.erase(0, 1 + static_cast<std::size_t>(inner));
      }
      stream.started = true;
      stream.port = AddressPort(address);
      Start(stream);
      // Bytes that came along with the request are handed on now. This recurses once only, since
      // `started` is set.
      if (stream.target >= 0 && !rest.empty()) Feed(stream, rest);
      return;
    }
    if (stream.target < 0) return;
    if (!stream.udp) {
      SendAll(stream.target, bytes);
      return;
    }
    stream.datagrams.append(bytes);
    for (;;) {
      int size = AddressSize(stream.datagrams);
      // For an IPv4 address and 5 bytes of data the frame is 7 + 2 + 5 = 14: this test needs 9
      // bytes, the later one 14. A partial frame waits in the buffer.
      if (size <= 0 || stream.datagrams.size() < static_cast<std::size_t>(size) + 2) return;
      std::uint16_t port = AddressPort(std::string_view(stream.datagrams).substr(0, static_cast<std::size_t>(size)));
      std::size_t length = Big16(stream.datagrams.data() + size);
      if (stream.datagrams.size() < static_cast<std::size_t>(size) + 2 + length) return;
      auto to = Loopback(port);
      ::sendto(stream.target, stream.datagrams.data() + size + 2, length, 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
      stream.datagrams.erase(0, static_cast<std::size_t>(size) + 2 + length);
    }
  }

  void Start(Stream& stream) {
    if (stream.udp) {
      stream.target = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      auto any = Loopback(0);
      ::bind(stream.target, reinterpret_cast<sockaddr*>(&any), sizeof any);
    } else {
      stream.target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto to = Loopback(stream.port);
      if (::connect(stream.target, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(stream.target);
        // Keeps Release from shutting down or closing the descriptor a second time.
        stream.target = -1;
        Send(framing_.Refused(stream.id, "connection refused"));
        return;
      }
    }
    // Sent before the pump exists, so the status always precedes the target's data.
    Send(framing_.Opened(stream.id));
    // The reference stays valid because the map holds the stream by pointer and Release joins the
    // thread before the stream is destroyed.
    stream.pump = std::thread([this, &stream] { stream.udp ? PumpDatagrams(stream) : PumpStream(stream); });
  }

  void PumpStream(Stream& stream) {
    char buffer[32768];
    for (;;) {
      std::size_t want = sizeof buffer;
      if (framing_.Window() > 0) {
        std::unique_lock lock(stream.mutex);
        // Waiting before the recv leaves unread bytes in the socket, so a client that grants no
        // window slows the target down.
        stream.changed.wait(lock, [&] { return stream.window > 0 || stream.stop; });
        if (stream.stop) break;
        // Reads no more than the window allows. Other threads only add to it, so the later
        // subtraction cannot take it below zero.
        want = std::min<std::size_t>(want, static_cast<std::size_t>(stream.window));
      }
      ssize_t n = ::recv(stream.target, buffer, want, 0);
      if (n <= 0) break;
      if (framing_.Window() > 0) {
        std::lock_guard lock(stream.mutex);
        stream.window -= n;
      }
      if (!Send(framing_.Data(stream.id, std::string_view(buffer, static_cast<std::size_t>(n))))) break;
    }
    Send(framing_.Fin(stream.id));
    // Set after the pump's last use of the link, so a sweep that sees it joins without a long
    // wait.
    stream.pumped = true;
  }

  void PumpDatagrams(Stream& stream) {
    char buffer[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(stream.target, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) break;
      // The length is given because the literal contains zero bytes. The port is copied as it is,
      // already in network order: 3 bytes from port 53 give 01 7f 00 00 01 00 35 00 03 and the
      // data.
      std::string frame("\x01\x7f\x00\x00\x01", 5);
      frame.append(reinterpret_cast<const char*>(&from.sin_port), 2);
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n & 0xff));
      frame.append(buffer, static_cast<std::size_t>(n));
      if (!Send(framing_.Data(stream.id, frame))) break;
    }
    Send(framing_.Fin(stream.id));
    stream.pumped = true;
  }

  // The order matters: the shutdown ends a blocked recv, `stop` ends a wait for window, and the
  // close comes after the join so the pump never reads from a reused descriptor number.
  void Release(Stream& stream) {
    if (stream.target >= 0) ::shutdown(stream.target, SHUT_RDWR);
    {
      std::lock_guard lock(stream.mutex);
      stream.stop = true;
      stream.changed.notify_all();
    }
    if (stream.pump.joinable()) stream.pump.join();
    if (stream.target >= 0) ::close(stream.target);
  }

  // Streams both sides have ended.
  void Sweep() {
    for (auto it = streams_.begin(); it != streams_.end();) {
      // A stream that was refused or never started has no thread and needs no `pumped`.
      if (it->second->client_done && (it->second->pumped || !it->second->pump.joinable())) {
        Release(*it->second);
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Finish() {
    // Comes first, so that a pump blocked in a write fails and can be joined.
    link_.Shutdown();
    for (auto& [id, stream] : streams_) Release(*stream);
    streams_.clear();
  }

  Link& link_;
  ServerFraming& framing_;
  SessionCounters& counters_;
  std::map<std::uint32_t, std::unique_ptr<Stream>> streams_;
  int open_ = 0;
};

}  // namespace

std::unique_ptr<Link> SocketLink(int fd, bool padded) { return std::make_unique<PlainLink>(fd, padded); }

std::string ServerFraming::Opened(std::uint32_t stream) { return Data(stream, std::string(1, '\0')); }

std::string ServerFraming::Refused(std::uint32_t stream, std::string_view message) {
  std::string status(1, '\x01');
  // One byte is a whole varint for messages under 128 bytes; "connection refused" has 18, so the
  // status starts 01 12.
  status.push_back(static_cast<char>(message.size()));
  status.append(message);
  return Data(stream, status) + Fin(stream);
}

void ServeSession(Link& link, ServerFraming& framing, SessionCounters& counters) {
  SessionRun(link, framing, counters).Run();
}

ConcurrentLoopbackServer::ConcurrentLoopbackServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  // Done before the thread starts, so `port()` is valid once the constructor returns.
  listener_ = ListenLoopback(port_);
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The timeout lets the loop notice `stop_` within about 50 ms without a connection.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = AcceptLoopback(listener_);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] {
        serve_(fd);
        // Removal and close share the lock, so the destructor cannot shut down a number that has
        // been closed and reused.
        std::lock_guard inner(mutex_);
        std::erase(fds_, fd);
        ::close(fd);
      });
    }
  });
}

ConcurrentLoopbackServer::~ConcurrentLoopbackServer() {
  stop_ = true;
  // Once the acceptor is gone, `threads_` no longer grows. The shutdowns then wake the serving
  // threads, and the lock is released before the joins because each thread takes it to finish.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : threads_) thread.join();
  ::close(listener_);
}

int AddressSize(std::string_view bytes) {
  if (bytes.empty()) return 0;
  std::size_t size = 0;
  switch (bytes[0]) {
    case 1:
      size = 7;
      break;
    case 4:
      size = 19;
      break;
    case 3:
      if (bytes.size() < 2) return 0;
      // Type, length byte, name and two port bytes: a name of 11 gives 15.
      size = 4 + static_cast<unsigned char>(bytes[1]);
      break;
    default:
      return -1;
  }
  return bytes.size() < size ? 0 : static_cast<int>(size);
}

// `address` must be cut to its exact size, as the port is taken from the last two bytes.
std::uint16_t AddressPort(std::string_view address) { return Big16(address.data() + address.size() - 2); }

}  // namespace wrenmoor::proxy::engine::testing
