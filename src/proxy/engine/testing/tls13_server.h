// The server's side of a TLS 1.3 handshake for the test servers that must
// make it themselves (REALITY's temporary certificate, ECH's inner hello):
// TLS_AES_128_GCM_SHA256 and X25519 only, no HelloRetryRequest, no client
// certificate; then the application data relayed in plain to a forward
// port, or served in the process as an OuterTls.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/engine/testing/outer_tls.h"
#include "proxy/engine/tls13/keys.h"

namespace wrenmoor::proxy::engine::testing {

// What the test servers read of a ClientHello.
struct ClientHelloInfo {
  std::string message;  // the handshake message
  std::string random;
  std::string session_id;
  std::string server_name;
  std::string x25519_share;
  bool offers_tls13 = false;
  bool offers_aes128 = false;
  // The bodies of the extensions, by type, in order.
  std::vector<std::pair<std::uint16_t, std::string>> extensions;
};
std::optional<ClientHelloInfo> ParseClientHello(std::string_view message);

// The first record from `fd` when it is a handshake record: header and body.
std::optional<std::string> ReadHelloRecord(int fd);

// The certificate chain (DER, leaf first) and the key that signs with
// `scheme`.
struct ServerIdentity {
  std::vector<std::string> chain;
  EVP_PKEY* key = nullptr;
  std::uint16_t scheme = 0x0807;
};

class Tls13ServerSession final : public OuterTls {
 public:
  explicit Tls13ServerSession(int client) : client_(client) {}
  // The handshake on `hello`, whose session id the ServerHello echoes; with
  // `confirm_ech`, the last 8 bytes of the server random confirm the
  // encrypted hello `hello` came in. False when it failed.
  bool Handshake(const ClientHelloInfo& hello, const ServerIdentity& identity, bool confirm_ech = false);
  // The application data to and from `forward` until both ends are done.
  void Relay(int forward);

  int fd() override { return client_; }
  std::size_t Read(char* buffer, std::size_t size) override;
  bool Write(std::string_view plain) override;
  bool Pending() override;
  std::string TakeRest() override;
  void Shutdown() override;

 private:
  std::optional<std::pair<std::uint8_t, std::string>> NextRecord();
  std::optional<std::pair<std::uint8_t, std::string>> TakeRecord();
  bool ForwardRecords(int forward);

  int client_;
  tls13::Suite suite_;
  tls13::TrafficKeys read_keys_;
  tls13::TrafficKeys write_keys_;
  std::string in_;
  std::string plain_;  // opened, not read yet
};

// Moves bytes both ways between two sockets until both directions ended
// (the end of one is passed on to the other) or nothing moved for 20 s.
void RelayPlain(int a, int b);

// The bytes of a file.
std::string ReadFileBytes(const std::string& path);

}  // namespace wrenmoor::proxy::engine::testing
