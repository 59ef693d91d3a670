// Encrypted ClientHello (the TLS working group's ECH, configuration version
// 0xfe0d): the configuration list servers publish, and the outer hello
// that carries the real (inner) one sealed with HPKE to the configuration's
// key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "proxy/engine/net/stream.h"
#include "proxy/engine/net/tls.h"
#include "proxy/engine/tls13/hello.h"
#include "proxy/engine/tls13/keys.h"

namespace wrenmoor::proxy::engine::tls13 {

inline constexpr std::uint16_t kEchConfigVersion = 0xfe0d;

// One configuration of a list, with the cipher suite this client takes.
struct EchConfig {
  std::string raw;  // the whole ECHConfig: version, length and contents
  std::uint8_t config_id = 0;
  std::string public_key;  // X25519
  std::uint16_t kdf = 0;
  std::uint16_t aead = 0;
  std::uint8_t maximum_name_length = 0;
  std::string public_name;
};

// The first configuration of an ECHConfigList (wire format) this client can
// use: version 0xfe0d, DHKEM(X25519), a supported suite, no unknown
// mandatory extension.
base::Result<EchConfig> ParseEchConfigList(std::string_view list);

// The configuration list of the option's lines: a PEM "ECH CONFIGS" block,
// or its Base64 alone.
base::Result<std::string> DecodeEchConfigText(const std::vector<std::string>& lines);

// The "ech" parameter (an ECHConfigList) of an HTTPS record's data
// (RFC 9460: priority, target name, parameters).
base::Result<std::string> EchConfigListOfHttpsRecord(std::string_view data);

struct EchHellos {
  std::string outer;  // the handshake message sent
  std::string inner;  // the one the server should take
};

// The inner hello of `params` (their server name, random, session id, key
// share) sealed into an outer hello for the public name with another
// random.
base::Result<EchHellos> SealClientHello(HelloShape shape, HelloParams params, const EchConfig& config);

// Whether the ServerHello's random confirms the server took the inner hello.
bool EchAccepted(const Suite& suite, std::string_view inner_hello, std::string_view server_hello);

// Handshakes over `inner` with the inner hello for the options' server name
// sealed for `config`; the result owns `inner`. A server that does not take
// the inner hello fails the handshake.
net::Task<base::Result<std::unique_ptr<net::Stream>>> EchHandshake(std::unique_ptr<net::Stream> inner,
                                                                   const net::TlsClientOptions& tls,
                                                                   const EchConfig& config);

}  // namespace wrenmoor::proxy::engine::tls13
