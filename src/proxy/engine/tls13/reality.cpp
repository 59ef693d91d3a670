#include "proxy/engine/tls13/reality.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>

#include "base/base64.h"
#include "base/big_endian.h"
#include "base/sprintf.h"
#include "proxy/engine/crypto/aead.h"
#include "proxy/engine/tls13/client.h"
#include "proxy/engine/tls13/keys.h"
#include "proxy/engine/tls13/stream.h"

namespace wrenmoor::proxy::engine::tls13 {
namespace {

// The client version the session id names; servers may refuse versions
// outside a range they set.
constexpr unsigned char kClientVersion[3] = {1, 8, 1};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::uint32_t UnixNow() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

base::Error CheckTemporaryCertificate(X509* leaf, const std::string& auth_key) {
  EVP_PKEY* key = leaf ? X509_get0_pubkey(leaf) : nullptr;
  std::string public_key(32, '\0');
  std::size_t size = public_key.size();
  bool ed25519 = key && EVP_PKEY_id(key) == EVP_PKEY_ED25519 &&
                 EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(public_key.data()), &size) == 1 &&
                 size == 32;
  if (ed25519) {
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, leaf);
    std::string expected = HmacSha512(auth_key, public_key);
    if (signature && static_cast<std::size_t>(ASN1_STRING_length(signature)) == expected.size() &&
        CRYPTO_memcmp(ASN1_STRING_get0_data(signature), expected.data(), expected.size()) == 0) {
      return base::kOk;
    }
  }
  return base::Error::New(
      "the server's certificate is not signed with the key exchange: the public_key is wrong or the server is no "
      "REALITY server");
}

}  // namespace

base::Result<RealityOptions> ParseRealityOptions(std::string_view public_key, std::string_view short_id) {
  RealityOptions out;
  auto key = base::DecodeBase64(public_key, base::Base64Alphabet::kURLSafe, false);
  if (!key || key->size() != 32) {
    return base::Fail(base::Errorf("public_key %q is not 32 bytes in unpadded URL-safe Base64", public_key));
  }
  out.public_key = std::move(*key);
  if (short_id.size() > 16 || short_id.size() % 2 != 0) {
    return base::Fail(base::Errorf("short_id %q must be an even number of hexadecimal digits, at most 16", short_id));
  }
  out.short_id.assign(8, '\0');
  for (std::size_t i = 0; i < short_id.size(); i += 2) {
    int high = HexDigit(short_id[i]);
    int low = HexDigit(short_id[i + 1]);
    if (high < 0 || low < 0) return base::Fail(base::Errorf("short_id %q is not hexadecimal", short_id));
    out.short_id[i / 2] = static_cast<char>(high << 4 | low);
  }
  return out;
}

std::string RealitySessionId(const RealityOptions& reality, std::uint32_t unix_time) {
  std::string out(reinterpret_cast<const char*>(kClientVersion), sizeof kClientVersion);
  out.push_back('\0');
  base::PutUint32(out, unix_time);
  out += reality.short_id;
  return out;
}

std::string RealityAuthKey(std::string_view shared_secret, std::string_view client_random) {
  return HkdfExpand(false, HkdfExtract(false, client_random.substr(0, 20), shared_secret), "REALITY", 32);
}

net::Task<base::Result<std::unique_ptr<net::Stream>>> RealityHandshake(std::unique_ptr<net::Stream> inner,
                                                                       const net::TlsClientOptions& tls,
                                                                       const RealityOptions& reality) {
  std::string auth_key;
  ClientSetup setup;
  setup.shape = ShapeOfFingerprint(tls.fingerprint).value_or(HelloShape::kChrome);
  setup.seal_hello = [&](std::string& hello, const KeyShare& key) -> base::Error {
    auto shared = key.Agree(reality.public_key);
    if (!shared) return base::Error::New("public_key is not a usable X25519 key");
    std::string_view random = std::string_view(hello).substr(6, 32);
    auth_key = RealityAuthKey(*shared, random);
    // The hello is sealed with its session id zeroed, then carries the
    // sealed id there.
    hello.replace(kHelloSessionIdOffset, 32, 32, '\0');
    std::string sealed;
    crypto::Aead aead(crypto::AeadKind::kAes256Gcm, auth_key);
    aead.Seal(random.substr(20), RealitySessionId(reality, UnixNow()), sealed, hello);
    hello.replace(kHelloSessionIdOffset, 32, sealed);
    return base::kOk;
  };
  setup.check_certificate = [&](X509* leaf) { return CheckTemporaryCertificate(leaf, auth_key); };
  co_return co_await SecureStream(std::move(inner), tls, setup, "reality");
}

}  // namespace wrenmoor::proxy::engine::tls13
