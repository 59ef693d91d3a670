// The minimal TLS 1.3 client hello of our own handshake, for protocols that
// seal its session id themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "proxy/engine/net/stream.h"
#include "proxy/engine/net/tls.h"
#include "proxy/engine/tls13/client.h"

namespace wrenmoor::proxy::engine::net::tls13 {

using engine::tls13::kAlert;
using engine::tls13::kApplicationData;
using engine::tls13::kChangeCipherSpec;
using engine::tls13::kHandshake;
using engine::tls13::kHelloSessionIdOffset;
using engine::tls13::Record;
using engine::tls13::RecordIo;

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

using engine::tls13::ExpandLabel;

}  // namespace wrenmoor::proxy::engine::net::tls13
