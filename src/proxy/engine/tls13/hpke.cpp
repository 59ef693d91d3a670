#include "proxy/engine/tls13/hpke.h"

#include "base/big_endian.h"
#include "base/sprintf.h"

namespace wrenmoor::proxy::engine::tls13::hpke {
namespace {

constexpr std::string_view kVersionLabel = "HPKE-v1";

std::string KemSuite() {
  std::string out = "KEM";
  base::PutUint16(out, kDhkemX25519);
  return out;
}

std::string HpkeSuite(std::uint16_t kdf, std::uint16_t aead) {
  std::string out = "HPKE";
  base::PutUint16(out, kDhkemX25519);
  base::PutUint16(out, kdf);
  base::PutUint16(out, aead);
  return out;
}

std::string LabeledExtract(std::string_view suite, std::string_view salt, std::string_view label,
                           std::string_view ikm) {
  std::string labeled(kVersionLabel);
  labeled += suite;
  labeled += label;
  labeled += ikm;
  return HkdfExtract(false, salt, labeled);
}

std::string LabeledExpand(std::string_view suite, std::string_view prk, std::string_view label, std::string_view info,
                          std::size_t length) {
  std::string labeled;
  base::PutUint16(labeled, static_cast<std::uint16_t>(length));
  labeled += kVersionLabel;
  labeled += suite;
  labeled += label;
  labeled += info;
  return HkdfExpand(false, prk, labeled, length);
}

std::string ExtractAndExpand(std::string_view dh, std::string_view kem_context) {
  std::string suite = KemSuite();
  std::string prk = LabeledExtract(suite, "", "eae_prk", dh);
  return LabeledExpand(suite, prk, "shared_secret", kem_context, 32);
}

crypto::AeadKind KindOf(std::uint16_t aead) {
  switch (aead) {
    case kAes256Gcm:
      return crypto::AeadKind::kAes256Gcm;
    case kChacha20Poly1305:
      return crypto::AeadKind::kChacha20Poly1305;
    default:
      return crypto::AeadKind::kAes128Gcm;
  }
}

Context KeySchedule(std::string_view shared_secret, std::string_view info, std::uint16_t kdf, std::uint16_t aead) {
  std::string suite = HpkeSuite(kdf, aead);
  std::string context(1, '\0');  // the base mode
  context += LabeledExtract(suite, "", "psk_id_hash", "");
  context += LabeledExtract(suite, "", "info_hash", info);
  std::string secret = LabeledExtract(suite, shared_secret, "secret", "");
  std::size_t key_size = crypto::AeadKeySize(KindOf(aead));
  return Context(aead, LabeledExpand(suite, secret, "key", context, key_size),
                 LabeledExpand(suite, secret, "base_nonce", context, 12),
                 LabeledExpand(suite, secret, "exp", context, 32));
}

base::Error CheckSuite(std::uint16_t kdf, std::uint16_t aead) {
  if (!Supported(kdf, aead)) return base::Errorf("hpke: unsupported KDF %d or AEAD %d", kdf, aead);
  return base::kOk;
}

}  // namespace

bool Supported(std::uint16_t kdf, std::uint16_t aead) {
  return kdf == kHkdfSha256 && (aead == kAes128Gcm || aead == kAes256Gcm || aead == kChacha20Poly1305);
}

std::optional<X25519Key> DeriveKeyPair(std::string_view ikm) {
  std::string suite = KemSuite();
  std::string prk = LabeledExtract(suite, "", "dkp_prk", ikm);
  return X25519Key::FromPrivate(LabeledExpand(suite, prk, "sk", "", 32));
}

Context::Context(std::uint16_t aead, std::string key, std::string base_nonce, std::string exporter_secret)
    : key_(std::move(key)),
      base_nonce_(std::move(base_nonce)),
      exporter_secret_(std::move(exporter_secret)),
      aead_(std::make_unique<crypto::Aead>(KindOf(aead), key_)) {}

std::string Context::Nonce() {
  std::string nonce = base_nonce_;
  for (int i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] ^= static_cast<char>((sequence_ >> (8 * i)) & 0xff);
  ++sequence_;
  return nonce;
}

std::string Context::Seal(std::string_view aad, std::string_view plain) {
  std::string out;
  aead_->Seal(Nonce(), plain, out, aad);
  return out;
}

std::optional<std::string> Context::Open(std::string_view aad, std::string_view sealed) {
  if (sealed.size() < crypto::kAeadTag) return std::nullopt;
  std::string plain(sealed.size() - crypto::kAeadTag, '\0');
  if (!aead_->Open(Nonce(), sealed, plain.data(), aad)) return std::nullopt;
  return plain;
}

base::Result<Sender> SetupBaseSender(std::string_view public_key, std::string_view info, std::uint16_t kdf,
                                     std::uint16_t aead, const X25519Key* ephemeral) {
  WRENMOOR_RETURN_IF_ERROR(CheckSuite(kdf, aead));
  std::optional<X25519Key> fresh;
  if (!ephemeral) {
    fresh = X25519Key::Generate();
    if (!fresh) return base::Fail(base::Error::New("hpke: cannot make an X25519 key"));
    ephemeral = &*fresh;
  }
  auto dh = ephemeral->Agree(public_key);
  if (!dh) return base::Fail(base::Error::New("hpke: the recipient's public key is not a usable X25519 key"));
  std::string enc = ephemeral->PublicKey();
  std::string shared = ExtractAndExpand(*dh, enc + std::string(public_key));
  Context context = KeySchedule(shared, info, kdf, aead);
  return Sender{std::move(enc), std::move(shared), std::move(context)};
}

base::Result<Context> SetupBaseReceiver(std::string_view enc, const X25519Key& key, std::string_view info,
                                        std::uint16_t kdf, std::uint16_t aead) {
  WRENMOOR_RETURN_IF_ERROR(CheckSuite(kdf, aead));
  auto dh = key.Agree(enc);
  if (!dh) return base::Fail(base::Error::New("hpke: the encapsulated key is not a usable X25519 key"));
  return KeySchedule(ExtractAndExpand(*dh, std::string(enc) + key.PublicKey()), info, kdf, aead);
}

}  // namespace wrenmoor::proxy::engine::tls13::hpke
