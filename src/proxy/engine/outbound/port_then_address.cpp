#include "proxy/engine/outbound/port_then_address.h"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstring>

namespace wrenmoor::proxy::engine::outbound {

std::string EncodePortThenAddress(const net::Destination& destination) {
  std::string out;
  out.push_back(static_cast<char>(destination.port >> 8));
  out.push_back(static_cast<char>(destination.port & 0xff));
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(destination.host, ec);
  if (!ec && ip.is_v4()) {
    out.push_back(1);
    for (auto b : ip.to_v4().to_bytes()) out.push_back(static_cast<char>(b));
  } else if (!ec) {
    out.push_back(3);
    for (auto b : ip.to_v6().to_bytes()) out.push_back(static_cast<char>(b));
  } else {
    out.push_back(2);
    out.push_back(static_cast<char>(std::min<std::size_t>(destination.host.size(), 255)));
    out += destination.host.substr(0, 255);
  }
  return out;
}

std::optional<std::pair<net::Destination, std::size_t>> ParsePortThenAddress(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  net::Destination destination;
  destination.port =
      static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[0]) << 8 | static_cast<unsigned char>(bytes[1]));
  switch (bytes[2]) {
    case 1: {
      if (bytes.size() < 7) return std::nullopt;
      boost::asio::ip::address_v4::bytes_type raw;
      std::memcpy(raw.data(), bytes.data() + 3, raw.size());
      destination.host = boost::asio::ip::address_v4(raw).to_string();
      return std::make_pair(std::move(destination), std::size_t{7});
    }
    case 2: {
      std::size_t length = static_cast<unsigned char>(bytes[3]);
      if (length == 0 || bytes.size() < 4 + length) return std::nullopt;
      destination.host.assign(bytes.substr(4, length));
      return std::make_pair(std::move(destination), 4 + length);
    }
    case 3: {
      if (bytes.size() < 19) return std::nullopt;
      boost::asio::ip::address_v6::bytes_type raw;
      std::memcpy(raw.data(), bytes.data() + 3, raw.size());
      destination.host = boost::asio::ip::address_v6(raw).to_string();
      return std::make_pair(std::move(destination), std::size_t{19});
    }
    default:
      return std::nullopt;
  }
}

}  // namespace wrenmoor::proxy::engine::outbound
