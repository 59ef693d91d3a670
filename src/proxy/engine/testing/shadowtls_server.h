// A loopback ShadowTLS server of versions 1, 2 and 3 for tests, from the
// protocol's public description. It relays a client's TLS handshake to a
// real TLS server (the camouflage host) and then the client's bytes to the
// data server:
// - version 1 switches once the camouflage server's ChangeCipherSpec and
//   the record after it (TLS 1.2's Finished) have gone to the client; the
//   bytes are relayed as they are;
// - version 2 switches on the first application-data record of the client
//   that starts with 8 bytes of the HMAC-SHA1, keyed with the password, of
//   everything the camouflage server sent; the data goes both ways in
//   application-data records;
// - version 3 checks the ClientHello's session id (its last 4 bytes the
//   HMAC of the hello with them zero), XORs the camouflage server's
//   application data with SHA-256(password + ServerRandom) and puts the
//   4-byte HMAC (started with the ServerRandom) in front; it switches on the
//   first client record tagged by the client stream's HMAC (ServerRandom
//   and "C"), and tags its own records by the server stream's ("S"), each
//   HMAC then taking in its tag. A record that fails ends the connection
//   with a bad_record_mac alert.
// A client that fails the check is relayed to the camouflage server as it is.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "proxy/engine/testing/session_server.h"

namespace wrenmoor::proxy::engine::testing {

class ShadowTlsServer {
 public:
  struct Options {
    int version = 3;
    std::string password;
    std::uint16_t handshake_port = 0;
    std::uint16_t data_port = 0;
  };
  explicit ShadowTlsServer(Options options);
  std::uint16_t port() const { return server_.port(); }
  // Connections switched to the data server.
  int switched() const { return switched_; }

 private:
  void Serve(int fd);
  Options options_;
  std::atomic<int> switched_{0};
  ConcurrentLoopbackServer server_;
};

}  // namespace wrenmoor::proxy::engine::testing
