#include "proxy/engine/testing/ech_server.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstring>

#include "base/base64.h"
#include "base/big_endian.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/engine/testing/tls13_server.h"
#include "proxy/engine/tls13/hpke.h"

namespace wrenmoor::proxy::engine::testing {

namespace k = engine::tls13;

struct EchServer::Keys {
  std::optional<k::X25519Key> ech;
  EVP_PKEY* certificate_key = nullptr;
  std::string certificate_der;
  ~Keys() { EVP_PKEY_free(certificate_key); }
};

namespace {

constexpr std::uint8_t kConfigId = 0x2a;
constexpr std::uint8_t kMaximumNameLength = 64;
constexpr std::uint16_t kEchExtension = 0xfe0d;

std::string Vector(int width, std::string_view body) {
  std::string out;
  if (width == 2) out.push_back(static_cast<char>(body.size() >> 8));
  out.push_back(static_cast<char>(body.size() & 0xff));
  out.append(body);
  return out;
}

std::string U16(std::uint16_t v) {
  std::string out;
  base::PutUint16(out, v);
  return out;
}

// The length of the ClientHello structure at the front of `bytes` (version,
// random, session id, suites, compression, extensions), or 0.
std::size_t HelloLength(std::string_view bytes) {
  std::size_t at = 2 + 32;
  auto skip = [&](std::size_t width) {
    if (at + width > bytes.size()) return false;
    std::size_t n = 0;
    for (std::size_t i = 0; i < width; ++i) n = n << 8 | static_cast<unsigned char>(bytes[at + i]);
    at += width + n;
    return at <= bytes.size();
  };
  if (!skip(1) || !skip(2) || !skip(1) || !skip(2)) return 0;
  return at;
}

}  // namespace

EchServer::EchServer(const TestCertificates& certs, std::string public_name, std::uint16_t forward_port,
                     std::function<void(OuterTls&)> serve)
    : keys_(std::make_unique<Keys>()),
      public_name_(std::move(public_name)),
      forward_port_(forward_port),
      serve_(std::move(serve)),
      server_([this](int fd) { Serve(fd); }) {
  keys_->ech = k::X25519Key::Generate();
  std::string contents(1, static_cast<char>(kConfigId));
  contents += U16(0x0020) + Vector(2, keys_->ech->PublicKey());
  contents += Vector(2, U16(0x0001) + U16(0x0001));
  contents.push_back(static_cast<char>(kMaximumNameLength));
  contents += Vector(1, public_name_) + Vector(2, "");
  config_ = U16(0xfe0d) + Vector(2, contents);
  config_list_ = Vector(2, config_);

  std::string key_pem = ReadFileBytes(certs.key_file.string());
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  keys_->certificate_key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bio = BIO_new_mem_buf(certs.cert_pem.data(), static_cast<int>(certs.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  int length = cert ? i2d_X509(cert, &der) : 0;
  if (length > 0) keys_->certificate_der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  X509_free(cert);
}

EchServer::~EchServer() = default;

std::string EchServer::ConfigPem() const {
  return "-----BEGIN ECH CONFIGS-----\n" + base::EncodeBase64(config_list_, base::Base64Alphabet::kStandard, true) +
         "\n-----END ECH CONFIGS-----";
}

std::string EchServer::LastOuterName() {
  std::lock_guard lock(mutex_);
  return last_outer_name_;
}

std::string EchServer::LastInnerName() {
  std::lock_guard lock(mutex_);
  return last_inner_name_;
}

void EchServer::SetRetry(std::optional<Retry> retry) {
  std::lock_guard lock(mutex_);
  retry_ = std::move(retry);
}

void EchServer::SetRetryConfigs(std::string configs) {
  std::lock_guard lock(mutex_);
  retry_configs_ = std::move(configs);
}

std::optional<ClientHelloInfo> EchServer::OpenInner(const ClientHelloInfo& outer,
                                                    std::shared_ptr<k::hpke::Context>& context) {
  for (const auto& [type, body] : outer.extensions) {
    // type 0 (outer), KDF, AEAD, config id, enc, payload
    if (type != kEchExtension || body.size() < 1 + 4 + 1 + 2 || body[0] != 0) continue;
    std::uint16_t kdf = base::Uint16At(body, 1);
    std::uint16_t aead = base::Uint16At(body, 3);
    if (static_cast<std::uint8_t>(body[5]) != kConfigId) return std::nullopt;
    std::size_t enc_size = base::Uint16At(body, 6);
    if (body.size() < 8 + enc_size + 2) return std::nullopt;
    std::string enc = body.substr(8, enc_size);
    std::size_t payload_size = base::Uint16At(body, 8 + enc_size);
    if (body.size() != 8 + enc_size + 2 + payload_size) return std::nullopt;
    // The second hello names no key: it goes on with the first's context.
    if (context ? !enc.empty() : enc.empty()) return std::nullopt;
    if (!context) {
      std::string info = "tls ech";
      info.push_back('\0');
      info += config_;
      auto opened = k::hpke::SetupBaseReceiver(enc, *keys_->ech, info, kdf, aead);
      if (!opened) return std::nullopt;
      context = std::make_shared<k::hpke::Context>(std::move(*opened));
    }
    // The additional data: the outer hello without its handshake header,
    // the payload zeroed. The payload ends the extension's body.
    std::string aad = outer.message.substr(4);
    std::size_t body_at = aad.find(body);
    if (body_at == std::string::npos) return std::nullopt;
    std::memset(aad.data() + body_at + body.size() - payload_size, 0, payload_size);
    auto encoded = context->Open(aad, std::string_view(body).substr(body.size() - payload_size));
    if (!encoded) return std::nullopt;
    std::size_t length = HelloLength(*encoded);
    if (length == 0 || (*encoded)[34] != 0) return std::nullopt;
    bool zeros = true;
    for (std::size_t i = length; i < encoded->size(); ++i) zeros = zeros && (*encoded)[i] == 0;
    if (!zeros) return std::nullopt;
    std::string structure = encoded->substr(0, 34) + Vector(1, outer.session_id) + encoded->substr(35, length - 35);
    std::string message(1, '\x01');
    message.push_back(static_cast<char>(structure.size() >> 16));
    message += U16(static_cast<std::uint16_t>(structure.size() & 0xffff));
    message += structure;
    auto inner = ParseClientHello(message);
    if (!inner) return std::nullopt;
    for (const auto& [inner_type, inner_body] : inner->extensions) {
      if (inner_type == kEchExtension && inner_body == std::string(1, '\x01')) return inner;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

void EchServer::Serve(int fd) {
  auto read = ReadHelloRecord(fd);
  if (!read) return;
  auto outer = ParseClientHello(std::string_view(*read).substr(5));
  if (!outer) return;
  {
    std::lock_guard lock(mutex_);
    last_outer_name_ = outer->server_name;
  }
  std::optional<Retry> retry;
  HandshakeOptions public_name;
  {
    std::lock_guard lock(mutex_);
    retry = retry_;
    public_name.retry_configs = retry_configs_;
  }
  std::shared_ptr<k::hpke::Context> context;
  auto inner = OpenInner(*outer, context);
  Tls13ServerSession session(fd);
  for (int i = 0; retry && i < retry->times; ++i) {
    if (!session.SendRetryRequest(inner ? *inner : *outer, retry->group, retry->cookie, inner.has_value())) return;
    auto again = session.ReadHello();
    if (!again) return;
    outer = ParseClientHello(*again);
    if (!outer) return;
    if (inner) {
      inner = OpenInner(*outer, context);
      if (!inner) return;
    }
  }
  ServerIdentity identity{{keys_->certificate_der}, keys_->certificate_key, 0x0403};
  if (!inner) {
    ++rejected_;
    session.Handshake(*outer, identity, public_name);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    last_inner_name_ = inner->server_name;
  }
  HandshakeOptions confirmed;
  confirmed.confirm_ech = true;
  if (!session.Handshake(*inner, identity, confirmed)) return;
  ++accepted_;
  if (serve_) {
    serve_(session);
    return;
  }
  int forward = ConnectLoopback(forward_port_);
  if (forward < 0) return;
  session.Relay(forward);
  ::close(forward);
}

}  // namespace wrenmoor::proxy::engine::testing
