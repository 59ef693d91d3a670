/*
 * Runs GeoService against a real settings database and a temporary data directory. Most tests
 * replace the release lookup, the download, the rename or the trash through GeoServiceOptions; one
 * leaves the built-in downloader in place and lets it talk to a local HTTPS server. The usual path
 * is to install the old database, run one operation, then compare the returned error, the files on
 * disk and, for downloads, the progress events collected by the fixture. The sample databases are
 * shared by the whole program, while directories, settings and events belong to one test. Tables
 * of cases run inside one test, so each round has to reset the state it depends on.
 */
#include "services/geo_service.h"

#include <sys/stat.h>

#include <any>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appevents/events.h"
#include "base/files.h"
#include "base/sprintf.h"
#include "base/testing/remove_at_exit.h"
#include "base/testing/temp_dir.h"
#include "browser/testing/https_server.h"
#include "browser/testing/test_ca.h"
#include "db/db.h"
#include "geo/testing/city_database.h"
#include "services/services_testutil.h"

namespace wrenmoor::services {
namespace {

namespace fs = std::filesystem;
using browser::testing::TestRequest;
using browser::testing::TestResponse;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kOld = "2025.01.05";
constexpr const char* kNew = "2025.02.01";

// A file that cannot be read becomes a marker text, so a comparison fails with a readable value
// instead of dereferencing an empty result.
std::string Read(const fs::path& path) {
  auto text = base::ReadFile(path);
  return text.has_value() ? *text : "<missing>";
}

// Creates the parent directories and truncates a file that is already there, so it serves for
// first installs and for resetting a round alike.
void Put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Databases written once per test program, each when first needed.
class Databases {
 public:
  // The one instance in Files() is never deleted, so its members' destructors never run; the
  // directory is registered for removal at exit instead.
  Databases() { base::testing::RemoveAtExit(temp_.path()); }
  const std::string& old_db() { return Written("old.mmdb", old_db_, "London", "GeoLite2-City"); }
  const std::string& new_db() { return Written("new.mmdb", new_db_, "Leeds", "GeoLite2-City"); }
  const std::string& country_db() { return Written("country.mmdb", country_db_, "", "GeoLite2-Country"); }

 private:
  const std::string& Written(const char* name, std::optional<std::string>& held, const std::string& city,
                             const std::string& type) {
    // The lock spans both the check and the write, so two threads that need the same database do
    // not both create it. Once set, the held text is not changed, which keeps the returned
    // reference valid after the lock is gone.
    std::lock_guard lock(mu_);
    if (!held) {
      const std::string record = city.empty() ? R"({"country":{"iso_code":"GB"}})"
                                              : geo::testing::FullRecord(city, "GB", "United Kingdom", "England", 51.5,
                                                                         -0.09, "Europe/London");
      geo::testing::WriteCityDatabase(dir_ / name, {{"81.2.69.0/24", record}}, type);
      held = Read(dir_ / name);
    }
    return *held;
  }
  base::testing::TempDir temp_{"wrenmoor-geo-service-db"};
  // Must stay declared after temp_, because members are initialised in declaration order and this
  // one reads temp_'s path.
  fs::path dir_ = temp_.path();
  std::mutex mu_;
  std::optional<std::string> old_db_, new_db_, country_db_;
};

// Allocated once and never destroyed, so references to the texts stay good until the process ends,
// also in threads and case tables.
Databases& Files() {
  static Databases* files = new Databases();
  return *files;
}

class GeoServiceTest : public ::testing::Test {
 protected:
  // The path is made canonical so that links in the system's temporary path do not mix with the
  // link a test creates on purpose. The initialisers build on each other: root_ needs tmp_, the
  // paths and certificates need root_, and the server needs the certificates.
  GeoServiceTest()
      : root_(fs::canonical(tmp_.path())),
        data_(root_ / "data"),
        geoip_(data_ / "runtimes" / "geoip"),
        certs_(browser::testing::MakeTestCertificates(root_ / "certs")),
        server_(certs_) {
    fs::create_directories(data_);
    auto opened = db::DB::Open(data_.string());
    // A constructor cannot use the ASSERT macros, since they return from the function, so this is
    // an EXPECT.
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    // Both sources point at the local test server and its own certificate authority, so the
    // built-in downloader can run against it over real HTTPS.
    settings_.service_base_url = server_.Url("/dist");
    settings_.mirror_web_url = server_.Url("/mirror");
    settings_.mirror_owner = "owner";
    settings_.mirror_name = "geo";
    settings_.ca_file = certs_.ca_file.string();
    // Events of other names are dropped before the cast, because any_cast throws when the payload
    // has another type. The lock is needed because a download may run on a thread of its own.
    unsubscribe_ = appevents::Subscribe([this](std::string_view name, const std::any& payload) {
      if (name != appevents::kGeoDownloadProgress) return;
      std::lock_guard lock(events_mu_);
      events_.push_back(std::any_cast<GeoDownloadProgressEvent>(payload));
    });
  }
  ~GeoServiceTest() override {
    // The subscriber captures this fixture and writes to events_, so it is removed before any
    // member is destroyed.
    unsubscribe_();
    (void)db_->Close();
  }

  // Derives both download URLs from the fixture's settings. A size of 0 means that the release
  // states none: a body of any length then passes the size check.
  geo::GeoLiteMeta Meta(const std::string& tag, std::int64_t size = 0) {
    auto meta = geo::NewGeoLiteMeta(settings_, tag);
    EXPECT_TRUE(meta.has_value());
    meta->size = size;
    return *meta;
  }
  // Options whose metadata is `tag` (empty: the service cannot be reached)
  // and whose download writes `body`.
  GeoServiceOptions Options(std::string tag, std::string body = {}) {
    // The tag and body are captured by value because the lambdas outlive this call. They also hold
    // the fixture's address, so a service must not outlive the test.
    GeoServiceOptions options{.settings = settings_};
    options.fetch_meta = [this, tag]() -> base::Result<geo::GeoLiteMeta> {
      if (tag.empty()) return base::Fail(base::Error::New("metadata service unreachable"));
      return Meta(tag);
    };
    options.download_file = [body](const std::string&, const fs::path& destination, const browser::ProgressFunc&) {
      Put(destination, body);
      // An empty base::Error stands for success and converts to false, which is why the tests
      // check success with ASSERT_FALSE or EXPECT_FALSE.
      return base::Error{};
    };
    return options;
  }
  // Writes both files anew, so a round in a case table starts from the old release whatever the
  // round before left in them.
  void InstallOld() {
    Put(geoip_ / "GeoLite2-City.mmdb", Files().old_db());
    Put(geoip_ / "VERSION", kOld);
  }
  // Returns a copy taken under the lock, so callers can index and iterate while further events
  // arrive.
  std::vector<GeoDownloadProgressEvent> Events() {
    std::lock_guard lock(events_mu_);
    return events_;
  }

  // Declared first and therefore destroyed last, after the database and the server that use files
  // below it.
  base::testing::TempDir tmp_;
  fs::path root_, data_, geoip_;
  browser::testing::TestCertificates certs_;
  browser::testing::TestHttpsServer server_;
  geo::GeoLiteSettings settings_;
  std::unique_ptr<db::DB> db_;
  std::function<void()> unsubscribe_;
  std::mutex events_mu_;
  std::vector<GeoDownloadProgressEvent> events_;
};

// A cached release counts only when its tag is valid and its URL is one of the two that belong to
// that tag. Otherwise the fetch error comes back together with the local version, so the result
// carries both info and error.
TEST_F(GeoServiceTest, VersionInfoFallsBackToTheCachedRelease) {
  InstallOld();
  const auto meta = Meta(kNew);
  struct Case {
    const char* name;
    std::string cached_tag, cached_url;
    bool reachable;
    std::string latest;
    bool fails;
  } cases[] = {
      {"fetched", "", "", true, kNew, false},
      {"cache of the maker's mirror", kNew, meta.download_url, false, kNew, false},
      {"cache of the mirror repository", kNew, meta.alternative_url, false, kNew, false},
      {"cached URL of another release", kNew, Meta(kOld).download_url, false, "", true},
      {"invalid cached tag", "2025-02-01", meta.download_url, false, "", true},
      {"no cache", "", "", false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both keys are overwritten in each round, because the first case fetches kNew and the service
    // stores it; left in place, that would satisfy the later cases.
    ASSERT_FALSE(db_->SetSetting(kGeoLiteCacheVersionKey, c.cached_tag));
    ASSERT_FALSE(db_->SetSetting(kGeoLiteCacheURLKey, c.cached_url));
    GeoService service(*db_, data_.string(), Options(c.reachable ? kNew : ""));
    auto result = service.GetGeoLiteVersionInfo();
    ASSERT_TRUE(result.info.has_value());
    // The installed version is older than kNew, so an update is expected exactly when a latest
    // version is known. With none, the expected value is {kOld, "", true, false}.
    EXPECT_EQ(*result.info, (GeoVersionInfo{kOld, c.latest, true, !c.latest.empty()}));
    if (c.fails) {
      EXPECT_EQ(result.error.message(), "metadata service unreachable");
    } else {
      EXPECT_FALSE(result.error) << result.error.message();
    }
  }

  // A fetched release is remembered.
  GeoService service(*db_, data_.string(), Options(kNew));
  ASSERT_TRUE(service.GetGeoLiteVersionInfo().info);
  // The last case left both keys empty, so the values read here can only come from the fetch just
  // above.
  EXPECT_EQ(*db_->GetSetting(kGeoLiteCacheVersionKey), kNew);
  EXPECT_EQ(*db_->GetSetting(kGeoLiteCacheURLKey), meta.download_url);
}

// Holds one download open inside its file step and calls all three operations meanwhile. The
// variables captured by reference are declared before the thread and outlive it, since it is
// joined below.
TEST_F(GeoServiceTest, OperationsAreRefusedWhileOneRuns) {
  std::mutex mu;
  std::condition_variable changed;
  bool started = false, release = false;
  const std::string& new_db = Files().new_db();
  GeoServiceOptions options = Options(kNew);
  options.download_file = [&](const std::string&, const fs::path& destination, const browser::ProgressFunc&) {
    std::unique_lock lock(mu);
    started = true;
    changed.notify_all();
    // Waiting gives up mu, so the main thread can see started and later set release. The predicate
    // also covers a spurious wake-up.
    changed.wait(lock, [&] { return release; });
    Put(destination, new_db);
    return base::Error{};
  };
  InstallOld();
  GeoService service(*db_, data_.string(), std::move(options));
  base::Error downloaded;
  std::thread download([&] { downloaded = service.DownloadGeoLite(); });
  {
    std::unique_lock lock(mu);
    // Without this wait the calls below could run before the download has begun, and one of them
    // would be the operation that gets through.
    changed.wait(lock, [&] { return started; });
  }
  // A refused version query returns no info, whereas a refused uninstall still reports the local
  // version, so its caller can go on showing what is installed.
  auto version = service.GetGeoLiteVersionInfo();
  EXPECT_TRUE(version.error.Is(ErrGeoBusy));
  EXPECT_FALSE(version.info);
  EXPECT_EQ(service.DownloadGeoLite().message(), "GeoIP 数据库正在下载、刷新或卸载，请稍后重试");
  auto uninstall = service.UninstallGeoLite();
  EXPECT_TRUE(uninstall.error.Is(ErrGeoBusy));
  ASSERT_TRUE(uninstall.info);
  EXPECT_EQ(uninstall.info->LocalVersion, kOld);
  // The stub writes its file only after release is set, so the old database must still be in place
  // here.
  EXPECT_EQ(Read(geoip_ / "GeoLite2-City.mmdb"), Files().old_db());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  changed.notify_all();
  // The thread assigns downloaded, so it may be read only after the join.
  download.join();
  EXPECT_FALSE(downloaded) << downloaded.message();
  EXPECT_EQ(Read(geoip_ / "GeoLite2-City.mmdb"), Files().new_db());
}

// The maker's mirror breaks off half-way; the mirror repository's copy is
// fetched from its first byte and installed.
TEST_F(GeoServiceTest, MirrorServesTheDownloadFromByteZeroWhenThePrimaryFails) {
  const std::string& body = Files().new_db();
  // Announces the full length but sends half: for a body of 1000 bytes the header says 1000 and
  // 500 arrive. The ETag gives the downloader a validator with which a resume would be possible,
  // so the absence of one below means something.
  server_.Handle("/dist/v1/geoip/files/2025.02.01/GeoLite2-City.mmdb", [&](const TestRequest&) {
    TestResponse response;
    response.headers = {{"ETag", "\"v1\""}};
    response.body = body.substr(0, body.size() / 2);
    response.content_length = static_cast<std::int64_t>(body.size());
    return response;
  });
  server_.Handle("/mirror/owner/geo/releases/download/2025.02.01/GeoLite2-City.mmdb", [&](const TestRequest& request) {
    return browser::testing::ServeHostedFile(request, {.body = body});
  });
  InstallOld();
  // With download_file left empty the built-in downloader runs, and the real body size in the
  // metadata puts the size check to work as well.
  GeoServiceOptions options{.settings = settings_};
  options.fetch_meta = [&]() -> base::Result<geo::GeoLiteMeta> {
    return Meta(kNew, static_cast<std::int64_t>(body.size()));
  };
  GeoService service(*db_, data_.string(), std::move(options));
  ASSERT_FALSE(service.DownloadGeoLite());

  // A Range request to the second source would join bytes from two different servers into one
  // file, so no request may carry that header.
  for (const auto& request : server_.Requests()) EXPECT_FALSE(request.HasHeader("Range")) << request.path;
  EXPECT_EQ(server_.RequestCount("/mirror/owner/geo/releases/download/2025.02.01/GeoLite2-City.mmdb"), 1u);
  const auto events = Events();
  // At least three events are needed: the opening one with zero counts, a last progress report
  // with the full size, and "done".
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().Phase, "downloading");
  EXPECT_EQ(events.front().Downloaded, 0);
  EXPECT_EQ(events.front().Total, 0);
  EXPECT_EQ(events.back().Phase, "done");
  EXPECT_EQ(events.back().Message, "GeoLite2-City 2025.02.01 installed");
  EXPECT_EQ(events[events.size() - 2].Phase, "downloading");
  EXPECT_EQ(events[events.size() - 2].Downloaded, static_cast<std::int64_t>(body.size()));

  EXPECT_EQ(Read(geoip_ / "GeoLite2-City.mmdb"), body);
  EXPECT_EQ(Read(geoip_ / "VERSION"), kNew);
  struct stat st {};
  ASSERT_EQ(::stat((geoip_ / "VERSION").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits together with setuid, setgid
  // and sticky, so the mode has to be exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(fs::exists(geoip_ / "GeoLite2-City.mmdb.tmp"));
  auto lookup = geo::LookupIP(data_, "81.2.69.160");
  ASSERT_TRUE(lookup);
  // Leeds occurs only in the new database, so the lookup reads the file just installed and not the
  // old one.
  EXPECT_EQ(lookup->city, "Leeds");
  auto info = service.GetGeoLiteVersionInfo();
  ASSERT_TRUE(info.info);
  EXPECT_EQ(*info.info, (GeoVersionInfo{kNew, kNew, true, false}));
}

TEST_F(GeoServiceTest, BothSourcesFailing) {
  InstallOld();
  GeoServiceOptions options = Options(kNew);
  std::vector<std::string> urls;
  // The counter grows before the message is built, so the first source fails with "source 1 down"
  // and the second with "source 2 down". The partial file is left behind to show that the service
  // clears it away.
  options.download_file = [&](const std::string& url, const fs::path& destination, const browser::ProgressFunc&) {
    urls.push_back(url);
    Put(destination, "partial");
    return base::Errorf("source %d down", static_cast<int>(urls.size()));
  };
  GeoService service(*db_, data_.string(), std::move(options));
  auto err = service.DownloadGeoLite();
  // Only the last source's error is reported. The returned error names the step in front of it,
  // while the event carries the bare cause.
  EXPECT_EQ(err.message(), "download GeoLite2-City.mmdb: source 2 down");
  EXPECT_EQ(urls, (std::vector<std::string>{Meta(kNew).download_url, Meta(kNew).alternative_url}));
  ASSERT_FALSE(Events().empty());
  EXPECT_EQ(Events().back().Phase, "error");
  EXPECT_EQ(Events().back().Message, "source 2 down");
  EXPECT_FALSE(fs::exists(geoip_ / "GeoLite2-City.mmdb.tmp"));
  EXPECT_EQ(Read(geoip_ / "GeoLite2-City.mmdb"), Files().old_db());
}

// A download that is not a whole City database of the release never
// replaces the installed one.
TEST_F(GeoServiceTest, DownloadIsReadBeforeItReplacesTheDatabase) {
  const std::string& good = Files().new_db();
  struct Case {
    const char* name;
    std::string body;
    std::int64_t size;
    const char* reason;
  } cases[] = {
      {"truncated", good.substr(0, good.size() - 40), 0, "not a MaxMind DB"},
      {"country database", Files().country_db(), 0, "not a City database"},
      {"size other than the release's", good, static_cast<std::int64_t>(good.size()) + 1, "the release has"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallOld();
    GeoServiceOptions options = Options(kNew, c.body);
    // Replaces the lookup from Options, which always reports size 0, so that the case's own size
    // reaches the check.
    options.fetch_meta = [&]() -> base::Result<geo::GeoLiteMeta> { return Meta(kNew, c.size); };
    GeoService service(*db_, data_.string(), std::move(options));
    auto err = service.DownloadGeoLite();
    EXPECT_THAT(err.message(), StartsWith("verify GeoLite2-City.mmdb: "));
    EXPECT_THAT(err.message(), HasSubstr(c.reason));
    ASSERT_FALSE(Events().empty());
    // Events pile up over the rounds, so only the last one belongs to the current download.
    EXPECT_EQ(Events().back().Phase, "error");
    EXPECT_THAT(Events().back().Message, HasSubstr(c.reason));
    EXPECT_EQ(Read(geoip_ / "GeoLite2-City.mmdb"), Files().old_db());
    EXPECT_EQ(Read(geoip_ / "VERSION"), kOld);
    EXPECT_FALSE(fs::exists(geoip_ / "GeoLite2-City.mmdb.tmp"));
  }
}

// The database is moved into place before VERSION. A failure at the first step therefore leaves
// both old files, while a failure at the second leaves the new database beside the old VERSION.
TEST_F(GeoServiceTest, InstallStepFailuresAreErrorsWithoutDone) {
  struct Case {
    const char* name;
    std::string failing;  // the file name whose rename fails
    const char* error;
    const std::string* database;
  } cases[] = {
      {"database", "GeoLite2-City.mmdb", "install GeoLite2-City.mmdb: rename refused", &Files().old_db()},
      {"version", "VERSION", "write GeoLite VERSION: rename refused", &Files().new_db()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallOld();
    {
      // Every event is checked below, so those of the previous round are cleared first, under the
      // lock the subscriber uses.
      std::lock_guard lock(events_mu_);
      events_.clear();
    }
    GeoServiceOptions options = Options(kNew, Files().new_db());
    options.rename_file = [&](const fs::path& from, const fs::path& to) -> base::Error {
      // Matches on the destination's name, so only the move into the final place fails, whatever
      // the temporary file is called.
      if (to.filename() == c.failing) return base::Error::New("rename refused");
      fs::rename(from, to);
      return {};
    };
    GeoService service(*db_, data_.string(), std::move(options));
    EXPECT_EQ(service.DownloadGeoLite().message(), c.error);
    // A failed install step is told by the returned error alone: neither "error" nor "done" is
    // sent.
    for (const auto& event : Events()) EXPECT_EQ(event.Phase, "downloading");
    EXPECT_EQ(Read(geoip_ / "GeoLite2-City.mmdb"), *c.database);
    EXPECT_EQ(Read(geoip_ / "VERSION"), kOld);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(geoip_)) names.insert(entry.path().filename());
    // Exactly two names may remain, so the downloaded file and the one prepared for VERSION must
    // both be gone after a failure.
    EXPECT_EQ(names, (std::set<std::string>{"GeoLite2-City.mmdb", "VERSION"}));
  }
}

TEST_F(GeoServiceTest, UninstallMovesEveryFileToTheTrash) {
  const fs::path trash = root_ / "trash";
  fs::create_directories(trash);
  GeoServiceOptions options = Options(kNew);
  // Keeps the real checks of MoveToTrashWith and replaces just the move itself with a rename into
  // a directory the test can inspect.
  options.trash_files = [&](const fs::path& path) {
    return MoveToTrashWith(path, [&](const fs::path& item) -> base::Error {
      fs::rename(item, trash / item.filename());
      return {};
    });
  };
  GeoService service(*db_, data_.string(), std::move(options));
  // With nothing installed the uninstall succeeds and puts nothing into the trash.
  auto nothing = service.UninstallGeoLite();
  EXPECT_FALSE(nothing.error) << nothing.error.message();
  ASSERT_TRUE(nothing.info);
  EXPECT_FALSE(nothing.info->Installed);
  EXPECT_TRUE(fs::is_empty(trash));

  InstallOld();
  Put(geoip_ / "GeoLite2-City.mmdb.tmp", "partial");
  auto removed = service.UninstallGeoLite();
  EXPECT_FALSE(removed.error) << removed.error.message();
  ASSERT_TRUE(removed.info);
  // LatestVersion is empty too, although the lookup would return kNew: the uninstall reports local
  // state only.
  EXPECT_EQ(*removed.info, (GeoVersionInfo{}));
  EXPECT_TRUE(fs::is_empty(geoip_));
  const auto trashed = testing::TreeSnapshot(trash);
  // The files reach the trash as one item: the directory they were set aside in plus its three
  // files makes four entries. The directory sorts first because its path is a prefix of theirs.
  ASSERT_EQ(trashed.size(), 4u);
  EXPECT_THAT(trashed.begin()->first, StartsWith(".uninstall-"));
}

// The geoip directory is a link to a directory elsewhere. The uninstall must stop while preparing
// the directory, before any file is moved or the trash is called, so the files behind the link
// stay.
TEST_F(GeoServiceTest, UninstallThroughALinkTouchesNothing) {
  const fs::path elsewhere = root_ / "elsewhere";
  Put(elsewhere / "GeoLite2-City.mmdb", Files().old_db());
  Put(elsewhere / "VERSION", kOld);
  fs::create_directories(geoip_.parent_path());
  fs::create_directory_symlink(elsewhere, geoip_);
  const auto before = testing::TreeSnapshot(root_);
  bool trashed = false;
  GeoServiceOptions options = Options(kNew);
  options.trash_files = [&](const fs::path&) {
    trashed = true;
    return base::Error{};
  };
  GeoService service(*db_, data_.string(), std::move(options));
  auto result = service.UninstallGeoLite();
  EXPECT_THAT(result.error.message(), StartsWith("准备 GeoIP 运行时目录失败："));
  EXPECT_FALSE(trashed);
  EXPECT_EQ(testing::TreeSnapshot(root_), before);

  // The file step refuses on its own what it finds replaced meanwhile.
  const struct {
    const char* name;
    fs::path database;
    const char* error;
  } cases[] = {
      {"linked directory", geoip_ / "GeoLite2-City.mmdb", "GeoIP 数据库目录必须为实际目录"},
      {"directory as VERSION", root_ / "other" / "GeoLite2-City.mmdb", "GeoIP 数据库产物必须为普通文件"},
  };
  Put(root_ / "other" / "GeoLite2-City.mmdb", "db");
  fs::create_directories(root_ / "other" / "VERSION");
  // A second snapshot is needed because the "other" directory was added after the first.
  const auto kept = testing::TreeSnapshot(root_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::UninstallGeoFiles(c.database, {}, options.trash_files).message(), c.error);
  }
  EXPECT_FALSE(trashed);
  EXPECT_EQ(testing::TreeSnapshot(root_), kept);
}

// The trash refuses; the files go back the last first.
TEST_F(GeoServiceTest, RefusedTrashPutsTheFilesBack) {
  struct Case {
    const char* name;
    base::Error trash_error;
    bool occupy_version;  // something takes VERSION's place meanwhile
    std::string error;
  } cases[] = {
      {"trash error", base::Error::New("trash refused"), false, "卸载 GeoIP 数据库失败：trash refused"},
      {"silent trash", {}, false, "卸载 GeoIP 数据库失败：item was not moved to the system trash"},
      {"occupied", base::Error::New("trash refused"), true,
       "卸载 GeoIP 数据库失败：GeoIP 数据库恢复未完成，保留目录 DIR：trash refused\n恢复 GeoIP "
       "数据库时目标已被占用\nremove DIR: directory not empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The occupied case can leave a set-aside directory and a foreign VERSION, so the whole
    // directory is removed before each round.
    fs::remove_all(geoip_);
    InstallOld();
    Put(geoip_ / "GeoLite2-City.mmdb.tmp", "partial");
    const auto before = testing::TreeSnapshot(geoip_);
    std::vector<std::pair<std::string, std::string>> renames;
    fs::path aside;
    GeoServiceOptions options = Options(kNew);
    options.rename_file = [&](const fs::path& from, const fs::path& to) -> base::Error {
      // Paths are recorded relative to geoip_, which works for both ends because the set-aside
      // directory lies inside it.
      renames.emplace_back(fs::relative(from, geoip_), fs::relative(to, geoip_));
      fs::rename(from, to);
      return {};
    };
    options.trash_files = [&](const fs::path& path) {
      aside = path;
      // VERSION has already been moved aside when the trash is called, so this creates a new file
      // in the free place.
      if (c.occupy_version) Put(geoip_ / "VERSION", "someone else's");
      return c.trash_error;
    };
    GeoService service(*db_, data_.string(), std::move(options));
    auto result = service.UninstallGeoLite();
    std::string error = c.error;
    // The directory's name is known only after the trash was called. It appears twice in the
    // occupied message, hence the loop.
    for (std::size_t at; (at = error.find("DIR")) != std::string::npos;) error.replace(at, 3, aside.string());
    EXPECT_EQ(result.error.message(), error);
    const std::string a = aside.filename();
    // Three moves out and three back make six; an occupied VERSION is not overwritten, which
    // leaves five.
    EXPECT_EQ(renames.size(), c.occupy_version ? 5u : 6u);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"GeoLite2-City.mmdb", a + "/GeoLite2-City.mmdb"},
        {"VERSION", a + "/VERSION"},
        {"GeoLite2-City.mmdb.tmp", a + "/GeoLite2-City.mmdb.tmp"},
        {a + "/GeoLite2-City.mmdb.tmp", "GeoLite2-City.mmdb.tmp"},
    };
    if (!c.occupy_version) expected.push_back({a + "/VERSION", "VERSION"});
    expected.push_back({a + "/GeoLite2-City.mmdb", "GeoLite2-City.mmdb"});
    EXPECT_EQ(renames, expected);
    if (c.occupy_version) {
      // The old VERSION stays in the set-aside directory, so neither it nor the foreign file is
      // lost. That is also why the directory cannot be removed and the error names it.
      EXPECT_EQ(Read(aside / "VERSION"), kOld);
      EXPECT_EQ(Read(geoip_ / "VERSION"), "someone else's");
    } else {
      EXPECT_EQ(testing::TreeSnapshot(geoip_), before);
    }
    ASSERT_TRUE(result.info);
    EXPECT_TRUE(result.info->Installed);
  }
}

}  // namespace
}  // namespace wrenmoor::services
