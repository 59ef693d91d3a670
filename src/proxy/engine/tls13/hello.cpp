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

// Distinct GREASE values for the places Chrome puts them.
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

std::string GreaseEch() {
  // An outer hello's extension for a configuration nobody has: HPKE
  // DHKEM(X25519), HKDF-SHA256, AES-128-GCM, a random configuration id and
  // key, and a payload as long as a sealed inner hello would be.
  static constexpr std::size_t kPayloads[] = {144, 176, 208, 240};
  unsigned char pick[2];
  base::RandomBytes(pick, sizeof pick);
  std::string body(1, '\0');
  body += Uint16s({0x0001, 0x0001});
  body.push_back(static_cast<char>(pick[0]));
  std::string enc(32, '\0');
  base::RandomBytes(enc.data(), enc.size());
  body += Prefixed(2, enc);
  std::string payload(kPayloads[pick[1] % 4], '\0');
  base::RandomBytes(payload.data(), payload.size());
  body += Prefixed(2, payload);
  return body;
}

std::string Chrome(const HelloParams& params) {
  Grease g = PickGrease();
  std::vector<std::string> alpn = params.alpn.empty() ? std::vector<std::string>{"h2", "http/1.1"} : params.alpn;
  std::vector<std::string> shuffled;
  if (!params.server_name.empty()) shuffled.push_back(Extension(0x0000, ServerNameBody(params.server_name)));
  shuffled.push_back(Extension(0x0017, ""));                          // extended_master_secret
  shuffled.push_back(Extension(0xff01, std::string(1, '\0')));        // renegotiation_info
  shuffled.push_back(Extension(0x000a, Prefixed(2, Uint16s({g.group, kX25519, kSecp256r1, kSecp384r1}))));
  shuffled.push_back(Extension(0x000b, Prefixed(1, std::string(1, '\0'))));  // ec_point_formats
  shuffled.push_back(Extension(0x0023, ""));                                   // session_ticket
  shuffled.push_back(Extension(0x0010, AlpnList(alpn)));
  shuffled.push_back(Extension(0x0005, std::string("\x01\x00\x00\x00\x00", 5)));  // status_request
  shuffled.push_back(
      Extension(0x000d, Prefixed(2, Uint16s({0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}))));
  shuffled.push_back(Extension(0x0012, ""));  // signed_certificate_timestamp
  std::string grease_share;
  base::PutUint16(grease_share, g.group);
  grease_share += Prefixed(2, std::string(1, '\0'));
  shuffled.push_back(Extension(0x0033, KeyShares(grease_share + Share(kX25519, params.key_share))));
  shuffled.push_back(Extension(0x002d, Prefixed(1, std::string(1, '\x01'))));
  shuffled.push_back(Extension(0x002b, Prefixed(1, Uint16s({g.version, kVersion13, 0x0303}))));
  if (params.compress_certificate) shuffled.push_back(Extension(0x001b, Prefixed(1, Uint16s({0x0002}))));
  if (std::find(alpn.begin(), alpn.end(), "h2") != alpn.end()) {
    shuffled.push_back(Extension(0x4469, AlpnList({"h2"})));  // application_settings
  }
  shuffled.push_back(Extension(kEncryptedClientHello, params.ech.empty() ? GreaseEch() : params.ech));
  std::uint64_t seed = 0;
  base::RandomBytes(&seed, sizeof seed);
  std::mt19937_64 order(seed);
  std::shuffle(shuffled.begin(), shuffled.end(), order);

  std::string extensions = Extension(g.first, "");
  for (const auto& e : shuffled) extensions += e;
  extensions += Extension(g.last, std::string(1, '\0'));
  std::string suites = Uint16s({g.suite, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8,
                                0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035});
  return HelloMessage(params, suites, extensions);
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
  return shape == HelloShape::kChrome ? Chrome(params) : Minimal(params);
}

}  // namespace wrenmoor::proxy::engine::tls13
