#include "proxy/engine/net/stream.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/strconv.h"

namespace wrenmoor::proxy::engine::net {

const base::Error ErrUDPNotSupported = base::Error::New("UDP is not supported by this outbound");

bool Destination::IsIP() const {
  ErrorCode ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string Destination::ToString() const {
  std::string out;
  if (host.find(':') != std::string::npos) {
    out = "[" + host + "]";
  } else {
    out = host;
  }
  out += ":";
  out += std::to_string(port);
  return out;
}

base::Result<Destination> ParseDestination(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return base::Fail(base::Error::New("missing port in address"));
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return base::Fail(base::Error::New("missing port in address"));
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return base::Fail(base::Error::New("too many colons in address"));
    port = address.substr(colon + 1);
  }
  auto number = base::ParseUint(port, 10, 16);
  if (!number) return base::Fail(base::Error::New("invalid port"));
  return Destination{std::string(host), static_cast<std::uint16_t>(*number)};
}

Task<std::uint64_t> Pipe(Stream& from, Stream& to) {
  std::vector<char> buffer(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto read = co_await from.ReadSome(asio::buffer(buffer));
    if (read.bytes > 0) {
      auto written = co_await to.Write(asio::buffer(buffer.data(), read.bytes));
      total += written.bytes;
      if (written.ec) {
        // The peer went away: nothing more can travel either way.
        from.Close();
        to.Close();
        co_return total;
      }
    }
    if (read.ec) {
      if (read.ec != asio::error::eof) {
        from.Close();
        to.Close();
        co_return total;
      }
      break;
    }
  }
  to.ShutdownWrite();
  co_return total;
}

Task<void> Relay(std::shared_ptr<Stream> a, std::shared_ptr<Stream> b) {
  using namespace asio::experimental::awaitable_operators;
  co_await (Pipe(*a, *b) && Pipe(*b, *a));
  a->Close();
  b->Close();
}

}  // namespace wrenmoor::proxy::engine::net
