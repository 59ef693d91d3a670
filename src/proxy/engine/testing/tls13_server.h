// The server's side of a TLS 1.3 handshake for the test servers that must
// make it themselves (REALITY's temporary certificate, ECH's inner hello):
// TLS_AES_128_GCM_SHA256 with X25519, or secp256r1 or secp384r1 after a
// HelloRetryRequest asking for them; no client certificate; then the
// application data relayed in plain to a forward port, or served in the
// process as an OuterTls.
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
  std::vector<std::pair<std::uint16_t, std::string>> key_shares;
  std::string cookie;  // the cookie extension's cookie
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

struct HandshakeOptions {
  // The last 8 bytes of the server random confirm the encrypted hello the
  // ClientHello came in.
  bool confirm_ech = false;
  // When not empty, the body of an encrypted_client_hello extension in
  // EncryptedExtensions (retry configurations).
  std::string retry_configs;
};

class Tls13ServerSession final : public OuterTls {
 public:
  explicit Tls13ServerSession(int client) : client_(client) {}
  // A HelloRetryRequest for `hello` asking for a key of `group` (0: none)
  // with `cookie` (empty: none); with `confirm_ech`, its
  // encrypted_client_hello confirms the encrypted hello `hello` came in.
  bool SendRetryRequest(const ClientHelloInfo& hello, std::uint16_t group, const std::string& cookie, bool confirm_ech);
  // The handshake message of the client's next hello (after a
  // ChangeCipherSpec, which it skips).
  std::optional<std::string> ReadHello();
  // The handshake on `hello`, whose session id the ServerHello echoes; after
  // a HelloRetryRequest, `hello` must bring its key and cookie. False when
  // it failed.
  bool Handshake(const ClientHelloInfo& hello, const ServerIdentity& identity, const HandshakeOptions& options = {});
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
  // After a HelloRetryRequest: the messages so far, and what it asked for.
  std::string transcript_;
  std::uint16_t group_ = 0;
  std::string cookie_;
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
