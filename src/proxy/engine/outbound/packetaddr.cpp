#include "proxy/engine/outbound/packetaddr.h"

#include <boost/asio/ip/address.hpp>
#include <cstring>

#include "base/big_endian.h"

namespace wrenmoor::proxy::engine::outbound {

namespace asio = boost::asio;

namespace packetaddr {

std::string EncodeAddress(const net::Destination& destination) {
  std::string out;
  net::ErrorCode ec;
  auto ip = asio::ip::make_address(destination.host, ec);
  if (!ec && ip.is_v4()) {
    out.push_back('\x01');
    auto bytes = ip.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else if (!ec) {
    out.push_back('\x02');
    auto bytes = ip.to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    out.push_back('\x03');
    out.push_back(static_cast<char>(destination.host.size()));
    out.append(destination.host);
  }
  base::PutUint16(out, destination.port);
  return out;
}

std::optional<std::pair<net::Destination, std::size_t>> ParseAddress(std::string_view datagram) {
  if (datagram.empty()) return std::nullopt;
  net::Destination destination;
  std::size_t at = 1;
  switch (datagram[0]) {
    case 1:
      if (datagram.size() < 1 + 4 + 2) return std::nullopt;
      {
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), datagram.data() + 1, bytes.size());
        destination.host = asio::ip::address_v4(bytes).to_string();
      }
      at += 4;
      break;
    case 2:
      if (datagram.size() < 1 + 16 + 2) return std::nullopt;
      {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), datagram.data() + 1, bytes.size());
        destination.host = asio::ip::address_v6(bytes).to_string();
      }
      at += 16;
      break;
    case 3: {
      if (datagram.size() < 2) return std::nullopt;
      std::size_t size = static_cast<unsigned char>(datagram[1]);
      if (size == 0 || datagram.size() < 2 + size + 2) return std::nullopt;
      destination.host = std::string(datagram.substr(2, size));
      at += 1 + size;
      break;
    }
    default:
      return std::nullopt;
  }
  destination.port = base::Uint16At(datagram, at);
  return std::pair{std::move(destination), at + 2};
}

}  // namespace packetaddr

net::Task<net::IoResult> PacketAddrConn::SendTo(asio::const_buffer payload, const net::Destination& to) {
  if (to.host.size() > 255) co_return net::IoResult{asio::error::invalid_argument, 0};
  std::string datagram = packetaddr::EncodeAddress(to);
  datagram.append(static_cast<const char*>(payload.data()), payload.size());
  auto sent = co_await inner_->SendTo(asio::buffer(datagram), packetaddr::kDestination);
  co_return net::IoResult{sent.ec, sent.ec ? 0 : payload.size()};
}

net::Task<net::IoResult> PacketAddrConn::ReceiveFrom(asio::mutable_buffer payload, net::Destination& from) {
  for (;;) {
    net::Destination ignored;
    auto received = co_await inner_->ReceiveFrom(asio::buffer(buffer_), ignored);
    if (received.ec) co_return net::IoResult{received.ec, 0};
    std::string_view datagram(buffer_.data(), received.bytes);
    auto address = packetaddr::ParseAddress(datagram);
    if (!address) continue;  // a datagram without its address is dropped
    from = std::move(address->first);
    datagram.remove_prefix(address->second);
    std::size_t n = std::min(payload.size(), datagram.size());
    std::memcpy(payload.data(), datagram.data(), n);
    co_return net::IoResult{{}, n};
  }
}

}  // namespace wrenmoor::proxy::engine::outbound
