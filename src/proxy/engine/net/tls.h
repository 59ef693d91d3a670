// A TLS client over any engine stream (OpenSSL through a memory BIO pair,
// so TLS works on top of other hops too).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "proxy/engine/net/stream.h"

typedef struct x509_st X509;

namespace wrenmoor::proxy::engine::net {

struct TlsClientOptions {
  std::string server_name;  // SNI and the name the certificate must carry
  bool disable_sni = false;
  bool insecure = false;        // no certificate check at all
  std::string certificate_pem;  // trusted roots instead of the system's, when set
  std::vector<std::string> alpn;
  std::string min_version;  // "1.0" .. "1.3", empty: the library's default
  std::string max_version;
  std::vector<std::string> cipher_suites;      // IANA names, TLS 1.2 and 1.3 alike
  std::vector<std::string> curve_preferences;  // "X25519", "P256", "P384", "P521"
  // SHA-256 digests (Base64) of the server's public key (SubjectPublicKeyInfo)
  // of which one must match; they replace the check against the roots.
  std::vector<std::string> certificate_public_key_sha256;
  std::string client_certificate_pem;
  std::string client_key_pem;
  // A browser whose ClientHello order of ciphers, groups and ALPN is
  // followed as far as OpenSSL lets it ("chrome", "firefox", ...).
  std::string fingerprint;
  bool fragment = false;         // the ClientHello split across TCP segments
  bool record_fragment = false;  // the ClientHello split across TLS records
  // With `fragment`: how long a piece waits for the one before to be
  // acknowledged where the socket cannot tell (0: 500 ms).
  std::chrono::nanoseconds fragment_fallback_delay{0};
  // Whether the end of the writing side goes on as close_notify under TLS 1.3.
  // Servers that take close_notify for the end of the whole session (trojan
  // and v2ray do) would drop the answer, so only outbounds whose far side
  // keeps the directions apart ask for it.
  bool half_close = false;
};

// A TLS client connection that a flow may step past midway, to the stream
// beneath it: the vless vision flow does once the data it carries is TLS of
// its own. The streams that TlsHandshake returns are one.
class TlsBypass {
 public:
  virtual ~TlsBypass() = default;
  virtual bool Tls13() = 0;
  // Writes go straight to the stream beneath from now on.
  virtual void BypassWriting() = 0;
  // Reads come straight from the stream beneath from now on, starting with
  // what arrived but was not read yet: plaintext already decrypted, then
  // the bytes TLS has not taken in.
  virtual void BypassReading() = 0;
  // Each read ends with the record it started in, so that what follows
  // the record that steps past TLS is never taken for TLS.
  virtual void ReadRecordByRecord() {}
};

// Checks the names and texts of the options without connecting.
base::Error CheckTlsClientOptions(const TlsClientOptions& options);

// Whether the certificate's public key is one of the pinned ones.
base::Error CheckPinnedKey(X509* certificate, const TlsClientOptions& options);

// Writes the first flight of a client, `bytes` (the ClientHello record and
// what follows it), split as `tls.fragment` and `tls.record_fragment` say:
// the hello's body cut near its middle into two TCP segments, each sent once
// the one before is acknowledged (or after `fallback_delay`, 0: 500 ms), or
// into two records, or both.
Task<base::Error> WriteSplitHello(Stream& inner, std::string_view bytes, bool segments, bool records,
                                  std::chrono::nanoseconds fallback_delay);

// Handshakes as a client over `inner`; the result owns `inner`.
Task<base::Result<std::unique_ptr<Stream>>> TlsHandshake(std::unique_ptr<Stream> inner, TlsClientOptions options);

}  // namespace wrenmoor::proxy::engine::net
