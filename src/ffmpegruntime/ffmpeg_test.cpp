/*
 * Tests the FFmpeg runtime from decoding a signed catalog through download, expansion and install
 * to refresh and uninstall, on real files in a temporary directory. The fixture ties a test HTTPS
 * server, a signing key and a set of settings together, and a test builds a catalog as JSON, signs
 * it and hands it to a Manager or straight to the decoder. Expected results are mostly exact error
 * texts, so the wording and the order of the checks in the runtime are part of what is pinned
 * here. The tests need an x86-64 Linux host with ffmpeg in /usr/bin and zlib in Debian's library
 * directory.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "base/base64.h"
#include "base/files.h"
#include "base/sha256.h"
#include "base/testing/command.h"
#include "base/testing/temp_dir.h"
#include "browser/testing/https_server.h"
#include "browser/testing/test_ca.h"
#include "browser/testing/zip_writer.h"
#include "ffmpegruntime/manager.h"
#include "ffmpegruntime/testing/hosting.h"
#include "jsonutil/json.h"

namespace wrenmoor::ffmpegruntime {
namespace {

namespace fs = std::filesystem;
using browser::testing::TestRequest;
using browser::testing::TestResponse;
using ::testing::HasSubstr;
using testing::SigningKey;
using ::testing::StartsWith;

// Turns a failed read into the text "<missing>", so a comparison against expected contents fails
// with a readable message instead of stopping the test.
std::string Slurp(const fs::path& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string("<missing>");
}

// One ustar member.
struct TarMember {
  // Cut to 99 bytes when the header is written, because the ustar name field holds 100 and
  // snprintf keeps one for the NUL.
  std::string name;
  std::string data;
  // The ustar type flag: '0' is a regular file, '5' a directory and '2' a symbolic link.
  char type = '0';
};

// Builds the archive by hand so that tests can make ones an ordinary tar tool would not write. The
// default trailer is the two zero blocks of 512 bytes that end a tar; a caller may pass another
// one to put bytes after the end.
std::string Tar(const std::vector<TarMember>& members, std::string trailer = std::string(1024, '\0')) {
  std::string out;
  for (const auto& m : members) {
    char h[512] = {};
    std::snprintf(h, 100, "%s", m.name.c_str());
    // Numeric ustar fields are octal text. Seven digits and the NUL fill the eight bytes, so mode
    // 0644 becomes "0000644".
    std::snprintf(h + 100, 8, "%07o", 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // The size is octal too, in eleven digits: ten bytes of data are written as "00000000012".
    std::snprintf(h + 124, 12, "%011o", static_cast<unsigned>(m.data.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = m.type;
    // The literal is split because "\0" followed directly by "00" would be read as the single
    // octal escape "\000". Split, it gives the eight bytes wanted: "ustar", a NUL and the version
    // "00".
    std::memcpy(h + 257,
                "ustar\0"
                "00",
                8);
    // The checksum is defined over the header with its own field taken as eight spaces, so the
    // spaces must be in place before the sum is made.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    // Summed as unsigned char, since a plain char may be signed and a byte above 127 would then
    // lower the sum.
    for (unsigned char c : std::string_view(h, 512)) sum += c;
    // Writes six octal digits and a NUL; together with the space at offset 155 this is the
    // customary layout of the checksum field.
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    out.append(h, 512);
    out += m.data;
    // Pads the data to a full 512-byte block. Ten bytes get 502 zeros; the outer modulo makes the
    // padding 0, not 512, for an empty member or one that already ends on a block boundary.
    out.append((512 - m.data.size() % 512) % 512, '\0');
  }
  return out + trailer;
}

std::string Gzip(std::string_view data) { return browser::testing::Gzip(data); }

// Shared setup for the tests. Members are initialised in the order declared: hosting_ needs the
// path of dir_, and the references below it bind to parts of hosting_, so they have to stay after
// it.
class FfmpegTest : public ::testing::Test {
 protected:
  // data_dir_ is only named here, not created, which lets tests check that reading the status or a
  // refused install leaves nothing on disk.
  FfmpegTest() : hosting_(dir_.path()) { data_dir_ = fs::path(dir_.path()) / "data"; }

  // The artifact of a gzip archive of Debian's ffmpeg, served by the test.
  jsonutil::Json GzipArtifact(const std::string& version, const std::string& archive_bytes) {
    return hosting_.GzipArtifact(version, archive_bytes);
  }
  void Serve(const std::string& path, std::string body) { hosting_.Serve(path, std::move(body)); }
  std::string CatalogText(std::vector<jsonutil::Json> artifacts) {
    return testing::FFmpegHosting::CatalogText(std::move(artifacts));
  }
  // Takes trash_ and settings_ as they are at the time of the call, so a test that wants its own
  // trash or rename function must set them before calling this.
  base::Result<Manager> Make(const std::string& catalog, std::string platform = "linux-amd64") {
    ManagerOptions o = hosting_.Options(data_dir_, catalog, std::move(platform));
    o.trash = trash_;
    o.settings = settings_;
    return Manager::New(std::move(o));
  }
  // The platform part is fixed, so this is only the right directory for a Manager made for
  // linux-amd64.
  fs::path VersionDir(const std::string& v) const { return data_dir_ / "runtimes/ffmpeg" / v / "linux-amd64"; }

  base::testing::TempDir dir_;
  testing::FFmpegHosting hosting_;
  browser::testing::TestCertificates& certs_ = hosting_.certificates;
  browser::testing::TestHttpsServer& server_ = hosting_.server;
  const testing::SigningKey& key_ = hosting_.key;
  Settings& settings_ = hosting_.settings;
  // Empty unless a test sets it. An uninstall that has something to remove then ends in
  // ErrTrashUnavailable, as the uninstall test checks with options of its own.
  TrashFunc trash_;
  fs::path data_dir_;
  std::string& binary_ = hosting_.binary;
  std::string& license_ = hosting_.license;
};

// Changes one thing at a time in a valid artifact and checks which rule refuses it, then does the
// same for the signature, the key and the document as a whole.
TEST_F(FfmpegTest, CatalogRules) {
  const jsonutil::Json good = GzipArtifact("6.0", Gzip(binary_));
  struct Case {
    const char* name;
    std::function<void(jsonutil::Json&)> change;
    std::string want;  // detail; empty: valid
  };
  const std::string host = server_.host();
  // The size cases sit on the limits: 268435457 is kMaxArchiveSize plus one and is refused, while
  // a binary_size of 536870912 equals kMaxBinarySize and passes. The URL cases keep the test
  // server's host where they can, so that only the query, fragment, user, path, suffix or scheme
  // is at odds with the rules.
  const std::vector<Case> cases = {
      {"valid", [](jsonutil::Json&) {}, ""},
      {"version 6.0", [](jsonutil::Json& a) { a["version"] = "6.0"; }, ""},
      {"version ..", [](jsonutil::Json& a) { a["version"] = "6..0"; }, "artifact bounds"},
      {"version leading dot", [](jsonutil::Json& a) { a["version"] = ".6"; }, "artifact bounds"},
      {"version 81", [](jsonutil::Json& a) { a["version"] = std::string(81, '6'); }, "artifact bounds"},
      {"version blank", [](jsonutil::Json& a) { a["version"] = "6 0"; }, "artifact bounds"},
      {"upper-case digest", [](jsonutil::Json& a) { a["sha256"] = std::string(64, 'A'); }, "artifact bounds"},
      {"size 0", [](jsonutil::Json& a) { a["size"] = 0; }, "artifact bounds"},
      {"size over", [](jsonutil::Json& a) { a["size"] = 268435457; }, "artifact bounds"},
      {"binary size max", [](jsonutil::Json& a) { a["binary_size"] = 536870912; }, ""},
      {"unknown platform", [](jsonutil::Json& a) { a["platform"] = "linux-riscv64"; }, "artifact bounds"},
      {"query", [&](jsonutil::Json& a) { a["url"] = "https://" + host + "/a.gz?x=1"; }, "artifact URL"},
      {"fragment", [&](jsonutil::Json& a) { a["url"] = "https://" + host + "/a.gz#f"; }, "artifact URL"},
      {"user", [&](jsonutil::Json& a) { a["url"] = "https://u@" + host + "/a.gz"; }, "artifact URL"},
      {"other port", [](jsonutil::Json& a) { a["url"] = "https://127.0.0.1:8443/a.gz"; }, "artifact URL"},
      {"dot dot", [&](jsonutil::Json& a) { a["url"] = "https://" + host + "/x/../a.gz"; }, "artifact URL"},
      {"other host", [](jsonutil::Json& a) { a["url"] = "https://example.org/a.gz"; }, "artifact URL"},
      {"zip", [&](jsonutil::Json& a) { a["url"] = "https://" + host + "/a.zip"; }, "artifact URL"},
      {"http", [&](jsonutil::Json& a) { a["url"] = "http://" + host + "/a.gz"; }, "artifact URL"},
      {"tar without entry", [](jsonutil::Json& a) { a["archive"] = "tar.gz"; }, "tar entry metadata"},
      {"tar ./ entry",
       [](jsonutil::Json& a) {
         // The catalog may not name a member with a leading "./", just as the archive test below
         // expects a member spelled that way to be refused.
         a["archive"] = "tar.gz";
         a["binary_entry"] = "./ffmpeg";
       },
       "tar entry metadata"},
      {"tar same licence",
       [](jsonutil::Json& a) {
         // One member cannot serve as both the executable and the licence.
         a["archive"] = "tar.gz";
         a["binary_entry"] = "ffmpeg";
         a["license_entry"] = "ffmpeg";
       },
       "tar entry metadata"},
      {"gzip with entry", [](jsonutil::Json& a) { a["binary_entry"] = "ffmpeg"; }, "gzip entry metadata"},
      {"zip archive", [](jsonutil::Json& a) { a["archive"] = "zip"; }, "archive format"},
      {"licence id", [](jsonutil::Json& a) { a["license_id"] = "MIT"; }, "license identifier"},
      {"embedded licence digest", [](jsonutil::Json& a) { a["license_id"] = "GPL-2.0-or-later"; },
       "embedded license digest"},
      {"embedded licence anywhere",
       [](jsonutil::Json& a) {
         // With the embedded licence the digest has to be that of the embedded text, but
         // license_url may point to a host that is not a download host. The next case shows the
         // same host refused when no license_id is given.
         a["license_id"] = "GPL-2.0-or-later";
         a["license_sha256"] = base::Sha256Hex(EmbeddedLicense());
         a["license_url"] = "https://example.org/COPYING";
       },
       ""},
      {"licence url", [](jsonutil::Json& a) { a["license_url"] = "https://example.org/L"; }, "license URL"},
      {"http readme", [](jsonutil::Json& a) { a["readme_url"] = "http://example.org/r"; }, "source metadata URL"},
      {"extra member", [](jsonutil::Json& a) { a["extra"] = 1; }, "JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that changes do not add up.
    jsonutil::Json a = good;
    c.change(a);
    const std::string catalog = CatalogText({a});
    // Signed after the change. The signature is therefore good in each case, and a refusal can
    // only come from the rules behind it.
    auto r = DecodeSignedCatalog(catalog, key_.Sign(catalog), key_.Public(), settings_.hosts);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "FFmpeg runtime catalog is invalid: " + c.want);
      EXPECT_TRUE(r.error().Is(ErrInvalidCatalog));
    }
  }

  const std::string one = CatalogText({good});
  auto decode = [&](const std::string& catalog, std::string sig, std::string key) {
    auto r = DecodeSignedCatalog(catalog, sig, key, settings_.hosts);
    return r ? std::string("ok") : r.error().message();
  };
  const std::string p = "FFmpeg runtime catalog is invalid: ";
  EXPECT_EQ(decode(one, key_.Sign(one), key_.Public()), "ok");
  // Padded Base64, used below with a newline added, as a key or signature kept in a text file
  // would have it. The raw and the encoded form must both be accepted.
  auto b64 = [](std::string_view raw) { return base::EncodeBase64(raw, base::Base64Alphabet::kStandard, true); };
  EXPECT_EQ(decode(one, key_.Sign(one), b64(key_.Public()) + "\n"), "ok");
  EXPECT_EQ(decode(one, b64(key_.Sign(one)) + "\n", key_.Public()), "ok");
  // One byte less than the 32 of an Ed25519 public key.
  EXPECT_EQ(decode(one, key_.Sign(one), key_.Public().substr(1)), p + "public key");
  EXPECT_EQ(decode("", key_.Sign(""), key_.Public()), p + "catalog size");
  // Pads with spaces before the closing brace, where JSON allows them, to reach exactly
  // kMaxCatalogSize: all but the last byte, then 131072 minus the old size in spaces, then the
  // brace. The catalog stays valid, so the limit itself is shown to be allowed.
  const std::string big = one.substr(0, one.size() - 1) + std::string(131072 - one.size(), ' ') + "}";
  ASSERT_EQ(big.size(), 131072u);
  EXPECT_EQ(decode(big, key_.Sign(big), key_.Public()), "ok");
  // The signature is bad as well, yet the size is what is reported: an oversized catalog is
  // refused before its signature is looked at.
  EXPECT_EQ(decode(big + " ", "bad", key_.Public()), p + "catalog size");
  SigningKey other;
  EXPECT_EQ(decode(one, other.Sign(one), key_.Public()), p + "signature");
  // Four ways to break the document's frame: a second JSON value after the first, an unknown
  // schema number, no artifacts, and 65 of them. The 65 are also duplicates of one platform, so
  // the count has to be checked before the duplicates.
  for (const std::string& text : {one + " {}", std::string(R"({"schema":2,"artifacts":[]})"), CatalogText({}),
                                  CatalogText(std::vector<jsonutil::Json>(65, good))}) {
    EXPECT_EQ(decode(text, key_.Sign(text), key_.Public()), p + "schema");
  }
  // The artifact list is empty here too, but the unknown member is reported first, as a JSON error
  // and not as a schema error.
  const std::string extra = R"({"schema":1,"x":0,"artifacts":[]})";
  EXPECT_EQ(decode(extra, key_.Sign(extra), key_.Public()), p + "JSON");
  const std::string twice = CatalogText({good, good});
  EXPECT_EQ(decode(twice, key_.Sign(twice), key_.Public()), p + "duplicate platform");
  // The application's own catalog verifies with its own key and has no build for this platform.
  auto embedded = DecodeSignedCatalog(EmbeddedCatalog(), EmbeddedSignature(), EmbeddedPublicKey(), DownloadHosts{});
  ASSERT_TRUE(embedded) << embedded.error().message();
  // The number of builds and the length of the licence are pinned, so a change to the embedded
  // data has to be made here as well.
  EXPECT_EQ(embedded->artifacts.size(), 4u);
  EXPECT_EQ(EmbeddedLicense().size(), 18092u);
}

// The embedded rows carry no known digest: nothing installs from them, and
// no bytes match the unknown digest, not even in a catalog of our own key.
TEST_F(FfmpegTest, UnknownDigestsNeverVerify) {
  auto embedded = DecodeSignedCatalog(EmbeddedCatalog(), EmbeddedSignature(), EmbeddedPublicKey(), DownloadHosts{});
  ASSERT_TRUE(embedded) << embedded.error().message();
  for (const auto& a : embedded->artifacts) EXPECT_TRUE(HasUnknownDigest(a)) << a.platform;
  // With no catalog in the options the Manager falls back to the embedded one, which names a build
  // for darwin-arm64.
  ManagerOptions o;
  o.data_dir = data_dir_;
  o.platform = "darwin-arm64";
  auto m = Manager::New(std::move(o));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->catalog_source(), "embedded");
  auto refused = m->Install(base::CancelToken::Never());
  EXPECT_TRUE(refused.error.Is(ErrIntegrity));
  EXPECT_EQ(refused.error.message(), "FFmpeg runtime integrity verification failed: catalog digest unknown");
  // The refusal comes before the data directory is created.
  EXPECT_FALSE(fs::exists(data_dir_));

  // Only the executable's digest is replaced; the archive's digest is still the real one. One
  // unknown digest is enough to refuse the install, and the request count shows that this happens
  // before anything is fetched.
  auto artifact = GzipArtifact("6.0", Gzip(binary_));
  artifact["binary_sha256"] = std::string(kUnknownDigest);
  auto own = Make(CatalogText({artifact}));
  ASSERT_TRUE(own) << own.error().message();
  const std::size_t before = server_.TotalRequests();
  EXPECT_TRUE(own->Install(base::CancelToken::Never()).error.Is(ErrIntegrity));
  EXPECT_EQ(server_.TotalRequests(), before);
  // Two equal strings, and still no match: the unknown digest is ruled out before any comparison
  // could succeed.
  EXPECT_FALSE(DigestMatches(std::string(kUnknownDigest), kUnknownDigest));
}

// The path goes into the command line without quotes, so it must not contain spaces or shell
// characters. Error output is merged in to show up in a failure message.
std::string RunVersion(const fs::path& exe) {
  return base::testing::RunCommand(exe.string() + " -hide_banner -version 2>&1").text;
}

TEST_F(FfmpegTest, InstallsRunsAndReinstallsOnlyByVerifying) {
  const std::string catalog = CatalogText({GzipArtifact("6.0", Gzip(binary_))});
  auto m = Make(catalog);
  ASSERT_TRUE(m) << m.error().message();
  auto fresh = m->GetStatus();
  EXPECT_FALSE(fresh.error);
  EXPECT_FALSE(fresh.status.installed);
  EXPECT_FALSE(fresh.status.can_uninstall);
  // Asking for the status must not create the data directory.
  EXPECT_FALSE(fs::exists(data_dir_));
  EXPECT_TRUE(m->Resolve().error().Is(ErrNotInstalled));

  std::vector<std::string> stages;
  // Consecutive reports of one stage are folded into one entry, because the number of progress
  // reports within a stage is not what is tested. "verifying" still shows up twice in the result,
  // since the download lies in between.
  auto installed = m->Install(base::CancelToken::Never(), [&](const Progress& p) {
    if (stages.empty() || stages.back() != p.stage) stages.push_back(p.stage);
  });
  ASSERT_FALSE(installed.error) << installed.error.message();
  EXPECT_TRUE(installed.status.installed);
  EXPECT_TRUE(installed.status.can_uninstall);
  EXPECT_EQ(stages, (std::vector<std::string>{"verifying", "downloading", "verifying", "installing"}));
  auto path = m->Resolve();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, VersionDir("6.0") / "bin/ffmpeg");
  EXPECT_THAT(RunVersion(*path), HasSubstr("ffmpeg version"));
  EXPECT_EQ(Slurp(VersionDir("6.0") / "LICENSE"), license_);
  // This small file selects the active version for the platform: the version and a newline.
  EXPECT_EQ(Slurp(data_dir_ / "runtimes/ffmpeg/current-linux-amd64"), "6.0\n");
  EXPECT_FALSE(fs::exists(data_dir_ / "runtimes/ffmpeg/install.lock"));

  stages.clear();
  const std::size_t before = server_.TotalRequests();
  // Here the reports are not folded, so the second install must give exactly one, "verifying", and
  // send no request: an intact tree is checked and kept.
  auto again = m->Install(base::CancelToken::Never(), [&](const Progress& p) { stages.push_back(p.stage); });
  ASSERT_FALSE(again.error) << again.error.message();
  EXPECT_EQ(stages, std::vector<std::string>{"verifying"});
  EXPECT_EQ(server_.TotalRequests(), before);
}

TEST_F(FfmpegTest, TarArchiveWithLicenceEntryAndTheEmbeddedLicence) {
  // Includes a directory member and a README that the catalog does not name; neither may get in
  // the way of the two members that count.
  const std::string tgz =
      Gzip(Tar({{"pkg/", "", '5'}, {"pkg/ffmpeg", binary_}, {"pkg/COPYING", license_}, {"pkg/README", "ignored"}}));
  jsonutil::Json a = GzipArtifact("6.1", tgz);
  a["archive"] = "tar.gz";
  a["binary_entry"] = "pkg/ffmpeg";
  a["license_entry"] = "pkg/COPYING";
  auto m = Make(CatalogText({a}));
  ASSERT_TRUE(m) << m.error().message();
  auto r = m->Install(base::CancelToken::Never());
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(Slurp(VersionDir("6.1") / "LICENSE"), license_);
  // The licence came out of the archive, so its URL was not asked for.
  EXPECT_EQ(server_.RequestCount("/binaries/ffmpeg/6.1/linux-x64.LICENSE"), 0u);

  // A plain gzip holds only the executable. With license_id set, the LICENSE file is written from
  // the embedded text, and license_sha256 must be the digest of that text for the catalog to be
  // accepted.
  jsonutil::Json gpl = GzipArtifact("6.2", Gzip(binary_));
  gpl["license_id"] = "GPL-2.0-or-later";
  gpl["license_sha256"] = base::Sha256Hex(EmbeddedLicense());
  m = Make(CatalogText({gpl}));
  ASSERT_TRUE(m) << m.error().message();
  r = m->Install(base::CancelToken::Never());
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(Slurp(VersionDir("6.2") / "LICENSE"), EmbeddedLicense());
  EXPECT_EQ(r.status.version, "6.2");
}

// Damages an installed tree in four ways. In each case GetStatus and Resolve must report
// ErrIntegrity, and a further Install must put the tree right.
TEST_F(FfmpegTest, BrokenTreesAreReportedAndRepaired) {
  auto m = Make(CatalogText({GzipArtifact("6.0", Gzip(binary_))}));
  ASSERT_TRUE(m);
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> breaks = {
      {"licence deleted", [](const fs::path& d) { fs::remove(d / "LICENSE"); }},
      {"executable one byte short",
       [](const fs::path& d) { fs::resize_file(d / "bin/ffmpeg", fs::file_size(d / "bin/ffmpeg") - 1); }},
      {"bin a link",
       [](const fs::path& d) {
         // The files are intact and reachable through the link; it is the link in place of a real
         // directory that makes the tree invalid.
         fs::rename(d / "bin", d / "bin.real");
         fs::create_directory_symlink("bin.real", d / "bin");
       }},
      {"receipt of another key",
       [&](const fs::path& d) {
         // Keeps the catalog text of the receipt and signs it with a different key. The signature
         // is valid in itself but not for the Manager's key, so a receipt proves nothing unless
         // that key made it.
         SigningKey other;
         const std::string catalog = Slurp(d / "verified.json");
         auto receipt = DecodeReceipt(catalog, false);
         fs::remove(d / "verified.json");
         std::ofstream(d / "verified.json") << EncodeReceipt({receipt->catalog, other.Sign(receipt->catalog)});
       }},
  };
  for (const auto& [name, damage] : breaks) {
    SCOPED_TRACE(name);
    // Downloads only on the first round; later rounds start from the tree the previous one
    // repaired, so this merely verifies it.
    ASSERT_FALSE(m->Install(base::CancelToken::Never()).error);
    damage(VersionDir("6.0"));
    auto broken = m->GetStatus();
    EXPECT_TRUE(broken.error.Is(ErrIntegrity)) << broken.error.message();
    EXPECT_FALSE(broken.status.installed);
    EXPECT_TRUE(m->Resolve().error().Is(ErrIntegrity));
    auto repaired = m->Install(base::CancelToken::Never());
    ASSERT_FALSE(repaired.error) << repaired.error.message();
    EXPECT_TRUE(repaired.status.installed);
  }
  // A repair moves the damaged tree aside under a ".replaced-" name and does not delete it, hence
  // one such directory for each of the four kinds of damage.
  int replaced = 0;
  for (const auto& e : fs::directory_iterator(data_dir_ / "runtimes/ffmpeg")) {
    if (e.path().filename().string().starts_with(".replaced-")) ++replaced;
  }
  EXPECT_EQ(replaced, 4);

  // The temporary stream is destroyed at the end of the statement, so the file is complete before
  // GetStatus reads it. A version with a path in it is refused, while blanks and extra newlines
  // around a good version are tolerated.
  std::ofstream(data_dir_ / "runtimes/ffmpeg/current-linux-amd64") << "../6.0\n";
  EXPECT_TRUE(m->GetStatus().error.Is(ErrIntegrity));
  std::ofstream(data_dir_ / "runtimes/ffmpeg/current-linux-amd64") << "  6.0 \n\n";
  EXPECT_TRUE(m->GetStatus().status.installed);
}

TEST_F(FfmpegTest, ArchivesAreCheckedMemberByMember) {
  const std::string gz = Gzip(binary_);
  std::string bad_crc = gz;
  // A gzip member ends in four bytes of CRC-32 and four of length, so the sixth byte from the end
  // lies within the CRC. Flipping one bit leaves the compressed data intact and only the check
  // wrong.
  bad_crc[bad_crc.size() - 6] ^= 1;
  // The split case compresses the two halves as separate members. General gzip tools would join
  // them into the whole executable; here only the first member counts, so the expanded size falls
  // short.
  const std::string half = binary_.substr(0, binary_.size() / 2);
  struct Case {
    const char* name;
    std::string archive;
    std::string format, binary_entry, license_entry;
    std::string want;  // detail after "FFmpeg runtime integrity verification failed: "
  };
  auto tar = [&](std::vector<TarMember> members, std::string trailer = std::string(1024, '\0')) {
    return Gzip(Tar(members, trailer));
  };
  // Builds a list of exactly 1024 members and a copy with one more, to test both sides of the
  // entry limit. The first entry of each is replaced by the executable, which keeps the count
  // unchanged.
  std::vector<TarMember> many;
  for (int i = 0; i < 1024; ++i) many.push_back({"f" + std::to_string(i), "x"});
  std::vector<TarMember> too_many = many;
  many[0] = {"ffmpeg", binary_};
  too_many[0] = {"ffmpeg", binary_};
  too_many.push_back({"extra", "x"});
  const std::vector<Case> cases = {
      {"second member", gz + Gzip("x"), "", "", "", "trailing gzip member or bytes"},
      {"zero byte after", gz + std::string(1, '\0'), "", "", "", "trailing gzip member or bytes"},
      {"split over members", Gzip(half) + Gzip(binary_.substr(half.size())), "", "", "", "expanded size or SHA-256"},
      {"corrupt crc", bad_crc, "", "", "", "gzip body: "},
      {"not gzip", "plain bytes", "", "", "", "gzip header"},
      {"dot slash", tar({{"./ffmpeg", binary_}}), "tar.gz", "ffmpeg", "", "unsafe tar entry"},
      {"same name twice", tar({{"ffmpeg", "", '5'}, {"ffmpeg", binary_}}), "tar.gz", "ffmpeg", "", "unsafe tar entry"},
      {"symlink", tar({{"ffmpeg", binary_}, {"l", "", '2'}}), "tar.gz", "ffmpeg", "", "unsafe tar entry"},
      {"1024 members", tar(many), "tar.gz", "ffmpeg", "", ""},
      {"1025 members", tar(too_many), "tar.gz", "ffmpeg", "", "tar header or entry count"},
      {"missing licence", tar({{"ffmpeg", binary_}}), "tar.gz", "ffmpeg", "COPYING", "missing tar binary or license"},
      {"non-zero trailer", tar({{"ffmpeg", binary_}}, std::string(1024, '\0') + "x"), "tar.gz", "ffmpeg", "",
       "tar expanded limit or trailer"},
      {"binary size", tar({{"ffmpeg", binary_ + "x"}}), "tar.gz", "ffmpeg", "", "tar binary size"},
      {"directory then binary", tar({{"d/", "", '5'}, {"d/ffmpeg", binary_}, {"LICENSE", "ignored"}}), "tar.gz",
       "d/ffmpeg", "", ""},
      {"shared library", Gzip(Slurp("/usr/lib/x86_64-linux-gnu/libz.so.1")), "", "", "", "ELF architecture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled in directly and not passed through the catalog rules, so only the fields that matter
    // for expanding need a value.
    Artifact a;
    a.platform = "linux-amd64";
    a.archive = c.format;
    a.binary_entry = c.binary_entry;
    a.license_entry = c.license_entry;
    // A filler. The only case with a license_entry is the one whose archive lacks that member, so
    // this digest is not compared with real licence bytes.
    a.license_sha256 = base::Sha256Hex("x");
    const bool library = std::string(c.name) == "shared library";
    // For the library case the expected size and digest are the library's own. They match, and the
    // file can only be refused by the architecture check.
    const std::string exe = library ? Slurp("/usr/lib/x86_64-linux-gnu/libz.so.1") : binary_;
    a.binary_size = static_cast<std::int64_t>(exe.size());
    a.binary_sha256 = base::Sha256Hex(exe);
    base::testing::TempDir staging;
    // The staging directory is handed over with bin already in it, which is the state
    // ExpandArchive is tested in.
    fs::create_directory(fs::path(staging.path()) / "bin");
    const fs::path archive = staging / "download.gz";
    std::ofstream(archive, std::ios::binary) << c.archive;
    auto err = ExpandArchive(Context{}, archive, staging.path(), a);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Is(ErrIntegrity));
      // Only the start is compared, because the "gzip body: " detail goes on with text that
      // depends on the decompressor.
      EXPECT_THAT(err.message(), StartsWith("FFmpeg runtime integrity verification failed: " + c.want));
    }
  }
  base::testing::TempDir scratch;
  const fs::path exe = scratch / "ffmpeg";
  // The same x86-64 file is checked against three platforms: it passes for linux-amd64, has the
  // wrong machine for linux-arm64, and is the wrong file format for darwin-arm64. The script
  // further down is no ELF file at all.
  fs::copy_file("/usr/bin/ffmpeg", exe);
  EXPECT_FALSE(CheckArchitecture(exe, "linux-amd64"));
  EXPECT_EQ(CheckArchitecture(exe, "linux-arm64").message(),
            "FFmpeg runtime integrity verification failed: ELF architecture");
  EXPECT_EQ(CheckArchitecture(exe, "darwin-arm64").message(),
            "FFmpeg runtime integrity verification failed: Mach-O executable");
  std::ofstream(scratch / "text") << "#!/bin/sh\n";
  EXPECT_EQ(CheckArchitecture(scratch / "text", "linux-amd64").message(),
            "FFmpeg runtime integrity verification failed: ELF executable");
}

// Calls Download directly to test its size limits and how it applies a redirect policy.
TEST_F(FfmpegTest, DownloadLimitsAndRedirects) {
  const std::string body = "0123456789";
  server_.Handle("/binaries/long.gz", [&](const TestRequest&) {
    TestResponse r = TestResponse::Status(200, body + "x");
    return r;
  });
  server_.Handle("/binaries/nolength.gz", [&](const TestRequest&) {
    TestResponse r = TestResponse::Status(200, body + "x");
    // Without a Content-Length the eleventh byte cannot be foreseen from the headers. The excess
    // has to be noticed in the data received, which is why the expected error differs from that of
    // long.gz.
    r.content_length = TestResponse::kNoLength;
    return r;
  });
  const std::string port = server_.host().substr(server_.host().rfind(':') + 1);
  for (int i = 0; i < 5; ++i) {
    const std::string next = i % 2 ? "https://127.0.0.1:" + port : "https://localhost:" + port;
    server_.Handle("/binaries/hop" + std::to_string(i) + ".gz", [=](const TestRequest&) {
      return TestResponse::Redirect(302, next + "/binaries/hop" + std::to_string(i + 1) + ".gz");
    });
  }
  Serve("/binaries/hop5.gz", body);
  Serve("/binaries/hop4x.gz", body);
  server_.Handle("/binaries/away.gz",
                 [](const TestRequest&) { return TestResponse::Redirect(302, "https://example.org/binaries/a.gz"); });
  server_.Handle("/binaries/plain.gz", [&](const TestRequest&) {
    return TestResponse::Redirect(302, "http://127.0.0.1:" + port + "/binaries/hop5.gz");
  });
  browser::HttpClientOptions client;
  client.ca_file = settings_.ca_file;
  client.timeout = std::chrono::seconds(30);
  const DownloadHosts hosts = settings_.hosts;
  // Written out here, so the redirect results show that Download obeys the policy it is given, not
  // which policy a Manager sets up.
  client.redirect_policy = [hosts](const std::string& next, int requests) -> base::Error {
    // Starting at hop1, the fourth redirect comes after four requests and is followed to hop5.
    // Starting at hop0, the fifth comes after five requests and is refused.
    if (requests >= 5) return base::Error::New("FFmpeg runtime download has too many redirects");
    // Refuses a foreign host and also plain http on an allowed one, since a download URL must be
    // https.
    if (ValidateDownloadURL(next, hosts))
      return base::Error::New("FFmpeg runtime download redirect host is not allowed");
    return {};
  };
  base::testing::TempDir d;
  int n = 0;
  // Downloads to a new file name at each call, so an earlier result cannot affect the check for a
  // leftover file. The digest is that of the ten-byte body throughout; only the demand varies.
  auto get = [&](const std::string& path, std::int64_t demand) {
    const fs::path dest = d / ("f" + std::to_string(n++));
    auto err = Download(Context{}, client, server_.Url(path), dest, base::Sha256Hex(body), demand, {});
    return std::make_pair(err ? err.message() : std::string("ok"), fs::exists(dest));
  };
  EXPECT_EQ(
      get("/binaries/long.gz", 10),
      std::make_pair(std::string("FFmpeg runtime integrity verification failed: download Content-Length"), false));
  EXPECT_EQ(get("/binaries/nolength.gz", 10).first,
            "FFmpeg runtime integrity verification failed: downloaded size or SHA-256");
  EXPECT_EQ(get("/binaries/hop1.gz", 10).first, "ok");  // four redirects
  EXPECT_THAT(get("/binaries/hop0.gz", 10).first, HasSubstr("FFmpeg runtime download has too many redirects"));
  EXPECT_THAT(get("/binaries/away.gz", 10).first, HasSubstr("FFmpeg runtime download redirect host is not allowed"));
  EXPECT_THAT(get("/binaries/plain.gz", 10).first, HasSubstr("FFmpeg runtime download redirect host is not allowed"));
  // A negative demand counts by its absolute value: -10 lets the ten-byte body through, while -9
  // refuses it as soon as the Content-Length is known.
  EXPECT_EQ(get("/binaries/hop5.gz", -10).first, "ok");
  EXPECT_EQ(get("/binaries/hop5.gz", -9).first,
            "FFmpeg runtime integrity verification failed: download Content-Length");
  server_.Handle("/binaries/missing.gz", [](const TestRequest&) { return TestResponse::Status(404); });
  EXPECT_EQ(get("/binaries/missing.gz", 10).first, "FFmpeg runtime download returned HTTP 404");
}

// The application's catalog pointed at the test's key: no build for Linux
// until the distribution service's catalog names one.
TEST_F(FfmpegTest, RefreshCachesTheOnlineCatalogAndReportsUpdates) {
  jsonutil::Json darwin = GzipArtifact("6.0", Gzip(binary_));
  darwin["platform"] = "darwin-arm64";
  // These settings take the place of the embedded catalog, signature and key, with the last two in
  // Base64 and ending in a newline.
  settings_.catalog = CatalogText({darwin});
  settings_.signature = base::EncodeBase64(key_.Sign(settings_.catalog), base::Base64Alphabet::kStandard, true) + "\n";
  settings_.public_key = base::EncodeBase64(key_.Public(), base::Base64Alphabet::kStandard, true) + "\n";
  ManagerOptions o;
  o.data_dir = data_dir_;
  o.settings = settings_;
  auto m = Manager::New(o);
  ASSERT_TRUE(m) << m.error().message();
  // No platform was set in the options, so this is the host's own, and the test only holds on
  // x86-64 Linux.
  EXPECT_EQ(m->platform(), "linux-amd64");
  EXPECT_FALSE(m->GetStatus().status.available);
  EXPECT_TRUE(m->Install(base::CancelToken::Never()).error.Is(ErrUnsupportedPlatform));

  // The handler refers to these three variables, so changing them changes the next response
  // without installing a new handler.
  std::string online;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::string signature_header;
  server_.Handle("/v1/ffmpeg/latest", [&](const TestRequest& r) {
    EXPECT_EQ(r.query, "system=linux-x64");
    EXPECT_EQ(r.Header("Accept"), "application/json");
    TestResponse resp = TestResponse::Status(200, online);
    resp.headers.emplace_back("X-Catalog-Signature", signature_header);
    for (const auto& h : extra_headers) resp.headers.push_back(h);
    return resp;
  });
  // Signs exactly the bytes that will be served. Tests that spoil the signature do so after this
  // call, and the next publish restores a good one.
  auto publish = [&](std::vector<jsonutil::Json> artifacts) {
    online = CatalogText(std::move(artifacts));
    signature_header = base::EncodeBase64(key_.Sign(online), base::Base64Alphabet::kStandard, true);
  };
  publish({GzipArtifact("6.0", Gzip(binary_))});
  // A refresh returns a Manager that works with the new catalog; the steps below go on with that
  // one and not with m.
  auto refreshed = m->RefreshCatalog(base::CancelToken::Never());
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  EXPECT_EQ(refreshed->catalog_source(), "online");
  ASSERT_FALSE(refreshed->Install(base::CancelToken::Never()).error);
  EXPECT_TRUE(fs::exists(refreshed->CachePath()));

  // A new manager starts from the cache.
  auto cached = Manager::New(o);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->catalog_source(), "cache");
  EXPECT_TRUE(cached->GetStatus().status.installed);

  publish({GzipArtifact("6.1", Gzip(binary_))});
  auto newer = cached->RefreshCatalog(base::CancelToken::Never());
  ASSERT_TRUE(newer) << newer.error().message();
  // The status describes two builds at once: version and source belong to the installed 6.0, and
  // the available_ fields to the 6.1 of the catalog. Installing 6.1 then adds it and leaves 6.0 on
  // disk.
  auto st = newer->GetStatus();
  EXPECT_TRUE(st.status.installed);
  EXPECT_TRUE(st.status.update_available);
  EXPECT_EQ(st.status.version, "6.0");
  EXPECT_EQ(st.status.available_version, "6.1");
  EXPECT_THAT(st.status.source, HasSubstr("/6.0/"));
  EXPECT_THAT(st.status.available_url, HasSubstr("/6.1/"));
  ASSERT_FALSE(newer->Install(base::CancelToken::Never()).error);
  EXPECT_EQ(*newer->Resolve(), VersionDir("6.1") / "bin/ffmpeg");
  EXPECT_TRUE(fs::exists(VersionDir("6.0") / "bin/ffmpeg"));

  const std::string p = "FFmpeg runtime catalog is invalid: ";
  // Compared after the refusals below, to show that a rejected response does not replace a good
  // cache.
  const std::string cache_before = Slurp(newer->CachePath());
  auto refusal = [&] {
    auto r = newer->RefreshCatalog(base::CancelToken::Never());
    return r ? std::string("ok") : r.error().message();
  };
  // Both catalogs are properly signed. An online catalog must hold the requested platform and
  // nothing else, so a second build is refused even when the first one fits.
  publish({GzipArtifact("6.2", Gzip(binary_)), darwin});
  EXPECT_EQ(refusal(), p + "catalog does not match the requested platform");
  publish({darwin});
  EXPECT_EQ(refusal(), p + "catalog does not match the requested platform");
  publish({GzipArtifact("6.2", Gzip(binary_))});
  // The 64 bytes of a signature take 88 characters in padded Base64. With 87 the header itself is
  // refused; the 88 exclamation marks in the next step have the right length and fail only on
  // decoding.
  signature_header.pop_back();
  EXPECT_EQ(refusal(), p + "online catalog signature header");
  publish({GzipArtifact("6.2", Gzip(binary_))});
  signature_header = std::string(88, '!');
  EXPECT_EQ(refusal(), p + "online catalog signature encoding");
  publish({GzipArtifact("6.2", Gzip(binary_))});
  // The header is sent twice with the same good value, and is refused because it must appear once.
  extra_headers = {{"X-Catalog-Signature", signature_header}};
  EXPECT_EQ(refusal(), p + "online catalog signature header");
  extra_headers.clear();
  EXPECT_EQ(Slurp(newer->CachePath()), cache_before);

  // A link in the cache's place is ignored by New and never written through.
  fs::remove(newer->CachePath());
  fs::create_symlink("/dev/null", newer->CachePath());
  // The cached catalog is passed over because of the link, so New falls back to the one in the
  // settings.
  auto linked = Manager::New(o);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->catalog_source(), "embedded");
  // The response last published is valid again by now, so the fetch succeeds and only storing it
  // fails.
  EXPECT_EQ(refusal(),
            "cache FFmpeg runtime catalog: FFmpeg runtime integrity verification failed: catalog cache target");

  server_.Handle("/v1/ffmpeg/latest", [](const TestRequest&) { return TestResponse::Status(503, "down"); });
  EXPECT_EQ(refusal(), "FFmpeg runtime catalog returned HTTP 503");
  server_.Handle("/v1/ffmpeg/latest", [](const TestRequest&) { return TestResponse::Redirect(302, "/elsewhere"); });
  EXPECT_THAT(refusal(), HasSubstr("FFmpeg catalog redirects are not allowed"));
}

TEST_F(FfmpegTest, UninstallMovesEveryOwnedVersionToTheTrashAndCanBeRestored) {
  // A trash directory of the test's own, so that nothing reaches the user's trash.
  const fs::path trash_dir = fs::path(dir_.path()) / "xdg/Trash";
  fs::create_directories(trash_dir);
  trash_ = [trash_dir](const fs::path& p) -> base::Error {
    auto moved = base::MoveToTrashAt(p, trash_dir);
    return moved ? base::Error{} : moved.error();
  };
  auto m = Make(CatalogText({GzipArtifact("6.0", Gzip(binary_))}));
  ASSERT_TRUE(m);
  ASSERT_FALSE(m->Install(base::CancelToken::Never()).error);
  const fs::path exe = *m->Resolve();

  // The blank entry stands beside a real one: it must not hide that the second path is the managed
  // executable.
  auto refused = m->Uninstall(base::CancelToken::Never(), {"  ", exe.string()});
  EXPECT_TRUE(refused.error.Is(ErrUsedByCustomPath));
  // A link elsewhere that leads to the managed executable counts as use too, so comparing the path
  // texts alone would not be enough.
  fs::create_symlink(exe, fs::path(dir_.path()) / "my-ffmpeg");
  refused = m->Uninstall(base::CancelToken::Never(), {(fs::path(dir_.path()) / "my-ffmpeg").string()});
  EXPECT_TRUE(refused.error.Is(ErrUsedByCustomPath));
  EXPECT_TRUE(refused.status.installed);

  // A trash that says yes but leaves everything in place.
  auto liar = Make(CatalogText({GzipArtifact("6.0", Gzip(binary_))}));
  ManagerOptions o;
  auto r = Manager::New([&] {
    ManagerOptions x;
    x.data_dir = data_dir_;
    x.platform = "linux-amd64";
    const std::string catalog = CatalogText({GzipArtifact("6.0", Gzip(binary_))});
    x.catalog = catalog;
    x.signature = key_.Sign(catalog);
    x.public_key = key_.Public();
    // Reports success without moving anything. Uninstall has to look for itself whether the files
    // are gone, and on finding them must leave the runtime installed.
    x.trash = [](const fs::path&) { return base::Error{}; };
    x.settings = settings_;
    return x;
  }());
  ASSERT_TRUE(r);
  auto kept = r->Uninstall(base::CancelToken::Never(), {"/nonexistent/ffmpeg"});
  EXPECT_EQ(kept.error.message(), "FFmpeg runtime was not moved to recoverable system trash");
  EXPECT_TRUE(kept.status.installed);

  auto gone = m->Uninstall(base::CancelToken::Never(), {"/nonexistent/ffmpeg"});
  ASSERT_FALSE(gone.error) << gone.error.message();
  EXPECT_FALSE(gone.status.installed);
  EXPECT_FALSE(gone.status.can_uninstall);
  EXPECT_FALSE(fs::exists(VersionDir("6.0")));
  // Only the platform's directory is taken out of the version's directory, which itself stays.
  EXPECT_TRUE(fs::is_directory(data_dir_ / "runtimes/ffmpeg/6.0"));

  // The user puts it back from the trash: the runtime is installed again.
  std::vector<fs::path> trashed;
  for (const auto& e : fs::directory_iterator(trash_dir / "files")) trashed.push_back(e.path());
  // Everything goes to the trash as a single item that holds the version tree and the file naming
  // the current version. Moving both back by hand is enough to have the runtime installed again.
  ASSERT_EQ(trashed.size(), 1u);
  fs::rename(trashed[0] / "6.0/linux-amd64", VersionDir("6.0"));
  fs::rename(trashed[0] / "current-linux-amd64", data_dir_ / "runtimes/ffmpeg/current-linux-amd64");
  EXPECT_TRUE(m->GetStatus().status.installed);

  ManagerOptions none;
  none.data_dir = fs::path(dir_.path()) / "empty";
  none.platform = "linux-amd64";
  none.catalog = CatalogText({GzipArtifact("6.0", Gzip(binary_))});
  none.signature = key_.Sign(*none.catalog);
  none.public_key = key_.Public();
  none.settings = settings_;
  auto empty = Manager::New(none);
  ASSERT_TRUE(empty);
  // Nothing is installed under this directory, so the uninstall succeeds although no trash is set,
  // and creates nothing.
  EXPECT_FALSE(empty->Uninstall(base::CancelToken::Never()).error);
  EXPECT_FALSE(fs::exists(none.data_dir));
  none.trash = {};
  ASSERT_FALSE(m->Install(base::CancelToken::Never()).error);
  // The same options without a trash, now on the directory that does hold a runtime: this time the
  // missing trash is an error, and the files stay.
  auto no_trash = Manager::New([&] {
    ManagerOptions x = none;
    x.data_dir = data_dir_;
    return x;
  }());
  EXPECT_TRUE(no_trash->Uninstall(base::CancelToken::Never()).error.Is(ErrTrashUnavailable));
  EXPECT_TRUE(m->GetStatus().status.installed);
}

TEST_F(FfmpegTest, CancelledUninstallPutsTheFirstVersionBack) {
  // Must not be reached. If it were, its error would come back in place of the cancellation
  // expected below.
  trash_ = [](const fs::path&) { return base::Error::New("unreachable"); };
  ASSERT_FALSE(Make(CatalogText({GzipArtifact("5.9", Gzip(binary_))}))->Install(base::CancelToken::Never()).error);
  ASSERT_FALSE(Make(CatalogText({GzipArtifact("6.0", Gzip(binary_))}))->Install(base::CancelToken::Never()).error);
  base::CancelToken cancel;
  int renames = 0;
  // Set only after both versions are installed, so the count starts with the uninstall's own
  // renames. The token is cancelled within the first rename, which still goes through, so there is
  // already something to undo when the cancellation is noticed.
  settings_.rename = [&](const fs::path& from, const fs::path& to) -> base::Error {
    if (++renames == 1) cancel.Cancel();
    if (::rename(from.c_str(), to.c_str()) != 0) return base::PathError("rename", from, errno);
    return {};
  };
  auto m = Make(CatalogText({GzipArtifact("6.0", Gzip(binary_))}));
  auto r = m->Uninstall(cancel);
  EXPECT_TRUE(r.error.Is(base::ErrCanceled)) << r.error.message();
  EXPECT_TRUE(fs::exists(VersionDir("5.9") / "bin/ffmpeg"));
  EXPECT_TRUE(fs::exists(VersionDir("6.0") / "bin/ffmpeg"));
  EXPECT_TRUE(r.status.installed);
  // After the rollback no directory with the working name of an uninstall may be left behind.
  for (const auto& e : fs::directory_iterator(data_dir_ / "runtimes/ffmpeg")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".uninstalled-")) << e.path();
  }
}

TEST_F(FfmpegTest, InstallLockAcrossProcessesAndStaleLocks) {
  const std::string catalog = CatalogText({GzipArtifact("6.0", Gzip(binary_))});
  ASSERT_TRUE(Make(catalog));
  pid_t children[2];
  for (pid_t& child : children) {
    child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it does not run the test framework's shutdown or the
    // fixture's destructors on a directory it shares with the parent. The result travels back as
    // the exit code.
    if (child == 0) {
      auto m = Make(catalog);
      auto r = m->Install(base::CancelToken::Never());
      ::_exit(r.error || !r.status.installed ? 1 : 0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The server runs in the parent and sees the requests of both children. One download for two
  // installs means that the second child found the first one's work and only verified it.
  EXPECT_EQ(server_.RequestCount("/binaries/ffmpeg/6.0/ffmpeg-linux-x64.gz"), 1u);

  auto m = Make(catalog);
  const fs::path lock = data_dir_ / "runtimes/ffmpeg/install.lock";
  // The lock is a directory. A new one looks as if another process held it, so Install waits
  // although 6.0 is already in place, until the other thread cancels it.
  fs::create_directory(lock);
  base::CancelToken cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.Cancel();
  });
  auto waited = m->Install(cancel);
  stopper.join();
  EXPECT_TRUE(waited.error.Is(base::ErrCanceled)) << waited.error.message();
  // A cancelled waiter must not remove a lock it does not hold.
  EXPECT_TRUE(fs::exists(lock));

  // Sets access and modification time two hours back. A lock that old counts as abandoned, so the
  // install takes it over and removes it when done.
  const timespec old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), old, 0), 0);
  auto broke = m->Install(base::CancelToken::Never());
  EXPECT_FALSE(broke.error) << broke.error.message();
  EXPECT_FALSE(fs::exists(lock));

  // A regular file in the lock's place is reported at once and not waited for.
  std::ofstream(lock) << "not a directory";
  EXPECT_EQ(m->Install(base::CancelToken::Never()).error.message(), "FFmpeg runtime installation lock is invalid");
}

TEST_F(FfmpegTest, NewRefusesBadArguments) {
  ManagerOptions o;
  o.data_dir = "relative/dir";
  o.platform = "linux-amd64";
  EXPECT_EQ(Manager::New(o).error().message(), "FFmpeg runtime data directory must be absolute");
  o.data_dir = "   ";
  EXPECT_EQ(Manager::New(o).error().message(), "FFmpeg runtime data directory must be absolute");
  // The data directory is still blank here, so the platform is checked before the directory.
  o.platform = "plan9-amd64";
  EXPECT_TRUE(Manager::New(o).error().Is(ErrUnsupportedPlatform));
  o.platform = "linux-amd64";
  o.data_dir = data_dir_;
  // Neither a signature nor a key comes with this catalog. The key is what gets reported, so it is
  // checked before the catalog's contents are parsed.
  o.catalog = "{}";
  EXPECT_EQ(Manager::New(o).error().message(), "FFmpeg runtime catalog is invalid: public key");
}

}  // namespace
}  // namespace wrenmoor::ffmpegruntime
