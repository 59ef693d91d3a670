// A TLS 1.3 client handshake of our own on OpenSSL's primitives, for the
// handshakes OpenSSL lets no client make: a ClientHello whose session id
// and extensions we write (in a browser's shape), a certificate checked by
// the protocol's own rule. Its first hello offers an X25519 key; a
// HelloRetryRequest may ask for secp256r1 or secp384r1 (and a cookie), once.
// It refuses client certificates and earlier TLS versions. The
// records go through the caller, which may unwrap what its protocol wraps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "proxy/engine/net/stream.h"
#include "proxy/engine/net/tls.h"
#include "proxy/engine/tls13/hello.h"
#include "proxy/engine/tls13/keys.h"

namespace wrenmoor::proxy::engine::tls13 {

template <class T>
using Task = net::Task<T>;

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

struct EchConfig;

// The server answered with an earlier TLS version, which this client does
// not go on with.
inline const base::Error ErrServerBelowTls13 = base::Error::New("tls: the server does not speak TLS 1.3");

struct ClientSetup {
  HelloShape shape = HelloShape::kMinimal;
  // Gets the ClientHello handshake message (a random 32-byte session id at
  // kHelloSessionIdOffset) and the key exchange's key before the hello is
  // sent, and may rewrite the session id in place.
  std::function<base::Error(std::string& hello, const KeyShare& key)> seal_hello;
  // Replaces the check of the server's certificate against the roots or
  // the pinned keys (and `insecure`); gets the leaf, or null for a
  // certificate sent compressed. The handshake signature is checked with
  // its key all the same.
  std::function<base::Error(X509* leaf)> check_certificate;
  // Seals the hello into an outer one for this configuration (the
  // session id then stays as it was made).
  const EchConfig* ech = nullptr;
  // With `ech`: when the server did not take the inner hello, the outer
  // handshake is made with the public name's certificate checked, and the
  // retry configurations the server sent in it are put here.
  std::string* ech_retry_configs = nullptr;
};

// The keys of an established connection.
struct Session {
  Suite suite;
  std::string client_secret;  // the application traffic secrets
  std::string server_secret;
  std::string server_random;
  std::string alpn;
  // The largest record the server takes (RFC 8449: its plaintext, content
  // type and padding); 0 when it did not say.
  std::size_t record_size_limit = 0;
};

// Of `options`, the server name, disable_sni, insecure, the trusted
// certificate, the pinned public keys and ALPN apply.
Task<base::Result<Session>> ClientHandshake(RecordIo& io, const net::TlsClientOptions& options,
                                            const ClientSetup& setup);

}  // namespace wrenmoor::proxy::engine::tls13
