#include "proxy/engine/tls13/browser.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/big_endian.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/hex.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/engine/testing/session_server.h"
#include "proxy/engine/tls13/wire.h"

namespace wrenmoor::proxy::engine::tls13 {
namespace {

namespace t = engine::testing;

// Keeps the first TLS record of every connection made to it (a client's
// ClientHello), then closes the connection.
class HelloCatcher {
 public:
  std::uint16_t port() const { return server_.port(); }
  std::optional<std::string> First() const {
    std::lock_guard lock(mutex_);
    if (hellos_.empty()) return std::nullopt;
    return hellos_.front();
  }

 private:
  void Serve(int fd) {
    std::string bytes;
    char chunk[4096];
    while (bytes.size() < 5 || bytes.size() < 5u + base::Uint16At(bytes, 3)) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      bytes.append(chunk, static_cast<std::size_t>(n));
    }
    std::lock_guard lock(mutex_);
    hellos_.push_back(bytes.substr(0, 5 + base::Uint16At(bytes, 3)));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> hellos_;
  t::ConcurrentLoopbackServer server_{[this](int fd) { Serve(fd); }};
};

struct ParsedHello {
  std::uint16_t version = 0;
  std::vector<std::uint16_t> suites;
  std::vector<std::pair<std::uint16_t, std::string>> extensions;
  std::string Body(std::uint16_t type) const {
    for (const auto& [ext, body] : extensions) {
      if (ext == type) return body;
    }
    return "";
  }
  bool Has(std::uint16_t type) const {
    return std::any_of(extensions.begin(), extensions.end(), [type](const auto& e) { return e.first == type; });
  }
};

// A record holding a ClientHello.
ParsedHello Parse(std::string_view record) {
  ParsedHello out;
  Cursor c(record.substr(std::min<std::size_t>(9, record.size())));
  out.version = static_cast<std::uint16_t>(c.Number(2));
  c.Take(32);
  c.Block(1);
  Cursor suites(c.Block(2));
  while (suites.ok() && !suites.empty()) out.suites.push_back(static_cast<std::uint16_t>(suites.Number(2)));
  c.Block(1);
  Cursor extensions(c.Block(2));
  while (extensions.ok() && !extensions.empty()) {
    auto type = static_cast<std::uint16_t>(extensions.Number(2));
    out.extensions.emplace_back(type, std::string(extensions.Block(2)));
  }
  EXPECT_TRUE(c.ok() && extensions.ok() && c.empty()) << t::Hex(record);
  return out;
}

std::vector<std::uint16_t> Uint16List(std::string_view body, int length_width) {
  std::vector<std::uint16_t> out;
  Cursor c(body);
  Cursor list(c.Block(length_width));
  while (list.ok() && !list.empty()) out.push_back(static_cast<std::uint16_t>(list.Number(2)));
  return out;
}

std::vector<std::uint16_t> WithoutGrease(std::vector<std::uint16_t> values) {
  std::erase_if(values, IsGrease);
  return values;
}

std::string Hex4(std::uint16_t v) { return base::Sprintf("%04x", v); }

std::string Joined(const std::vector<std::uint16_t>& values, std::string_view separator, bool hex) {
  std::vector<std::string> parts;
  for (auto v : values) parts.push_back(hex ? Hex4(v) : std::to_string(v));
  return base::Join(parts, separator);
}

std::string Sha256Prefix(std::string_view text) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return t::Hex(std::string_view(reinterpret_cast<char*>(digest), size)).substr(0, 12);
}

std::string Md5(std::string_view text) {
  unsigned char digest[16];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  return t::Hex(std::string_view(reinterpret_cast<char*>(digest), size));
}

std::vector<std::uint16_t> ExtensionTypes(const ParsedHello& hello) {
  std::vector<std::uint16_t> out;
  for (const auto& e : hello.extensions) out.push_back(e.first);
  return out;
}

std::vector<std::string> AlpnOf(const ParsedHello& hello) {
  std::vector<std::string> out;
  std::string body = hello.Body(0x0010);
  Cursor c(body);
  Cursor list(c.Block(2));
  while (list.ok() && !list.empty()) out.emplace_back(list.Block(1));
  return out;
}

// JA4 (FoxIO): the TLS version, SNI or not, counts, the first ALPN, then
// the hashes of the sorted suites and of the sorted extensions (without
// SNI and ALPN) with the signature algorithms in their order.
std::string Ja4(const ParsedHello& hello) {
  auto versions = WithoutGrease(Uint16List(hello.Body(0x002b), 1));
  std::uint16_t version = versions.empty() ? hello.version : *std::max_element(versions.begin(), versions.end());
  std::map<std::uint16_t, std::string> names = {{0x0304, "13"}, {0x0303, "12"}, {0x0302, "11"}, {0x0301, "10"}};
  auto suites = WithoutGrease(hello.suites);
  auto extensions = WithoutGrease(ExtensionTypes(hello));
  auto alpn = AlpnOf(hello);
  std::string first = alpn.empty() ? "00" : std::string{alpn[0].front(), alpn[0].back()};
  std::string a = base::Sprintf("t%s%s%02d%02d%s", names[version], hello.Has(0x0000) ? "d" : "i",
                                static_cast<int>(std::min<std::size_t>(suites.size(), 99)),
                                static_cast<int>(std::min<std::size_t>(extensions.size(), 99)), first);
  std::sort(suites.begin(), suites.end());
  std::erase_if(extensions, [](std::uint16_t e) { return e == 0x0000 || e == 0x0010; });
  std::sort(extensions.begin(), extensions.end());
  std::string c = Joined(extensions, ",", true);
  auto sigalgs = WithoutGrease(Uint16List(hello.Body(0x000d), 2));
  if (!sigalgs.empty()) c += "_" + Joined(sigalgs, ",", true);
  return a + "_" + Sha256Prefix(Joined(suites, ",", true)) + "_" + Sha256Prefix(c);
}

// JA3 without GREASE; with `sorted`, its extensions sorted (Chrome
// shuffles them on every connection).
std::string Ja3(const ParsedHello& hello, bool sorted) {
  auto extensions = WithoutGrease(ExtensionTypes(hello));
  if (sorted) std::sort(extensions.begin(), extensions.end());
  std::string formats;
  for (char f : hello.Body(0x000b).substr(std::min<std::size_t>(1, hello.Body(0x000b).size()))) {
    if (!formats.empty()) formats += "-";
    formats += std::to_string(static_cast<unsigned char>(f));
  }
  return base::Sprintf("%d,%s,%s,%s,%s", hello.version, Joined(WithoutGrease(hello.suites), "-", false),
                       Joined(extensions, "-", false),
                       Joined(WithoutGrease(Uint16List(hello.Body(0x000a), 2)), "-", false), formats);
}

std::string GreaseNamed(const std::vector<std::uint16_t>& values) {
  std::vector<std::string> parts;
  for (auto v : values) parts.push_back(IsGrease(v) ? "GREASE" : Hex4(v));
  return base::Join(parts, ",");
}

// What JA4 and JA3 leave out and a middlebox can still look at: where the
// GREASE values are, the key shares' groups and sizes, the signature
// algorithms, versions, certificate compression, ALPS, the record size
// limit, delegated credentials, the trust anchors, ECH's HPKE suite and
// sizes, padding, and the order of the extensions where it is fixed.
std::string Details(const ParsedHello& hello, bool fixed_order) {
  std::vector<std::string> lines;
  lines.push_back("suites " + GreaseNamed(hello.suites));
  auto types = ExtensionTypes(hello);
  if (!fixed_order) {
    std::vector<std::uint16_t> inner(types.begin() + 1, types.end() - 1);
    std::sort(inner.begin(), inner.end());
    inner.insert(inner.begin(), types.front());
    inner.push_back(types.back());
    types = inner;
  }
  lines.push_back("extensions " + GreaseNamed(types));
  lines.push_back("groups " + GreaseNamed(Uint16List(hello.Body(0x000a), 2)));
  lines.push_back("signature algorithms " + GreaseNamed(Uint16List(hello.Body(0x000d), 2)));
  lines.push_back("versions " + GreaseNamed(Uint16List(hello.Body(0x002b), 1)));
  std::string shares;
  std::string body = hello.Body(0x0033);
  Cursor c(body);
  Cursor list(c.Block(2));
  while (list.ok() && !list.empty()) {
    auto group = static_cast<std::uint16_t>(list.Number(2));
    shares += base::Sprintf("%s/%d ", IsGrease(group) ? "GREASE" : Hex4(group), list.Block(2).size());
  }
  lines.push_back("key shares " + shares);
  lines.push_back("alpn " + base::Join(AlpnOf(hello), ","));
  for (std::uint16_t type : {0x001b, 0x001c, 0x0022, 0x44cd, 0x4469, 0xca34, 0x0005, 0x000b, 0x002d, 0xff01}) {
    if (hello.Has(type)) lines.push_back(Hex4(type) + " " + t::Hex(hello.Body(type)));
  }
  if (hello.Has(kEncryptedClientHello)) {
    std::string ech = hello.Body(kEncryptedClientHello);
    // Firefox's AEAD is AES-128-GCM or ChaCha20-Poly1305 at random, and
    // BoringSSL's payload 128 to 224 bytes in steps of 32, and the tag.
    std::uint16_t aead = base::Uint16At(ech, 3);
    std::size_t payload = ech.size() - 10 - base::Uint16At(ech, 6);
    bool boring = payload >= 144 && payload <= 240 && payload % 32 == 16;
    lines.push_back(base::Sprintf("ech %s aead %s enc %d payload %s", t::Hex(ech.substr(0, 3)),
                                  aead == 1 || aead == 3 ? "AES-128-GCM or ChaCha20-Poly1305" : Hex4(aead),
                                  base::Uint16At(ech, 6), boring ? "BoringSSL's" : std::to_string(payload)));
  }
  lines.push_back(base::Sprintf("padding %d", hello.Has(0x0015) ? 1 : 0));
  return base::Join(lines, "\n");
}

// The first hello of a browser started on `url`, waiting for it as long as
// `patience`.
std::optional<std::string> BrowserHello(std::vector<std::string> argv, const HelloCatcher& catcher,
                                        std::chrono::seconds patience, std::string* error) {
  t::Peer browser;
  bool caught = browser.Start(
      std::move(argv), [&catcher] { return catcher.First().has_value(); }, error, patience);
  browser.Stop();
  if (!caught) return std::nullopt;
  return catcher.First();
}

std::optional<std::string> ChromiumHello(const t::TempDir& dir, std::string* error) {
  HelloCatcher catcher;
  // Every name but loopback goes to a port nobody serves: nothing leaves
  // the machine.
  return BrowserHello({"chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                       "--disable-background-networking", "--disable-component-update", "--disable-sync",
                       "--proxy-server=socks5://127.0.0.1:9", "--user-data-dir=" + (dir.path() / "chromium").string(),
                       base::Sprintf("https://127.0.0.1:%d/", catcher.port())},
                      catcher, std::chrono::seconds(60), error);
}

std::optional<std::string> FirefoxHello(const t::TempDir& dir, std::string* error) {
  HelloCatcher catcher;
  auto profile = dir.path() / "firefox";
  std::filesystem::create_directories(profile);
  // The same for Firefox, whose own services stay off too.
  std::ofstream(profile / "user.js") << R"(user_pref("network.proxy.type", 1);
user_pref("network.proxy.socks", "127.0.0.1");
user_pref("network.proxy.socks_port", 9);
user_pref("network.proxy.socks_remote_dns", true);
user_pref("network.trr.mode", 5);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("app.update.enabled", false);
user_pref("browser.safebrowsing.update.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("browser.shell.checkDefaultBrowser", false);
)";
  return BrowserHello({"firefox-esr", "--headless", "--no-remote", "--profile", profile.string(),
                       base::Sprintf("https://127.0.0.1:%d/", catcher.port())},
                      catcher, std::chrono::seconds(60), error);
}

// Our hello for `fingerprint`, as the trojan outbound sends it.
std::optional<std::string> OurHello(std::string_view fingerprint) {
  HelloCatcher catcher;
  t::TestEngine engine;
  std::string outbound = base::Sprintf(
      R"([{"type":"trojan","tag":"trojan","server":"127.0.0.1","server_port":%d,"password":"p",)"
      R"("tls":{"enabled":true,"server_name":"127.0.0.1","insecure":true,"utls":{"enabled":true,"fingerprint":%q}}}])",
      catcher.port(), fingerprint);
  if (engine.Start(outbound, "trojan")) return std::nullopt;
  t::Socks5Fetch(engine.socks_port(), "127.0.0.1", 9, t::kGet100k);
  return catcher.First();
}

// Debian's Chromium and Firefox ESR against ours, caught in the same run.
TEST(BrowserHello, MatchesDebiansChromiumAndFirefox) {
  t::TempDir dir;
  std::string error;
  struct Case {
    std::string name;
    std::optional<std::string> reference;
    bool fixed_order;
  } cases[] = {
      {"chrome", ChromiumHello(dir, &error), false},
      {"firefox", FirefoxHello(dir, &error), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.reference) << error;
    auto ours = OurHello(c.name);
    ASSERT_TRUE(ours);
    ParsedHello theirs = Parse(*c.reference);
    ParsedHello mine = Parse(*ours);
    EXPECT_EQ(Ja4(mine), Ja4(theirs));
    EXPECT_EQ(Ja3(mine, !c.fixed_order), Ja3(theirs, !c.fixed_order));
    EXPECT_EQ(Md5(Ja3(mine, !c.fixed_order)), Md5(Ja3(theirs, !c.fixed_order)));
    EXPECT_EQ(Details(mine, c.fixed_order), Details(theirs, c.fixed_order));
    // The record layer as well.
    EXPECT_EQ(t::Hex(ours->substr(0, 3)), t::Hex(c.reference->substr(0, 3)));
    std::printf("%s: JA4 %s (the browser's %s), JA3 %s\n", c.name.c_str(), Ja4(mine).c_str(), Ja4(theirs).c_str(),
                Md5(Ja3(mine, !c.fixed_order)).c_str());
  }
}

// The names without a browser of Debian's to catch, against the hellos
// that uTLS records for them (u_parrots.go of
// github.com/refraction-networking/utls: HelloEdge_85, HelloSafari_16_0,
// HelloIOS_14 and HelloQQ_11_1, which the "_Auto" names there stand for),
// transcribed: without a server name (an IP address), with BoringSSL's
// padding to 512 bytes.
TEST(BrowserHello, MatchesTheHellosUtlsRecords) {
  constexpr std::string_view kChromiumSuites =
      "GREASE,1301,1302,1303,c02b,c02f,c02c,c030,cca9,cca8,c013,c014,009c,009d,002f,0035";
  constexpr std::string_view kAppleSignatures = "0403,0804,0401,0503,0203,0805,0805,0501,0806,0601,0201";
  constexpr std::string_view kChromiumSignatures = "0403,0804,0401,0503,0805,0501,0806,0601";
  struct Case {
    std::string name;
    std::string_view suites;
    std::string_view extensions;
    std::string_view groups;
    std::string_view signatures;
    std::string_view compression;  // the compress_certificate body
  } cases[] = {
      {"edge", kChromiumSuites, "GREASE,0017,ff01,000a,000b,0023,0010,0005,000d,0012,0033,002d,002b,001b,GREASE,0015",
       "GREASE,001d,0017,0018", kChromiumSignatures, "020002"},
      {"safari",
       "GREASE,1301,1302,1303,c02c,c02b,cca9,c030,c02f,cca8,c00a,c009,c014,c013,009d,009c,0035,002f,c008,c012,000a",
       "GREASE,0017,ff01,000a,000b,0010,0005,000d,0012,0033,002d,002b,001b,GREASE,0015", "GREASE,001d,0017,0018,0019",
       kAppleSignatures, "020001"},
      {"ios",
       "GREASE,1301,1302,1303,c02c,c02b,cca9,c030,c02f,cca8,c024,c023,c00a,c009,c028,c027,c014,c013,009d,009c,003d,"
       "003c,0035,002f,c008,c012,000a",
       "GREASE,0017,ff01,000a,000b,0010,0005,000d,0012,0033,002d,002b,GREASE,0015", "GREASE,001d,0017,0018,0019",
       kAppleSignatures, ""},
      {"qq", kChromiumSuites,
       "GREASE,0017,ff01,000a,000b,0023,0010,0005,000d,0012,0033,002d,002b,001b,4469,GREASE,0015",
       "GREASE,001d,0017,0018", kChromiumSignatures, "020002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ours = OurHello(c.name);
    ASSERT_TRUE(ours);
    ParsedHello hello = Parse(*ours);
    EXPECT_EQ(GreaseNamed(hello.suites), c.suites);
    EXPECT_EQ(GreaseNamed(ExtensionTypes(hello)), c.extensions);
    EXPECT_EQ(GreaseNamed(Uint16List(hello.Body(0x000a), 2)), c.groups);
    EXPECT_EQ(GreaseNamed(Uint16List(hello.Body(0x000d), 2)), c.signatures);
    EXPECT_EQ(GreaseNamed(Uint16List(hello.Body(0x002b), 1)), "GREASE,0304,0303,0302,0301");
    EXPECT_EQ(t::Hex(hello.Body(0x001b)), c.compression);
    EXPECT_EQ(AlpnOf(hello), (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_EQ(ours->size(), 5u + 512u);
    auto types = ExtensionTypes(hello);
    EXPECT_NE(types.front(), types[types.size() - 2]);
    std::printf("%s: JA4 %s\n", c.name.c_str(), Ja4(hello).c_str());
  }
}

// The names whose hellos offer TLS 1.2 alone go to OpenSSL, with the
// suites (those OpenSSL offers: no RC4, DSS, or DHE without finite-field
// groups) and groups of uTLS's HelloAndroid_11_OkHttp and Hello360_7_5 in
// their order; the extensions are OpenSSL's.
TEST(BrowserHello, TheTls12NamesHaveTheirSuitesOnOpenSsl) {
  struct Case {
    std::string name;
    std::string_view suites;
    std::string_view groups;
  } cases[] = {
      {"android", "c02b,c02c,cca9,c02f,c030,cca8,c013,c014,009c,009d,002f,0035", "001d,0017,0018"},
      {"360", "c00a,c014,0035,003d,c009,c023,c013,c027,002f,003c", "0017,0018,0019"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ours = OurHello(c.name);
    ASSERT_TRUE(ours);
    ParsedHello hello = Parse(*ours);
    auto suites = hello.suites;
    std::erase(suites, 0x00ff);  // OpenSSL's renegotiation signal
    std::erase(suites, 0x000a);  // 3DES, where OpenSSL still has it
    EXPECT_EQ(Joined(suites, ",", true), c.suites);
    EXPECT_EQ(Joined(Uint16List(hello.Body(0x000a), 2), ",", true), c.groups);
    EXPECT_EQ(hello.version, 0x0303);
    EXPECT_FALSE(hello.Has(0x002b));
    std::printf("%s: JA4 %s\n", c.name.c_str(), Ja4(hello).c_str());
  }
}

// "randomized" keeps Chrome's extensions and suites in other orders, and
// "random" is one of the named hellos.
TEST(BrowserHello, RandomizedAndRandom) {
  std::set<std::string> orders;
  for (int i = 0; i < 4; ++i) {
    auto ours = OurHello("randomized");
    ASSERT_TRUE(ours);
    ParsedHello hello = Parse(*ours);
    auto suites = WithoutGrease(hello.suites);
    std::sort(suites.begin(), suites.end());
    EXPECT_EQ(Joined(suites, ",", true), "002f,0035,009c,009d,1301,1302,1303,c013,c014,c02b,c02c,c02f,c030,cca8,cca9");
    EXPECT_TRUE(hello.Has(kKeyShareExtension) && hello.Has(0x002b) && hello.Has(kEncryptedClientHello));
    orders.insert(GreaseNamed(ExtensionTypes(hello)));
  }
  EXPECT_GT(orders.size(), 1u);
  std::set<std::string> named;
  for (std::string name : {"chrome", "firefox", "edge", "safari", "ios", "qq"}) {
    auto hello = OurHello(name);
    ASSERT_TRUE(hello);
    named.insert(Ja4(Parse(*hello)));
  }
  auto random = OurHello("random");
  ASSERT_TRUE(random);
  EXPECT_TRUE(named.count(Ja4(Parse(*random)))) << Ja4(Parse(*random));
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::tls13
