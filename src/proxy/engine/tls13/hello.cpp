#include "proxy/engine/tls13/hello.h"

#include <algorithm>
#include <optional>
#include <random>
#include <utility>

#include "base/big_endian.h"
#include "base/random.h"
#include "proxy/engine/tls13/keys.h"
#include "proxy/engine/tls13/wire.h"

namespace wrenmoor::proxy::engine::tls13 {
namespace {

std::string Uint16s(std::initializer_list<std::uint16_t> values) {
  std::string out;
  for (auto v : values) base::PutUint16(out, v);
  return out;
}

std::string ServerNameBody(const std::string& name) {
  std::string entry(1, '\0');
  entry += Prefixed(2, name);
  return Prefixed(2, entry);
}

std::string AlpnList(const std::vector<std::string>& alpn) {
  std::string protocols;
  for (const auto& name : alpn) protocols += Prefixed(1, name);
  return Prefixed(2, protocols);
}

std::string KeyShares(std::string_view shares) { return Prefixed(2, shares); }

std::string Share(std::uint16_t group, std::string_view key) {
  std::string share;
  base::PutUint16(share, group);
  share += Prefixed(2, key);
  return share;
}

struct HelloParts {
  std::size_t extensions_at = 0;  // where the extensions' length is
  std::vector<std::pair<std::uint16_t, std::string_view>> extensions;
};

std::optional<HelloParts> SplitHello(std::string_view message) {
  Cursor c(message.substr(std::min<std::size_t>(4, message.size())));
  c.Take(2 + 32);
  c.Block(1);
  c.Block(2);
  c.Block(1);
  HelloParts out;
  out.extensions_at = 4 + c.offset();
  Cursor e(c.Block(2));
  while (c.ok() && e.ok() && !e.empty()) {
    auto type = static_cast<std::uint16_t>(e.Number(2));
    auto body = e.Block(2);
    if (e.ok()) out.extensions.emplace_back(type, body);
  }
  if (!c.ok() || !e.ok()) return std::nullopt;
  return out;
}

std::string HelloMessage(const HelloParams& params, std::string_view suites, const std::string& extensions) {
  std::string body("\x03\x03", 2);
  body += params.random;
  body += Prefixed(1, params.session_id);
  body += Prefixed(2, suites);
  body += std::string("\x01\x00", 2);
  body += Prefixed(2, extensions);
  return HandshakeMessage(1, body);
}

std::string Minimal(const HelloParams& params) {
  std::string extensions;
  if (!params.server_name.empty()) extensions += Extension(0x0000, ServerNameBody(params.server_name));
  extensions += Extension(0x000a, Prefixed(2, Uint16s({kX25519, kSecp256r1, kSecp384r1})));
  extensions += Extension(
      0x000d, Prefixed(2, Uint16s({0x0403, 0x0804, 0x0805, 0x0806, 0x0503, 0x0603, 0x0807, 0x0401, 0x0501, 0x0601})));
  if (!params.alpn.empty()) extensions += Extension(0x0010, AlpnList(params.alpn));
  extensions += Extension(0x002b, Prefixed(1, Uint16s({kVersion13})));
  extensions += Extension(0x002d, Prefixed(1, std::string(1, '\x01')));
  extensions += Extension(0x0033, KeyShares(Share(kX25519, params.key_share)));
  if (!params.ech.empty()) extensions += Extension(kEncryptedClientHello, params.ech);
  return HelloMessage(params, Uint16s({0x1301, 0x1302, 0x1303}), extensions);
}

// Distinct GREASE values for the places Chrome puts them; the groups' also
// opens its key shares and its signature algorithms.
struct Grease {
  std::uint16_t suite, group, version, first, last;
};

Grease PickGrease() {
  unsigned char r[5];
  base::RandomBytes(r, sizeof r);
  auto value = [](unsigned char n) { return static_cast<std::uint16_t>(((n & 0x0f) << 4 | 0x0a) * 0x0101); };
  Grease g{value(r[0]), value(r[1]), value(r[2]), value(r[3]), value(r[4])};
  if (g.last == g.first) g.last = static_cast<std::uint16_t>(g.first ^ 0x1010);
  return g;
}

// An outer hello's extension for a configuration nobody has: HPKE
// DHKEM(X25519), HKDF-SHA256, AES-128-GCM, a random configuration id and
// key, and a payload of `payload` bytes, or as long as a sealed inner hello
// of Chrome's would be. Firefox picks ChaCha20-Poly1305 as often as
// AES-128-GCM.
std::string GreaseEch(std::size_t payload = 0) {
  static constexpr std::size_t kPayloads[] = {144, 176, 208, 240};
  unsigned char pick[3];
  base::RandomBytes(pick, sizeof pick);
  std::string body(1, '\0');
  body += Uint16s({0x0001, static_cast<std::uint16_t>(payload && (pick[2] & 1) ? 0x0003 : 0x0001)});
  body.push_back(static_cast<char>(pick[0]));
  std::string enc(32, '\0');
  base::RandomBytes(enc.data(), enc.size());
  body += Prefixed(2, enc);
  std::string sealed(payload ? payload : kPayloads[pick[1] % 4], '\0');
  base::RandomBytes(sealed.data(), sealed.size());
  body += Prefixed(2, sealed);
  return body;
}

std::string ShareOf(const HelloParams& params, std::uint16_t group) {
  if (group == kX25519) return params.key_share.empty() ? "" : Share(kX25519, params.key_share);
  for (const auto& [offered, key] : params.other_shares) {
    if (offered == group) return Share(group, key);
  }
  return "";
}

// The key shares of `groups` that `params` has keys for, after a GREASE one
// when `grease` is not 0.
std::string KeyShareExtension(const HelloParams& params, std::initializer_list<std::uint16_t> groups,
                              std::uint16_t grease = 0) {
  std::string shares;
  if (grease) {
    base::PutUint16(shares, grease);
    shares += Prefixed(2, std::string(1, '\0'));
  }
  for (auto group : groups) shares += ShareOf(params, group);
  return Extension(kKeyShareExtension, KeyShares(shares));
}

std::vector<std::string> AlpnOr(const HelloParams& params, std::vector<std::string> fallback) {
  return params.alpn.empty() ? std::move(fallback) : params.alpn;
}

bool Offers(const std::vector<std::string>& alpn, std::string_view name) {
  return std::find(alpn.begin(), alpn.end(), name) != alpn.end();
}

std::string Suites(std::initializer_list<std::uint16_t> values, std::uint16_t grease = 0) {
  std::string out;
  if (grease) base::PutUint16(out, grease);
  return out + Uint16s(values);
}

// BoringSSL's padding, which uTLS records for the hellos it copies: a
// hello of 256 to 511 bytes grows to 512.
std::string PaddedMessage(const HelloParams& params, std::string_view suites, std::string extensions) {
  std::string unpadded = HelloMessage(params, suites, extensions);
  if (unpadded.size() > 0xff && unpadded.size() < 0x200) {
    std::size_t padding = 0x200 - unpadded.size();
    padding = padding >= 5 ? padding - 4 : 1;
    extensions += Extension(0x0015, std::string(padding, '\0'));
    return HelloMessage(params, suites, extensions);
  }
  return unpadded;
}

// Chrome's trust_anchors: the identifiers of the roots of its store it
// names in every hello.
constexpr std::string_view kChromeTrustAnchors =
    "00b80582df1302010582df1302060582df13020d0582df13020e0582df13020f0582df1302120582df1302130582df13021408839a64"
    "8c9b2d010708839a648c9b2d010808839a648c9b2d010908839a648c9b2d010a08839a648c9b2d010b08839a648c9b2d010c08839a648c"
    "9b2d010d08839a648c9b2d011208839a648c9b2d011304d679090104d679090404d679090504d679090604d679090704d679090804d679"
    "090a04d679090b04d679090c04d679090d04d679090f";

std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out.push_back(static_cast<char>(digit(hex[i]) << 4 | digit(hex[i + 1])));
  }
  return out;
}

constexpr std::initializer_list<std::uint16_t> kChromeSuites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f,
                                                                0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013,
                                                                0xc014, 0x009c, 0x009d, 0x002f, 0x0035};

// Chrome's extensions but the two GREASE ones around them, in its order
// before the shuffle.
std::vector<std::string> ChromeExtensions(const HelloParams& params, const Grease& g) {
  std::vector<std::string> alpn = AlpnOr(params, {"h2", "http/1.1"});
  std::vector<std::string> out;
  if (!params.server_name.empty()) out.push_back(Extension(0x0000, ServerNameBody(params.server_name)));
  out.push_back(Extension(0x0017, ""));                    // extended_master_secret
  out.push_back(Extension(0xff01, std::string(1, '\0')));  // renegotiation_info
  out.push_back(Extension(0x000a, Prefixed(2, Uint16s({g.group, kX25519MlKem768, kX25519, kSecp256r1, kSecp384r1}))));
  out.push_back(Extension(0x000b, Prefixed(1, std::string(1, '\0'))));  // ec_point_formats
  out.push_back(Extension(0x0023, ""));                                 // session_ticket
  out.push_back(Extension(0x0010, AlpnList(alpn)));
  out.push_back(Extension(0x0005, std::string("\x01\x00\x00\x00\x00", 5)));  // status_request
  out.push_back(Extension(0x000d, Prefixed(2, Uint16s({g.group, 0x0904, 0x0905, 0x0906, 0x0403, 0x0804, 0x0401, 0x0503,
                                                       0x0805, 0x0501, 0x0806, 0x0601}))));
  out.push_back(Extension(0x0012, ""));  // signed_certificate_timestamp
  out.push_back(KeyShareExtension(params, {kX25519MlKem768, kX25519}, g.group));
  out.push_back(Extension(0x002d, Prefixed(1, std::string(1, '\x01'))));
  out.push_back(Extension(0x002b, Prefixed(1, Uint16s({g.version, kVersion13, 0x0303}))));
  if (params.compress_certificate) out.push_back(Extension(0x001b, Prefixed(1, Uint16s({0x0002}))));
  // application_settings under its new code point
  if (Offers(alpn, "h2")) out.push_back(Extension(0x44cd, AlpnList({"h2"})));
  out.push_back(Extension(0xca34, FromHex(kChromeTrustAnchors)));
  out.push_back(Extension(kEncryptedClientHello, params.ech.empty() ? GreaseEch() : params.ech));
  return out;
}

std::string Shuffled(std::vector<std::string> extensions) {
  std::uint64_t seed = 0;
  base::RandomBytes(&seed, sizeof seed);
  std::mt19937_64 order(seed);
  std::shuffle(extensions.begin(), extensions.end(), order);
  std::string out;
  for (const auto& e : extensions) out += e;
  return out;
}

std::string Chrome(const HelloParams& params) {
  Grease g = PickGrease();
  std::string extensions = Extension(g.first, "");
  extensions += Shuffled(ChromeExtensions(params, g));
  extensions += Extension(g.last, std::string(1, '\0'));
  return HelloMessage(params, Suites(kChromeSuites, g.suite), extensions);
}

std::string Randomized(const HelloParams& params) {
  Grease g = PickGrease();
  unsigned char r[2];
  base::RandomBytes(r, sizeof r);
  std::vector<std::uint16_t> suites(kChromeSuites);
  std::uint64_t seed = 0;
  base::RandomBytes(&seed, sizeof seed);
  std::mt19937_64 order(seed);
  // TLS 1.3's three first, the others in any order.
  std::shuffle(suites.begin() + 3, suites.end(), order);
  std::string suite_bytes;
  if (r[0] & 1) base::PutUint16(suite_bytes, g.suite);
  for (auto s : suites) base::PutUint16(suite_bytes, s);
  std::string extensions = (r[0] & 2) ? Extension(g.first, "") : "";
  extensions += Shuffled(ChromeExtensions(params, g));
  if (r[0] & 4) extensions += Extension(g.last, std::string(1, '\0'));
  if (r[0] & 8) extensions += Extension(0x0015, std::string(r[1] % 64 + 1, '\0'));
  return HelloMessage(params, suite_bytes, extensions);
}

std::string Firefox(const HelloParams& params) {
  std::string e;
  if (!params.server_name.empty()) e += Extension(0x0000, ServerNameBody(params.server_name));
  e += Extension(0x0017, "");
  e += Extension(0xff01, std::string(1, '\0'));
  e += Extension(0x000a,
                 Prefixed(2, Uint16s({kX25519MlKem768, kX25519, kSecp256r1, kSecp384r1, 0x0019, 0x0100, 0x0101})));
  e += Extension(0x000b, Prefixed(1, std::string(1, '\0')));
  e += Extension(0x0023, "");
  e += Extension(0x0010, AlpnList(AlpnOr(params, {"h2", "http/1.1"})));
  e += Extension(0x0005, std::string("\x01\x00\x00\x00\x00", 5));
  e += Extension(0x0022, Prefixed(2, Uint16s({0x0403, 0x0503, 0x0603, 0x0203})));  // delegated_credentials
  e += Extension(0x0012, "");
  e += KeyShareExtension(params, {kX25519MlKem768, kX25519, kSecp256r1});
  e += Extension(0x002b, Prefixed(1, Uint16s({kVersion13, 0x0303})));
  e += Extension(
      0x000d,
      Prefixed(2, Uint16s({0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201})));
  e += Extension(0x002d, Prefixed(1, std::string(1, '\x01')));
  e += Extension(0x001c, Uint16s({0x4001}));  // record_size_limit
  if (params.compress_certificate) e += Extension(0x001b, Prefixed(1, Uint16s({0x0001, 0x0002, 0x0003})));
  e += Extension(kEncryptedClientHello, params.ech.empty() ? GreaseEch(239) : params.ech);
  return HelloMessage(params,
                      Uint16s({0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc00a, 0xc013,
                               0xc014, 0x009c, 0x009d, 0x002f, 0x0035}),
                      e);
}

// The hellos of uTLS's u_parrots.go (HelloEdge_85, HelloSafari_16_0,
// HelloIOS_14, HelloQQ_11_1): a GREASE extension first and one before the
// padding, the rest in a fixed order.
std::string Golden(HelloShape shape, const HelloParams& params) {
  Grease g = PickGrease();
  bool apple = shape == HelloShape::kSafari || shape == HelloShape::kIos;
  std::vector<std::string> alpn = AlpnOr(params, {"h2", "http/1.1"});
  std::string e = Extension(g.first, "");
  if (!params.server_name.empty()) e += Extension(0x0000, ServerNameBody(params.server_name));
  e += Extension(0x0017, "");
  e += Extension(0xff01, std::string(1, '\0'));
  e += Extension(0x000a, Prefixed(2, apple ? Uint16s({g.group, kX25519, kSecp256r1, kSecp384r1, 0x0019})
                                           : Uint16s({g.group, kX25519, kSecp256r1, kSecp384r1})));
  e += Extension(0x000b, Prefixed(1, std::string(1, '\0')));
  if (!apple) e += Extension(0x0023, "");
  e += Extension(0x0010, AlpnList(alpn));
  e += Extension(0x0005, std::string("\x01\x00\x00\x00\x00", 5));
  e +=
      Extension(0x000d, Prefixed(2, apple ? Uint16s({0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805, 0x0805, 0x0501,
                                                     0x0806, 0x0601, 0x0201})
                                          : Uint16s({0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601})));
  e += Extension(0x0012, "");
  e += KeyShareExtension(params, {kX25519}, g.group);
  e += Extension(0x002d, Prefixed(1, std::string(1, '\x01')));
  e += Extension(0x002b, Prefixed(1, Uint16s({g.version, kVersion13, 0x0303, 0x0302, 0x0301})));
  if (params.compress_certificate && shape != HelloShape::kIos) {
    e += Extension(
        0x001b, Prefixed(1, Uint16s({shape == HelloShape::kSafari ? std::uint16_t{0x0001} : std::uint16_t{0x0002}})));
  }
  if (shape == HelloShape::kQq && Offers(alpn, "h2")) e += Extension(0x4469, AlpnList({"h2"}));
  e += Extension(g.last, std::string(1, '\0'));
  std::string suites;
  if (apple) {
    suites = Suites({0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8}, g.suite);
    if (shape == HelloShape::kIos) {
      suites += Uint16s({0xc024, 0xc023, 0xc00a, 0xc009, 0xc028, 0xc027, 0xc014, 0xc013, 0x009d, 0x009c, 0x003d, 0x003c,
                         0x0035, 0x002f, 0xc008, 0xc012, 0x000a});
    } else {
      suites += Uint16s({0xc00a, 0xc009, 0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a});
    }
  } else {
    suites = Suites(kChromeSuites, g.suite);
  }
  return PaddedMessage(params, suites, e);
}

}  // namespace

std::size_t ExtensionBodyAt(std::string_view hello, std::uint16_t type) {
  auto parts = SplitHello(hello);
  if (!parts) return 0;
  for (const auto& [ext, body] : parts->extensions) {
    if (ext == type) return static_cast<std::size_t>(body.data() - hello.data());
  }
  return 0;
}

std::string WithExtension(std::string_view hello, std::uint16_t type, std::string_view body) {
  auto parts = SplitHello(hello);
  if (!parts) return std::string(hello);
  auto& list = parts->extensions;
  auto found = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == type; });
  if (found != list.end()) {
    found->second = body;
  } else {
    auto at = !list.empty() && IsGrease(list.back().first) ? list.end() - 1 : list.end();
    list.insert(at, {type, body});
  }
  std::string extensions;
  for (const auto& [ext, data] : list) extensions += Extension(ext, data);
  std::string out(hello.substr(4, parts->extensions_at - 4));
  out += Prefixed(2, extensions);
  return HandshakeMessage(static_cast<std::uint8_t>(hello[0]), out);
}

std::string KeyShareBody(std::uint16_t group, std::string_view key) { return KeyShares(Share(group, key)); }

bool IsGrease(std::uint16_t value) { return (value & 0x0f0f) == 0x0a0a && (value >> 8) == (value & 0xff); }

std::string BuildClientHello(HelloShape shape, const HelloParams& params) {
  switch (shape) {
    case HelloShape::kMinimal:
      return Minimal(params);
    case HelloShape::kChrome:
      return Chrome(params);
    case HelloShape::kFirefox:
      return Firefox(params);
    case HelloShape::kRandomized:
      return Randomized(params);
    default:
      return Golden(shape, params);
  }
}

std::optional<HelloShape> ShapeOfFingerprint(std::string_view name) {
  static const HelloShape random_pick = [] {
    constexpr HelloShape kPicks[] = {HelloShape::kChrome, HelloShape::kFirefox, HelloShape::kEdge,
                                     HelloShape::kSafari, HelloShape::kIos,     HelloShape::kQq};
    unsigned char r = 0;
    base::RandomBytes(&r, 1);
    return kPicks[r % std::size(kPicks)];
  }();
  // Chrome sends a pre-shared key only when it resumes, which this client
  // does not, and its key share is post-quantum already.
  if (name == "chrome" || name == "chrome_psk" || name == "chrome_pq") return HelloShape::kChrome;
  if (name == "firefox") return HelloShape::kFirefox;
  if (name == "edge") return HelloShape::kEdge;
  if (name == "safari") return HelloShape::kSafari;
  if (name == "ios") return HelloShape::kIos;
  if (name == "qq") return HelloShape::kQq;
  if (name == "randomized") return HelloShape::kRandomized;
  if (name == "random") return random_pick;
  return std::nullopt;
}

std::vector<std::uint16_t> KeyShareGroups(HelloShape shape) {
  switch (shape) {
    case HelloShape::kChrome:
    case HelloShape::kRandomized:
      return {kX25519MlKem768, kX25519};
    case HelloShape::kFirefox:
      return {kX25519MlKem768, kX25519, kSecp256r1};
    default:
      return {kX25519};
  }
}

}  // namespace wrenmoor::proxy::engine::tls13
