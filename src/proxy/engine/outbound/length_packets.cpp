/*
 * Turns a stream into a packet connection by writing each payload behind its length and reading
 * whole frames back, all reported as coming from the one fixed destination, and also checks the
 * packet encoding option.
 */
#include "proxy/engine/outbound/length_packets.h"

#include <cstring>

#include "base/sprintf.h"

namespace wrenmoor::proxy::engine::outbound {

namespace asio = boost::asio;

// The reader refers to `*stream_`, so `stream_` must stay declared before `reader_`.
LengthPacketConn::LengthPacketConn(std::unique_ptr<net::Stream> stream, net::Destination destination)
    : stream_(std::move(stream)), destination_(std::move(destination)), reader_(*stream_) {}

net::Task<net::IoResult> LengthPacketConn::SendTo(asio::const_buffer payload, const net::Destination&) {
  // Two bytes can announce 65535 at most. A payload of 300 gets 0x01 0x2C in front.
  if (payload.size() > 0xFFFF) co_return net::IoResult{asio::error::message_size, 0};
  std::string frame;
  frame.push_back(static_cast<char>(payload.size() >> 8));
  frame.push_back(static_cast<char>(payload.size() & 0xff));
  frame.append(static_cast<const char*>(payload.data()), payload.size());
  auto written = co_await stream_->Write(asio::buffer(frame));
  co_return net::IoResult{written.ec, written.ec ? 0 : payload.size()};
}

net::Task<net::IoResult> LengthPacketConn::ReceiveFrom(asio::mutable_buffer payload, net::Destination& from) {
  auto length = co_await reader_.ReadExactly(2);
  if (!length) co_return net::IoResult{asio::error::connection_aborted, 0};
  std::size_t size =
      std::size_t(static_cast<unsigned char>((*length)[0])) << 8 | static_cast<unsigned char>((*length)[1]);
  auto data = co_await reader_.ReadExactly(size);
  if (!data) co_return net::IoResult{asio::error::connection_aborted, 0};
  from = destination_;
  // The frame has been read whole, so cutting it to a small buffer still leaves the next read at a
  // length.
  std::size_t n = std::min(payload.size(), data->size());
  std::memcpy(payload.data(), data->data(), n);
  co_return net::IoResult{{}, n};
}

base::Result<std::string> ReadPacketEncoding(ObjectReader& reader) {
  WRENMOOR_ASSIGN_OR_RETURN(auto encoding, reader.Text("packet_encoding"));
  if (encoding != "" && encoding != "packetaddr" && encoding != "xudp") {
    return base::Fail(base::Errorf("%s.packet_encoding: unknown encoding %q", reader.Path(), encoding));
  }
  return encoding;
}

}  // namespace wrenmoor::proxy::engine::outbound
