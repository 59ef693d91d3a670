// A loopback VLESS server with the "xtls-rprx-vision" flow for tests, from
// the flow's public description: TLS of its own (OpenSSL, a test
// certificate), the request (version 0, the user's id, add-ons naming the
// flow, command 1, port, address type and address, the destination reached
// on 127.0.0.1; or command 3 and XUDP frames, served as XudpServer serves
// them), answered by version 0 and no add-ons. Each
// direction starts in padded frames (the id in front of the first one, a
// command, two-byte content and padding lengths, content, padding). The
// server pads what the destination sends until its first whole
// application-data records after a TLS handshake, which it sends with the
// command "direct" (TLS 1.3) or "end" and then as they are; data that isn't
// TLS stops being padded after a few packets with "end". After "direct"
// the bytes go past the outer TLS on the socket itself, each direction from
// its own "direct" frame on. A wrong id closes the connection unanswered.
// It serves the connections of its own port, and those of another test
// server's TLS handed to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "proxy/engine/testing/outer_tls.h"
#include "proxy/engine/testing/session_server.h"
#include "proxy/engine/testing/tls_context.h"

namespace wrenmoor::proxy::engine::testing {

class VisionServer {
 public:
  struct Options {
    std::string uuid;  // its 16 bytes
    std::string cert_pem;
    std::string key_pem;
    bool tls12_only = false;  // the outer TLS at most 1.2
  };
  explicit VisionServer(Options options);
  std::uint16_t port() const { return server_.port(); }
  // Connections whose client, and whose server side, went past the outer
  // TLS; padded frames taken from clients, and those of them that carried
  // a ChangeCipherSpec record (a TLS 1.3 client sends its Finished behind
  // it); refused ids.
  int uplinks_direct() const { return uplinks_direct_; }
  int downlinks_direct() const { return downlinks_direct_; }
  int frames() const { return frames_; }
  int change_cipher_spec_frames() const { return change_cipher_spec_frames_; }
  int refused() const { return refused_; }
  // XUDP sessions opened and datagrams relayed.
  int xudp_sessions() const { return xudp_sessions_; }
  int xudp_datagrams() const { return xudp_datagrams_; }

  // Serves one connection whose TLS another server has made (REALITY, ECH)
  // as it serves its own.
  void ServeOver(OuterTls& outer);

 private:
  void Serve(int fd);
  Options options_;
  std::shared_ptr<SSL_CTX> ctx_;  // freed after the connections end
  std::atomic<int> uplinks_direct_{0};
  std::atomic<int> downlinks_direct_{0};
  std::atomic<int> frames_{0};
  std::atomic<int> change_cipher_spec_frames_{0};
  std::atomic<int> refused_{0};
  std::atomic<int> xudp_sessions_{0};
  std::atomic<int> xudp_datagrams_{0};
  ConcurrentLoopbackServer server_;
};

// A TLS client (no certificate check) on the connected socket `fd`: sends
// `request` once the handshake is done and `before_request` (when given)
// returned, and reads to the end; "" when the handshake failed.
std::string TlsFetch(int fd, const std::string& request, const std::function<void()>& before_request = {});

}  // namespace wrenmoor::proxy::engine::testing
