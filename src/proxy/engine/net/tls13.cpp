#include "proxy/engine/net/tls13.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/big_endian.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "proxy/engine/crypto/aead.h"

namespace wrenmoor::proxy::engine::net::tls13 {
namespace {

constexpr std::uint16_t kX25519 = 0x001d;
constexpr std::uint16_t kTls13 = 0x0304;
constexpr std::size_t kMaxHandshakeMessage = 1 << 18;

// SHA-256 of "HelloRetryRequest": the random of a retry request.
constexpr unsigned char kRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                            0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                            0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void PutUint24(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  base::PutUint16(out, static_cast<std::uint16_t>(v & 0xffff));
}

std::size_t Uint24At(std::string_view b, std::size_t at) {
  return static_cast<std::size_t>(static_cast<unsigned char>(b[at])) << 16 | base::Uint16At(b, at + 1);
}

// A length-prefixed block: `width` bytes of length, then `body`.
std::string Prefixed(int width, std::string_view body) {
  std::string out;
  if (width == 1) out.push_back(static_cast<char>(body.size()));
  if (width == 2) base::PutUint16(out, static_cast<std::uint16_t>(body.size()));
  if (width == 3) PutUint24(out, body.size());
  out.append(body);
  return out;
}

std::string Extension(std::uint16_t type, std::string_view body) {
  std::string out;
  base::PutUint16(out, type);
  out += Prefixed(2, body);
  return out;
}

// A reader of the protocol's length-prefixed structures; every read fails
// once the input runs short.
class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}
  bool ok() const { return ok_; }
  bool empty() const { return at_ >= data_.size(); }
  std::string_view Take(std::size_t n) {
    if (!ok_ || data_.size() - at_ < n) {
      ok_ = false;
      return {};
    }
    auto out = data_.substr(at_, n);
    at_ += n;
    return out;
  }
  std::size_t Number(int width) {
    auto bytes = Take(static_cast<std::size_t>(width));
    std::size_t v = 0;
    for (char c : bytes) v = v << 8 | static_cast<unsigned char>(c);
    return v;
  }
  std::string_view Block(int width) { return Take(Number(width)); }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

const EVP_MD* Md(bool sha384) { return sha384 ? EVP_sha384() : EVP_sha256(); }

std::string Digest(bool sha384, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, Md(sha384), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Hmac(bool sha384, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(Md(sha384), key.data(), static_cast<int>(key.size()), Bytes(data), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Extract(bool sha384, std::string_view salt, std::string_view secret) {
  // HKDF-Extract is HMAC with the salt as key.
  return Hmac(sha384, salt, secret);
}

struct TrafficKeys {
  std::unique_ptr<crypto::Aead> aead;
  std::string iv;
  std::uint64_t sequence = 0;

  std::string Nonce() {
    std::string nonce = iv;
    for (int i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] ^= static_cast<char>((sequence >> (8 * i)) & 0xff);
    ++sequence;
    return nonce;
  }
};

struct Suite {
  std::uint16_t id = 0;
  bool sha384 = false;
  crypto::AeadKind aead = crypto::AeadKind::kAes128Gcm;
  std::size_t key_size = 16;
};

std::optional<Suite> SuiteOf(std::uint16_t id) {
  switch (id) {
    case 0x1301:
      return Suite{id, false, crypto::AeadKind::kAes128Gcm, 16};
    case 0x1302:
      return Suite{id, true, crypto::AeadKind::kAes256Gcm, 32};
    case 0x1303:
      return Suite{id, false, crypto::AeadKind::kChacha20Poly1305, 32};
    default:
      return std::nullopt;
  }
}

TrafficKeys KeysOf(const Suite& suite, std::string_view secret) {
  TrafficKeys keys;
  keys.aead = std::make_unique<crypto::Aead>(suite.aead, ExpandLabel(suite.sha384, secret, "key", "", suite.key_size));
  keys.iv = ExpandLabel(suite.sha384, secret, "iv", "", 12);
  return keys;
}

base::Error Refused(std::string_view what) { return base::Errorf("tls: %s", what); }

// The content and inner type of a protected record.
base::Result<Record> OpenRecord(TrafficKeys& keys, std::string_view payload) {
  if (payload.size() < crypto::kAeadTag + 1) return base::Fail(Refused("record too short"));
  std::string header{static_cast<char>(kApplicationData), 0x03, 0x03};
  base::PutUint16(header, static_cast<std::uint16_t>(payload.size()));
  std::string plain(payload.size() - crypto::kAeadTag, '\0');
  if (!keys.aead->Open(keys.Nonce(), payload, plain.data(), header)) {
    return base::Fail(Refused("a record from the server does not authenticate"));
  }
  while (!plain.empty() && plain.back() == '\0') plain.pop_back();
  if (plain.empty()) return base::Fail(Refused("record without content type"));
  auto type = static_cast<std::uint8_t>(plain.back());
  plain.pop_back();
  return Record{type, std::move(plain)};
}

std::string SealRecord(TrafficKeys& keys, std::string_view content, std::uint8_t type) {
  std::string plain(content);
  plain.push_back(static_cast<char>(type));
  std::string out{static_cast<char>(kApplicationData), 0x03, 0x03};
  base::PutUint16(out, static_cast<std::uint16_t>(plain.size() + crypto::kAeadTag));
  std::string header = out;
  keys.aead->Seal(keys.Nonce(), plain, out, header);
  return out;
}

base::Error VerifyChain(const std::vector<Cert>& chain, const TlsClientOptions& options) {
  if (chain.empty()) return Refused("the server sent no certificate");
  if (!options.certificate_public_key_sha256.empty()) {
    return CheckPinnedKey(chain.front().get(), options);
  }
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  if (options.certificate_pem.empty()) {
    X509_STORE_set_default_paths(store.get());
  } else {
    BIO* bio = BIO_new_mem_buf(options.certificate_pem.data(), static_cast<int>(options.certificate_pem.size()));
    while (X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store.get(), root);
      X509_free(root);
    }
    BIO_free(bio);
  }
  STACK_OF(X509)* intermediates = sk_X509_new_null();
  for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(intermediates, chain[i].get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store.get(), chain.front().get(), intermediates);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  in6_addr ip6{};
  in_addr ip4{};
  if (inet_pton(AF_INET, options.server_name.c_str(), &ip4) == 1 ||
      inet_pton(AF_INET6, options.server_name.c_str(), &ip6) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(param, options.server_name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, options.server_name.c_str(), 0);
  }
  int verified = X509_verify_cert(ctx);
  int reason = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(intermediates);
  if (verified != 1) {
    return base::Errorf("tls: the server's certificate is not trusted: %s", X509_verify_cert_error_string(reason));
  }
  return base::kOk;
}

base::Error VerifySignature(X509* leaf, std::uint16_t scheme, std::string_view signature,
                            std::string_view signed_data) {
  const EVP_MD* md = nullptr;
  bool pss = false;
  switch (scheme) {
    case 0x0403:
      md = EVP_sha256();
      break;
    case 0x0503:
      md = EVP_sha384();
      break;
    case 0x0603:
      md = EVP_sha512();
      break;
    case 0x0804:
    case 0x0809:
      md = EVP_sha256(), pss = true;
      break;
    case 0x0805:
    case 0x080a:
      md = EVP_sha384(), pss = true;
      break;
    case 0x0806:
    case 0x080b:
      md = EVP_sha512(), pss = true;
      break;
    case 0x0807:
      break;
    default:
      return Refused("the server signed with a scheme it was not offered");
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  int ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, X509_get0_pubkey(leaf));
  if (ok == 1 && pss) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  if (ok == 1) ok = EVP_DigestVerify(ctx, Bytes(signature), signature.size(), Bytes(signed_data), signed_data.size());
  EVP_MD_CTX_free(ctx);
  if (ok != 1) return Refused("the server's handshake signature does not verify");
  return base::kOk;
}

class Handshake {
 public:
  Handshake(RecordIo& io, const TlsClientOptions& options) : io_(io), options_(options) {}

  Task<base::Result<HandshakeResult>> Run(const std::function<void(std::string&)>& seal_hello) {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    if (!key) co_return base::Fail(Refused("cannot make an X25519 key"));
    std::string public_key(32, '\0');
    std::size_t public_size = public_key.size();
    EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(public_key.data()), &public_size);

    std::string hello = ClientHello(public_key);
    if (seal_hello) seal_hello(hello);
    session_id_ = hello.substr(kHelloSessionIdOffset, 32);
    transcript_ += hello;
    std::string record{static_cast<char>(kHandshake), 0x03, 0x01};
    record += Prefixed(2, hello);
    if (auto err = co_await io_.Write(std::move(record))) co_return base::Fail(err);

    auto server_hello = co_await NextMessage();
    if (!server_hello) co_return base::Fail(server_hello.error());
    if (static_cast<unsigned char>((*server_hello)[0]) != 2) co_return base::Fail(Refused("expected a ServerHello"));
    std::string server_share;
    if (auto err = ReadServerHello(*server_hello, server_share)) co_return base::Fail(err);
    transcript_ += *server_hello;

    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, Bytes(server_share), server_share.size()));
    if (!peer) co_return base::Fail(Refused("the server's key share is malformed"));
    std::string shared(32, '\0');
    std::size_t shared_size = shared.size();
    EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(key.get(), nullptr);
    bool derived = EVP_PKEY_derive_init(derive) == 1 && EVP_PKEY_derive_set_peer(derive, peer.get()) == 1 &&
                   EVP_PKEY_derive(derive, reinterpret_cast<unsigned char*>(shared.data()), &shared_size) == 1;
    EVP_PKEY_CTX_free(derive);
    if (!derived) co_return base::Fail(Refused("the key exchange failed"));

    bool sha384 = suite_.sha384;
    std::size_t hash_size = sha384 ? 48 : 32;
    std::string zeros(hash_size, '\0');
    std::string early = Extract(sha384, zeros, zeros);
    std::string handshake_secret =
        Extract(sha384, ExpandLabel(sha384, early, "derived", Digest(sha384, ""), hash_size), shared);
    std::string client_secret =
        ExpandLabel(sha384, handshake_secret, "c hs traffic", Digest(sha384, transcript_), hash_size);
    std::string server_secret =
        ExpandLabel(sha384, handshake_secret, "s hs traffic", Digest(sha384, transcript_), hash_size);
    server_keys_ = KeysOf(suite_, server_secret);

    if (auto err = co_await ReadServerFlight(server_secret)) co_return base::Fail(err);

    std::string finished_key = ExpandLabel(sha384, client_secret, "finished", "", hash_size);
    std::string finished(1, '\x14');
    finished += Prefixed(3, Hmac(sha384, finished_key, Digest(sha384, transcript_)));
    auto client_keys = KeysOf(suite_, client_secret);
    std::string out("\x14\x03\x03\x00\x01\x01", 6);  // the compatibility ChangeCipherSpec
    out += SealRecord(client_keys, finished, kHandshake);
    if (auto err = co_await io_.Write(std::move(out))) co_return base::Fail(err);
    std::string master =
        Extract(sha384, ExpandLabel(sha384, handshake_secret, "derived", Digest(sha384, ""), hash_size), zeros);
    co_return HandshakeResult{server_random_, alpn_, suite_.id,
                              ExpandLabel(sha384, master, "c ap traffic", Digest(sha384, transcript_), hash_size),
                              ExpandLabel(sha384, master, "s ap traffic", Digest(sha384, transcript_), hash_size)};
  }

 private:
  std::string ClientHello(const std::string& public_key) {
    std::string body("\x03\x03", 2);
    std::string random(32, '\0');
    base::RandomBytes(random.data(), random.size());
    body += random;
    std::string session_id(32, '\0');
    base::RandomBytes(session_id.data(), session_id.size());
    body += Prefixed(1, session_id);
    body += Prefixed(2, std::string("\x13\x01\x13\x02\x13\x03", 6));
    body += std::string("\x01\x00", 2);
    std::string extensions;
    in6_addr ip6{};
    in_addr ip4{};
    bool is_ip = inet_pton(AF_INET, options_.server_name.c_str(), &ip4) == 1 ||
                 inet_pton(AF_INET6, options_.server_name.c_str(), &ip6) == 1;
    if (!options_.disable_sni && !options_.server_name.empty() && !is_ip) {
      std::string name(1, '\0');
      name += Prefixed(2, options_.server_name);
      extensions += Extension(0x0000, Prefixed(2, name));
    }
    extensions += Extension(0x000a, Prefixed(2, std::string("\x00\x1d", 2)));
    extensions += Extension(0x000d, Prefixed(2, std::string("\x04\x03\x08\x04\x08\x05\x08\x06\x05\x03\x06\x03\x08\x07"
                                                            "\x04\x01\x05\x01\x06\x01",
                                                            20)));
    if (!options_.alpn.empty()) {
      std::string protocols;
      for (const auto& name : options_.alpn) protocols += Prefixed(1, name);
      extensions += Extension(0x0010, Prefixed(2, protocols));
    }
    extensions += Extension(0x002b, Prefixed(1, std::string("\x03\x04", 2)));
    extensions += Extension(0x002d, Prefixed(1, std::string(1, '\x01')));
    std::string share;
    base::PutUint16(share, kX25519);
    share += Prefixed(2, public_key);
    extensions += Extension(0x0033, Prefixed(2, share));
    body += Prefixed(2, extensions);
    std::string message(1, '\x01');
    message += Prefixed(3, body);
    return message;
  }

  base::Error ReadServerHello(std::string_view message, std::string& server_share) {
    Cursor c(message.substr(4));
    c.Take(2);
    server_random_ = std::string(c.Take(32));
    if (c.ok() && server_random_ == std::string_view(reinterpret_cast<const char*>(kRetryRandom), 32)) {
      return Refused("the server asked for another key share, which this client does not offer");
    }
    auto echo = c.Block(1);
    auto suite = SuiteOf(static_cast<std::uint16_t>(c.Number(2)));
    c.Take(1);
    auto extensions = c.Block(2);
    if (!c.ok()) return Refused("malformed ServerHello");
    if (echo != session_id_) return Refused("the server did not echo the session id");
    if (!suite) return Refused("the server chose a cipher suite it was not offered");
    suite_ = *suite;
    std::uint16_t version = 0;
    Cursor e(extensions);
    while (e.ok() && !e.empty()) {
      auto type = e.Number(2);
      Cursor body(e.Block(2));
      if (type == 0x002b) version = static_cast<std::uint16_t>(body.Number(2));
      if (type == 0x0033) {
        if (body.Number(2) != kX25519) return Refused("the server chose a key share it was not offered");
        server_share = std::string(body.Block(2));
      }
    }
    if (!e.ok()) return Refused("malformed ServerHello");
    if (version != kTls13) return Refused("the server does not speak TLS 1.3");
    if (server_share.size() != 32) return Refused("the server sent no X25519 key share");
    return base::kOk;
  }

  Task<base::Error> ReadServerFlight(const std::string& server_secret) {
    bool sha384 = suite_.sha384;
    std::size_t hash_size = sha384 ? 48 : 32;
    std::vector<Cert> chain;
    bool verified = false;
    for (;;) {
      auto message = co_await NextMessage();
      if (!message) co_return message.error();
      auto type = static_cast<unsigned char>((*message)[0]);
      std::string_view body = std::string_view(*message).substr(4);
      switch (type) {
        case 8: {  // EncryptedExtensions
          Cursor e(Cursor(body).Block(2));
          while (e.ok() && !e.empty()) {
            auto ext = e.Number(2);
            auto data = e.Block(2);
            if (ext == 0x0010) {
              Cursor list(data);
              Cursor names(list.Block(2));
              alpn_ = std::string(names.Block(1));
            }
          }
          break;
        }
        case 11: {  // Certificate
          Cursor c(body);
          c.Block(1);
          Cursor list(c.Block(3));
          while (list.ok() && !list.empty()) {
            auto der = list.Block(3);
            list.Block(2);
            const unsigned char* p = Bytes(der);
            Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
            if (!cert) co_return Refused("the server sent a malformed certificate");
            chain.push_back(std::move(cert));
          }
          if (!c.ok() || !list.ok()) co_return Refused("malformed Certificate");
          if (!options_.insecure) {
            if (auto err = VerifyChain(chain, options_)) co_return err;
          }
          break;
        }
        case 13:
          co_return Refused("the server asks for a client certificate, which this client does not send");
        case 15: {  // CertificateVerify
          Cursor c(body);
          auto scheme = static_cast<std::uint16_t>(c.Number(2));
          auto signature = c.Block(2);
          if (!c.ok() || chain.empty()) co_return Refused("malformed CertificateVerify");
          if (!options_.insecure) {
            std::string signed_data(64, ' ');
            signed_data += "TLS 1.3, server CertificateVerify";
            signed_data.push_back('\0');
            signed_data += Digest(sha384, transcript_);
            if (auto err = VerifySignature(chain.front().get(), scheme, signature, signed_data)) co_return err;
          }
          verified = true;
          break;
        }
        case 20: {  // Finished
          std::string finished_key = ExpandLabel(sha384, server_secret, "finished", "", hash_size);
          if (body != Hmac(sha384, finished_key, Digest(sha384, transcript_))) {
            co_return Refused("the server's Finished does not verify");
          }
          if (!verified && !options_.insecure) co_return Refused("the server did not prove its certificate");
          transcript_ += *message;
          co_return base::kOk;
        }
        default:
          co_return base::Errorf("tls: unexpected handshake message %d", type);
      }
      transcript_ += *message;
    }
  }

  // The next handshake message, reading (and decrypting once the server's
  // keys are known) as many records as it takes.
  Task<base::Result<std::string>> NextMessage() {
    for (;;) {
      if (pending_.size() >= 4) {
        std::size_t length = Uint24At(pending_, 1);
        if (length > kMaxHandshakeMessage) co_return base::Fail(Refused("handshake message too large"));
        if (pending_.size() >= 4 + length) {
          std::string message = pending_.substr(0, 4 + length);
          pending_.erase(0, 4 + length);
          co_return message;
        }
      }
      auto record = co_await io_.ReadRecord();
      if (!record) co_return base::Fail(record.error());
      std::uint8_t type = record->type;
      std::string payload = std::move(record->payload);
      if (type == kChangeCipherSpec) continue;
      if (type == kApplicationData && server_keys_.aead) {
        auto opened = OpenRecord(server_keys_, payload);
        if (!opened) co_return base::Fail(opened.error());
        type = opened->type;
        payload = std::move(opened->payload);
      }
      if (type == kAlert) {
        int description = payload.size() >= 2 ? static_cast<unsigned char>(payload[1]) : -1;
        co_return base::Fail(base::Errorf("tls: the server sent alert %d", description));
      }
      if (type != kHandshake) co_return base::Fail(base::Errorf("tls: unexpected record type %d", type));
      pending_ += payload;
    }
  }

  RecordIo& io_;
  const TlsClientOptions& options_;
  std::string transcript_;
  std::string session_id_;
  std::string server_random_;
  std::string alpn_;
  std::string pending_;
  Suite suite_;
  TrafficKeys server_keys_;
};

}  // namespace

struct ApplicationRecords::Keys {
  TrafficKeys client;
  TrafficKeys server;
};

ApplicationRecords::ApplicationRecords(const HandshakeResult& handshake) : keys_(std::make_unique<Keys>()) {
  Suite suite = SuiteOf(handshake.cipher_suite).value_or(Suite{});
  keys_->client = KeysOf(suite, handshake.client_application_secret);
  keys_->server = KeysOf(suite, handshake.server_application_secret);
}

ApplicationRecords::~ApplicationRecords() = default;

std::string ApplicationRecords::Seal(std::string_view plain, std::uint8_t type) {
  return SealRecord(keys_->client, plain, type);
}

base::Result<Record> ApplicationRecords::Open(const Record& record) {
  if (record.type != kApplicationData) return record;
  return OpenRecord(keys_->server, record.payload);
}

std::string ExpandLabel(bool sha384, std::string_view secret, std::string_view label, std::string_view context,
                        std::size_t length) {
  std::string info;
  base::PutUint16(info, static_cast<std::uint16_t>(length));
  info += Prefixed(1, "tls13 " + std::string(label));
  info += Prefixed(1, context);
  std::string out(length, '\0');
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_CTX_set_hkdf_mode(ctx, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY);
  EVP_PKEY_CTX_set_hkdf_md(ctx, Md(sha384));
  EVP_PKEY_CTX_set1_hkdf_key(ctx, Bytes(secret), static_cast<int>(secret.size()));
  EVP_PKEY_CTX_add1_hkdf_info(ctx, Bytes(info), static_cast<int>(info.size()));
  std::size_t n = length;
  EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &n);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

Task<base::Result<HandshakeResult>> ClientHandshake(RecordIo& io, const TlsClientOptions& options,
                                                    const std::function<void(std::string&)>& seal_hello) {
  Handshake handshake(io, options);
  co_return co_await handshake.Run(seal_hello);
}

}  // namespace wrenmoor::proxy::engine::net::tls13
