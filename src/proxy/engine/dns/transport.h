// DNS transports: one way of sending a DNS message to a server and getting
// its answer, and the resolver that turns host names into addresses.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxy/engine/net/stream.h"
#include "proxy/engine/options.h"

namespace wrenmoor::proxy::engine {
class Services;
}

namespace wrenmoor::proxy::engine::dns {

using Clock = std::chrono::steady_clock;
using Addresses = std::vector<boost::asio::ip::address>;

// When an exchange must be done; Clock::time_point::max() for none.
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Clock::time_point::max();

class Transport {
 public:
  virtual ~Transport() = default;
  virtual const std::string& Type() const = 0;
  virtual const std::string& Tag() const = 0;
  virtual base::Error Start() { return base::kOk; }
  virtual void Close() {}
  virtual void Reset() {}
  // Sends one DNS message (wire format) and returns the answer message.
  virtual net::Task<base::Result<std::string>> Exchange(std::string query, Deadline deadline) = 0;
};

// How long one exchange may take when the caller gives no deadline.
inline constexpr std::chrono::seconds kExchangeTimeout{10};

// A transport from the engine's registry for the options, for composing
// transports (the fallback transport builds on "udp" and "tcp").
base::Result<std::shared_ptr<Transport>> NewUdpTransport(Services& services, const DnsServerOptions& options);
base::Result<std::shared_ptr<Transport>> NewTcpTransport(Services& services, const DnsServerOptions& options);

}  // namespace wrenmoor::proxy::engine::dns
