#include "proxy/engine/outbound/port_then_address.h"

#include <boost/asio/ip/address.hpp>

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

}  // namespace wrenmoor::proxy::engine::outbound
