/*
 * Serves a proxied connection inside an outer TLS session. Connection reads the request head,
 * checks the user id and flow, and relays to a loopback port or, for XUDP, to a socket pair served
 * by another thread. In both directions the content starts out in padded frames while Look watches
 * it for a TLS handshake. A frame's command ends the framing, and command 2 also moves that
 * direction from the outer TLS to the bare socket, independently of the other one. ReadRequest has
 * to run before Relay, as it leaves the bytes after the head in uplink_.
 */
#include "proxy/engine/testing/vision_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "base/big_endian.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/engine/testing/tls_context.h"
#include "proxy/engine/testing/xudp_server.h"

namespace wrenmoor::proxy::engine::testing {
namespace {

constexpr char kFlow[] = "xtls-rprx-vision";
// The 21 bytes are the 16-byte id and the 5-byte frame header, so that even the first frame, which
// carries both, fits in 8192.
constexpr std::size_t kChunk = 8192 - 21;
// How many chunks Look examines, counted over both directions together.
constexpr int kFilteredPackets = 8;

std::shared_ptr<SSL_CTX> ServerContext(const VisionServer::Options& options) {
  auto ctx = TlsServerContext(options.cert_pem, options.key_pem);
  if (options.tls12_only) SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  // Without tickets a TLS 1.3 server sends no session messages of its own after the handshake.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  return ctx;
}

// Whether `bytes` ends where a TLS record does.
bool WholeRecords(std::string_view bytes) {
  // Steps from header to header. A 105-byte record cut at 60 bytes moves `at` to 105, which is not
  // 60, so the result is false; empty input counts as whole.
  std::size_t at = 0;
  while (at + 5 <= bytes.size()) at += 5 + base::Uint16At(bytes, at + 3);
  return at == bytes.size();
}

// Whether `chunk` is whole TLS application-data records and nothing else.
bool OnlyApplicationData(std::string_view chunk) {
  if (chunk.empty()) return false;
  std::size_t at = 0;
  while (at < chunk.size()) {
    if (chunk.size() - at < 5 || chunk[at] != 0x17 || chunk[at + 1] != 0x03 || chunk[at + 2] != 0x03) return false;
    at += 5 + base::Uint16At(chunk, at + 3);
  }
  // A last record that is cut short carries `at` past the end and fails here.
  return at == chunk.size();
}

// What the server learns of the carried connection and how each direction
// stands.
struct Carried {
  int packets_left = kFilteredPackets;
  bool client_hello = false;
  bool server_hello = false;
  bool tls13 = false;
};

// Judges a chunk by its first record, so a hello is noticed when it starts the chunk. Empty chunks
// don't use up the count.
void Look(std::string_view chunk, Carried& carried, bool from_client) {
  if (carried.packets_left <= 0 || chunk.empty()) return;
  --carried.packets_left;
  if (chunk.size() < 6 || chunk[0] != 0x16 || chunk[1] != 0x03) return;
  if (from_client && chunk[5] == 0x01) carried.client_hello = true;
  if (!from_client && chunk[2] == 0x03 && chunk[5] == 0x02) {
    carried.server_hello = true;
    std::size_t hello = std::min<std::size_t>(chunk.size(), 5 + base::Uint16At(chunk, 3));
    // The supported_versions extension as a TLS 1.3 ServerHello carries it: type 002b, length 2,
    // version 0304. The search stops at the end of the first record so that later bytes cannot
    // match.
    carried.tls13 = chunk.substr(0, hello).find(std::string_view("\x00\x2b\x00\x02\x03\x04", 6)) != std::string::npos;
    // The ServerHello settles the question, so nothing more is examined.
    carried.packets_left = 0;
  }
}

// OpenSSL's TLS, which reads one record at a time: past the current
// record nothing is taken off the socket.
class SslOuter final : public OuterTls {
 public:
  explicit SslOuter(SSL* ssl) : ssl_(ssl) {}
  int fd() override { return SSL_get_fd(ssl_); }
  std::size_t Read(char* buffer, std::size_t size) override {
    std::size_t got = 0;
    return SSL_read_ex(ssl_, buffer, size, &got) == 1 ? got : 0;
  }
  bool Write(std::string_view plain) override {
    return SSL_write(ssl_, plain.data(), static_cast<int>(plain.size())) > 0;
  }
  bool Pending() override { return SSL_pending(ssl_) > 0; }
  // Takes what OpenSSL has already decrypted and stops there, so it doesn't wait on the socket.
  std::string TakeRest() override {
    std::string rest;
    char buffer[16384];
    std::size_t got = 0;
    while (SSL_pending(ssl_) > 0 && SSL_read_ex(ssl_, buffer, sizeof buffer, &got) == 1) rest.append(buffer, got);
    return rest;
  }
  void Shutdown() override { SSL_shutdown(ssl_); }

 private:
  SSL* ssl_;
};

class Connection {
 public:
  Connection(OuterTls& outer, const VisionServer::Options& options)
      : fd_(outer.fd()), outer_(outer), options_(options) {}

  // The request; false when it is malformed or the id is wrong (`refused`).
  // `port` 0: the connection carries XUDP.
  bool ReadRequest(bool& refused, std::uint16_t& port) {
    std::string head;
    // Reads until `head` holds n bytes. It may read more; whatever lies past the head ends up in
    // uplink_.
    auto need = [&](std::size_t n) {
      while (head.size() < n) {
        char buffer[4096];
        std::size_t got = outer_.Read(buffer, sizeof buffer);
        if (got == 0) return false;
        head.append(buffer, got);
      }
      return true;
    };
    // 18 bytes: the version, the 16-byte id and the length of the addons.
    if (!need(18) || head[0] != 0) return false;
    if (head.substr(1, 16) != options_.uuid) {
      refused = true;
      return false;
    }
    std::size_t addons = static_cast<unsigned char>(head[17]);
    // The 4 further bytes are the command, the port and the address type.
    if (!need(18 + addons + 4)) return false;
    std::string flow = head.substr(18, addons);
    // The addons hold the flow as tag 0a, a length and the text: 0a 10 and 16 characters for
    // kFlow.
    if (flow.size() < 2 || flow[0] != 0x0a || flow.substr(2, static_cast<unsigned char>(flow[1])) != kFlow)
      return false;
    std::size_t at = 18 + addons;
    if (head[at] == 3) {  // Mux.Cool as XUDP: no destination
      port = 0;
      uplink_ = head.substr(at + 1);
      return true;
    }
    if (head[at] != 1) return false;
    port = base::Uint16At(head, at + 1);
    char type = head[at + 3];
    // The address is measured to find where the content starts, but not used. For a name (type 2)
    // the size includes its length byte: a 9-character name takes 10. An unknown type leaves 0 and
    // is refused below.
    std::size_t address = type == 1 ? 4 : type == 3 ? 16 : 0;
    if (type == 2) {
      if (!need(at + 5)) return false;
      address = 1 + static_cast<unsigned char>(head[at + 4]);
    }
    if (address == 0 || !need(at + 4 + address)) return false;
    uplink_ = head.substr(at + 4 + address);
    return true;
  }

  // Relays until both directions have ended.
  void Relay(int target, std::atomic<int>& frames, std::atomic<int>& change_cipher_spec_frames,
             std::atomic<int>& up_direct, std::atomic<int>& down_direct) {
    target_ = target;
    frames_ = &frames;
    change_cipher_spec_frames_ = &change_cipher_spec_frames;
    // The answer to the request head, version 0 and no addons. It goes ahead of the first frame
    // and is not framed itself.
    outer_.Write(std::string_view("\x00\x00", 2));
    // Content that came along with the head has already left the socket, so poll would not report
    // it.
    if (!Uplink(std::move(uplink_))) return;
    bool client_open = true;
    bool target_open = true;
    while (client_open || target_open) {
      pollfd polls[2] = {{fd_, static_cast<short>(client_open ? POLLIN : 0), 0},
                         {target, static_cast<short>(target_open ? POLLIN : 0), 0}};
      // Bytes already decrypted inside the outer TLS don't wake poll. Once the uplink is direct,
      // that layer is no longer read.
      bool pending = client_open && !up_direct_ && outer_.Pending();
      if (!pending && ::poll(polls, 2, 10000) <= 0) return;
      if (client_open && (pending || polls[0].revents)) {
        std::string bytes = ReadClient();
        if (bytes.empty()) {
          client_open = false;
          ::shutdown(target, SHUT_WR);
        } else if (!Uplink(std::move(bytes))) {
          return;
        }
      }
      if (target_open && polls[1].revents) {
        char buffer[kChunk];
        ssize_t got = ::recv(target, buffer, sizeof buffer, 0);
        if (got <= 0) {
          target_open = false;
          // The destination has ended, so a record held back as incomplete will not grow; it goes
          // out as it is.
          if (!held_.empty() && !Downlink({}, true)) return;
          // Once the downlink is direct the client reads the bare stream, where a TLS alert would
          // land among the content.
          if (!down_direct_) outer_.Shutdown();
          ::shutdown(fd_, SHUT_WR);
        } else if (!Downlink(std::string_view(buffer, static_cast<std::size_t>(got)))) {
          return;
        }
      }
    }
    // Reached when both directions have ended; a relay that broke off or timed out is not counted.
    if (up_direct_) ++up_direct;
    if (down_direct_) ++down_direct;
  }

 private:
  std::string ReadClient() {
    char buffer[16384];
    if (up_direct_) {
      ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
    }
    return std::string(buffer, outer_.Read(buffer, sizeof buffer));
  }

  // Takes the client's frames off what it sent and passes the content on.
  bool Uplink(std::string bytes) {
    // After the last frame the bytes are plain content, from either the outer TLS or the bare
    // socket.
    if (!unframing_) {
      Look(bytes, carried_, true);
      return SendAll(target_, bytes);
    }
    framed_ += bytes;
    std::string content;
    for (;;) {
      // The id stands before the first frame and is not repeated.
      if (first_frame_) {
        if (framed_.size() < 16) break;
        if (framed_.compare(0, 16, options_.uuid) != 0) return false;
        framed_.erase(0, 16);
        first_frame_ = false;
      }
      // The header is a command and two 16-bit sizes: 00 00 64 00 1E means 100 bytes of content
      // and 30 of padding, 135 with the header. Nothing is taken until all of it is here.
      if (framed_.size() < 5) break;
      std::size_t length = base::Uint16At(framed_, 1);
      std::size_t padding = base::Uint16At(framed_, 3);
      if (framed_.size() < 5 + length + padding) break;
      char command = framed_[0];
      if (framed_.compare(5, 3, "\x14\x03\x03") == 0) ++*change_cipher_spec_frames_;
      content += framed_.substr(5, length);
      framed_.erase(0, 5 + length + padding);
      ++*frames_;
      // 0 means that more frames follow; another command makes this the last one.
      if (command == 0) continue;
      unframing_ = false;
      // Whatever follows the last frame in the buffer is unframed content and must keep its place
      // behind it.
      content += framed_;
      framed_.clear();
      if (command == 2) {
        // The rest of this record, then the socket itself.
        content += outer_.TakeRest();
        up_direct_ = true;
      }
      break;
    }
    Look(content, carried_, true);
    return content.empty() || SendAll(target_, content);
  }

  // Around a carried TLS handshake what the destination sends is held
  // until it ends where a record does, so that its first application data
  // is seen whole however the socket cuts it; `flush` sends what is held.
  bool Downlink(std::string_view chunk, bool flush = false) {
    if (down_direct_) return SendAll(fd_, chunk);
    if (!framing_) return outer_.Write(chunk);
    Look(chunk, carried_, false);
    bool tls = carried_.client_hello || carried_.server_hello;
    held_.append(chunk);
    if (tls && !flush && !WholeRecords(held_)) return true;
    if (held_.empty()) return true;
    std::string data = std::move(held_);
    held_.clear();
    char command = 0;
    // Application data ends the framing: with TLS 1.3 inside, the direction goes direct (2),
    // otherwise it stays in the outer TLS (1). Without a ServerHello, framing ends once Look has
    // at most one chunk left to examine.
    if (tls && OnlyApplicationData(data)) {
      command = carried_.tls13 ? 2 : 1;
    } else if (!carried_.server_hello && carried_.packets_left <= 1) {
      command = 1;
    }
    std::string frames;
    // 10000 bytes become pieces of 8171 and 1829, and the command goes on the last one; the ones
    // before it say 0.
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
      std::string_view piece = std::string_view(data).substr(at, kChunk);
      bool last = at + kChunk >= data.size();
      // Short pieces around a TLS handshake are filled up to between 900 and 1399 bytes: 200 bytes
      // get 700 to 1199 of padding. Others get 0 to 255.
      std::size_t padding = tls && piece.size() < 900 ? 900 - piece.size() + random_() % 500 : random_() % 256;
      // Content and padding together stay within kChunk, so a full piece gets no padding.
      padding = std::min(padding, kChunk - piece.size());
      if (!uuid_sent_) frames += options_.uuid;
      uuid_sent_ = true;
      frames.push_back(last ? command : 0);
      base::PutUint16(frames, static_cast<std::uint16_t>(piece.size()));
      base::PutUint16(frames, static_cast<std::uint16_t>(padding));
      frames.append(piece);
      frames.append(padding, '\x5a');
    }
    // The frame with the command still travels through the outer TLS; the switch takes effect from
    // the next chunk on.
    if (!outer_.Write(frames)) return false;
    if (command != 0) framing_ = false;
    if (command == 2) down_direct_ = true;
    return true;
  }

  int fd_;
  OuterTls& outer_;
  const VisionServer::Options& options_;
  int target_ = -1;
  std::atomic<int>* frames_ = nullptr;
  std::atomic<int>* change_cipher_spec_frames_ = nullptr;
  // Content read along with the request head, handed to Uplink once when Relay starts.
  std::string uplink_;
  std::string held_;
  std::string framed_;
  bool first_frame_ = true;
  // Whether the client's bytes are still framed; framing_ says the same of what goes to the
  // client.
  bool unframing_ = true;
  bool framing_ = true;
  bool uuid_sent_ = false;
  bool up_direct_ = false;
  bool down_direct_ = false;
  Carried carried_;
  std::minstd_rand random_{std::random_device{}()};
};

}  // namespace

// ServerContext reads options_, so options_ has to be initialised before ctx_, which the order of
// their declarations decides.
VisionServer::VisionServer(Options options)
    : options_(std::move(options)), ctx_(ServerContext(options_)), server_([this](int fd) { Serve(fd); }) {}

void VisionServer::Serve(int fd) {
  ServeTls(ctx_.get(), fd, [this](SSL* ssl) {
    SslOuter outer(ssl);
    ServeOver(outer);
  });
}

void VisionServer::ServeOver(OuterTls& outer) {
  // Set here as well because an outer layer need not have come through ServeTls.
  timeval timeout{10, 0};
  ::setsockopt(outer.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  Connection connection(outer, options_);
  bool refused = false;
  std::uint16_t port = 0;
  if (!connection.ReadRequest(refused, port)) {
    // A wrong id is counted; a malformed request just ends the connection.
    if (refused) ++refused_;
    return;
  }
  if (port != 0) {
    int target = ConnectLoopback(port);
    if (target < 0) return;
    connection.Relay(target, frames_, change_cipher_spec_frames_, uplinks_direct_, downlinks_direct_);
    ::close(target);
    return;
  }
  // XUDP: its frames are served on the other end of a socket pair.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  // When the frames end, the shutdown lets the relay on the other end see it.
  std::thread frames([&] {
    ServeXudpFrames(pair[1], xudp_sessions_, xudp_datagrams_);
    ::shutdown(pair[1], SHUT_RDWR);
  });
  connection.Relay(pair[0], frames_, change_cipher_spec_frames_, uplinks_direct_, downlinks_direct_);
  ::shutdown(pair[0], SHUT_RDWR);
  // The shutdown before this ends the thread's reads so that the join can return. The descriptors
  // are closed after it, as the thread uses pair[1] until then.
  frames.join();
  ::close(pair[0]);
  ::close(pair[1]);
}

// Runs a TLS client on `fd`, calls `before_request` between the handshake and the request, and
// reads until the peer ends. A failed handshake or write gives an empty response; `fd` stays open
// for the caller to close.
std::string TlsFetch(int fd, const std::string& request, const std::function<void()>& before_request) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string response;
  bool connected = SSL_connect(ssl) == 1;
  if (connected && before_request) before_request();
  if (connected && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
    char buffer[16384];
    int got = 0;
    while ((got = SSL_read(ssl, buffer, sizeof buffer)) > 0) response.append(buffer, static_cast<std::size_t>(got));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return response;
}

}  // namespace wrenmoor::proxy::engine::testing
