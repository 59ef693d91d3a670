// A TLS 1.3 client handshake of our own on OpenSSL's primitives (X25519,
// HKDF, the AEADs, X.509 checks), for protocols that must shape the
// ClientHello where OpenSSL lets no client do it (a session id that
// authenticates the hello). It offers X25519 only and refuses a
// HelloRetryRequest, client certificates and earlier TLS versions. The
// records go through the caller, which may unwrap what its protocol wraps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "proxy/engine/net/stream.h"
#include "proxy/engine/net/tls.h"

namespace wrenmoor::proxy::engine::net::tls13 {

inline constexpr std::uint8_t kChangeCipherSpec = 20;
inline constexpr std::uint8_t kAlert = 21;
inline constexpr std::uint8_t kHandshake = 22;
inline constexpr std::uint8_t kApplicationData = 23;

struct Record {
  std::uint8_t type = 0;
  std::string payload;
};

class RecordIo {
 public:
  virtual ~RecordIo() = default;
  virtual Task<base::Result<Record>> ReadRecord() = 0;
  virtual Task<base::Error> Write(std::string bytes) = 0;
};

struct HandshakeResult {
  std::string server_random;
  std::string alpn;
  // The suite and the application traffic secrets, for a caller that goes
  // on in TLS itself.
  std::uint16_t cipher_suite = 0;
  std::string client_application_secret;
  std::string server_application_secret;
};

// Application data records of a finished handshake, both directions.
class ApplicationRecords {
 public:
  explicit ApplicationRecords(const HandshakeResult& handshake);
  ~ApplicationRecords();
  // One record (header included) of `type` carrying `plain`.
  std::string Seal(std::string_view plain, std::uint8_t type = kApplicationData);
  // The content of a record from the server, with its inner type; an
  // error when it does not authenticate.
  base::Result<Record> Open(const Record& record);

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

// `seal_hello` gets the ClientHello handshake message (its 32-byte session
// id random) before it is sent and may rewrite the session id in place.
// Of `options`, the server name, disable_sni, insecure, the trusted
// certificate, the pinned public keys and ALPN apply.
Task<base::Result<HandshakeResult>> ClientHandshake(RecordIo& io, const TlsClientOptions& options,
                                                    const std::function<void(std::string&)>& seal_hello);

// Where the session id starts in a ClientHello handshake message.
inline constexpr std::size_t kHelloSessionIdOffset = 4 + 2 + 32 + 1;

// HKDF-Expand-Label (RFC 8446 7.1) over SHA-256 or SHA-384, for tests.
std::string ExpandLabel(bool sha384, std::string_view secret, std::string_view label, std::string_view context,
                        std::size_t length);

}  // namespace wrenmoor::proxy::engine::net::tls13
