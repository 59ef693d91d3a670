// Who owns the other end of a TCP connection between two sockets of this
// machine. The one place that asks the system (Linux: its socket
// diagnostics over netlink, else the tables /proc/net/tcp and tcp6).
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <optional>

namespace wrenmoor::proxy::engine::net {

// The user owning the peer's socket of the connection whose ends are
// `local` (this side) and `peer`: the live socket whose own address is
// `peer` and whose remote address is `local`. None when there is no such
// socket here (the peer is on another machine or has closed).
std::optional<uid_t> PeerSocketOwner(const boost::asio::ip::tcp::endpoint& local,
                                     const boost::asio::ip::tcp::endpoint& peer);

}  // namespace wrenmoor::proxy::engine::net
