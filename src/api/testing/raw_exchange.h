// Raw bytes to a loopback HTTP server and what comes back, for the tests
// and fuzz targets that send what no HTTP client would.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <string>
#include <string_view>

namespace wrenmoor::api::testing {

// Sends `bytes` on a new connection to 127.0.0.1:`port` (ending the sending
// side after them when `half_close`) and reads until the server closes or
// `timeout_seconds` pass without a byte; empty when no connection opens.
inline std::string RawExchange(int port, std::string_view bytes, bool half_close = true, int timeout_seconds = 10) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return {};
  // The server may refuse and close before it has read everything.
  asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec);
  if (half_close) s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  timeval tv{timeout_seconds, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace wrenmoor::api::testing
