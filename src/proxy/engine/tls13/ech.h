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
#include "proxy/engine/tls13/hpke.h"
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
  std::string inner_name;
  // What sealed the inner hello; it seals the second one after a
  // HelloRetryRequest.
  std::shared_ptr<hpke::Context> context;
};

// The inner hello of `params` (their server name, random, session id, key
// share) sealed into an outer hello for the public name with another
// random.
base::Result<EchHellos> SealClientHello(HelloShape shape, HelloParams params, const EchConfig& config);

// Seals `inner` (the second inner hello) into `outer` (the second outer
// one, whose encrypted_client_hello is replaced) with the context of the
// first; `hellos` then holds both.
base::Error ResealClientHello(EchHellos& hellos, const EchConfig& config, std::string inner, std::string outer);

// Whether the ServerHello's random confirms the server took the inner hello
// whose random is `inner_random`; `transcript` is the inner handshake's
// messages before the ServerHello.
bool EchAccepted(const Suite& suite, std::string_view inner_random, std::string_view transcript,
                 std::string_view server_hello);

// Whether a HelloRetryRequest's encrypted_client_hello confirms the server
// took the first inner hello.
bool EchRetryAccepted(const Suite& suite, std::string_view inner_hello, std::string_view retry_request);

// Handshakes over `inner` with the inner hello for the options' server name
// sealed for `config`; the result owns `inner`. A server that does not take
// the inner hello fails the handshake; when it proved itself the public
// name and sent retry configurations, they are in `retry_configs` (an
// ECHConfigList).
net::Task<base::Result<std::unique_ptr<net::Stream>>> EchHandshake(std::unique_ptr<net::Stream> inner,
                                                                   const net::TlsClientOptions& tls,
                                                                   const EchConfig& config,
                                                                   std::string* retry_configs = nullptr);

}  // namespace wrenmoor::proxy::engine::tls13
