#include "proxy/engine/outbound/xudp.h"

#include <cstring>

#include "proxy/engine/outbound/port_then_address.h"

namespace wrenmoor::proxy::engine::outbound {
namespace xudp {
namespace {

constexpr char kNetworkUdp = 0x02;

void PutUint16(std::string& out, std::size_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xff));
}

std::size_t Uint16(std::string_view bytes) {
  return std::size_t(static_cast<unsigned char>(bytes[0])) << 8 | static_cast<unsigned char>(bytes[1]);
}

}  // namespace

std::string EncodeFrame(bool first, const net::Destination& to, std::string_view payload) {
  std::string metadata{'\0', '\0', static_cast<char>(first ? kNew : kKeep), static_cast<char>(kOptionData),
                       kNetworkUdp};
  metadata += EncodePortThenAddress(to);
  std::string frame;
  frame.reserve(4 + metadata.size() + payload.size());
  PutUint16(frame, metadata.size());
  frame += metadata;
  PutUint16(frame, payload.size());
  frame.append(payload);
  return frame;
}

std::optional<Metadata> ParseMetadata(std::string_view metadata) {
  if (metadata.size() < 4) return std::nullopt;
  Metadata out;
  out.session = static_cast<std::uint16_t>(Uint16(metadata));
  out.status = static_cast<std::uint8_t>(metadata[2]);
  out.option = static_cast<std::uint8_t>(metadata[3]);
  if (out.status < kNew || out.status > kKeepAlive) return std::nullopt;
  std::string_view rest = metadata.substr(4);
  // A New frame always names its target; a Keep frame may name the
  // datagram's address. Anything else after the option byte is left alone.
  if (out.status == kNew || (out.status == kKeep && !rest.empty())) {
    if (rest.empty() || rest[0] != kNetworkUdp) return std::nullopt;
    auto address = ParsePortThenAddress(rest.substr(1));
    if (!address) return std::nullopt;
    out.address = std::move(address->first);
  }
  return out;
}

}  // namespace xudp

namespace asio = boost::asio;

XudpPacketConn::XudpPacketConn(std::unique_ptr<net::Stream> stream, net::Destination destination)
    : stream_(std::move(stream)), destination_(std::move(destination)), reader_(*stream_) {}

net::Task<net::IoResult> XudpPacketConn::SendTo(asio::const_buffer payload, const net::Destination& to) {
  if (payload.size() > 0xFFFF) co_return net::IoResult{asio::error::message_size, 0};
  std::string frame =
      xudp::EncodeFrame(!opened_, to, std::string_view(static_cast<const char*>(payload.data()), payload.size()));
  if (!opened_) destination_ = to;
  opened_ = true;
  auto written = co_await stream_->Write(asio::buffer(frame));
  co_return net::IoResult{written.ec, written.ec ? 0 : payload.size()};
}

net::Task<net::IoResult> XudpPacketConn::ReceiveFrom(asio::mutable_buffer payload, net::Destination& from) {
  for (;;) {
    auto length = co_await reader_.ReadExactly(2);
    if (!length) co_return net::IoResult{asio::error::connection_aborted, 0};
    auto raw = co_await reader_.ReadExactly(xudp::Uint16(*length));
    if (!raw) co_return net::IoResult{asio::error::connection_aborted, 0};
    auto metadata = xudp::ParseMetadata(*raw);
    // The server never opens a session, and answers on ours only.
    if (!metadata || metadata->status == xudp::kNew || metadata->session != 0) {
      co_return net::IoResult{asio::error::connection_aborted, 0};
    }
    std::string data;
    if (metadata->option & xudp::kOptionData) {
      auto size = co_await reader_.ReadExactly(2);
      if (!size) co_return net::IoResult{asio::error::connection_aborted, 0};
      auto body = co_await reader_.ReadExactly(xudp::Uint16(*size));
      if (!body) co_return net::IoResult{asio::error::connection_aborted, 0};
      data = std::move(*body);
    }
    if (metadata->status == xudp::kEnd) co_return net::IoResult{asio::error::eof, 0};
    if (metadata->status != xudp::kKeep || !(metadata->option & xudp::kOptionData)) continue;
    from = metadata->address ? std::move(*metadata->address) : destination_;
    std::size_t n = std::min(payload.size(), data.size());
    std::memcpy(payload.data(), data.data(), n);
    co_return net::IoResult{{}, n};
  }
}

}  // namespace wrenmoor::proxy::engine::outbound
