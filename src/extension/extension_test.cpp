#include "extension/extension.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "browser/testing/zip_writer.h"
#include "extension/crx.h"
#include "extension/testing/pack.h"

namespace wrenmoor::extension {
namespace {

namespace fs = std::filesystem;
using browser::testing::WriteZip;
using browser::testing::ZipSpec;
using ::testing::HasSubstr;
using ::testing::StartsWith;

void Put(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string Slurp(const fs::path& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string("<missing>");
}

std::string U32(std::uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(n >> (8 * i));
  return s;
}

// Protobuf pieces for hand-made CRX3 headers.
std::string Varint(std::uint64_t v) {
  std::string s;
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    s += static_cast<char>(b);
  } while (v);
  return s;
}
std::string Bytes(std::uint32_t field, std::string_view data) {
  return Varint((field << 3) | 2) + Varint(data.size()) + std::string(data);
}

struct Key {
  EVP_PKEY* key = nullptr;
  explicit Key(bool rsa) { key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"); }
  ~Key() { EVP_PKEY_free(key); }
  std::string PublicDer() const {
    unsigned char* out = nullptr;
    const int n = i2d_PUBKEY(key, &out);
    std::string der(reinterpret_cast<char*>(out), n);
    OPENSSL_free(out);
    return der;
  }
  std::string Sign(const EVP_MD* md, std::string_view data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
    std::size_t n = 0;
    EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string sig(n, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(n);
    return sig;
  }
  std::string Id() const {
    const std::string der = PublicDer();
    unsigned char hash[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), hash);
    return std::string(reinterpret_cast<char*>(hash), 16);
  }
};

std::string Crx2(const Key& key, const std::string& zip) {
  const std::string der = key.PublicDer();
  const std::string sig = key.Sign(EVP_sha1(), zip);
  return "Cr24" + U32(2) + U32(der.size()) + U32(sig.size()) + der + sig + zip;
}

std::string Crx3(const Key& key, bool rsa, const std::string& zip, std::string id = {}) {
  if (id.empty()) id = key.Id();
  const std::string signed_data = Bytes(1, id);
  const std::string message = std::string("CRX3 SignedData\0", 16) + U32(signed_data.size()) + signed_data + zip;
  const std::string proof = Bytes(1, key.PublicDer()) + Bytes(2, key.Sign(EVP_sha256(), message));
  const std::string header = Bytes(rsa ? 2 : 3, proof) + Bytes(10000, signed_data);
  return "Cr24" + U32(3) + U32(header.size()) + header + zip;
}

std::string SimpleZip(const std::string& manifest) {
  return WriteZip({ZipSpec::File("manifest.json", manifest), ZipSpec::File("js/bg.js", "console.log(1)")});
}

class ExtensionTest : public ::testing::Test {
 protected:
  ExtensionTest() {
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    extensions_ = fs::path(data_.path()) / "extensions";
  }
  ~ExtensionTest() override { ::unsetenv("TMPDIR"); }

  base::Result<InstalledExtension> InstallBytes(const std::string& file_name, const std::string& bytes) {
    const fs::path package = fs::path(packages_.path()) / file_name;
    Put(package, bytes);
    return Install(package, extensions_);
  }
  // Nothing under the extensions directory and no temporary archive left.
  void ExpectNothingWritten() {
    if (fs::exists(extensions_)) {
      EXPECT_TRUE(fs::is_empty(extensions_));
    }
    for (const auto& e : fs::directory_iterator(tmp_.path())) ADD_FAILURE() << "left behind: " << e.path();
  }

  base::testing::TempDir data_, packages_, tmp_;
  fs::path extensions_;
};

TEST_F(ExtensionTest, ChromiumPackedCrx3Installs) {
  const std::string work_dir = packages_ / "work";
  fs::create_directories(work_dir);
  const fs::path source = fs::path(work_dir) / "packed";
  Put(source / "manifest.json",
      R"({"manifest_version":3,"name":"Packed One","version":"2.0.1","author":{"name":"Wren"},)"
      R"("icons":{"16":"i16.png","128":"i128.png"}})");
  Put(source / "i16.png", "png16");
  Put(source / "i128.png", "png128");
  auto packed = testing::PackWithChromium(source, work_dir);
  ASSERT_TRUE(packed.has_value()) << packed.error().message();
  const fs::path crx = *packed;
  ASSERT_EQ(crx, fs::path(work_dir) / "packed.crx");

  auto installed = Install(crx, extensions_);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(installed->name, "Packed One");
  EXPECT_EQ(installed->version, "2.0.1");
  EXPECT_EQ(installed->author, "Wren");
  EXPECT_EQ(installed->manifest_version, 3);
  EXPECT_EQ(installed->path, (extensions_ / "Packed_One_2.0.1").string());
  EXPECT_EQ(installed->icon_path, "i128.png");
  EXPECT_EQ(Slurp(extensions_ / "Packed_One_2.0.1" / "i16.png"), "png16");
  EXPECT_TRUE(fs::is_empty(tmp_.path()));

  // The same package with one byte of its payload changed.
  std::string bytes = Slurp(crx);
  bytes[bytes.size() - 30] ^= 1;
  fs::remove_all(extensions_);
  auto refused = InstallBytes("flipped.crx", bytes);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrCrxSignature)) << refused.error().message();
  ExpectNothingWritten();
}

TEST_F(ExtensionTest, Crx2AndHandMadeCrx3WithBothKeyKinds) {
  const Key rsa(true), ec(false);
  const std::string zip = SimpleZip(R"({"name":"Two","version":"1.0"})");
  struct Case {
    const char* name;
    std::string bytes;
  };
  for (const Case& c : {Case{"two.crx", Crx2(rsa, zip)}, Case{"three-rsa.CRX", Crx3(rsa, true, zip)},
                        Case{"three-ec.crx", Crx3(ec, false, zip)}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(extensions_);
    auto installed = InstallBytes(c.name, c.bytes);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(Slurp(extensions_ / "Two_1.0" / "js/bg.js"), "console.log(1)");
    EXPECT_TRUE(fs::is_empty(tmp_.path()));
  }
}

TEST_F(ExtensionTest, RefusedPackagesWriteNothing) {
  const Key rsa(true), ec(false);
  const std::string zip = SimpleZip(R"({"name":"Bad","version":"1.0"})");
  const std::string crx2 = Crx2(rsa, zip);
  const std::string crx3 = Crx3(rsa, true, zip);
  auto flip = [](std::string s, std::size_t at) {
    s[at] ^= 0x40;
    return s;
  };
  const std::size_t crx2_signature = 16 + rsa.PublicDer().size() + 5;
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // start of the error
  };
  const std::vector<Case> cases = {
      {"crx2 payload byte", flip(crx2, crx2.size() - 40), "CRX package signature does not verify"},
      {"crx2 signature byte", flip(crx2, crx2_signature), "CRX package signature does not verify"},
      {"crx3 payload byte", flip(crx3, crx3.size() - 40), "CRX package signature does not verify"},
      {"crx3 signature byte", flip(crx3, crx3.size() - zip.size() - 30), "CRX package signature does not verify"},
      {"crx3 empty header", "Cr24" + U32(3) + U32(0) + zip, "CRX package signature does not verify"},
      {"crx3 id of another key", Crx3(rsa, true, zip, ec.Id()), "CRX package signature does not verify"},
      {"crx3 rsa key as ecdsa proof", Crx3(rsa, false, zip), "CRX package signature does not verify"},
      {"crx3 header past the end", "Cr24" + U32(3) + U32(0x7fffffff) + "xx", "CRX package signature does not verify"},
      {"crx2 lengths past the end", "Cr24" + U32(2) + U32(0xffffffff) + U32(0xffffffff) + "x",
       "CRX package signature does not verify"},
      {"crx3 truncated header", "Cr24" + U32(3) + U32(4) + "ab", "CRX package signature does not verify"},
      {"magic", "PK\x03\x04" + zip, "not a valid CRX file (magic: 504b0304)"},
      {"short magic", "Cr", "read crx magic: unexpected EOF"},
      {"empty", "", "read crx magic: EOF"},
      {"no version", "Cr24", "read crx version: EOF"},
      {"version 4", "Cr24" + U32(4), "unsupported CRX version: 4"},
      {"crx2 short lengths", "Cr24" + U32(2) + U32(1), "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = InstallBytes("bad.crx", c.bytes);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.want));
    ExpectNothingWritten();
  }
}

TEST_F(ExtensionTest, NamesPlaceholdersAuthorsAndIcons) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<ZipSpec> entries;
    std::string want_name, want_dir, want_description, want_author, want_icon;
  };
  const std::string seventy(70, 'a');
  const std::vector<Case> cases = {
      {"placeholder from the default locale",
       "p.zip",
       {ZipSpec::File("manifest.json",
                      R"({"name":"__MSG_appName__","description":"__MSG_desc__","version":"1","default_locale":"fr"})"),
        ZipSpec::File("_LOCALES/FR/MESSAGES.JSON", R"({"APPNAME":{"message":"Bonjour"}})"),
        ZipSpec::File("_locales/en/messages.json", R"({"desc":{"message":"English text"}})")},
       "Bonjour",
       "Bonjour_1",
       "English text",
       "",
       ""},
      {"placeholder without a message",
       "p.zip",
       {ZipSpec::File("manifest.json", R"({"name":"__MSG_appName__","version":"1"})")},
       "appName",
       "appName_1",
       "",
       "",
       ""},
      {"no placeholders",
       "p.zip",
       {ZipSpec::File("manifest.json", R"({"name":"__MSG_","description":"__MSG_x","version":"1"})")},
       "__MSG_",
       "__MSG__1",
       "__MSG_x",
       "",
       ""},
      {"name from the file",
       "My Ext.zip",
       {ZipSpec::File("manifest.json", R"({"version":"3"})")},
       "My Ext",
       "My_Ext_3",
       "",
       "",
       ""},
      {"no name, no version",
       "My Ext.ZIP",
       {ZipSpec::File("manifest.json", "{}")},
       "My Ext",
       "My_Ext_0.0.0",
       "",
       "",
       ""},
      {"long name",
       "p.zip",
       {ZipSpec::File("manifest.json", R"({"name":")" + seventy + R"(","version":"1"})")},
       seventy,
       std::string(64, 'a') + "_1",
       "",
       "",
       ""},
      {"chinese name",
       "p.zip",
       {ZipSpec::File("manifest.json", R"({"name":"翻译","version":"1"})")},  // i18n-exempt
       "翻译",
       "___1",
       "",
       "",
       ""},  // i18n-exempt
      {"author text",
       "p.zip",
       {ZipSpec::File("manifest.json", R"({"name":"A","author":"Ann"})")},
       "A",
       "A_0.0.0",
       "",
       "Ann",
       ""},
      {"author object without name",
       "p.zip",
       {ZipSpec::File("manifest.json", R"({"name":"A","author":{"x":1}})")},
       "A",
       "A_0.0.0",
       "",
       "",
       ""},
      {"author number",
       "p.zip",
       {ZipSpec::File("manifest.json", R"({"name":"A","author":7})")},
       "A",
       "A_0.0.0",
       "",
       "",
       ""},
      {"largest existing icon",
       "p.zip",
       {ZipSpec::File("manifest.json",
                      R"({"name":"I","icons":{"16":"a.png","48":"b.png","128":"c.png","abc":"d.png"}})"),
        ZipSpec::File("a.png", "1"), ZipSpec::File("b.png", "2"), ZipSpec::File("d.png", "4")},
       "I",
       "I_0.0.0",
       "",
       "",
       "b.png"},
      {"non-numeric icon last",
       "p.zip",
       {ZipSpec::File("manifest.json", R"({"name":"I","icons":{"16":"a.png","abc":"d.png"}})"),
        ZipSpec::File("d.png", "4")},
       "I",
       "I_0.0.0",
       "",
       "",
       "d.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(extensions_);
    auto r = InstallBytes(c.file, WriteZip(c.entries));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->name, c.want_name);
    EXPECT_EQ(fs::path(r->path).filename().string(), c.want_dir);
    EXPECT_EQ(r->description, c.want_description);
    EXPECT_EQ(r->author, c.want_author);
    EXPECT_EQ(r->icon_path, c.want_icon);
    EXPECT_EQ(r->browser_type, "");
  }
}

TEST_F(ExtensionTest, ZipEntriesModesAndOutsideNames) {
  auto r = InstallBytes("m.zip", WriteZip({ZipSpec::File("manifest.json", R"({"name":"M","version":"1"})"),
                                           ZipSpec::File("../evil.txt", "no"), ZipSpec::Dir("../outside/"),
                                           ZipSpec::File("bin/tool", "#!", 06755), ZipSpec::File("a/../b.txt", "b"),
                                           ZipSpec::Link("link", "/etc/passwd")}));
  ASSERT_TRUE(r) << r.error().message();
  const fs::path dir = r->path;
  EXPECT_FALSE(fs::exists(extensions_ / "evil.txt"));
  EXPECT_FALSE(fs::exists(fs::path(data_.path()) / "evil.txt"));
  EXPECT_FALSE(fs::exists(extensions_ / "outside"));
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);
  EXPECT_EQ(Slurp(dir / "b.txt"), "b");
  ASSERT_EQ(::lstat((dir / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Slurp(dir / "link"), "/etc/passwd");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(extensions_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"M_1"});
}

TEST_F(ExtensionTest, FailuresAndTheInstalledCheck) {
  auto r = InstallBytes("none", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported extension format: ");
  r = InstallBytes("x.RAR", "x");
  EXPECT_EQ(r.error().message(), "unsupported extension format: .rar");
  r = InstallBytes("f.zip", WriteZip({ZipSpec::File("folder/manifest.json", "{}")}));
  EXPECT_EQ(r.error().message(), "read manifest: manifest.json not found in extension");
  r = InstallBytes("f.zip", WriteZip({ZipSpec::File("manifest.json", "{nope")}));
  EXPECT_THAT(r.error().message(), StartsWith("read manifest: "));
  r = InstallBytes("f.zip", "not a zip at all");
  EXPECT_THAT(r.error().message(), StartsWith("open zip: "));
  r = InstallBytes("f.zip", WriteZip({ZipSpec::File("manifest.json", R"({"name":"S","version":"1/../../x"})")}));
  EXPECT_THAT(r.error().message(), HasSubstr("contains a path separator"));
  ExpectNothingWritten();

  const std::string zip = SimpleZip(R"({"name":"Twice","version":"1.0"})");
  ASSERT_TRUE(InstallBytes("t.zip", zip));
  r = InstallBytes("t.zip", zip);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "extension \"Twice\" v1.0 is already installed");
}

// A package that inflates beyond what it declares fails at the first byte
// past it, leaves nothing, and does not block the next attempt.
TEST_F(ExtensionTest, ZipBombFailsCleanlyAndTheRetryInstalls) {
  ZipSpec bomb;
  bomb.name = "big.bin";
  bomb.mode = 0100644;
  bomb.deflate = true;
  bomb.compressed = browser::testing::DeflateZeros(std::uint64_t{64} << 20);
  bomb.declared_size = 1024;
  const std::string manifest = R"({"name":"Bomb","version":"1"})";
  auto r = InstallBytes("b.zip", WriteZip({ZipSpec::File("manifest.json", manifest), bomb}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write extension file big.bin: entry is larger than its declared size");
  ExpectNothingWritten();

  ZipSpec huge = ZipSpec::File("huge.bin", "");
  huge.declared_size = 0xFFFFFFF0u;
  r = InstallBytes("b.zip", WriteZip({ZipSpec::File("manifest.json", manifest), huge}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open zip: extension archive unpacks beyond the size limit of 2147483648 bytes");
  ExpectNothingWritten();

  r = InstallBytes("b.zip", SimpleZip(manifest));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Slurp(fs::path(r->path) / "js/bg.js"), "console.log(1)");
}

}  // namespace
}  // namespace wrenmoor::extension
