/*
 * Takes each accepted connection through a fixed preamble and then runs one multiplexed session on
 * it. Serve checks the destination, discards the optional padding, wraps the socket in a link and
 * picks a framing from the protocol byte. The framing turns wire bytes into ServerFrame values and
 * builds outgoing frames as strings, so ServeSession gets the same interface whichever protocol
 * the client chose. Sessions of one server share its counters.
 */
#include "proxy/engine/testing/mux_server.h"

#include <sys/socket.h>

#include <deque>

#include "proxy/engine/testing/h2mux_framing.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::engine::testing {
namespace {

// Goes from the last byte down so that p[0] ends up lowest: bytes 34 12 give 0x1234. The unsigned
// cast keeps a byte of 0x80 or more from sign-extending over the others.
std::uint32_t LittleAt(const char* p, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes; i-- > 0;) value = value << 8 | static_cast<unsigned char>(p[i]);
  return value;
}

std::uint32_t BigAt(const char* p, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<unsigned char>(p[i]);
  return value;
}

// Appends the highest byte first: 444 in two bytes becomes 01 bc. Bits above the requested width
// are dropped.
void PutBig(std::string& out, std::uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A zero length succeeds without touching the link, since there is nothing to wait for.
bool ReadPayload(Link& link, std::uint32_t length, ServerFrame& frame) {
  frame.payload.assign(length, '\0');
  return length == 0 || link.Read(frame.payload.data(), length);
}

// xtaci/smux version 1: version, command (0 SYN, 1 FIN, 2 PSH, 3 NOP),
// length (2 bytes) and stream id (4 bytes), little-endian.
class SmuxFraming final : public ServerFraming {
 public:
  // The payload is read before the command is examined, so even a NOP with a body leaves the link
  // at the next header.
  bool Read(Link& link, ServerFrame& frame) override {
    char header[8];
    if (!link.Read(header, 8) || header[0] != 1) return false;
    frame = {};
    frame.stream = LittleAt(header + 4, 4);
    if (!ReadPayload(link, LittleAt(header + 2, 2), frame)) return false;
    switch (header[1]) {
      case 0:
        frame.kind = ServerFrame::Kind::kOpen;
        return true;
      case 1:
        frame.kind = ServerFrame::Kind::kFin;
        return true;
      case 2:
        frame.kind = ServerFrame::Kind::kData;
        return true;
      case 3:
        frame.kind = ServerFrame::Kind::kOther;
        return true;
      default:
        return false;
    }
  }
  std::string Data(std::uint32_t stream, std::string_view payload) override {
    return Header(2, stream, payload.size()) + std::string(payload);
  }
  std::string Fin(std::uint32_t stream) override { return Header(1, stream, 0); }

 private:
  // The length field has two bytes, so a payload may hold at most 65535. Command 2 on stream 5
  // with 300 bytes gives 01 02 2c 01 05 00 00 00.
  static std::string Header(char command, std::uint32_t stream, std::size_t length) {
    std::string out{char(1), command, static_cast<char>(length & 0xff), static_cast<char>(length >> 8)};
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((stream >> (8 * i)) & 0xff));
    return out;
  }
};

// hashicorp/yamux: version 0, type (0 data, 1 window update, 2 ping, 3 go
// away), flags (SYN 1, ACK 2, FIN 4, RST 8), stream id and length,
// big-endian; 256 KiB windows.
class YamuxFraming final : public ServerFraming {
 public:
  // One wire frame can mean several events, so they are queued and handed out one per call; the
  // link is read again only once the queue is empty. A window update with SYN and length 1000
  // yields kOpen, then kWindow with 1000. A frame that yields nothing sends the loop on to the
  // next header.
  bool Read(Link& link, ServerFrame& frame) override {
    while (pending_.empty()) {
      char header[12];
      if (!link.Read(header, 12) || header[0] != 0) return false;
      std::uint16_t flags = static_cast<std::uint16_t>(BigAt(header + 2, 2));
      std::uint32_t stream = BigAt(header + 4, 4);
      std::uint32_t length = BigAt(header + 8, 4);
      auto push = [&](ServerFrame::Kind kind, std::uint32_t value = 0, std::string payload = {}) {
        pending_.push_back(ServerFrame{kind, stream, value, std::move(payload)});
      };
      switch (header[1]) {
        case 0: {
          ServerFrame data;
          if (!ReadPayload(link, length, data)) return false;
          if (flags & 1) push(ServerFrame::Kind::kOpen);
          push(ServerFrame::Kind::kData, 0, std::move(data.payload));
          break;
        }
        case 1:
          if (flags & 1) push(ServerFrame::Kind::kOpen);
          if (length > 0) push(ServerFrame::Kind::kWindow, length);
          break;
        case 2:
          // For a ping the length field holds a value to echo, not a byte count, so no payload
          // follows. Without SYN it is an answer and is dropped.
          if (flags & 1) push(ServerFrame::Kind::kPing, length);
          continue;
        // Go away lands here too and ends the session like an unknown type.
        default:
          return false;
      }
      // Queued after the data, so a closing frame's last payload is delivered before the end of
      // the stream.
      if (flags & 4) push(ServerFrame::Kind::kFin);
      if (flags & 8) push(ServerFrame::Kind::kReset);
    }
    frame = std::move(pending_.front());
    pending_.pop_front();
    return true;
  }
  std::string Data(std::uint32_t stream, std::string_view payload) override {
    return Header(0, 0, stream, static_cast<std::uint32_t>(payload.size())) + std::string(payload);
  }
  // Sent as a window update of zero, which carries the flag without granting credit.
  std::string Fin(std::uint32_t stream) override { return Header(1, 4, stream, 0); }
  std::string Accept(std::uint32_t stream) override { return Header(1, 2, stream, 0); }
  std::uint32_t Window() const override { return 256 * 1024; }
  std::string WindowUpdate(std::uint32_t stream, std::uint32_t n) override { return Header(1, 0, stream, n); }
  std::string PingAck(std::uint32_t value) override { return Header(2, 2, 0, value); }

 private:
  static std::string Header(char type, std::uint16_t flags, std::uint32_t stream, std::uint32_t length) {
    std::string out{char(0), type};
    PutBig(out, flags, 2);
    PutBig(out, stream, 4);
    PutBig(out, length, 4);
    return out;
  }
  std::deque<ServerFrame> pending_;
};

}  // namespace

// The counters are declared before the server, so they are constructed before it and destroyed
// after it.
MuxServer::MuxServer() : server_([this](int fd) { Serve(fd); }) {}

void MuxServer::Serve(int fd) {
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // A name-type address: 03, the length 0x14 (20 characters), the name, then port 444 as 01 bc.
  const std::string magic = std::string("\x03\x14", 2) + "sp.mux.sing-box.arpa" + std::string("\x01\xbc", 2);
  std::string address(magic.size(), '\0');
  char head[2];
  if (!RecvExactly(fd, address.data(), address.size()) || address != magic || !RecvExactly(fd, head, 2)) return;
  bool padded = false;
  if (head[0] == 1) {
    char flag = 0;
    if (!RecvExactly(fd, &flag, 1)) return;
    padded = flag != 0;
    if (padded) {
      char length[2];
      if (!RecvExactly(fd, length, 2)) return;
      // Read only to be discarded, so that the session's first byte is next on the socket.
      std::string padding(BigAt(length, 2), '\0');
      if (!padding.empty() && !RecvExactly(fd, padding.data(), padding.size())) return;
    }
  } else if (head[0] != 0) {
    return;
  }
  auto link = SocketLink(fd, padded);
  if (head[1] == 0) {
    SmuxFraming framing;
    ServeSession(*link, framing, counters_);
  } else if (head[1] == 1) {
    YamuxFraming framing;
    ServeSession(*link, framing, counters_);
  } else if (head[1] == 2) {
    auto framing = NewH2MuxFraming(*link);
    ServeSession(*link, *framing, counters_);
  }
}

}  // namespace wrenmoor::proxy::engine::testing
