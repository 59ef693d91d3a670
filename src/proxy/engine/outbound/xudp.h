// Datagrams to any number of destinations over one stream, as XUDP frames:
// the Mux.Cool framing (two-byte metadata length, metadata, then the data
// behind its two-byte length) on session 0, one New frame first and Keep
// frames after it. Each frame names its datagram's address (network byte 2
// for UDP, then the port, address type and address as VLESS writes them);
// the server's frames name where a datagram came from, or nothing for the
// first destination.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/engine/net/reader.h"
#include "proxy/engine/net/stream.h"

namespace wrenmoor::proxy::engine::outbound {
namespace xudp {

enum Status : std::uint8_t { kNew = 1, kKeep = 2, kEnd = 3, kKeepAlive = 4 };
inline constexpr std::uint8_t kOptionData = 0x01;

struct Metadata {
  std::uint16_t session = 0;
  std::uint8_t status = 0;
  std::uint8_t option = 0;
  std::optional<net::Destination> address;
};

// The whole frame of one datagram to `to`; `first` makes it the New frame.
std::string EncodeFrame(bool first, const net::Destination& to, std::string_view payload);
// The metadata of a frame; nothing when it is malformed.
std::optional<Metadata> ParseMetadata(std::string_view metadata);

}  // namespace xudp

class XudpPacketConn final : public net::PacketConn {
 public:
  // `stream` already carries the request of the outer protocol.
  XudpPacketConn(std::unique_ptr<net::Stream> stream, net::Destination destination);
  net::Executor GetExecutor() override { return stream_->GetExecutor(); }
  net::Task<net::IoResult> SendTo(boost::asio::const_buffer payload, const net::Destination& to) override;
  net::Task<net::IoResult> ReceiveFrom(boost::asio::mutable_buffer payload, net::Destination& from) override;
  void Close() override { stream_->Close(); }

 private:
  std::unique_ptr<net::Stream> stream_;
  net::Destination destination_;
  net::HandshakeReader reader_;
  bool opened_ = false;
};

}  // namespace wrenmoor::proxy::engine::outbound
