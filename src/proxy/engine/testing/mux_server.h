// A loopback multiplex server from the protocol's public description: a
// shadowsocks server of the method "none" whose clients ask for
// "sp.mux.sing-box.arpa:444", then a version byte, a protocol byte (0 smux,
// 1 yamux, 2 h2mux) and, for version 1, a padding flag with its padding, then the
// session (padded in its first 16 frames each way when asked). Every stream
// starts with flags (UDP, addressed datagrams) and its destination, and is
// answered with a status byte; destinations are reached on 127.0.0.1.
#pragma once

#include <cstdint>

#include "proxy/engine/testing/session_server.h"

namespace wrenmoor::proxy::engine::testing {

class MuxServer {
 public:
  MuxServer();
  std::uint16_t port() const { return server_.port(); }
  const SessionCounters& counters() const { return counters_; }

 private:
  void Serve(int fd);
  SessionCounters counters_;
  ConcurrentLoopbackServer server_;
};

}  // namespace wrenmoor::proxy::engine::testing
