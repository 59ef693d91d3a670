#include "proxy/engine/tls13/client.h"

#include <arpa/inet.h>
#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "base/random.h"
#include "base/sprintf.h"
#include "proxy/engine/tls13/ech.h"
#include "proxy/engine/tls13/wire.h"

namespace wrenmoor::proxy::engine::tls13 {
namespace {

// A message header can claim up to 16 MiB in its 24-bit length. This bound of 262144 bytes is
// checked before the body is awaited, so a large claim cannot make the buffer grow to match it.
constexpr std::size_t kMaxHandshakeMessage = 1 << 18;

// SHA-256 of "HelloRetryRequest": the random of a retry request.
constexpr unsigned char kRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                            0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                            0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Cert = std::unique_ptr<X509, X509Free>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Needs three bytes from `at` on and does not check for them; NextMessage calls it once four bytes
// are buffered.
std::size_t Uint24At(std::string_view b, std::size_t at) {
  return static_cast<std::size_t>(static_cast<unsigned char>(b[at])) << 16 | base::Uint16At(b, at + 1);
}

// Tells whether a server name is an address literal, which goes neither into the SNI extension nor
// through host name matching. inet_pton takes bare literals only, so "::1" is an address and
// "[::1]" is not.
bool IsIp(const std::string& name) {
  in6_addr ip6{};
  in_addr ip4{};
  return inet_pton(AF_INET, name.c_str(), &ip4) == 1 || inet_pton(AF_INET6, name.c_str(), &ip6) == 1;
}

base::Error Refused(std::string_view what) { return base::Errorf("tls: %s", what); }

// Checks the chain, leaf first, and needs at least one certificate in it. Pinned keys take the
// place of the whole check: with them, neither the roots, the dates nor the name are looked at
// here.
base::Error VerifyChain(const std::vector<Cert>& chain, const net::TlsClientOptions& options) {
  if (!options.certificate_public_key_sha256.empty()) return net::CheckPinnedKey(chain.front().get(), options);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  if (options.certificate_pem.empty()) {
    X509_STORE_set_default_paths(store.get());
  } else {
    BIO* bio = BIO_new_mem_buf(options.certificate_pem.data(), static_cast<int>(options.certificate_pem.size()));
    // Reads certificates until the PEM reader returns null, at the end of the text or at a block
    // it cannot parse. The store takes its own reference to each root, so ours is dropped at once.
    // Text without a certificate leaves the store empty, and the chain then fails to verify.
    while (X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store.get(), root);
      X509_free(root);
    }
    BIO_free(bio);
  }
  // The stack only borrows the certificates `chain` owns. It must therefore be released with
  // sk_X509_free, which leaves its elements alone; sk_X509_pop_free would free them a second time.
  STACK_OF(X509)* intermediates = sk_X509_new_null();
  for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(intermediates, chain[i].get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store.get(), chain.front().get(), intermediates);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  // The expected name has to be set before X509_verify_cert runs, which then matches it along with
  // the chain. Addresses are compared with the certificate's IP entries, names with its DNS names.
  if (IsIp(options.server_name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, options.server_name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, options.server_name.c_str(), 0);
  }
  int verified = X509_verify_cert(ctx);
  // The reason lives in the context, so it is fetched before the context is freed.
  int reason = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(intermediates);
  if (verified != 1) {
    return base::Errorf("tls: the server's certificate is not trusted: %s", X509_verify_cert_error_string(reason));
  }
  return base::kOk;
}

// Verifies the CertificateVerify signature with the leaf's public key. The scheme picks the digest
// and the padding; the key type must fit them, or OpenSSL fails the check.
base::Error VerifySignature(X509* leaf, std::uint16_t scheme, std::string_view signature,
                            std::string_view signed_data) {
  const EVP_MD* md = nullptr;
  bool pss = false;
  switch (scheme) {
    // The PKCS#1 v1.5 schemes are listed with the ECDSA ones only so that they reach their own
    // refusal below instead of the one for unknown schemes.
    case 0x0403:
    case 0x0401:
      md = EVP_sha256();
      break;
    case 0x0503:
    case 0x0501:
      md = EVP_sha384();
      break;
    case 0x0603:
    case 0x0601:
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
    // Ed25519 hashes internally, and EVP_DigestVerifyInit wants a null digest for it, so `md`
    // stays null.
    case 0x0807:
      break;
    default:
      return Refused("the server signed with an unknown scheme");
  }
  // RSA PKCS#1 v1.5 is not allowed for the TLS 1.3 handshake signature.
  if (scheme == 0x0401 || scheme == 0x0501 || scheme == 0x0601) {
    return Refused("the server signed its handshake with RSA PKCS#1 v1.5");
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  int ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, X509_get0_pubkey(leaf));
  // The PSS settings go in between init and verify. TLS 1.3 fixes the salt at the digest's length,
  // 32 bytes for SHA-256. `pctx` belongs to `ctx` and is freed with it.
  if (ok == 1 && pss) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  // The one-shot call is needed because Ed25519 cannot be verified piecewise. It gives 0 for a
  // mismatch and may give a negative number for other failures, so only 1 counts as success.
  if (ok == 1) ok = EVP_DigestVerify(ctx, Bytes(signature), signature.size(), Bytes(signed_data), signed_data.size());
  EVP_MD_CTX_free(ctx);
  if (ok != 1) return Refused("the server's handshake signature does not verify");
  return base::kOk;
}

// What a ServerHello or HelloRetryRequest says.
struct ServerHelloFields {
  bool retry = false;
  std::string random;
  std::string session_id;
  std::uint16_t suite = 0;
  // Taken from the supported_versions extension, not from the legacy field at the start of the
  // message. It stays 0 when the extension is missing, which NextServerHello then refuses as not
  // TLS 1.3.
  std::uint16_t version = 0;
  // The group of the server's key, or in a retry request the group it wants a key for; 0 when
  // there was no key_share extension.
  std::uint16_t group = 0;
  std::string share;   // a ServerHello's key
  std::string cookie;  // a HelloRetryRequest's
};

// Needs the four header bytes to be present, as NextMessage guarantees. Reads that run past the
// end show up in the cursor's ok(), so the fields count only when this returns kOk.
base::Error ParseServerHello(std::string_view message, ServerHelloFields& out) {
  Cursor c(message.substr(4));
  c.Take(2);
  out.random = std::string(c.Take(32));
  out.retry = out.random == std::string_view(reinterpret_cast<const char*>(kRetryRandom), 32);
  out.session_id = std::string(c.Block(1));
  out.suite = static_cast<std::uint16_t>(c.Number(2));
  c.Take(1);
  Cursor e(c.Block(2));
  if (!c.ok()) return Refused("malformed ServerHello");
  while (e.ok() && !e.empty()) {
    auto type = e.Number(2);
    Cursor body(e.Block(2));
    if (type == 0x002b) out.version = static_cast<std::uint16_t>(body.Number(2));
    // The body differs by message: a retry request holds just the two-byte group, a ServerHello
    // the group and a length-prefixed key. For X25519 that is 00 1d 00 20 and 32 key bytes. This
    // is why `retry` is settled before the extensions are read.
    if (type == kKeyShareExtension) {
      out.group = static_cast<std::uint16_t>(body.Number(2));
      if (!out.retry) out.share = std::string(body.Block(2));
    }
    if (type == kCookieExtension && out.retry) {
      out.cookie = std::string(body.Block(2));
      if (out.cookie.empty()) return Refused("malformed HelloRetryRequest");
    }
    if (!body.ok()) return Refused(out.retry ? "malformed HelloRetryRequest" : "malformed ServerHello");
  }
  if (!e.ok()) return Refused("malformed ServerHello");
  return base::kOk;
}

// The Certificate message body of a CompressedCertificate's: zlib or
// brotli, as the hellos offer (Firefox's zstd too, which no Debian 12
// library here reads).
base::Result<std::string> DecompressCertificate(std::string_view body) {
  Cursor c(body);
  auto algorithm = c.Number(2);
  std::size_t length = c.Number(3);
  auto compressed = c.Block(3);
  if (!c.ok() || !c.empty() || length == 0 || length > kMaxHandshakeMessage) {
    return base::Fail(Refused("malformed CompressedCertificate"));
  }
  std::string out(length, '\0');
  bool ok = false;
  if (algorithm == 1) {
    uLongf size = length;
    ok = uncompress(reinterpret_cast<Bytef*>(out.data()), &size, Bytes(compressed), compressed.size()) == Z_OK &&
         size == length;
  } else if (algorithm == 2) {
    std::size_t size = length;
    ok = BrotliDecoderDecompress(compressed.size(), Bytes(compressed), &size,
                                 reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_DECODER_RESULT_SUCCESS &&
         size == length;
  } else {
    return base::Fail(Refused("the server compressed its certificate with an algorithm this client cannot read"));
  }
  if (!ok) return base::Fail(Refused("the server's compressed certificate does not decompress"));
  return out;
}

// ech_required: the alert that ends a handshake whose encrypted hello the
// server did not take.
constexpr char kEchRequired = 121;

class Handshake {
 public:
  Handshake(RecordIo& io, const net::TlsClientOptions& options, const ClientSetup& setup)
      : io_(io), options_(options), setup_(setup) {}

  Task<base::Result<Session>> Run() {
    // A key for every group the hello sends a share of; the X25519 one is
    // what seal_hello gets.
    std::vector<KeyShare> keys;
    for (auto group : KeyShareGroups(setup_.shape)) {
      auto generated = KeyShare::Generate(group);
      if (!generated) co_return base::Fail(Refused("cannot make a key share"));
      keys.push_back(std::move(*generated));
    }
    HelloParams params;
    params.random.resize(32);
    base::RandomBytes(params.random.data(), params.random.size());
    params.session_id.resize(32);
    base::RandomBytes(params.session_id.data(), params.session_id.size());
    if (!options_.disable_sni && !IsIp(options_.server_name)) params.server_name = options_.server_name;
    params.alpn = options_.alpn;
    const KeyShare* x25519 = nullptr;
    for (const auto& k : keys) {
      if (k.group() == kX25519) {
        params.key_share = k.PublicKey();
        x25519 = &k;
      } else {
        params.other_shares.emplace_back(k.group(), k.PublicKey());
      }
    }
    if (!x25519) co_return base::Fail(Refused("the hello shape offers no X25519 key share"));
    // With ECH, the handshake goes on with the inner hellos' transcript or
    // the outer ones'; without, with `outer` only.
    std::string hello;
    std::optional<EchHellos> ech;
    if (setup_.ech) {
      auto hellos = SealClientHello(setup_.shape, params, *setup_.ech);
      if (!hellos) co_return base::Fail(hellos.error());
      ech = std::move(*hellos);
      hello = ech->outer;
    } else {
      hello = BuildClientHello(setup_.shape, params);
      if (setup_.seal_hello) {
        if (auto err = setup_.seal_hello(hello, *x25519)) co_return base::Fail(err);
      }
    }
    session_id_ = hello.substr(kHelloSessionIdOffset, 32);
    if (auto err = co_await SendHello(hello, false)) co_return base::Fail(err);

    ServerHelloFields fields;
    auto server_hello = co_await NextServerHello(fields);
    if (!server_hello) co_return base::Fail(server_hello.error());
    std::string outer_transcript = hello;
    std::string inner_transcript = ech ? ech->inner : "";
    bool ech_retry_accepted = false;
    bool retried = fields.retry;
    if (fields.retry) {
      auto retry = *server_hello;
      // RFC 8446 4.1.4: one retry, for a group the hello named but sent no
      // key of, or for a cookie alone.
      if (fields.group != 0) {
        bool sent = std::any_of(keys.begin(), keys.end(), [&](const KeyShare& k) { return k.group() == fields.group; });
        if (!KeyShare::Supported(fields.group) || sent) {
          co_return base::Fail(Refused("the server asked for a key share it was not offered"));
        }
        auto generated = KeyShare::Generate(fields.group);
        if (!generated) co_return base::Fail(Refused("cannot make a key for the group the server asked for"));
        keys.clear();
        keys.push_back(std::move(*generated));
      } else if (fields.cookie.empty()) {
        co_return base::Fail(Refused("the server's HelloRetryRequest asks for nothing"));
      }
      auto again = [&](std::string_view first) {
        std::string out(first);
        if (fields.group != 0) {
          out = WithExtension(out, kKeyShareExtension, KeyShareBody(keys.front().group(), keys.front().PublicKey()));
        }
        if (!fields.cookie.empty()) out = WithExtension(out, kCookieExtension, Prefixed(2, fields.cookie));
        return out;
      };
      outer_transcript = MessageHash(suite_.sha384, hello) + retry;
      if (ech) {
        ech_retry_accepted = EchRetryAccepted(suite_, ech->inner, retry);
        inner_transcript = MessageHash(suite_.sha384, ech->inner) + retry;
        if (auto err = ResealClientHello(*ech, *setup_.ech, again(ech->inner), again(ech->outer))) {
          co_return base::Fail(err);
        }
        hello = ech->outer;
        inner_transcript += ech->inner;
      } else {
        hello = again(hello);
      }
      outer_transcript += hello;
      if (auto err = co_await SendHello(hello, true)) co_return base::Fail(err);
      std::uint16_t retry_suite = suite_.id;
      server_hello = co_await NextServerHello(fields);
      if (!server_hello) co_return base::Fail(server_hello.error());
      if (fields.retry) co_return base::Fail(Refused("the server sent a second HelloRetryRequest"));
      if (suite_.id != retry_suite) {
        co_return base::Fail(Refused("the server chose another cipher suite than in its HelloRetryRequest"));
      }
    }
    auto key = std::find_if(keys.begin(), keys.end(), [&](const KeyShare& k) { return k.group() == fields.group; });
    if (fields.share.empty() || key == keys.end()) {
      co_return base::Fail(Refused("the server chose a key share it was not offered"));
    }
    server_random_ = fields.random;
    if (ech) {
      bool accepted = (!retried || ech_retry_accepted) &&
                      EchAccepted(suite_, ech->inner.substr(6, 32), inner_transcript, *server_hello);
      if (retried && ech_retry_accepted && !accepted) {
        co_return base::Fail(Refused("the server's ServerHello does not confirm the encrypted ClientHello it took"));
      }
      // The handshake goes on with the inner hello, or with the outer one
      // only to learn the server's retry configurations.
      ech_rejected_ = !accepted;
      if (ech_rejected_ && !setup_.ech_retry_configs) {
        co_return base::Fail(Refused("the server did not accept the encrypted ClientHello"));
      }
      transcript_ = accepted ? std::move(inner_transcript) : std::move(outer_transcript);
    } else {
      transcript_ = std::move(outer_transcript);
    }
    transcript_ += *server_hello;

    auto shared = key->Agree(fields.share);
    if (!shared) co_return base::Fail(Refused("the server's key share is malformed"));
    bool sha384 = suite_.sha384;
    Secrets secrets = HandshakeSecrets(suite_, *shared, Digest(sha384, transcript_));
    server_keys_ = KeysOf(suite_, secrets.server_handshake);

    if (auto err = co_await ReadServerFlight(secrets.server_handshake)) co_return base::Fail(err);
    auto client_keys = KeysOf(suite_, secrets.client_handshake);
    if (ech_rejected_) {
      std::string alert{2, kEchRequired};
      // The connection ends here whether or not the alert gets through.
      auto sent = co_await io_.Write(SealRecord(client_keys, kAlert, alert));
      (void)sent;
      *setup_.ech_retry_configs = retry_configs_;
      co_return base::Fail(Refused("the server did not accept the encrypted ClientHello"));
    }
    auto application = ApplicationSecrets(suite_, secrets.handshake, Digest(sha384, transcript_));

    std::string finished =
        HandshakeMessage(20, FinishedMac(suite_, secrets.client_handshake, Digest(sha384, transcript_)));
    // The compatibility ChangeCipherSpec, unless it went before a second
    // hello.
    std::string out = retried ? "" : std::string("\x14\x03\x03\x00\x01\x01", 6);
    out += SealRecord(client_keys, kHandshake, finished);
    if (auto err = co_await io_.Write(std::move(out))) co_return base::Fail(err);
    co_return Session{
        suite_, std::move(application.first), std::move(application.second), server_random_, alpn_, record_size_limit_};
  }

 private:
  Task<base::Error> SendHello(const std::string& hello, bool second) {
    // The length 6 is spelled out because the bytes contain a zero, at which a plain C string
    // would end after three. The first hello goes under record version 0x0301, the second under
    // 0x0303.
    std::string record = second ? std::string("\x14\x03\x03\x00\x01\x01", 6) : "";
    record += {static_cast<char>(kHandshake), 0x03, static_cast<char>(second ? 0x03 : 0x01)};
    record += Prefixed(2, hello);
    co_return co_await io_.Write(std::move(record));
  }

  // The next message, which must be a ServerHello or a HelloRetryRequest
  // for what the hello offered.
  Task<base::Result<std::string>> NextServerHello(ServerHelloFields& fields) {
    auto message = co_await NextMessage();
    if (!message) co_return base::Fail(message.error());
    if (static_cast<unsigned char>((*message)[0]) != 2) co_return base::Fail(Refused("expected a ServerHello"));
    fields = ServerHelloFields{};
    if (auto err = ParseServerHello(*message, fields)) co_return base::Fail(err);
    if (fields.version != kVersion13) co_return base::Fail(ErrServerBelowTls13);
    if (fields.session_id != session_id_) co_return base::Fail(Refused("the server did not echo the session id"));
    auto suite = SuiteOf(fields.suite);
    if (!suite) co_return base::Fail(Refused("the server chose a cipher suite it was not offered"));
    suite_ = *suite;
    co_return message;
  }

  // The order of the cases matters: a rejected encrypted hello is handled first, so that neither
  // the caller's check nor the pins are applied to the public name's certificate.
  base::Error CheckCertificate(const std::vector<Cert>& chain) {
    if (chain.empty()) return Refused("the server sent no certificate");
    if (ech_rejected_) {
      // Only the public name's own certificate vouches for retry
      // configurations; the pins are the inner server's.
      if (options_.insecure) return base::kOk;
      // A copy, since the caller's options are const. With the pins left in, VerifyChain would
      // compare them and never look at the public name.
      net::TlsClientOptions public_name = options_;
      public_name.server_name = setup_.ech->public_name;
      public_name.certificate_public_key_sha256.clear();
      return VerifyChain(chain, public_name);
    }
    if (setup_.check_certificate) return setup_.check_certificate(chain.front().get());
    if (options_.insecure) return base::kOk;
    return VerifyChain(chain, options_);
  }

  Task<base::Error> ReadServerFlight(const std::string& server_secret) {
    bool sha384 = suite_.sha384;
    bool checks_signature = !options_.insecure || setup_.check_certificate;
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
            if (ext == kEncryptedClientHello && ech_rejected_) retry_configs_ = std::string(data);
            if (ext == 0x001c) {
              Cursor limit(data);
              record_size_limit_ = limit.Number(2);
              if (!limit.ok() || !limit.empty() || record_size_limit_ < 64) {
                co_return Refused("malformed record_size_limit");
              }
            }
          }
          break;
        }
        case 11:    // Certificate
        case 25: {  // CompressedCertificate (RFC 8879)
          std::string inflated;
          if (type == 25) {
            // No temporary certificate comes compressed.
            if (setup_.check_certificate) co_return setup_.check_certificate(nullptr);
            auto decompressed = DecompressCertificate(body);
            if (!decompressed) co_return decompressed.error();
            inflated = std::move(*decompressed);
            body = inflated;
          }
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
          if (auto err = CheckCertificate(chain)) co_return err;
          break;
        }
        case 13:
          co_return Refused("the server asks for a client certificate, which this client does not send");
        case 15: {  // CertificateVerify
          Cursor c(body);
          auto scheme = static_cast<std::uint16_t>(c.Number(2));
          auto signature = c.Block(2);
          if (!c.ok() || chain.empty()) co_return Refused("malformed CertificateVerify");
          if (checks_signature) {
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
          if (body != FinishedMac(suite_, server_secret, Digest(sha384, transcript_))) {
            co_return Refused("the server's Finished does not verify");
          }
          if (!verified && checks_signature) co_return Refused("the server did not prove its certificate");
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
    // Records and messages need not line up. If a record holds a whole 10-byte message and 100
    // bytes of a longer one, the first call returns the 10 bytes and the next starts from the 100
    // left in `pending_`.
    for (;;) {
      if (pending_.size() >= 4) {
        // The header 0b 00 04 d2 means type 11 and 1234 body bytes, so the message is complete at
        // 1238.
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
      // Before the keys are set `aead` is null, and application data falls through to the
      // unexpected type error. Once opened, a record is judged by the type inside it, so encrypted
      // alerts are recognised below.
      if (type == kApplicationData && server_keys_.aead) {
        auto opened = OpenRecord(server_keys_, payload);
        if (!opened) co_return base::Fail(Refused("a record from the server does not authenticate"));
        type = opened->first;
        payload = std::move(opened->second);
      }
      if (type == kAlert) {
        // The second byte is the description: 02 28 reports alert 40. An alert that is too short
        // reports -1.
        int description = payload.size() >= 2 ? static_cast<unsigned char>(payload[1]) : -1;
        co_return base::Fail(base::Errorf("tls: the server sent alert %d", description));
      }
      if (type != kHandshake) co_return base::Fail(base::Errorf("tls: unexpected record type %d", type));
      pending_ += payload;
    }
  }

  RecordIo& io_;
  const net::TlsClientOptions& options_;
  const ClientSetup& setup_;
  std::string transcript_;
  std::string session_id_;
  bool ech_rejected_ = false;
  std::string retry_configs_;
  std::string server_random_;
  std::string alpn_;
  std::size_t record_size_limit_ = 0;
  // Handshake bytes received, and decrypted where needed, but not yet returned by NextMessage.
  std::string pending_;
  Suite suite_;
  TrafficKeys server_keys_;
};

}  // namespace

// The Handshake lives in this coroutine's frame, so awaiting Run here keeps it alive until the
// exchange ends.
Task<base::Result<Session>> ClientHandshake(RecordIo& io, const net::TlsClientOptions& options,
                                            const ClientSetup& setup) {
  Handshake handshake(io, options, setup);
  co_return co_await handshake.Run();
}

}  // namespace wrenmoor::proxy::engine::tls13
