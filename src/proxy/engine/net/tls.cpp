#include "proxy/engine/net/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/sprintf.h"
#include "base/strings.h"

namespace wrenmoor::proxy::engine::net {
namespace {

constexpr int kBioBuffer = 64 * 1024;

std::string OpenSSLError(std::string_view context) {
  std::string out(context);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    out += ": ";
    out += text;
  }
  ERR_clear_error();
  return out;
}

int VersionOf(std::string_view text) {
  if (text == "1.0") return TLS1_VERSION;
  if (text == "1.1") return TLS1_1_VERSION;
  if (text == "1.2") return TLS1_2_VERSION;
  if (text == "1.3") return TLS1_3_VERSION;
  return 0;
}

// The ClientHello orders of browsers, as far as OpenSSL's lists reach: the
// whole hello where our own handshake cannot make the connection (TLS 1.2,
// a client certificate, a split hello), and the TLS 1.2 connection after a
// server answered the browser's hello with TLS 1.2.
struct BrowserHello {
  std::string_view name;
  std::string_view tls13;
  std::string_view tls12;
  std::string_view groups;
  bool tls12_only = false;  // the hello offers no TLS 1.3
};
constexpr std::string_view kChromeTls12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-SHA:"
    "ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";
constexpr std::string_view kChromeTls13 = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr BrowserHello kBrowsers[] = {
    {"chrome", kChromeTls13, kChromeTls12, "X25519:P-256:P-384"},
    {"chrome_psk", kChromeTls13, kChromeTls12, "X25519:P-256:P-384"},
    {"chrome_pq", kChromeTls13, kChromeTls12, "X25519:P-256:P-384"},
    {"edge", kChromeTls13, kChromeTls12, "X25519:P-256:P-384"},
    // 360 Browser 7.5 (uTLS's Hello360_7_5) without the suites OpenSSL no
    // longer has (RC4, DSS) or offers only with finite-field groups (DHE),
    // which the hello does not name.
    {"360", "",
     "ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:AES256-SHA:AES256-SHA256:ECDHE-ECDSA-AES128-SHA:"
     "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES128-SHA256:AES128-SHA:AES128-SHA256:DES-CBC3-SHA",
     "P-256:P-384:P-521", true},
    {"qq", kChromeTls13, kChromeTls12, "X25519:P-256:P-384"},
    {"random", kChromeTls13, kChromeTls12, "X25519:P-256:P-384"},
    {"randomized", kChromeTls13, kChromeTls12, "X25519:P-256:P-384"},
    // OkHttp on Android 11 (uTLS's HelloAndroid_11_OkHttp).
    {"android", "",
     "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
     "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-SHA:"
     "ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA",
     "X25519:P-256:P-384", true},
    {"firefox", "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384",
     "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
     "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-SHA:"
     "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:"
     "AES128-SHA:AES256-SHA",
     "X25519:P-256:P-384:P-521:ffdhe2048:ffdhe3072"},
    {"safari", kChromeTls13,
     "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
     "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-SHA:"
     "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:AES256-GCM-SHA384:AES128-GCM-SHA256:"
     "AES256-SHA:AES128-SHA",
     "X25519:P-256:P-384:P-521"},
};
constexpr BrowserHello kIos = kBrowsers[10];

const BrowserHello* FindBrowser(std::string_view name) {
  if (name == "ios") return &kIos;
  for (const auto& browser : kBrowsers) {
    if (browser.name == name) return &browser;
  }
  return nullptr;
}

std::string GroupName(std::string_view go_name) {
  if (go_name == "X25519") return "X25519";
  if (go_name == "P256" || go_name == "CurveP256") return "P-256";
  if (go_name == "P384" || go_name == "CurveP384") return "P-384";
  if (go_name == "P521" || go_name == "CurveP521") return "P-521";
  return "";
}

constexpr std::string_view kDefaultGroups = "X25519:P-256:P-384:P-521";
constexpr std::string_view kDefaultTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";

bool IsTls13Suite(std::string_view name) {
  return name == "TLS_AES_128_GCM_SHA256" || name == "TLS_AES_256_GCM_SHA384" ||
         name == "TLS_CHACHA20_POLY1305_SHA256" || name == "TLS_AES_128_CCM_SHA256" ||
         name == "TLS_AES_128_CCM_8_SHA256";
}

struct CtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The OpenSSL names of IANA cipher suite names.
base::Result<std::string> OpenSSLCipherList(SSL_CTX* ctx, const std::vector<std::string>& names) {
  SSL_CTX_set_cipher_list(ctx, "ALL:COMPLEMENTOFALL");
  STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(ctx);
  std::string list;
  for (const auto& name : names) {
    if (IsTls13Suite(name)) continue;
    bool found = false;
    for (int i = 0; i < sk_SSL_CIPHER_num(all); ++i) {
      const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(all, i);
      const char* standard = SSL_CIPHER_standard_name(cipher);
      if (standard && name == standard) {
        if (!list.empty()) list += ":";
        list += SSL_CIPHER_get_name(cipher);
        found = true;
        break;
      }
    }
    if (!found) return base::Fail(base::Errorf("tls: unknown cipher suite %q", name));
  }
  return list;
}

base::Error ApplyCiphersAndGroups(SSL_CTX* ctx, const TlsClientOptions& options) {
  std::string tls12;
  std::string tls13;
  std::string groups;
  if (!options.fingerprint.empty()) {
    const BrowserHello* browser = FindBrowser(options.fingerprint);
    if (!browser) return base::Errorf("tls: unknown uTLS fingerprint %q", options.fingerprint);
    tls12 = browser->tls12;
    tls13 = browser->tls13;
    groups = browser->groups;
    if (browser->tls12_only && VersionOf(options.min_version) != TLS1_3_VERSION) {
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    }
  }
  if (!options.cipher_suites.empty()) {
    auto list = OpenSSLCipherList(ctx, options.cipher_suites);
    if (!list) return list.error();
    tls12 = *list;
    tls13.clear();
    for (const auto& name : options.cipher_suites) {
      if (!IsTls13Suite(name)) continue;
      if (!tls13.empty()) tls13 += ":";
      tls13 += name;
    }
  }
  if (!options.curve_preferences.empty()) {
    groups.clear();
    for (const auto& name : options.curve_preferences) {
      std::string group = GroupName(name);
      if (group.empty()) return base::Errorf("tls: unknown curve %q", name);
      if (!groups.empty()) groups += ":";
      groups += group;
    }
  }
  // Unless told, the groups and the TLS 1.3 suites, and their order, are
  // the ones the engines of this option vocabulary offer, not the host's
  // OpenSSL defaults: a host that puts P-384 first would cost every
  // handshake a P-384 key share (or a HelloRetryRequest to it) where the
  // server takes X25519, and a server that follows the client's order
  // would carry every byte in AES-256 where AES-128 is faster.
  if (groups.empty()) groups = kDefaultGroups;
  if (tls13.empty()) tls13 = kDefaultTls13Suites;
  SSL_CTX_set_cipher_list(ctx, tls12.empty() ? "DEFAULT" : tls12.c_str());
  if (!tls13.empty() && SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1) {
    return base::Error::New(OpenSSLError("tls: cipher suites"));
  }
  if (SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1) {
    return base::Error::New(OpenSSLError("tls: curves"));
  }
  ERR_clear_error();
  return base::kOk;
}

base::Error UseClientCertificate(SSL_CTX* ctx, const TlsClientOptions& options) {
  if (options.client_certificate_pem.empty() && options.client_key_pem.empty()) return base::kOk;
  if (options.client_certificate_pem.empty() || options.client_key_pem.empty()) {
    return base::Error::New("tls: a client certificate needs both the certificate and the key");
  }
  BIO* cert_bio =
      BIO_new_mem_buf(options.client_certificate_pem.data(), static_cast<int>(options.client_certificate_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(options.client_key_pem.data(), static_cast<int>(options.client_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
            SSL_CTX_check_private_key(ctx) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return base::Error::New(OpenSSLError("tls: client certificate"));
  return base::kOk;
}

base::Result<std::unique_ptr<SSL_CTX, CtxDeleter>> MakeContext(const TlsClientOptions& options) {
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return base::Fail(base::Error::New(OpenSSLError("tls: context")));
  if (int v = VersionOf(options.min_version)) SSL_CTX_set_min_proto_version(ctx.get(), v);
  if (int v = VersionOf(options.max_version)) SSL_CTX_set_max_proto_version(ctx.get(), v);
  if (auto err = ApplyCiphersAndGroups(ctx.get(), options)) return base::Fail(err);
  if (auto err = UseClientCertificate(ctx.get(), options)) return base::Fail(err);
  if (options.insecure || !options.certificate_public_key_sha256.empty()) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (options.certificate_pem.empty()) {
    SSL_CTX_set_default_verify_paths(ctx.get());
    return ctx;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  BIO* bio = BIO_new_mem_buf(options.certificate_pem.data(), static_cast<int>(options.certificate_pem.size()));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (added == 0) return base::Fail(base::Error::New("tls: no certificate in the trusted certificate text"));
  return ctx;
}

struct SessionDeleter {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};

// The seconds since the epoch of an ASN.1 time; nullopt when it cannot be
// read.
std::optional<std::time_t> SecondsOf(const ASN1_TIME* time) {
  std::tm tm{};
  if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  return ::timegm(&tm);
}

// What a chain's verification depends on besides the trusted certificates
// and the time: the name asked for and every certificate the server sent,
// whole. Empty when it cannot be told.
std::string ChainKey(X509_STORE_CTX* store) {
  std::string key;
  auto add = [&key](std::string_view part) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  };
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
  const char* host = X509_VERIFY_PARAM_get0_host(param, 0);
  add(host ? host : "");
  char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
  add(ip ? ip : "");
  OPENSSL_free(ip);
  add(std::to_string(X509_VERIFY_PARAM_get_hostflags(param)));
  auto add_certificate = [&add](X509* certificate) {
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate, &der);
    if (length <= 0) return false;
    add(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(length)));
    OPENSSL_free(der);
    return true;
  };
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf || !add_certificate(leaf)) return "";
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
  for (int i = 0; i < sk_X509_num(sent); ++i) {
    if (!add_certificate(sk_X509_value(sent, i))) return "";
  }
  return key;
}

// A client context with what it is made of, shared by every connection made
// with the same options, and the sessions its servers gave for resuming:
// one per server, each taken by the next connection to it (a TLS 1.3
// ticket is for one use) and replaced by what that connection is given.
// Connections on any thread take and give sessions.
//
// It also keeps the chains it has verified: a server sends the same
// certificates to every connection, and building and checking the chain
// again costs as much as the rest of the client's handshake. A chain is
// taken as verified only with the same certificates, for the same name and
// while every certificate of the verified chain is within its validity;
// the trusted certificates are the context's own, which do not change. The
// server's handshake signature is checked on every connection all the
// same, and a chain that failed is checked again each time.
class ClientContext {
 public:
  explicit ClientContext(std::unique_ptr<SSL_CTX, CtxDeleter> ctx) : ctx_(std::move(ctx)) {
    SSL_CTX_set_app_data(ctx_.get(), this);
    SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx_.get(), &ClientContext::SessionGiven);
    if (SSL_CTX_get_verify_mode(ctx_.get()) & SSL_VERIFY_PEER) {
      SSL_CTX_set_cert_verify_callback(ctx_.get(), &ClientContext::VerifyChain, this);
    }
  }
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  SSL_CTX* get() const { return ctx_.get(); }

  // Names `ssl`'s server and lets it resume the session kept for it.
  void Resume(SSL* ssl, std::string server) {
    auto key = std::make_unique<std::string>(std::move(server));
    std::unique_ptr<SSL_SESSION, SessionDeleter> session;
    {
      std::lock_guard lock(mutex_);
      auto it = sessions_.find(*key);
      if (it != sessions_.end()) {
        session = std::move(it->second);
        sessions_.erase(it);
      }
    }
    if (session && SSL_SESSION_is_resumable(session.get())) SSL_set_session(ssl, session.get());
    SSL_set_ex_data(ssl, ServerIndex(), key.release());
  }

 private:
  static int ServerIndex() {
    static const int index = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr,
        [](void*, void* data, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(data); });
    return index;
  }

  static int SessionGiven(SSL* ssl, SSL_SESSION* session) {
    auto* self = static_cast<ClientContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    auto* server = static_cast<std::string*>(SSL_get_ex_data(ssl, ServerIndex()));
    if (!self || !server) return 0;
    // A TLS 1.3 ticket stands apart from the connection that brought it:
    // a copy of it stays resumable however that connection ends (OpenSSL
    // gives up the connection's own session when it ends without
    // close_notify, as Close does). Older sessions follow OpenSSL's rule.
    bool tls13 = SSL_version(ssl) == TLS1_3_VERSION;
    SSL_SESSION* kept = tls13 ? SSL_SESSION_dup(session) : session;
    if (!kept) return 0;
    std::lock_guard lock(self->mutex_);
    if (self->sessions_.size() >= kMaxServers && !self->sessions_.contains(*server)) self->sessions_.clear();
    self->sessions_[*server].reset(kept);
    return tls13 ? 0 : 1;  // 1: the given session is ours now
  }

  // In place of X509_verify_cert for the context's connections.
  static int VerifyChain(X509_STORE_CTX* store, void* arg) {
    auto* self = static_cast<ClientContext*>(arg);
    std::string key = ChainKey(store);
    std::time_t now = std::time(nullptr);
    if (!key.empty()) {
      std::lock_guard lock(self->mutex_);
      auto it = self->verified_.find(key);
      if (it != self->verified_.end() && it->second.first <= now && now < it->second.second) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
      }
    }
    int verified = X509_verify_cert(store);
    if (verified != 1 || key.empty()) return verified;
    // The time within which every certificate of the chain is valid.
    std::time_t from = std::numeric_limits<std::time_t>::min();
    std::time_t until = std::numeric_limits<std::time_t>::max();
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* certificate = sk_X509_value(chain, i);
      auto not_before = SecondsOf(X509_get0_notBefore(certificate));
      auto not_after = SecondsOf(X509_get0_notAfter(certificate));
      if (!not_before || !not_after) return verified;
      from = std::max(from, *not_before);
      until = std::min(until, *not_after);
    }
    if (sk_X509_num(chain) == 0 || now >= until) return verified;
    std::lock_guard lock(self->mutex_);
    if (self->verified_.size() >= kMaxChains) {
      std::erase_if(self->verified_, [now](const auto& entry) { return now >= entry.second.second; });
      if (self->verified_.size() >= kMaxChains) self->verified_.clear();
    }
    self->verified_[std::move(key)] = {from, until};
    return verified;
  }

  static constexpr std::size_t kMaxServers = 256;
  static constexpr std::size_t kMaxChains = 256;

  std::unique_ptr<SSL_CTX, CtxDeleter> ctx_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<SSL_SESSION, SessionDeleter>, std::less<>> sessions_;
  // Verified chains by ChainKey: when their certificates are all valid.
  std::map<std::string, std::pair<std::time_t, std::time_t>, std::less<>> verified_;
};

// Where the default trusted certificates come from (the file and the
// directory OpenSSL loads, named by SSL_CERT_FILE and SSL_CERT_DIR or its
// own defaults) and when each last changed: a context loads them once when
// it is made, so one made before they moved or changed would go on
// trusting what it loaded then.
std::string DefaultTrustKey() {
  std::string key;
  auto add = [&key](const char* env, const char* fallback) {
    const char* path = std::getenv(env);
    if (!path) path = fallback;
    struct stat info {};
    key += path;
    key += '\0';
    if (::stat(path, &info) == 0) {
      key += std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + "." +
             std::to_string(info.st_size) + "." + std::to_string(info.st_ino);
    }
    key += '\0';
  };
  add(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  add(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  return key;
}

// What a client context is made of.
std::string ContextKey(const TlsClientOptions& options) {
  std::string key;
  auto add = [&key](std::string_view part) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  };
  bool default_trust =
      !options.insecure && options.certificate_public_key_sha256.empty() && options.certificate_pem.empty();
  add(default_trust ? DefaultTrustKey() : "");
  add(options.insecure ? "insecure" : "verify");
  add(options.certificate_pem);
  add(options.min_version);
  add(options.max_version);
  for (const auto& suite : options.cipher_suites) add(suite);
  add("|");
  for (const auto& curve : options.curve_preferences) add(curve);
  add("|");
  for (const auto& pin : options.certificate_public_key_sha256) add(pin);
  add("|");
  add(options.client_certificate_pem);
  add(options.client_key_pem);
  add(options.fingerprint);
  return key;
}

// The shared context for the options, made the first time they are asked
// for. Loading the trusted certificates and making a context take longer
// than the rest of a handshake on loopback.
base::Result<std::shared_ptr<ClientContext>> ContextFor(const TlsClientOptions& options) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<ClientContext>, std::less<>> contexts;
  std::string key = ContextKey(options);
  {
    std::lock_guard lock(mutex);
    auto it = contexts.find(key);
    if (it != contexts.end()) return it->second;
  }
  auto made = MakeContext(options);
  if (!made) return base::Fail(made.error());
  auto context = std::make_shared<ClientContext>(std::move(*made));
  std::lock_guard lock(mutex);
  // Options no outbound uses any more go once there are many.
  if (contexts.size() >= 64) std::erase_if(contexts, [](const auto& entry) { return entry.second.use_count() == 1; });
  return contexts.try_emplace(std::move(key), std::move(context)).first->second;
}

// Paces the pieces of a split hello: each one goes once the peer has
// acknowledged all that went before, so that none is joined with the
// next. Where the socket cannot tell (the stream is not the TCP socket
// itself, or the wait runs past it) the fallback delay stands in.
// An acknowledgement sooner than 20 ms comes from near by (the host
// itself, a transparent proxy), not from the far end the pacing is for:
// the fallback delay stands in then too.
Task<void> AwaitAcknowledged(Stream& inner, std::chrono::nanoseconds fallback_delay) {
  asio::steady_timer timer(inner.GetExecutor());
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + fallback_delay;
  if (asio::ip::tcp::socket* socket = inner.PlainSocket()) {
    for (;;) {
      int queued = 0;  // written but not yet acknowledged
      if (::ioctl(socket->native_handle(), TIOCOUTQ, &queued) != 0) break;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) co_return;
      if (queued == 0) {
        if (now - start >= std::chrono::milliseconds(20)) co_return;
        break;
      }
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  timer.expires_at(deadline);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// The first flight (the ClientHello record, 5 bytes of header and its
// body) cut in two near the middle of the body: into two records of their
// own, or into two writes, or both.
Task<base::Error> WriteSplitHello(Stream& inner, std::string_view bytes, bool segments, bool records,
                                  std::chrono::nanoseconds fallback_delay) {
  if (fallback_delay <= std::chrono::nanoseconds::zero()) fallback_delay = std::chrono::milliseconds(500);
  std::vector<std::string> pieces;
  std::size_t record =
      bytes.size() >= 5 && bytes[0] == 0x16
          ? 5 + (std::size_t(static_cast<unsigned char>(bytes[3])) << 8 | static_cast<unsigned char>(bytes[4]))
          : 0;
  if (record < 7 || record > bytes.size()) {
    pieces.emplace_back(bytes);
  } else {
    std::string_view body = bytes.substr(5, record - 5);
    std::size_t cut = body.size() / 2;
    if (records) {
      for (std::string_view part : {body.substr(0, cut), body.substr(cut)}) {
        std::string framed(bytes.substr(0, 3));
        framed.push_back(static_cast<char>(part.size() >> 8));
        framed.push_back(static_cast<char>(part.size() & 0xff));
        framed += part;
        pieces.push_back(std::move(framed));
      }
    } else {
      pieces.emplace_back(bytes.substr(0, 5 + cut));
      pieces.emplace_back(bytes.substr(5 + cut, record - 5 - cut));
    }
    if (!segments) pieces = {pieces[0] + pieces[1]};
    if (record < bytes.size()) pieces.emplace_back(bytes.substr(record));
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && segments) co_await AwaitAcknowledged(inner, fallback_delay);
    auto written = co_await inner.Write(asio::buffer(pieces[i]));
    if (written.ec) co_return base::Error::New("tls write: " + written.ec.message());
  }
  co_return base::kOk;
}

namespace {

class TlsStream final : public Stream, public TlsBypass {
 public:
  TlsStream(std::unique_ptr<Stream> inner, std::shared_ptr<ClientContext> ctx, bool half_close)
      : inner_(std::move(inner)), ctx_(std::move(ctx)), ssl_(SSL_new(ctx_->get())), half_close_(half_close) {
    BIO* internal = nullptr;
    BIO_new_bio_pair(&internal, kBioBuffer, &network_, kBioBuffer);
    SSL_set_bio(ssl_.get(), internal, internal);
    SSL_set_connect_state(ssl_.get());
  }
  ~TlsStream() override { BIO_free(network_); }

  SSL* Ssl() { return ssl_.get(); }
  void SetFragments(bool segments, bool records, std::chrono::nanoseconds fallback_delay) {
    fragment_segments_ = segments;
    fragment_records_ = records;
    if (fallback_delay > std::chrono::nanoseconds::zero()) fragment_fallback_delay_ = fallback_delay;
  }
  Executor GetExecutor() override { return inner_->GetExecutor(); }

  Task<base::Error> Handshake() {
    for (;;) {
      int rc = SSL_do_handshake(ssl_.get());
      auto flushed = co_await Flush();
      if (flushed) co_return base::Error::New("tls handshake: " + flushed.message());
      if (rc == 1) co_return base::kOk;
      int err = SSL_get_error(ssl_.get(), rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        long verify = SSL_get_verify_result(ssl_.get());
        if (verify != X509_V_OK) {
          ERR_clear_error();
          co_return base::Error::New(std::string("tls handshake: certificate: ") +
                                     X509_verify_cert_error_string(verify));
        }
        co_return base::Error::New(OpenSSLError("tls handshake"));
      }
      if (err == SSL_ERROR_WANT_READ) {
        auto fill = co_await Fill();
        if (fill.ec) co_return NetErrorText("tls handshake", fill.ec);
      }
    }
  }

  Task<IoResult> ReadSome(asio::mutable_buffer buffer) override {
    if (bypass_reading_) {
      if (passed_ == passing_.size()) co_return co_await inner_->ReadSome(buffer);
      co_return IoResult{{}, ReadHeld(buffer)};
    }
    for (;;) {
      size_t got = 0;
      int rc = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &got);
      if (rc == 1) co_return IoResult{{}, record_by_record_ ? got : got + ReadHeld(buffer + got)};
      int err = SSL_get_error(ssl_.get(), rc);
      if (err == SSL_ERROR_ZERO_RETURN) co_return IoResult{asio::error::eof, 0};
      if (err == SSL_ERROR_WANT_WRITE || BIO_ctrl_pending(network_) > 0) {
        auto flushed = co_await Flush();
        if (flushed) co_return IoResult{asio::error::connection_reset, 0};
        if (err == SSL_ERROR_WANT_WRITE) continue;
      }
      if (err != SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        co_return IoResult{asio::error::connection_reset, 0};
      }
      auto fill = co_await Fill();
      if (fill.ec) co_return IoResult{fill.ec, 0};
    }
  }

  // The plaintext of the records that arrived whole, without reading on.
  std::size_t ReadHeld(asio::mutable_buffer buffer) override {
    if (bypass_reading_) {
      std::size_t n = TakeHeld(passing_, passed_, buffer);
      if (!passing_.empty()) return n;
      return n + inner_->ReadHeld(buffer + n);
    }
    std::size_t n = 0;
    while (n < buffer.size() && !record_by_record_) {
      size_t got = 0;
      if (SSL_read_ex(ssl_.get(), static_cast<char*>(buffer.data()) + n, buffer.size() - n, &got) != 1) {
        // The next ReadSome meets the same state and tells it.
        ERR_clear_error();
        break;
      }
      n += got;
    }
    return n;
  }

  bool Movable() override { return inner_->Movable(); }
  void MoveTo(const Executor& executor) override { inner_->MoveTo(executor); }

  Task<IoResult> Write(asio::const_buffer buffer) override {
    if (bypass_writing_) co_return co_await inner_->Write(buffer);
    std::size_t done = 0;
    while (done < buffer.size()) {
      size_t wrote = 0;
      int rc = SSL_write_ex(ssl_.get(), static_cast<const char*>(buffer.data()) + done, buffer.size() - done, &wrote);
      if (rc == 1) {
        done += wrote;
      } else {
        int err = SSL_get_error(ssl_.get(), rc);
        if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) {
          ERR_clear_error();
          co_return IoResult{asio::error::connection_reset, done};
        }
      }
      auto flushed = co_await Flush();
      if (flushed) co_return IoResult{asio::error::connection_reset, done};
    }
    co_return IoResult{{}, done};
  }

  // TLS 1.3 ends one direction with close_notify while the other goes on;
  // before it close_notify ends both (the peer answers it and closes), so
  // there, and where the options keep it (servers that take close_notify
  // for the end of the whole connection), the writing side stays open until
  // the stream is closed and the peer is not told.
  Task<bool> ShutdownWrite() override {
    bool carried = false;
    if (bypass_writing_) {
      carried = co_await inner_->ShutdownWrite();
    } else if (half_close_ && !write_shut_ && SSL_version(ssl_.get()) == TLS1_3_VERSION) {
      write_shut_ = true;
      SSL_shutdown(ssl_.get());
      base::Error flushed = co_await Flush();
      if (!flushed) carried = co_await inner_->ShutdownWrite();
    }
    co_return carried;
  }
  void Close() override { inner_->Close(); }
  bool Tls13() override { return SSL_version(ssl_.get()) == TLS1_3_VERSION; }
  void BypassWriting() override { bypass_writing_ = true; }
  void ReadRecordByRecord() override { record_by_record_ = true; }
  // OpenSSL reads records one at a time (no read-ahead), so what it has not
  // returned is the rest of the current record and the bytes still in the
  // pair.
  void BypassReading() override {
    passing_.clear();
    passed_ = 0;
    std::array<char, 16 * 1024> chunk;
    std::size_t got = 0;
    while (SSL_pending(ssl_.get()) > 0 && SSL_read_ex(ssl_.get(), chunk.data(), chunk.size(), &got) == 1) {
      passing_.append(chunk.data(), got);
    }
    BIO* internal = SSL_get_rbio(ssl_.get());
    while (BIO_ctrl_pending(internal) > 0) {
      int n = BIO_read(internal, chunk.data(), static_cast<int>(chunk.size()));
      if (n <= 0) break;
      passing_.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ERR_clear_error();
    bypass_reading_ = true;
  }

 private:
  static base::Error NetErrorText(std::string_view context, const ErrorCode& ec) {
    return base::Error::New(std::string(context) + ": " + ec.message());
  }

  // Sends what OpenSSL produced. Only one flush writes at a time; a caller
  // arriving during another's flush waits for it to end.
  Task<base::Error> Flush() {
    while (flushing_) {
      asio::steady_timer wait(inner_->GetExecutor(), asio::steady_timer::time_point::max());
      waiters_.push_back(&wait);
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    flushing_ = true;
    struct Release {
      TlsStream* self;
      ~Release() {
        self->flushing_ = false;
        for (auto* waiter : std::exchange(self->waiters_, {})) waiter->cancel();
      }
    } release{this};
    // The records are sent from the pair's own buffer and taken out of it
    // once they are written: until then OpenSSL cannot write over them.
    for (;;) {
      char* data = nullptr;
      int n = BIO_nread0(network_, &data);
      if (n <= 0) break;
      std::string_view bytes(data, static_cast<std::size_t>(n));
      // Past TLS, what it still has to say (an answer to a key update) has
      // no place on the stream.
      if (!bypass_writing_) {
        bool hello = !std::exchange(hello_sent_, true);
        if (hello && (fragment_segments_ || fragment_records_)) {
          if (auto err = co_await WriteFragmentedHello(bytes)) co_return err;
        } else {
          auto written = co_await inner_->Write(asio::buffer(bytes.data(), bytes.size()));
          if (written.ec) co_return NetErrorText("tls write", written.ec);
        }
      }
      BIO_nread(network_, &data, n);
    }
    co_return base::kOk;
  }

  Task<base::Error> WriteFragmentedHello(std::string_view bytes) {
    co_return co_await WriteSplitHello(*inner_, bytes, fragment_segments_, fragment_records_, fragment_fallback_delay_);
  }

  // Feeds OpenSSL what arrives from the peer.
  // The bytes are read straight into the pair's free space and handed over
  // once they are there.
  Task<IoResult> Fill() {
    char* space = nullptr;
    int room = BIO_nwrite0(network_, &space);
    if (room <= 0) co_return IoResult{asio::error::no_buffer_space, 0};
    auto read = co_await inner_->ReadSome(asio::buffer(space, static_cast<std::size_t>(room)));
    if (read.bytes > 0) {
      BIO_nwrite(network_, &space, static_cast<int>(read.bytes));
      co_return IoResult{{}, read.bytes};
    }
    co_return IoResult{read.ec ? read.ec : asio::error::eof, 0};
  }

  std::unique_ptr<Stream> inner_;
  std::shared_ptr<ClientContext> ctx_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  BIO* network_ = nullptr;
  bool flushing_ = false;
  bool hello_sent_ = false;
  bool half_close_ = false;
  bool write_shut_ = false;
  bool bypass_reading_ = false;
  bool bypass_writing_ = false;
  bool record_by_record_ = false;
  std::string passing_;  // what BypassReading found, still to be read
  std::size_t passed_ = 0;
  bool fragment_segments_ = false;
  bool fragment_records_ = false;
  std::chrono::nanoseconds fragment_fallback_delay_ = std::chrono::milliseconds(500);
  std::vector<asio::steady_timer*> waiters_;
};

base::Error CheckPinnedKey(SSL* ssl, const TlsClientOptions& options) {
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (!peer) return base::Error::New("tls handshake: the server sent no certificate");
  auto err = CheckPinnedKey(peer, options);
  X509_free(peer);
  return err;
}

}  // namespace

base::Error CheckPinnedKey(X509* certificate, const TlsClientOptions& options) {
  unsigned char* der = nullptr;
  int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
  if (length <= 0) return base::Error::New(OpenSSLError("tls handshake: server public key"));
  unsigned char digest[32];
  unsigned int digest_length = 0;
  EVP_Digest(der, static_cast<std::size_t>(length), digest, &digest_length, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string text = base::EncodeBase64(std::string_view(reinterpret_cast<char*>(digest), digest_length),
                                        base::Base64Alphabet::kStandard, true);
  for (const auto& pin : options.certificate_public_key_sha256) {
    if (pin == text) return base::kOk;
  }
  return base::Error::New("tls handshake: the server's public key matches no pinned key");
}

base::Error CheckTlsClientOptions(const TlsClientOptions& options) {
  if (!options.min_version.empty() && VersionOf(options.min_version) == 0) {
    return base::Errorf("tls: unknown version %q", options.min_version);
  }
  if (!options.max_version.empty() && VersionOf(options.max_version) == 0) {
    return base::Errorf("tls: unknown version %q", options.max_version);
  }
  for (const auto& pin : options.certificate_public_key_sha256) {
    auto digest = base::DecodeBase64(pin, base::Base64Alphabet::kStandard, true);
    if (!digest || digest->size() != 32) return base::Errorf("tls: invalid public key digest %q", pin);
  }
  auto ctx = ContextFor(options);
  if (!ctx) return ctx.error();
  return base::kOk;
}

namespace {

// The server a session is resumed with: its name and what the handshake
// asks of it, and its address when the stream beneath is a socket.
std::string ResumptionKey(Stream& inner, const TlsClientOptions& options) {
  std::string key = options.server_name;
  key += options.disable_sni ? "|no-sni|" : "|sni|";
  for (const auto& proto : options.alpn) key += proto + ",";
  if (auto* socket = inner.PlainSocket()) {
    ErrorCode ec;
    auto peer = socket->remote_endpoint(ec);
    if (!ec) key += "|" + peer.address().to_string() + ":" + std::to_string(peer.port());
  }
  return key;
}

}  // namespace

Task<base::Result<std::unique_ptr<Stream>>> TlsHandshake(std::unique_ptr<Stream> inner, TlsClientOptions options) {
  auto ctx = ContextFor(options);
  if (!ctx) co_return base::Fail(ctx.error());
  std::string server = ResumptionKey(*inner, options);
  auto stream = std::make_unique<TlsStream>(std::move(inner), *ctx, options.half_close);
  SSL* ssl = stream->Ssl();
  (*ctx)->Resume(ssl, std::move(server));
  ErrorCode ec;
  (void)asio::ip::make_address(options.server_name, ec);
  bool is_ip = !ec;
  if (!options.server_name.empty() && !options.disable_sni && !is_ip) {
    SSL_set_tlsext_host_name(ssl, options.server_name.c_str());
  }
  if (!options.insecure && !options.server_name.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, options.server_name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, options.server_name.c_str(), 0);
    }
  }
  if (!options.alpn.empty()) {
    std::string wire;
    for (const auto& proto : options.alpn) {
      wire.push_back(static_cast<char>(proto.size()));
      wire += proto;
    }
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  stream->SetFragments(options.fragment, options.record_fragment, options.fragment_fallback_delay);
  auto err = co_await stream->Handshake();
  if (!err && !options.certificate_public_key_sha256.empty()) err = CheckPinnedKey(ssl, options);
  if (err) {
    stream->Close();
    co_return base::Fail(err);
  }
  co_return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace wrenmoor::proxy::engine::net
