// A VLESS server over plain TCP that serves only XUDP, as the VLESS and
// Mux.Cool descriptions have it: the request (version 0, the user's 16-byte
// id, add-ons, command 3 without an address) answered by version 0 and no
// add-ons, then frames of a two-byte metadata length, the metadata (session
// id, status, option, and for UDP the network byte 2, port, address type
// and address) and, with the data option, the data behind its two-byte
// length. Datagrams go to 127.0.0.1 on the port each frame names, and every
// answer comes back in a Keep frame naming the port it came from. A wrong
// id closes the connection unanswered. One client at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::engine::testing {

class XudpServer {
 public:
  // `uuid` as its 16 bytes.
  explicit XudpServer(std::string uuid);
  std::uint16_t port() const { return server_.port(); }
  // Sessions opened (New frames) and datagrams relayed so far.
  int sessions() const { return sessions_; }
  int datagrams() const { return datagrams_; }
  // Connections closed for a wrong id.
  int refused() const { return refused_; }

 private:
  void Serve(int fd);

  std::string uuid_;
  std::atomic<int> sessions_{0};
  std::atomic<int> datagrams_{0};
  std::atomic<int> refused_{0};
  LoopbackServer server_;
};

// The frames after the request's answer, on `fd` until it ends; counts the
// sessions opened and the datagrams relayed.
void ServeXudpFrames(int fd, std::atomic<int>& sessions, std::atomic<int>& datagrams);

}  // namespace wrenmoor::proxy::engine::testing
