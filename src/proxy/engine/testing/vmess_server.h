// A loopback VMess server with the AEAD header for tests, from the
// protocol's public description: the authentication id, the sealed header
// length and header (keys from the nested HMAC-SHA256 derivation of the
// user's command key), the sealed response header, and body chunks
// (aes-128-gcm, chacha20-poly1305 or none; lengths masked by SHAKE128 of
// the IV, or, with the request option 0x10, sealed by an AEAD of their own
// under the key derived with "auth_len"; global padding). TCP requests are
// relayed to 127.0.0.1 on their port; UDP requests carry one datagram per
// chunk, to 127.0.0.1 on the request's port, or, for the name
// "sp.packet-addr.v2fly.arpa", each with its address in front (type 1 IPv4
// or 2 IPv6, the address, the port), answered the same way. A request that
// doesn't open under the user's key closes the connection unanswered.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "proxy/engine/testing/session_server.h"

namespace wrenmoor::proxy::engine::testing {

class VmessServer {
 public:
  // `uuid` as its 16 bytes.
  explicit VmessServer(std::string uuid);
  std::uint16_t port() const { return server_.port(); }
  // Requests with the option 0x10 (authenticated lengths); datagrams in the
  // packetaddr encoding; refused requests.
  int authenticated_length_requests() const { return authenticated_length_; }
  int addressed_datagrams() const { return addressed_datagrams_; }
  int refused() const { return refused_; }

 private:
  void Serve(int fd);

  std::string command_key_;
  std::atomic<int> authenticated_length_{0};
  std::atomic<int> addressed_datagrams_{0};
  std::atomic<int> refused_{0};
  ConcurrentLoopbackServer server_;
};

}  // namespace wrenmoor::proxy::engine::testing
