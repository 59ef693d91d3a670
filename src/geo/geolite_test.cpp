/*
 * Exercises the GeoLite database end to end with real files and a loopback HTTPS server: lookups,
 * the check of a downloaded database, preparation of the data directory, and release metadata. The
 * lookup tests share one generated City database, built once for the suite, and copy it into a
 * data directory that belongs to the single test. The preparation tests lay out old and new file
 * trees, run the migration and compare the tree before and after, with failures injected through
 * the replaceable rename and marker writer. The metadata tests script the answers of the
 * distribution service and the releases API and read the joined error text. A base::Error converts
 * to true when it holds a failure, so EXPECT_FALSE on one expects success.
 */
#include "geo/geolite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "browser/testing/https_server.h"
#include "browser/testing/test_ca.h"
#include "geo/testing/city_database.h"

namespace wrenmoor::geo {
namespace {

namespace fs = std::filesystem;
using browser::testing::TestRequest;
using browser::testing::TestResponse;
using ::testing::HasSubstr;

// Makes missing parent directories first, so a test can name a deep path in an empty data
// directory. An existing file is truncated, not appended to.
void Put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Every entry below `root`: its kind and, for files, its content.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The iterator does not descend into directory links by default, so a link shows up as one entry
  // and its target's content is not listed under it.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    // Has to come before is_directory(), which follows links and would report a link to a
    // directory as "dir".
    if (it->is_symlink()) {
      out[rel] = "link";
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      auto text = base::ReadFile(it->path());
      // An unreadable file becomes "?" so that the map still has an entry for it and two trees
      // stay comparable.
      out[rel] = text ? *text : "?";
    }
  }
  return out;
}

class GeoDatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database_ = new base::testing::TempDir("wrenmoor-geo-db");
    testing::WriteCityDatabase(
        *database_ / "city.mmdb",
        {{"81.2.69.0/24",
          testing::FullRecord("London", "GB", "United Kingdom", "England", 51.5142, -0.0931, "Europe/London")},
         {"2001:db8:1::/48",
          testing::FullRecord("Berlin", "DE", "Germany", "Land Berlin", 52.52, 13.405, "Europe/Berlin")},
         {"198.51.100.0/24", R"({"city":{"names":{"en":"Monaco"}},"country":{"iso_code":"MC","names":{"en":"Monaco"}},)"
                             R"("location":{"time_zone":"Europe/Monaco"}})"}});
  }
  static void TearDownTestSuite() {
    delete database_;
    database_ = nullptr;
  }
  // Copies the shared database to where LookupIP expects it. The tests that need an absent
  // database simply don't call this, and changes to the copy leave the shared original intact for
  // the next test.
  void Install() {
    fs::create_directories(fs::path(data_.path()) / "runtimes/geoip");
    fs::copy_file(*database_ / "city.mmdb", GeoLitePath(data_.path()));
  }

  // Static because SetUpTestSuite has no fixture object to store it in. TearDownTestSuite deletes
  // it, which also ends the life of the directory object holding city.mmdb.
  static base::testing::TempDir* database_;
  base::testing::TempDir data_;
};
base::testing::TempDir* GeoDatabaseTest::database_ = nullptr;

TEST_F(GeoDatabaseTest, LooksUpIPv4AndIPv6AsMmdblookupReadsThem) {
  Install();
  auto london = LookupIP(data_.path(), "81.2.69.160");
  ASSERT_TRUE(london);
  EXPECT_EQ(london->ip, "81.2.69.160");
  EXPECT_EQ(london->country_code, "GB");
  EXPECT_EQ(london->country, "United Kingdom");
  EXPECT_EQ(london->region, "England");
  EXPECT_EQ(london->city, "London");
  EXPECT_EQ(london->time_zone, "Europe/London");
  EXPECT_TRUE(london->has_latitude && london->has_longitude);
  EXPECT_DOUBLE_EQ(london->latitude, 51.5142);
  EXPECT_DOUBLE_EQ(london->longitude, -0.0931);

  auto berlin = LookupIP(data_.path(), "2001:db8:1::42");
  ASSERT_TRUE(berlin);
  EXPECT_EQ(berlin->city, "Berlin");
  EXPECT_EQ(berlin->region, "Land Berlin");
  EXPECT_DOUBLE_EQ(berlin->longitude, 13.405);

  // The same file as the MaxMind reader tool sees it.
  int status = -1;
  // An independent reader checks the generated file, so an error shared by the database writer and
  // LookupIP would not go unnoticed. The test needs the mmdblookup program to be runnable.
  const std::string out = testing::RunProgram(
      {"mmdblookup", "--file", GeoLitePath(data_.path()).string(), "--ip", "2001:db8:1::42", "city", "names", "en"},
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_THAT(out, HasSubstr("\"Berlin\""));

  // A field absent from the record comes back empty rather than failing the lookup. Latitude 0 is
  // a real place, so has_latitude and has_longitude are what tell "unknown" from the equator.
  auto monaco = LookupIP(data_.path(), "198.51.100.7");
  ASSERT_TRUE(monaco);
  EXPECT_EQ(monaco->region, "");
  EXPECT_EQ(monaco->time_zone, "Europe/Monaco");
  EXPECT_FALSE(monaco->has_latitude);
  EXPECT_FALSE(monaco->has_longitude);
  EXPECT_EQ(monaco->latitude, 0);

  // Two kinds of miss give the same empty result: text that is not a complete address (three
  // parts, a leading space, nothing at all) and valid addresses outside the networks, such as
  // 2001:db8:2::1, which is just past 2001:db8:1::/48.
  for (const char* nothing : {"not an address", "", "81.2.69", "192.0.2.1", "2001:db8:2::1", " 81.2.69.160"}) {
    EXPECT_FALSE(LookupIP(data_.path(), nothing)) << nothing;
  }
}

TEST_F(GeoDatabaseTest, InstalledVersionAndBrokenLayouts) {
  EXPECT_FALSE(GeoLiteInstalled(data_.path()));
  EXPECT_EQ(GeoLiteLocalVersion(data_.path()), "");
  Install();
  // The newline is part of the file on purpose: the version read back below has to come without
  // it.
  Put(GeoLiteVersionPath(data_.path()), "2025.01.05\n");
  EXPECT_TRUE(GeoLiteInstalled(data_.path()));
  EXPECT_EQ(GeoLiteLocalVersion(data_.path()), "2025.01.05");

  // A directory now sits where the database file belongs. PrepareRuntime reports it as an error,
  // while the lookup functions just answer "not there".
  fs::remove(GeoLitePath(data_.path()));
  fs::create_directory(GeoLitePath(data_.path()));
  EXPECT_TRUE(PrepareRuntime(data_.path()));
  EXPECT_FALSE(GeoLiteInstalled(data_.path()));
  EXPECT_FALSE(LookupIP(data_.path(), "81.2.69.160"));
  // The VERSION file is still in place, yet the local version is empty: a version counts only
  // together with an installed database.
  EXPECT_EQ(GeoLiteLocalVersion(data_.path()), "");
}

TEST_F(GeoDatabaseTest, DownloadedDatabaseIsCheckedBeforeItIsMovedIn) {
  const fs::path good = *database_ / "city.mmdb";
  // An expected size of 0 means unknown and skips the size comparison; the next two lines pass the
  // exact size and one byte more, and only the latter is refused.
  EXPECT_FALSE(CheckDownloadedDatabase(good, 0));
  EXPECT_FALSE(CheckDownloadedDatabase(good, static_cast<std::int64_t>(fs::file_size(good))));
  EXPECT_TRUE(CheckDownloadedDatabase(good, static_cast<std::int64_t>(fs::file_size(good)) + 1));
  const fs::path foreign = fs::path(data_.path()) / "foreign.tmp";
  Put(foreign, "half of another release");
  auto err = CheckDownloadedDatabase(foreign, 0);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("not a MaxMind DB"));
  const fs::path country = fs::path(data_.path()) / "country.mmdb";
  // This file opens as a valid MaxMind DB, so it gets past the format check and is turned down for
  // its database type alone.
  testing::WriteCityDatabase(country, {{"81.2.69.0/24", R"({"country":{"iso_code":"GB"}})"}}, "GeoLite2-Country");
  err = CheckDownloadedDatabase(country, 0);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("not a City database: \"GeoLite2-Country\""));
}

class PrepareTest : public ::testing::Test {
 protected:
  fs::path data() const { return data_.path(); }
  base::testing::TempDir data_;
};

TEST_F(PrepareTest, FirstPreparationMakesTheDirectoriesAndTheMarker) {
  ASSERT_FALSE(PrepareRuntime(data()));
  for (const char* dir : {"runtimes", "runtimes/geoip"}) {
    struct stat st {};
    // lstat reports on the entry itself, so a link to a directory with the right mode would not
    // pass. The mask 07777 keeps the permission and set-id bits and drops the file type.
    ASSERT_EQ(::lstat((data() / dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  EXPECT_EQ(*base::ReadFile(data() / "runtimes" / kMarkerName), kMarkerText);
  struct stat st {};
  ASSERT_EQ(::lstat((data() / "runtimes" / kMarkerName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The second call finds the marker and returns early. An equal tree shows that it left no
  // temporary marker or extra directory behind.
  const auto before = Tree(data());
  ASSERT_FALSE(PrepareRuntime(data()));
  EXPECT_EQ(Tree(data()), before);

  base::testing::TempDir parent;
  const fs::path missing = fs::path(parent.path()) / "absent";
  // A missing data directory is not created on the caller's behalf: making "runtimes" below it
  // fails, and nothing is left at that path.
  EXPECT_TRUE(PrepareRuntime(missing));
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(PrepareTest, MovesTheLegacyDatabaseOnceAndSetsPartialFilesAside) {
  // The legacy place has the database and its version, the current place only an unfinished
  // download. The migration therefore has three moves to make: the download aside, then the two
  // legacy files in.
  Put(data() / "geo" / kDatabaseName, "legacy db");
  Put(data() / "geo" / kVersionName, "2024.12.01\n");
  Put(data() / "runtimes/geoip" / kDownloadName, "partial");
  ASSERT_FALSE(PrepareRuntime(data()));
  EXPECT_EQ(*base::ReadFile(data() / "runtimes/geoip" / kDatabaseName), "legacy db");
  EXPECT_EQ(*base::ReadFile(data() / "runtimes/geoip" / kVersionName), "2024.12.01\n");
  EXPECT_FALSE(fs::exists(data() / "geo" / kDatabaseName));
  EXPECT_FALSE(fs::exists(data() / "runtimes/geoip" / kDownloadName));
  int partial_dirs = 0;
  for (const auto& e : fs::directory_iterator(data() / "runtimes/geoip")) {
    // The directory name ends in random hex, so it is found by its prefix. The old download is
    // kept there with its content rather than deleted.
    if (e.path().filename().string().starts_with(".legacy-partial-")) {
      ++partial_dirs;
      EXPECT_EQ(*base::ReadFile(e.path() / kDownloadName), "partial");
    }
  }
  EXPECT_EQ(partial_dirs, 1);

  // Marked: a database put into the old place later stays there.
  Put(data() / "geo" / kDatabaseName, "late");
  // With the current database gone, the layout again looks like one to migrate. Only the marker
  // stops the late file from being moved.
  fs::remove(data() / "runtimes/geoip" / kDatabaseName);
  ASSERT_FALSE(PrepareRuntime(data()));
  EXPECT_TRUE(fs::exists(data() / "geo" / kDatabaseName));
}

// A database in the current place wins and the legacy one stays as it is, but the preparation
// still counts as done and writes the marker.
TEST_F(PrepareTest, DatabaseInBothPlacesMovesNothing) {
  Put(data() / "geo" / kDatabaseName, "legacy");
  Put(data() / "runtimes/geoip" / kDatabaseName, "current");
  ASSERT_FALSE(PrepareRuntime(data()));
  EXPECT_EQ(*base::ReadFile(data() / "geo" / kDatabaseName), "legacy");
  EXPECT_EQ(*base::ReadFile(data() / "runtimes/geoip" / kDatabaseName), "current");
  EXPECT_TRUE(fs::exists(data() / "runtimes" / kMarkerName));
}

TEST_F(PrepareTest, WrongKindsAreRefusedOnEveryCall) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"VERSION directory", [](const fs::path& d) { fs::create_directories(d / "runtimes/geoip/VERSION"); },
       "GeoIP artifact must be a regular file: "},
      {"marker directory", [](const fs::path& d) { fs::create_directories(d / "runtimes" / kMarkerName); },
       "GeoIP artifact must be a regular file: "},
      {"geoip link",
       [](const fs::path& d) {
         // The link's target is a real directory next to it, so a check that followed links would
         // accept this layout.
         fs::create_directories(d / "runtimes" / "elsewhere");
         fs::create_directory_symlink("elsewhere", d / "runtimes/geoip");
       },
       "GeoIP directory must be a real directory: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir dir;
    c.make(dir.path());
    // The second round shows that a refused preparation does not record itself as done: the same
    // layout gets the same error again.
    for (int round = 0; round < 2; ++round) {
      auto err = PrepareRuntime(dir.path());
      ASSERT_TRUE(err);
      EXPECT_THAT(err.message(), ::testing::StartsWith("prepare GeoIP runtime: " + c.want));
    }
  }
  base::testing::TempDir real;
  // The link stands beside the temporary directory, not in it, because here the data directory
  // itself is the link. The process id keeps concurrent test runs from using the same name.
  const fs::path link = fs::path(real.path()).parent_path() / ("wrenmoor-geo-link-" + std::to_string(::getpid()));
  fs::create_directory_symlink(real.path(), link);
  auto err = PrepareRuntime(link);
  // Removed before the assertions, since a failing ASSERT_TRUE returns from the test and would
  // leave the link behind.
  fs::remove(link);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "prepare GeoIP runtime: GeoIP directory must be a real directory: " + link.string());
}

// A failure at each rename of an attempt, and of the marker writer, leaves
// the tree exactly as it was; the next preparation then migrates.
TEST_F(PrepareTest, FailureAtEveryStepLeavesTheTreeAsBefore) {
  // Makes every kind of move necessary: VERSION and the download in the current place go aside
  // (moves 1 and 2), then the three legacy files move in (3 to 5). There is no current database,
  // as that would cancel the migration.
  const auto layout = [](const fs::path& d) {
    Put(d / "geo" / kDatabaseName, "legacy db");
    Put(d / "geo" / kVersionName, "2024.12.01\n");
    Put(d / "geo" / kDownloadName, "legacy partial");
    Put(d / "runtimes/geoip" / kVersionName, "stale");
    Put(d / "runtimes/geoip" / kDownloadName, "partial");
  };
  // Five moves and the marker's rename.
  for (int fail_at = 1; fail_at <= 7; ++fail_at) {
    SCOPED_TRACE(fail_at);
    base::testing::TempDir dir;
    layout(dir.path());
    const auto before = Tree(dir.path());
    int calls = 0;
    const base::Error injected = base::Error::New("injected rename failure");
    RenameFunc rename = [&](const fs::path& from, const fs::path& to) -> base::Error {
      // Only the call numbered fail_at fails. Rollback goes through the same function and raises
      // the count further, so its renames succeed: with fail_at 3, calls 4 and 5 put the first two
      // files back.
      if (++calls == fail_at) return injected;
      return RenamePath(from, to);
    };
    // Round 7 fails the marker writer instead of a rename. By then all five moves are done, so the
    // rollback has the most to undo.
    MarkerWriter writer = fail_at == 7 ? MarkerWriter([&](const fs::path&) { return injected; })
                                       : MarkerWriter(WriteRuntimeMigrationMarker);
    if (fail_at == 7) rename = RenamePath;
    auto err = PrepareRuntimeWithOps(dir.path(), rename, writer);
    ASSERT_TRUE(err);
    // Uses Is() rather than comparing messages, so the cause is recognised even when it is wrapped
    // or joined with others.
    EXPECT_TRUE(err.Is(injected));
    EXPECT_EQ(Tree(dir.path()), before);
    ASSERT_FALSE(PrepareRuntime(dir.path()));
    EXPECT_EQ(*base::ReadFile(GeoLitePath(dir.path())), "legacy db");
  }
}

class MetadataTest : public ::testing::Test {
 protected:
  // The members are initialised in declaration order, which matters here: the certificates are
  // written into dir_, and the server starts with them. Moving these declarations around would
  // break the setup.
  MetadataTest() : certs_(browser::testing::MakeTestCertificates(dir_.path())), server_(certs_) {
    settings_.service_base_url = server_.Url("/dist");
    settings_.api_base_url = server_.Url("/api");
    // A name that need not resolve: the tests only compare it as text in alternative_url.
    settings_.mirror_web_url = "https://mirror.example";
    settings_.mirror_owner = "owner";
    settings_.mirror_name = "geo";
    settings_.ca_file = certs_.ca_file.string();
  }
  void Vendor(int status, std::string body) {
    // The handler captures copies of status and body, because it runs after Vendor() has returned.
    // Tests call Vendor() again to change the answer for later requests.
    server_.Handle("/dist/v1/geoip/latest", [=](const TestRequest& r) {
      EXPECT_EQ(r.Header("Accept"), "application/json");
      EXPECT_EQ(r.Header("User-Agent"), "wrenmoor/1.0");
      return TestResponse::Status(status, body);
    });
  }
  void Releases(int status, std::string body) {
    server_.Handle("/api/repos/owner/geo/releases/latest", [=](const TestRequest& r) {
      EXPECT_EQ(r.Header("Accept"), "application/vnd.github+json");
      return TestResponse::Status(status, body);
    });
  }
  std::string VendorURL(const std::string& tag) {
    return server_.Url("/dist/v1/geoip/files/" + tag + "/GeoLite2-City.mmdb");
  }

  base::testing::TempDir dir_;
  browser::testing::TestCertificates certs_;
  browser::testing::TestHttpsServer server_;
  GeoLiteSettings settings_;
};

TEST_F(MetadataTest, ReleaseTags) {
  auto meta = NewGeoLiteMeta(settings_, "2025.01.05");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->download_url, VendorURL("2025.01.05"));
  EXPECT_EQ(meta->alternative_url, "https://mirror.example/owner/geo/releases/download/2025.01.05/GeoLite2-City.mmdb");
  EXPECT_EQ(meta->size, 0);
  // The tag becomes part of a URL path, and only the exact form of four, two and two digits with
  // dots is accepted; a trailing newline is refused, not trimmed.
  for (const char* bad : {"2025.1.05", "v2025.01.05", "2025.01.05\n", "", "2025-01-05", "20250.1.05"}) {
    auto r = NewGeoLiteMeta(settings_, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid GeoLite release tag");
  }
}

TEST_F(MetadataTest, VendorAnswerOrTheReleasesAPI) {
  Vendor(200, R"({"version":"2025.01.05","download_url":")" + VendorURL("2025.01.05") +
                  R"(","size":70000000,"extra":true})");
  auto meta = FetchGeoLiteMeta(settings_);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->version, "2025.01.05");
  EXPECT_EQ(meta->size, 70000000);
  // No request reached the releases API, so a good vendor answer ends the search. The unknown key
  // "extra" did not spoil it.
  EXPECT_EQ(server_.RequestCount("/api/repos/owner/geo/releases/latest"), 0u);

  // The first asset has the right name but a negative size and is passed over; the third one
  // supplies 70000001.
  Releases(200, R"({"tag_name":"2025.02.01","assets":[{"name":"GeoLite2-City.mmdb","size":-1},)"
                R"({"name":"other","size":5},{"name":"GeoLite2-City.mmdb","size":70000001}]})");
  // Both answers are well-formed JSON with a valid tag, but one names a foreign download URL and
  // the other a negative size. Either sends the fetch on to the releases API.
  for (const std::string& vendor :
       {std::string(R"({"version":"2025.01.05","download_url":"https://elsewhere/x","size":1})"),
        R"({"version":"2025.01.05","download_url":")" + VendorURL("2025.01.05") + R"(","size":-1})"}) {
    Vendor(200, vendor);
    meta = FetchGeoLiteMeta(settings_);
    ASSERT_TRUE(meta) << meta.error().message();
    EXPECT_EQ(meta->version, "2025.02.01");
    EXPECT_EQ(meta->size, 70000001);
    // Even when the tag comes from the releases API, the download URL is still the distribution
    // service's.
    EXPECT_EQ(meta->download_url, VendorURL("2025.02.01"));
  }

  Releases(200, R"({"tag_name":"2025.02.01","assets":[{"name":"GeoLite2-Country.mmdb","size":5}]})");
  // The vendor still gives the negative size from the last round, so both sources fail and the
  // message holds both errors, the vendor's first.
  meta = FetchGeoLiteMeta(settings_);
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().message(),
            "fetch GeoLite metadata: invalid GeoLite mirror metadata\nGeoLite2-City.mmdb not found in release "
            "2025.02.01");
}

TEST_F(MetadataTest, ErrorAnswersAndTheSizeLimit) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // the vendor's error
  };
  const std::string exact = "{\"version\":\"2025.01.05\",\"download_url\":\"" + VendorURL("2025.01.05") + "\"}";
  std::string padded = exact.substr(0, exact.size() - 1) + ",\"pad\":\"";
  // Fills the body to exactly 1048576 bytes: the closing quote and brace take the 2 bytes
  // subtracted here. With a 200-byte prefix that would be 1048374 times "x".
  padded += std::string(1048576 - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(padded.size(), 1048576u);
  const std::vector<Case> cases = {
      {"404 JSON", 404, R"({"message":"Not Found"})", "GeoLite API error (404): Not Found"},
      {"500 HTML", 500, "<html><body>oops</body></html>", "GeoLite API returned HTTP 500"},
      {"404 empty message", 404, R"({"message":""})", "GeoLite API returned HTTP 404"},
      {"one byte too many", 200, padded + " ", "GeoLite metadata exceeds size limit"},
      {"not JSON", 200, "{", "decode GeoLite metadata: "},
      {"size as text", 200, R"({"version":"2025.01.05","size":"1"})", "decode GeoLite metadata: "},
  };
  // Keeps the fallback failing throughout the loop, so that the vendor's error stays visible in
  // front of it.
  Releases(500, "<html></html>");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vendor(c.status, c.body);
    auto meta = FetchGeoLiteMeta(settings_);
    ASSERT_FALSE(meta);
    EXPECT_THAT(meta.error().message(), ::testing::StartsWith("fetch GeoLite metadata: " + c.want));
    EXPECT_THAT(meta.error().message(), ::testing::EndsWith("\nGeoLite API returned HTTP 500"));
  }
  // A body of exactly the limit is accepted, whereas the same body plus one space failed above. It
  // has no "size", which leaves the size at 0.
  Vendor(200, padded);
  auto meta = FetchGeoLiteMeta(settings_);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->size, 0);

  Releases(403, R"({"message":"API rate limit exceeded"})");
  Vendor(500, "");
  meta = FetchGeoLiteMeta(settings_);
  ASSERT_FALSE(meta);
  EXPECT_THAT(meta.error().message(), ::testing::EndsWith("GeoLite API error (403): API rate limit exceeded"));
  // A 200 answer that carries only a message is still an error, worded differently from the one
  // for a failing status.
  Releases(200, R"({"message":"Moved"})");
  meta = FetchGeoLiteMeta(settings_);
  ASSERT_FALSE(meta);
  EXPECT_THAT(meta.error().message(), ::testing::EndsWith("GitHub API: Moved"));

  server_.Stop();
  meta = FetchGeoLiteMeta(settings_);
  ASSERT_FALSE(meta);
  EXPECT_THAT(meta.error().message(), ::testing::StartsWith("fetch GeoLite metadata: fetch GeoLite metadata: "));
}

}  // namespace
}  // namespace wrenmoor::geo
