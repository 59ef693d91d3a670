#include "proxy/engine/tls13/ech.h"

#include "base/base64.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "proxy/engine/tls13/client.h"
#include "proxy/engine/tls13/hpke.h"
#include "proxy/engine/tls13/stream.h"
#include "proxy/engine/tls13/wire.h"

namespace wrenmoor::proxy::engine::tls13 {

// Returns the first configuration that can be used, without reading the ones after it.
// Configurations of another version or with unsupported parameters are passed over, while broken
// framing fails the whole list.
base::Result<EchConfig> ParseEchConfigList(std::string_view list) {
  Cursor outer(list);
  Cursor configs(outer.Block(2));
  if (!outer.ok() || !outer.empty()) return base::Fail(base::Error::New("ech: malformed configuration list"));
  bool any = false;
  while (configs.ok() && !configs.empty()) {
    std::size_t start = configs.offset();
    auto version = configs.Number(2);
    auto contents = configs.Block(2);
    if (!configs.ok()) break;
    // Set before the version is looked at, so a list of unknown versions is reported as unusable
    // and not as empty.
    any = true;
    if (version != kEchConfigVersion) continue;
    EchConfig config;
    // The offsets count from after the list's two-byte length, hence the 2. A first entry with 60
    // bytes of contents is list.substr(2, 64): its version and length belong to `raw`, because the
    // key setup binds them.
    config.raw = std::string(list.substr(2 + start, configs.offset() - start));
    Cursor c(contents);
    config.config_id = static_cast<std::uint8_t>(c.Number(1));
    auto kem = c.Number(2);
    config.public_key = std::string(c.Block(2));
    Cursor suites(c.Block(2));
    config.maximum_name_length = static_cast<std::uint8_t>(c.Number(1));
    config.public_name = std::string(c.Block(1));
    Cursor extensions(c.Block(2));
    if (!c.ok() || !c.empty()) return base::Fail(base::Error::New("ech: malformed configuration"));
    bool mandatory_unknown = false;
    while (extensions.ok() && !extensions.empty()) {
      // The high bit marks an extension the client must understand. None is understood here, so
      // 0x8001 rules the configuration out and 0x0001 is ignored.
      if (extensions.Number(2) & 0x8000) mandatory_unknown = true;
      extensions.Block(2);
    }
    if (kem != hpke::kDhkemX25519 || config.public_key.size() != 32 || mandatory_unknown ||
        config.public_name.empty()) {
      continue;
    }
    // The suites are tried in the configuration's order, and the first supported pair wins.
    while (suites.ok() && !suites.empty()) {
      auto kdf = static_cast<std::uint16_t>(suites.Number(2));
      auto aead = static_cast<std::uint16_t>(suites.Number(2));
      if (suites.ok() && hpke::Supported(kdf, aead)) {
        config.kdf = kdf;
        config.aead = aead;
        return config;
      }
    }
  }
  if (!configs.ok()) return base::Fail(base::Error::New("ech: malformed configuration list"));
  if (!any) return base::Fail(base::Error::New("ech: the configuration list is empty"));
  return base::Fail(
      base::Error::New("ech: no configuration of the list is usable (version 0xfe0d, DHKEM(X25519), "
                       "HKDF-SHA256 with AES-GCM or ChaCha20-Poly1305)"));
}

// Takes bare Base64 or a PEM block, whose surrounding text is ignored. The lines are joined first,
// so the markers are found wherever they stand.
base::Result<std::string> DecodeEchConfigText(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  constexpr std::string_view kBegin = "-----BEGIN ECH CONFIGS-----";
  constexpr std::string_view kEnd = "-----END ECH CONFIGS-----";
  auto begin = text.find(kBegin);
  if (begin != std::string::npos) {
    auto end = text.find(kEnd, begin);
    if (end == std::string::npos) return base::Fail(base::Error::New("ech: the ECH CONFIGS block has no end"));
    text = text.substr(begin + kBegin.size(), end - begin - kBegin.size());
  }
  std::string base64;
  // The line breaks added above and any indentation have to go before decoding.
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') base64.push_back(c);
  }
  auto decoded = base::DecodeBase64(base64, base::Base64Alphabet::kStandard, true);
  if (!decoded || decoded->empty()) return base::Fail(base::Error::New("ech: config is not Base64 or PEM"));
  return std::move(*decoded);
}

// Walks the record's data: priority, target name as length-prefixed labels up to a zero byte, then
// parameters. A priority of 0 is the alias form, which carries no parameters to use.
base::Result<std::string> EchConfigListOfHttpsRecord(std::string_view data) {
  Cursor c(data);
  auto priority = c.Number(2);
  // The target name, never compressed here.
  for (std::size_t label = c.Number(1); c.ok() && label != 0; label = c.Number(1)) c.Take(label);
  if (!c.ok()) return base::Fail(base::Error::New("ech: malformed HTTPS record"));
  if (priority == 0) return base::Fail(base::Error::New("ech: the HTTPS record is an alias"));
  // Each parameter is a two-byte key and a length-prefixed value; 00 05 00 40 announces 64 bytes
  // of ech, key 5.
  while (c.ok() && !c.empty()) {
    auto key = c.Number(2);
    auto value = c.Block(2);
    if (c.ok() && key == 5) return std::string(value);
  }
  if (!c.ok()) return base::Fail(base::Error::New("ech: malformed HTTPS record"));
  return base::Fail(base::Error::New("ech: the HTTPS record has no ech parameter"));
}

namespace {

// The inner hello without its handshake header and session id, padded so
// that names of different lengths look alike.
std::string EncodeInner(std::string_view inner, const std::string& inner_name, const EchConfig& config) {
  // Version and random, 34 bytes after the header, are kept. The session id is written as empty
  // because the outer hello carries the same one, from which the server restores it.
  std::string encoded(inner.substr(4, 2 + 32));
  encoded.push_back('\0');
  std::size_t session_id = static_cast<unsigned char>(inner[kHelloSessionIdOffset - 1]);
  encoded += inner.substr(kHelloSessionIdOffset + session_id);
  // With no name the padding also covers the 9 bytes a server_name extension spends around its
  // name. With a maximum of 64, an 11-byte name gets 53 bytes and a longer name than the maximum
  // gets none.
  std::size_t padding = inner_name.empty() ? config.maximum_name_length + 9
                        : inner_name.size() < config.maximum_name_length
                            ? config.maximum_name_length - inner_name.size()
                            : 0;
  std::size_t total = encoded.size() + padding;
  // Rounds the whole up to a multiple of 32: a total of 200 gets 31 - 199 % 32 = 24 more and
  // becomes 224, and 224 gets 0. The total is never 0 here, so the subtraction cannot wrap.
  padding += 31 - ((total - 1) % 32);
  encoded.append(padding, '\0');
  return encoded;
}

// The outer extension for `config` carrying `enc` and a payload of zeros
// as long as the sealed `encoded`.
std::string OuterExtension(const EchConfig& config, std::string_view enc, std::size_t payload_size) {
  // The leading 0 marks the outer form; the inner hello carries a single 1 instead.
  std::string extension(1, '\0');
  base::PutUint16(extension, config.kdf);
  base::PutUint16(extension, config.aead);
  extension.push_back(static_cast<char>(config.config_id));
  extension += Prefixed(2, enc);
  extension += Prefixed(2, std::string(payload_size, '\0'));
  return extension;
}

// Seals `encoded` over `outer` (without its handshake header), whose
// payload, which ends its encrypted_client_hello, is zeros.
base::Error SealPayload(std::string& outer, hpke::Context& context, std::string_view encoded) {
  // The body's length stands in the two bytes before it, and the payload is its last part. With
  // the body at 300, 282 bytes long and a payload of 240, the payload starts at 342.
  std::size_t body = ExtensionBodyAt(outer, kEncryptedClientHello);
  if (body == 0) return base::Error::New("ech: the outer hello lost its extension");
  std::size_t payload_size = encoded.size() + crypto::kAeadTag;
  std::size_t payload_at = body + base::Uint16At(outer, body - 2) - payload_size;
  // The additional data is the outer hello with the payload still zero, so sealing comes before
  // the replacement. The sealed bytes are as long as the zeros, which keeps the lengths in the
  // hello right.
  std::string sealed = context.Seal(std::string_view(outer).substr(4), encoded);
  outer.replace(payload_at, payload_size, sealed);
  return base::kOk;
}

// Derives the 8 bytes by which a server shows it read the inner hello. They depend on the inner
// random, which travels only encrypted, and on the transcript with the place of the value itself
// zeroed.
std::string Confirmation(const Suite& suite, std::string_view inner_random, std::string_view label,
                         std::string_view transcript) {
  std::string secret = HkdfExtract(suite.sha384, std::string(suite.HashSize(), '\0'), inner_random);
  return ExpandLabel(suite.sha384, secret, label, Digest(suite.sha384, transcript), 8);
}

}  // namespace

base::Result<EchHellos> SealClientHello(HelloShape shape, HelloParams params, const EchConfig& config) {
  EchHellos out;
  // Servers behind public names compress certificates with brotli when
  // offered; this client could not read them.
  params.compress_certificate = false;
  out.inner_name = params.server_name;
  params.ech = std::string(1, '\x01');
  out.inner = BuildClientHello(shape, params);
  std::string encoded = EncodeInner(out.inner, out.inner_name, config);

  std::string info = "tls ech";
  info.push_back('\0');
  info += config.raw;
  WRENMOOR_ASSIGN_OR_RETURN(auto sender, hpke::SetupBaseSender(config.public_key, info, config.kdf, config.aead));
  params.server_name = config.public_name;
  base::RandomBytes(params.random.data(), params.random.size());
  params.ech = OuterExtension(config, sender.enc, encoded.size() + crypto::kAeadTag);
  out.outer = BuildClientHello(shape, params);
  out.context = std::make_shared<hpke::Context>(std::move(sender.context));
  WRENMOOR_RETURN_IF_ERROR(SealPayload(out.outer, *out.context, encoded));
  return out;
}

base::Error ResealClientHello(EchHellos& hellos, const EchConfig& config, std::string inner, std::string outer) {
  std::string encoded = EncodeInner(inner, hellos.inner_name, config);
  // The second outer hello names no encapsulated key: the context is the
  // first one's.
  hellos.outer =
      WithExtension(outer, kEncryptedClientHello, OuterExtension(config, "", encoded.size() + crypto::kAeadTag));
  hellos.inner = std::move(inner);
  return SealPayload(hellos.outer, *hellos.context, encoded);
}

// `transcript` must end before the ServerHello, which is appended here with its confirmation
// zeroed. That value is the last 8 bytes of the random: 4 header bytes, 2 of version and 24 of
// random put it at 30. Input too short to hold it counts as not accepted.
bool EchAccepted(const Suite& suite, std::string_view inner_random, std::string_view transcript,
                 std::string_view server_hello) {
  if (inner_random.size() != 32 || server_hello.size() < 6 + 32) return false;
  std::string zeroed(transcript);
  zeroed += server_hello;
  std::size_t at = transcript.size() + 6 + 24;
  zeroed.replace(at, 8, 8, '\0');
  return server_hello.substr(6 + 24, 8) == Confirmation(suite, inner_random, "ech accept confirmation", zeroed);
}

// In a retry request the confirmation is the 8-byte body of its own extension. Without that
// extension, or with another length, the server did not take the inner hello.
bool EchRetryAccepted(const Suite& suite, std::string_view inner_hello, std::string_view retry_request) {
  if (inner_hello.size() < 6 + 32) return false;
  // The ServerHello's extensions follow its random, session id, suite and
  // compression method.
  Cursor c(retry_request.substr(std::min<std::size_t>(4, retry_request.size())));
  c.Take(2 + 32);
  c.Block(1);
  c.Take(3);
  // Where the first extension starts in the whole message. With a 32-byte session id the cursor
  // stands at 2 + 32 + 33 + 3 = 70, so this is 4 + 70 + 2 = 76.
  std::size_t extensions_at = 4 + c.offset() + 2;
  Cursor e(c.Block(2));
  while (c.ok() && e.ok() && !e.empty()) {
    auto type = e.Number(2);
    auto body = e.Block(2);
    if (!e.ok() || type != kEncryptedClientHello) continue;
    if (body.size() != 8) return false;
    std::string zeroed(retry_request);
    // The cursor is already past the body, so its start is 8 back. For a lone extension that is 76
    // + 12 - 8 = 80.
    zeroed.replace(extensions_at + e.offset() - 8, 8, 8, '\0');
    std::string transcript = MessageHash(suite.sha384, inner_hello) + zeroed;
    return body == Confirmation(suite, inner_hello.substr(6, 32), "hrr ech accept confirmation", transcript);
  }
  return false;
}

// `setup` only points at the configuration and at the place for retry configurations, so the
// caller must keep both alive until the task is done.
net::Task<base::Result<std::unique_ptr<net::Stream>>> EchHandshake(std::unique_ptr<net::Stream> inner,
                                                                   const net::TlsClientOptions& tls,
                                                                   const EchConfig& config,
                                                                   std::string* retry_configs) {
  ClientSetup setup;
  setup.shape = HelloShape::kChrome;
  setup.ech = &config;
  setup.ech_retry_configs = retry_configs;
  co_return co_await SecureStream(std::move(inner), tls, setup, "ech");
}

}  // namespace wrenmoor::proxy::engine::tls13
