/*
 * Translates between Frame values and the wire bytes of smux and yamux for Session. Reading takes
 * a fixed header, checks its version, then takes the payload the header announces, so the reader
 * is left at the next header; any error returned here ends the whole session. The other methods
 * return finished bytes, which Session writes. Neither class keeps state between calls: stream
 * ids, windows and order are Session's business.
 */
#include "proxy/engine/mux/protocols.h"

#include "base/big_endian.h"

namespace wrenmoor::proxy::engine::mux {
namespace {

using net::Task;

// Writes the lowest byte first and drops what does not fit: 32768 in two bytes is 00 80, but 65536
// would come out as 00 00.
void PutLittle(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Walks from the last byte, the most significant, to the first: 00 80 gives 0x80, then 0x8000 =
// 32768. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the
// rest.
std::uint32_t Little(std::string_view bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

// smux version 1: version, command, length (2 bytes) and stream (4 bytes),
// little-endian; no flow control.
class Smux final : public FrameProtocol {
 public:
  enum : char { kSyn = 0, kFin = 1, kPsh = 2, kNop = 3, kUpd = 4 };

  Task<base::Result<Frame>> ReadFrame(net::HandshakeReader& reader) override {
    auto header = co_await reader.ReadExactly(8);
    if (!header) co_return base::Fail(header.error());
    // Version 2 headers are accepted too, although Header writes version 1.
    if ((*header)[0] != 1 && (*header)[0] != 2) co_return base::Fail(base::Error::New("smux: bad version"));
    Frame frame;
    frame.stream = Little(std::string_view(*header).substr(4, 4));
    std::uint32_t length = Little(std::string_view(*header).substr(2, 2));
    // The payload is read before the command is looked at, so that even a control frame's payload
    // is consumed and the next read starts at a header. Two length bytes cap it at 65535.
    if (length > 0) {
      auto payload = co_await reader.ReadExactly(length);
      if (!payload) co_return base::Fail(payload.error());
      frame.payload = std::move(*payload);
    }
    switch ((*header)[1]) {
      case kSyn:
        frame.syn = true;
        break;
      case kFin:
        frame.fin = true;
        break;
      case kPsh:
        break;
      case kNop:
      case kUpd:
        // Session passes control frames to OnControl, which this class leaves at its default of no
        // answer, so these two commands have no effect.
        frame.type = Frame::Type::kControl;
        frame.command = static_cast<std::uint8_t>((*header)[1]);
        break;
      default:
        co_return base::Fail(base::Error::New("smux: unknown command"));
    }
    co_return frame;
  }
  std::string Open(std::uint32_t stream) override { return Header(kSyn, stream, 0); }
  std::string Data(std::uint32_t stream, std::string_view payload) override {
    return Header(kPsh, stream, payload.size()) + std::string(payload);
  }
  std::string Fin(std::uint32_t stream) override { return Header(kFin, stream, 0); }
  // Session cuts data to this size, which keeps the length within Header's two bytes.
  std::size_t MaxPayload() const override { return 32768; }
  // With the default step of 2 the streams are numbered 3, 5, 7 and so on.
  std::uint32_t FirstStream() const override { return 3; }

 private:
  static std::string Header(char command, std::uint32_t stream, std::size_t length) {
    std::string out{char(1), command};
    PutLittle(out, static_cast<std::uint32_t>(length), 2);
    PutLittle(out, stream, 4);
    return out;
  }
};

// yamux: version 0, type, flags (2 bytes), stream and length (4 bytes
// each), big-endian; a 256 KiB window per stream and direction.
class Yamux final : public FrameProtocol {
 public:
  enum : char { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
  // Bits that may be combined: flags of 5 mean SYN and FIN in one frame.
  enum : std::uint16_t { kSynFlag = 1, kAckFlag = 2, kFinFlag = 4, kRstFlag = 8 };

  Task<base::Result<Frame>> ReadFrame(net::HandshakeReader& reader) override {
    auto header = co_await reader.ReadExactly(12);
    if (!header) co_return base::Fail(header.error());
    if ((*header)[0] != 0) co_return base::Fail(base::Error::New("yamux: bad version"));
    std::uint16_t flags = base::Uint16At(*header, 2);
    Frame frame;
    frame.stream = base::Uint32At(*header, 4);
    // The last header field depends on the type: payload length for data, delta for a window
    // update, the value to echo for a ping.
    frame.value = base::Uint32At(*header, 8);
    frame.syn = flags & kSynFlag;
    frame.ack = flags & kAckFlag;
    frame.fin = flags & kFinFlag;
    frame.rst = flags & kRstFlag;
    switch ((*header)[1]) {
      case kData:
        if (frame.value > 0) {
          // The field could announce up to 4 GiB, so it is bounded before a payload of that size
          // is read.
          if (frame.value > 16 * 1024 * 1024) co_return base::Fail(base::Error::New("yamux: frame too large"));
          auto payload = co_await reader.ReadExactly(frame.value);
          if (!payload) co_return base::Fail(payload.error());
          frame.payload = std::move(*payload);
        }
        break;
      case kWindowUpdate:
        frame.type = Frame::Type::kWindow;
        break;
      case kPing:
        frame.type = Frame::Type::kPing;
        break;
      case kGoAway:
        frame.type = Frame::Type::kGoAway;
        break;
      default:
        co_return base::Fail(base::Error::New("yamux: unknown frame type"));
    }
    co_return frame;
  }
  // A window update with a delta of 0 opens the stream without changing the starting window.
  std::string Open(std::uint32_t stream) override { return Header(kWindowUpdate, kSynFlag, stream, 0); }
  std::string Data(std::uint32_t stream, std::string_view payload) override {
    return Header(kData, 0, stream, static_cast<std::uint32_t>(payload.size())) + std::string(payload);
  }
  std::string Fin(std::uint32_t stream) override { return Header(kWindowUpdate, kFinFlag, stream, 0); }
  std::size_t MaxPayload() const override { return 32768; }
  // Being non-zero, this is what makes Session count windows for the stream.
  std::uint32_t InitialWindow() const override { return 256 * 1024; }
  std::string WindowUpdate(std::uint32_t stream, std::uint32_t delta) override {
    return Header(kWindowUpdate, 0, stream, delta);
  }
  // Pings belong to the session, hence stream 0; the value goes back unchanged so that the sender
  // can match it.
  std::string PingAck(std::uint32_t value) override { return Header(kPing, kAckFlag, 0, value); }

 private:
  static std::string Header(char type, std::uint16_t flags, std::uint32_t stream, std::uint32_t length) {
    std::string out{char(0), type, static_cast<char>(flags >> 8), static_cast<char>(flags & 0xff)};
    base::PutUint32(out, stream);
    base::PutUint32(out, length);
    return out;
  }
};

}  // namespace

std::unique_ptr<FrameProtocol> NewSmux() { return std::make_unique<Smux>(); }
std::unique_ptr<FrameProtocol> NewYamux() { return std::make_unique<Yamux>(); }

}  // namespace wrenmoor::proxy::engine::mux
