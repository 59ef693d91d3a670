// A VLESS server over plain TCP that serves only UDP in the "packetaddr"
// encoding, as its public description has it: the request (version 0, the
// user's id, add-ons, command 2 to the name "sp.packet-addr.v2fly.arpa")
// answered by version 0 and no add-ons, then datagrams with a two-byte
// length in front, each starting with its address (type 1 and an IPv4
// address, or 2 and an IPv6 one, then the port). Datagrams go to 127.0.0.1
// on the port each names; every answer comes back naming the address it
// came from. A wrong id or another destination closes the connection
// unanswered. One client at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::engine::testing {

class PacketAddrServer {
 public:
  // `uuid` as its 16 bytes.
  explicit PacketAddrServer(std::string uuid);
  std::uint16_t port() const { return server_.port(); }
  int datagrams() const { return datagrams_; }
  int refused() const { return refused_; }

 private:
  void Serve(int fd);

  std::string uuid_;
  std::atomic<int> datagrams_{0};
  std::atomic<int> refused_{0};
  LoopbackServer server_;
};

}  // namespace wrenmoor::proxy::engine::testing
