#include "proxy/engine/testing/reality_server.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "base/base64.h"
#include "base/big_endian.h"
#include "base/random.h"
#include "proxy/engine/crypto/aead.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/engine/testing/tls13_server.h"
#include "proxy/engine/tls13/keys.h"

namespace wrenmoor::proxy::engine::testing {

namespace k = engine::tls13;

struct RealityServer::Certificate {
  EVP_PKEY* key = nullptr;
  std::string der;         // signed by the key; its last 64 bytes are the signature
  std::string public_key;  // raw, 32 bytes
  ~Certificate() { EVP_PKEY_free(key); }
};

namespace {

std::unique_ptr<RealityServer::Certificate> MakeCertificate(const std::string& server_name) {
  auto out = std::make_unique<RealityServer::Certificate>();
  out->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, out->key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(server_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, out->key, nullptr);
  unsigned char* der = nullptr;
  int length = i2d_X509(x, &der);
  out->der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  X509_free(x);
  out->public_key.resize(32);
  std::size_t size = 32;
  EVP_PKEY_get_raw_public_key(out->key, reinterpret_cast<unsigned char*>(out->public_key.data()), &size);
  return out;
}

}  // namespace

RealityServer::RealityServer(Options options, std::function<void(OuterTls&)> serve)
    : options_(std::move(options)),
      serve_(std::move(serve)),
      certificate_(MakeCertificate(options_.server_name)),
      server_([this](int fd) { Serve(fd); }) {}

RealityServer::~RealityServer() = default;

std::string RealityServer::PublicKeyText(const std::string& private_key) {
  auto key = k::X25519Key::FromPrivate(private_key);
  return base::EncodeBase64(key->PublicKey(), base::Base64Alphabet::kURLSafe, false);
}

void RealityServer::Serve(int fd) {
  auto read = ReadHelloRecord(fd);
  if (!read) return;
  const std::string& record = *read;
  auto hello = ParseClientHello(std::string_view(record).substr(5));

  std::optional<std::string> auth_key;
  if (hello && hello->offers_tls13 && hello->server_name == options_.server_name && hello->session_id.size() == 32 &&
      hello->x25519_share.size() == 32) {
    auto key = k::X25519Key::FromPrivate(options_.private_key);
    auto shared = key ? key->Agree(hello->x25519_share) : std::nullopt;
    if (shared) {
      std::string candidate =
          k::HkdfExpand(false, k::HkdfExtract(false, hello->random.substr(0, 20), *shared), "REALITY", 32);
      std::string aad = hello->message;
      std::memset(aad.data() + 39, 0, 32);
      std::string plain(16, '\0');
      crypto::Aead aead(crypto::AeadKind::kAes256Gcm, candidate);
      if (aead.Open(hello->random.substr(20), hello->session_id, plain.data(), aad)) {
        auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                       .count();
        long long sent = base::Uint32At(plain, 4);
        bool fresh = sent > now - 120 && sent < now + 120;
        bool known = false;
        for (const auto& id : options_.short_ids) known = known || plain.substr(8) == id;
        if (fresh && known) auth_key = candidate;
      }
    }
  }
  if (!auth_key) {
    int fallback = ConnectLoopback(options_.fallback_port);
    if (fallback < 0) return;
    ++relayed_;
    if (SendAll(fallback, record)) RelayPlain(fd, fallback);
    ::close(fallback);
    return;
  }
  // The temporary certificate: its signature field the HMAC of its key.
  std::string der = certificate_->der;
  der.replace(der.size() - 64, 64, k::HmacSha512(*auth_key, certificate_->public_key));
  Tls13ServerSession session(fd);
  if (!session.Handshake(*hello, ServerIdentity{{der}, certificate_->key, 0x0807})) return;
  ++authenticated_;
  if (serve_) {
    serve_(session);
    return;
  }
  int forward = ConnectLoopback(options_.forward_port);
  if (forward < 0) return;
  session.Relay(forward);
  ::close(forward);
}

}  // namespace wrenmoor::proxy::engine::testing
