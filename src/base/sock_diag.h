// Questions to Linux's socket diagnostics (netlink, NETLINK_SOCK_DIAG)
// about the TCP sockets of this process's network namespace: the kernel
// answers for the sockets asked for, where the tables of /proc/net list
// every socket of the machine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace wrenmoor::base {

// Addresses in network order: the first four bytes of an IPv4 address,
// all sixteen of an IPv6 one. Ports in host order.
struct TcpSocketEnd {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
};

struct TcpSocketQuery {
  int family = 0;  // AF_INET or AF_INET6
  // One socket looked up by both its ends (`local`, its own address, and
  // `remote`), or, when false, a dump of the sockets in `states` whose own
  // port is `local.port`.
  bool lookup = false;
  std::uint32_t states = ~0u;  // bits 1 << TCP_LISTEN, ...
  TcpSocketEnd local;
  TcpSocketEnd remote;
};

struct TcpSocketInfo {
  int family = 0;
  int state = 0;  // TCP_ESTABLISHED, TCP_LISTEN, ...
  TcpSocketEnd local;
  TcpSocketEnd remote;
  std::uint32_t uid = 0;
  std::uint32_t inode = 0;  // 0 for a socket nobody holds any more
};

// The sockets the kernel lists for `query`; a lookup of a socket the kernel
// does not have lists none (a lookup may also find a listener on the local
// address). None when the kernel did not answer: no socket diagnostics, no
// descriptor left, an error.
//
// Each thread keeps its netlink socket for its next query; a query that did
// not run to its end closes it, so no answer is ever left to be read by the
// next one.
std::optional<std::vector<TcpSocketInfo>> QueryTcpSockets(const TcpSocketQuery& query);

}  // namespace wrenmoor::base
