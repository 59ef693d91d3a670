// The kernel pages' operations against a loopback distribution with a test
// CA: catalog views with inspection and revision recovery, install and
// update jobs polled as copies, the update's swap guard, usage and the
// removal to the trash.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "base/sha256.h"
#include "base/testing/temp_dir.h"
#include "browser/cache.h"
#include "browser/catalog.h"
#include "browser/kernelfiles/revision.h"
#include "browser/legacy_manifest.h"
#include "browser/testing/kernel_hosting.h"
#include "browser/testing/zip_writer.h"
#include "chromium/fingerprint.h"
#include "db/db.h"
#include "db/profiles.h"
#include "services/browser_service.h"
#include "services/kernel_alignment.h"
#include "services/profile_data.h"
#include "services/services_testutil.h"

namespace wrenmoor::services {
namespace {

namespace fs = std::filesystem;
namespace kf = browser::kernelfiles;
using browser::testing::KernelHosting;
using browser::testing::TestRequest;
using browser::testing::TestResponse;
using browser::testing::ZipSpec;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A kernel tree: files by relative path.
using Tree = std::map<std::string, std::string>;

// The batch letter fills the library with 3000 copies of itself, so batches "a" and "b" of one
// major differ in content while both report, for 150, the version 150.0.7000.1.
Tree KernelTree(const std::string& major, const std::string& batch) {
  return {{"larkspire", browser::testing::KernelScriptOf(major, batch)},
          {"lib/libx.so", std::string(3000, batch[0])},
          {"larkspire.version", major + ".0.7000.1\n"}};
}

// Puts everything below one top folder and makes only the program executable. The map keeps paths
// sorted, so the same tree gives the same entries in the same order, which HostKept needs when it
// zips a tree twice.
std::string Zip(const Tree& tree) {
  std::vector<ZipSpec> entries{ZipSpec::Dir("larkspire-linux/")};
  for (const auto& [path, data] : tree) {
    entries.push_back(ZipSpec::File("larkspire-linux/" + path, data, path == "larkspire" ? 0755 : 0644));
  }
  return browser::testing::WriteZip(entries);
}

// The part of the URL that the loopback server matches handlers and recorded requests by. The URL
// must contain "/v1/"; without it substr would throw.
std::string ArchivePath(const kf::LarkspireDownload& row) { return row.url.substr(row.url.find("/v1/")); }

// Launches that only record what they saw, under the kernel lock.
class RecordingLauncher final : public ProfileLauncher {
 public:
  explicit RecordingLauncher(fs::path root) : root_(std::move(root)) {}
  base::Error LaunchLocked(const db::Profile& profile) override {
    // Reads the record of 150 whatever kernel the profile uses. What counts is the moment: the
    // date shows which batch was in place when the launch got through, and 0 means that no record
    // could be read.
    auto record = kf::ReadLarkspireKernelRevision(root_, "150");
    std::lock_guard lock(mu_);
    launches_.push_back(profile.id);
    seen_dates_.push_back(record.has_value() && *record ? (*record)->release_date : 0);
    return {};
  }
  // Returns a copy under the mutex, because launches arrive on other threads while a test reads
  // the list.
  std::vector<std::int64_t> seen_dates() {
    std::lock_guard lock(mu_);
    return seen_dates_;
  }

 private:
  fs::path root_;
  std::mutex mu_;
  std::vector<std::string> launches_;
  std::vector<std::int64_t> seen_dates_;
};

class KernelJobsTest : public ::testing::Test {
 protected:
  // Resolves links in the temporary path first, so that paths below data_ can be compared as text
  // and checks for real directories do not trip over the temporary folder itself.
  KernelJobsTest() : data_(fs::canonical(tmp_.path()) / "data") {
    fs::create_directories(data_);
    auto opened = db::DB::Open(data_.string());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // The old value is kept for the destructor. Pointing the variable into the temporary directory
    // makes removed kernels land in a trash the test can read, not in the user's own.
    saved_xdg_ = xdg ? std::optional<std::string>(xdg) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (fs::path(tmp_.path()) / "xdg").c_str(), 1);
  }
  ~KernelJobsTest() override {
    // The service goes first because it works on *db_, which is closed further down. Threads must
    // be joined before their vector is destroyed, or the program would terminate.
    service_.reset();
    for (auto& t : threads_) t.join();
    (void)db_->Close();
    if (saved_xdg_) {
      ::setenv("XDG_DATA_HOME", saved_xdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

  // Fills in the catalog, clock, runtime, launcher and manifests over whatever options holds, so a
  // test passes only hooks. A non-empty embedded body gives the catalog built-in rows to fall back
  // on.
  void MakeService(BrowserService::Options options = {}, std::string embedded = {}) {
    auto settings = hosting_.Settings(std::move(embedded));
    settings.now = [this] { return clock_.load(); };
    options.kernel_catalog = std::make_shared<browser::KernelCatalog>(settings);
    options.runtime = runtime_;
    options.launcher = launcher_;
    options.now = [this] { return clock_.load(); };
    options.manifests = &manifests_;
    service_ = std::make_unique<BrowserService>(*db_, data_.string(), std::move(options));
  }
  // The load and the store are two steps, which is fine with a single writer: the test's own
  // thread moves the clock, and service threads only read it.
  void Advance(Clock::duration d) { clock_.store(clock_.load() + d); }

  fs::path Root() const { return data_ / "browsers" / "larkspire"; }
  fs::path Dir(const std::string& major) const { return Root() / ("chrome_" + major); }

  // Hosts a tree's archive and returns its row (not listed yet).
  kf::LarkspireDownload Host(const std::string& major, std::int64_t date, const Tree& tree) {
    return hosting_.HostArchive(major, date, "linux", "x64", Zip(tree));
  }
  // The served catalog; the next listing reads it.
  void List(const std::vector<kf::LarkspireDownload>& rows) {
    hosting_.ServeCatalog(rows);
    Advance(6min);
  }
  // An installed kernel as an older program left it: the tree, no record.
  void Plant(const std::string& major, const Tree& tree, const kf::LarkspireDownload* record_of = nullptr) {
    for (const auto& [path, data] : tree) {
      fs::create_directories((Dir(major) / path).parent_path());
      std::ofstream(Dir(major) / path, std::ios::binary) << data;
    }
    fs::permissions(Dir(major) / "larkspire", fs::perms(0755));
    if (record_of) {
      ASSERT_FALSE(kf::WriteLarkspireKernelRevision(Dir(major), *record_of));
    }
  }
  // Holds the archive's answer until the gate opens.
  std::promise<void>& Gate(const kf::LarkspireDownload& row) {
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    browser::testing::HostedFile file;
    file.body = archives_.at(row.url);
    hosting_.server().Handle(ArchivePath(row), [opened, file](const TestRequest& request) {
      opened.wait();
      return browser::testing::ServeHostedFile(request, file);
    });
    gates_.push_back(gate);
    return *gate;
  }
  kf::LarkspireDownload HostKept(const std::string& major, std::int64_t date, const Tree& tree) {
    auto row = Host(major, date, tree);
    archives_[row.url] = Zip(tree);
    return row;
  }
  std::size_t RangeRequests(const kf::LarkspireDownload& row) {
    std::size_t n = 0;
    for (const auto& r : hosting_.server().Requests()) {
      if (r.path == ArchivePath(row) && r.HasHeader("Range")) ++n;
    }
    return n;
  }
  LarkspireInstallJob WaitEnded(const std::string& id) {
    const auto until = Clock::now() + 60s;
    for (;;) {
      auto job = service_->GetLarkspireKernelInstall(id);
      EXPECT_TRUE(job.has_value());
      if (!job.has_value() || job->status != "running" || Clock::now() > until)
        return job.has_value() ? *job : LarkspireInstallJob{};
      std::this_thread::sleep_for(10ms);
    }
  }
  db::Profile User(const std::string& name, std::int64_t major, std::string family = "larkspire") {
    chromium::Fingerprint fp;
    fp.kernel.family = family;
    fp.kernel.major = major;
    db::Profile p{.name = name, .kernel_family = std::move(family)};
    p.fingerprint.json = *chromium::EncodeFingerprint(fp);
    EXPECT_TRUE(db::Profiles(*db_).CreateProfile(p).ok());
    return p;
  }
  void SwitchKernel(db::Profile& p, std::int64_t major) {
    chromium::Fingerprint fp;
    fp.kernel.family = "larkspire";
    fp.kernel.major = major;
    p.fingerprint.json = *chromium::EncodeFingerprint(fp);
    ASSERT_TRUE(db::Profiles(*db_).UpdateProfile(p).ok());
  }
  fs::path DataLockFile(const db::Profile& p) const {
    fs::create_directories(data_ / "processes");
    return data_ / "processes" / (base::Sha256Hex((data_ / "profiles" / p.id).native()) + ".lock");
  }

  // Members are built in this order and destroyed in reverse. data_ needs tmp_, and launcher_
  // calls Root(), which needs data_; the service is declared last so that it goes before what it
  // uses.
  base::testing::TempDir tmp_;
  fs::path data_;
  std::optional<std::string> saved_xdg_;
  std::unique_ptr<db::DB> db_;
  KernelHosting hosting_;
  std::atomic<Clock::time_point> clock_{Clock::now()};
  browser::LegacyManifestCache manifests_;
  std::shared_ptr<testing::FakeRuntime> runtime_ = std::make_shared<testing::FakeRuntime>();
  std::shared_ptr<RecordingLauncher> launcher_ = std::make_shared<RecordingLauncher>(Root());
  std::map<std::string, std::string> archives_;
  std::vector<std::shared_ptr<std::promise<void>>> gates_;
  std::vector<std::thread> threads_;
  std::unique_ptr<BrowserService> service_;
};

// Follows one job from start to end and then checks the refusals that follow an install.
TEST_F(KernelJobsTest, InstallJobsAreSharedPolledAndEndOnce) {
  const auto row = HostKept("150", 20260422, KernelTree("150", "a"));
  List({row});
  MakeService();
  // The closed gate keeps the job in its download, so the second install is sure to meet a running
  // job. Without it the small archive could be finished first, and the call would be refused as
  // already installed.
  auto& gate = Gate(row);
  auto first = service_->InstallLarkspireKernel("150");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->id, first->job_id);
  EXPECT_EQ(first->status, "running");
  EXPECT_EQ(first->phase, "downloading");
  auto choices = service_->GetLarkspireKernelDownloadChoices();
  ASSERT_TRUE(choices);
  EXPECT_EQ(first->total, choices->versions[0].size);
  auto second = service_->InstallLarkspireKernel("150");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  gate.set_value();

  auto done = WaitEnded(first->id);
  EXPECT_EQ(done.status, "done");
  EXPECT_EQ(done.phase, "done");
  EXPECT_EQ(done.error, "");
  EXPECT_FALSE(done.error_i18n);
  ASSERT_TRUE(done.result);
  EXPECT_EQ(done.result->at("version"), "150");
  EXPECT_EQ(done.result->at("binary"), (Dir("150") / "larkspire").string());
  EXPECT_EQ(WaitEnded(first->id).result, done.result);  // the final copy stays

  // "0150" and the empty text fail on their form. 139 is well formed but retired; its error
  // matches the not-in-catalog sentinel, just like 151, which simply has no row.
  struct Refusal {
    const char* version;
    base::Error sentinel;
  } refusals[] = {
      {"150", ErrKernelAlreadyInstalled},     {"151", ErrKernelVersionNotInCatalog},
      {"0150", ErrKernelVersionNotCanonical}, {"139", ErrKernelVersionNotInCatalog},
      {"", ErrKernelVersionNotCanonical},
  };
  for (const auto& r : refusals) {
    auto refused = service_->InstallLarkspireKernel(r.version);
    ASSERT_FALSE(refused) << r.version;
    EXPECT_TRUE(refused.error().Is(r.sentinel)) << r.version << ": " << refused.error().message();
  }
  // The same refusal of 139 also carries its own type, so a caller can tell a retired kernel from
  // one that is merely not listed.
  EXPECT_TRUE(service_->InstallLarkspireKernel("139").error().As<RetiredKernel>());
  EXPECT_TRUE(service_->GetLarkspireKernelInstall("nope").error().Is(ErrKernelInstallJobNotFound));
}

// The row promises an MD5 that the archive does not have, and the SHA-256 is cleared so that no
// other digest is there to compare. The job therefore starts normally and fails only after the
// download.
TEST_F(KernelJobsTest, AFailedJobsCopyDescribesItsError) {
  auto row = HostKept("150", 20260422, KernelTree("150", "a"));
  row.md5 = std::string(32, 'b');
  row.sha256.clear();
  List({row});
  MakeService();
  auto job = service_->InstallLarkspireKernel("150");
  ASSERT_TRUE(job) << job.error().message();
  auto failed = WaitEnded(job->id);
  EXPECT_EQ(failed.status, "error");
  EXPECT_EQ(failed.phase, "error");
  EXPECT_NE(failed.error, "");
  ASSERT_TRUE(failed.error_i18n);
  EXPECT_EQ(failed.error_i18n->Text, failed.error);
  EXPECT_FALSE(failed.result);
  // A failed install must leave nothing at the final path, or the next scan would count the
  // version as installed.
  EXPECT_FALSE(fs::exists(Dir("150")));
}

// Compares the inspected view with the quick one for the same three rows: one not installed, one
// with an older batch and one that is current.
TEST_F(KernelJobsTest, CatalogViewsInspectInstalledRowsInCatalogOrder) {
  const auto a150 = HostKept("150", 20260422, KernelTree("150", "a"));
  const auto a151 = HostKept("151", 20260422, KernelTree("151", "a"));
  const auto b151 = HostKept("151", 20260501, KernelTree("151", "b"));
  const auto c152 = HostKept("152", 20260501, KernelTree("152", "c"));
  Plant("150", KernelTree("150", "a"), &a150);
  // 151 is installed from the batch of 20260422 while the catalog lists the one of 20260501, so
  // this is the row that must offer an update.
  Plant("151", KernelTree("151", "a"), &a151);
  // The row that is not installed comes first on purpose. Inspection visits the rows as 1, 2, 0,
  // yet the results must come back as 152, 151, 150.
  List({c152, b151, a150});
  MakeService();

  auto catalog = service_->GetAvailableLarkspireKernels();
  ASSERT_TRUE(catalog) << catalog.error().message();
  EXPECT_EQ(catalog->installed, (std::vector<std::string>{"150", "151"}));
  EXPECT_EQ(catalog->platform, (std::vector<std::string>{"linux", "amd64"}));
  ASSERT_EQ(catalog->versions.size(), 3u);
  const auto& v152 = catalog->versions[0];
  const auto& v151 = catalog->versions[1];
  const auto& v150 = catalog->versions[2];
  EXPECT_EQ(v152.version, "152");
  EXPECT_FALSE(v152.installed);
  EXPECT_EQ(v152.installed_chromium_version, "");
  EXPECT_EQ(v151.version, "151");
  EXPECT_TRUE(v151.revision_known);
  EXPECT_TRUE(v151.update_available);
  EXPECT_EQ(v151.current_version, "20260422");
  EXPECT_EQ(v151.latest_version, "20260501");
  EXPECT_EQ(v151.installed_chromium_version, "151.0.7000.1");
  EXPECT_EQ(v150.version, "150");
  EXPECT_FALSE(v150.update_available);
  EXPECT_EQ(v150.installed_chromium_version, "150.0.7000.1");
  // Both installed kernels were planted with a record, so no archive had to be compared to find
  // their revision.
  EXPECT_EQ(service_->revision_recoveries(), 0u);

  auto choices = service_->GetLarkspireKernelDownloadChoices();
  ASSERT_TRUE(choices) << choices.error().message();
  ASSERT_EQ(choices->versions.size(), 3u);
  // The quick view knows from the scan that 151 is installed, but without an inspection it cannot
  // say which batch, so its revision fields stay empty.
  EXPECT_TRUE(choices->versions[1].installed);
  EXPECT_FALSE(choices->versions[1].revision_known);
  EXPECT_FALSE(choices->versions[1].update_available);
  EXPECT_EQ(choices->versions[1].current_version, "");
  EXPECT_EQ(choices->versions[1].installed_chromium_version, "");

  // An empty catalog starts no worker.
  hosting_.ServeCatalogBody("[]");
  Advance(6min);
  auto empty = service_->GetAvailableLarkspireKernels();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->versions.empty());
}

// Covers a kernel with a date marker but no revision record, when only the built-in catalog can be
// used.
TEST_F(KernelJobsTest, ABuiltInRowShowsTheMarkersDateAndCannotUpdate) {
  Tree tree = KernelTree("150", "a");
  // The marker's date is shown as the current version, but it is no revision record, so
  // revision_known stays false.
  tree["update_version_key"] = "20260301";
  Plant("150", tree);
  auto embedded = Host("150", 20260422, KernelTree("150", "a"));
  // A body that cannot be parsed makes the catalog fall back to the embedded row, which does not
  // count as coming from the remote catalog.
  hosting_.ServeCatalogBody("not a catalog");
  MakeService({}, KernelHosting::EmbeddedBody({embedded}));
  auto catalog = service_->GetAvailableLarkspireKernels();
  ASSERT_TRUE(catalog) << catalog.error().message();
  ASSERT_EQ(catalog->versions.size(), 1u);
  EXPECT_EQ(catalog->versions[0].current_version, "20260301");
  EXPECT_FALSE(catalog->versions[0].revision_known);
  EXPECT_FALSE(catalog->versions[0].update_available);
  EXPECT_EQ(catalog->versions[0].latest_version, "");
  EXPECT_EQ(service_->revision_recoveries(), 0u);
  // The refusal rests on where the row came from, not on its date: 20260422 is newer than the
  // marker's 20260301, and the update is still turned down.
  auto update = service_->UpdateLarkspireKernel("150");
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().message(), "无法获取最新内核目录，请检查网络后重试更新");
  EXPECT_TRUE(fs::exists(Dir("150") / "larkspire"));
}

TEST_F(KernelJobsTest, ARecoveryRebuildsTheRecordOnce) {
  const auto a = HostKept("150", 20260422, KernelTree("150", "a"));
  Plant("150", KernelTree("150", "a"));
  List({a});
  MakeService();
  auto catalog = service_->GetAvailableLarkspireKernels();
  ASSERT_TRUE(catalog) << catalog.error().message();
  EXPECT_TRUE(catalog->versions[0].revision_known);
  EXPECT_EQ(catalog->versions[0].current_version, "20260422");
  // Reads the disk and not the view, because the recovery must leave a record behind. The second
  // view then finds it, and the recovery count stays at 1.
  auto record = kf::ReadLarkspireKernelRevision(Root(), "150");
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->release_date, 20260422);
  ASSERT_TRUE(service_->GetAvailableLarkspireKernels());
  EXPECT_EQ(service_->revision_recoveries(), 1u);
}

TEST_F(KernelJobsTest, RecoveryOutcomesAreSharedAndRemembered) {
  const auto a = HostKept("150", 20260422, KernelTree("150", "a"));
  Tree changed = KernelTree("150", "a");
  // One file more than the archive holds, so the comparison ends with a clear "no match" and not
  // with a failed download. That outcome is what the service has to remember.
  changed["lib/extra.so"] = "e";  // no batch fits
  Plant("150", changed);
  List({a});
  MakeService();
  // Slow answers, so that the two views overlap.
  browser::testing::HostedFile file{.body = archives_.at(a.url)};
  // The handler keeps its own copy of the file, since the server belongs to the fixture and
  // outlives this test's locals.
  hosting_.server().Handle(ArchivePath(a), [file](const TestRequest& request) {
    std::this_thread::sleep_for(100ms);
    return browser::testing::ServeHostedFile(request, file);
  });

  auto view = [&] { return service_->GetAvailableLarkspireKernels(); };
  // Two views on real threads want the same recovery at the same time. A count of 1 afterwards
  // shows that the second one used the first one's outcome.
  auto first = std::async(std::launch::async, view);
  auto second = std::async(std::launch::async, view);
  for (auto* f : {&first, &second}) {
    auto catalog = f->get();
    ASSERT_TRUE(catalog) << catalog.error().message();
    EXPECT_FALSE(catalog->versions[0].revision_known);
  }
  EXPECT_EQ(service_->revision_recoveries(), 1u);
  EXPECT_GT(RangeRequests(a), 0u);

  // After 4:00 the "no match" still holds and the count stays at 1; another 61 seconds make 5:01,
  // and the next view tries again.
  Advance(4min);
  ASSERT_TRUE(view());
  EXPECT_EQ(service_->revision_recoveries(), 1u);
  Advance(61s);
  ASSERT_TRUE(view());
  EXPECT_EQ(service_->revision_recoveries(), 2u);

  // Another directory in its place is tried at once.
  fs::rename(Dir("150"), Root() / "old");
  Plant("150", changed);
  ASSERT_TRUE(view());
  EXPECT_EQ(service_->revision_recoveries(), 3u);
}

// A recovery that failed to read the archive is forgotten much sooner than a clear "no match": at
// 29 seconds nothing is requested, at 31 seconds the archive is asked for again.
TEST_F(KernelJobsTest, AFailedRecoveryIsTriedAgainAfterThirtySeconds) {
  const auto a = HostKept("150", 20260422, KernelTree("150", "a"));
  Plant("150", KernelTree("150", "a"));
  List({a});
  MakeService();
  hosting_.server().Handle(ArchivePath(a), [](const TestRequest&) { return TestResponse::Status(500); });
  auto requests = [&] { return hosting_.server().RequestCount(ArchivePath(a)); };

  ASSERT_TRUE(service_->GetAvailableLarkspireKernels());
  // One recovery may send more than one request, so the later checks compare with this number and
  // not with 1. The views themselves succeed although the recovery failed.
  const std::size_t after_first = requests();
  EXPECT_GT(after_first, 0u);
  Advance(29s);
  ASSERT_TRUE(service_->GetAvailableLarkspireKernels());
  EXPECT_EQ(requests(), after_first);
  Advance(2s);
  ASSERT_TRUE(service_->GetAvailableLarkspireKernels());
  EXPECT_GT(requests(), after_first);
  EXPECT_EQ(service_->revision_recoveries(), 2u);
}

TEST_F(KernelJobsTest, UsageAndRemovalFollowTheConfirmation) {
  const auto a = Host("150", 20260422, KernelTree("150", "a"));
  MakeService();
  db::Profile u1 = User("one", 150);
  db::Profile u2 = User("two", 150);
  User("other major", 151);
  User("other family", 150, "otherkernel");
  struct Case {
    const char* what;
    std::vector<std::string> confirmed;
    bool exact;
    bool removed;
  } cases[] = {
      {"exactly the users, exact", {u2.id, u1.id}, true, true},
      {"duplicates count once", {u1.id, u2.id, u1.id}, true, true},
      {"more than the users, GUI", {u1.id, u2.id, "someone"}, false, true},
      {"more than the users, exact", {u1.id, u2.id, "someone"}, true, false},
      {"fewer than the users", {u1.id}, false, false},
  };
  for (const auto& c : cases) {
    if (!fs::exists(Dir("150"))) Plant("150", KernelTree("150", "a"), &a);
    auto result = service_->UninstallLarkspireKernelMatching("150", c.confirmed, c.exact);
    ASSERT_TRUE(result) << c.what << ": " << result.error().message();
    EXPECT_EQ(result->removed, c.removed) << c.what;
    EXPECT_EQ(fs::exists(Dir("150")), !c.removed) << c.what;
    ASSERT_EQ(result->usage.profiles.size(), 2u) << c.what;
    EXPECT_EQ(result->usage.profiles[0].id, u1.id) << c.what;
    EXPECT_EQ(result->usage.profiles[0].display_id, u1.display_id) << c.what;
    EXPECT_EQ(result->usage.profiles[1].name, "two") << c.what;
  }

  // The users change after the question: the removal asks again.
  auto usage = service_->GetLarkspireKernelUsage("150");
  ASSERT_TRUE(usage) << usage.error().message();
  std::vector<std::string> confirmed;
  for (const auto& p : usage->profiles) confirmed.push_back(p.id);
  db::Profile late = User("late", 151);
  SwitchKernel(late, 150);
  auto asked = service_->UninstallLarkspireKernel("150", confirmed);
  ASSERT_TRUE(asked);
  EXPECT_FALSE(asked->removed);
  EXPECT_EQ(asked->usage.profiles.size(), 3u);
  EXPECT_TRUE(fs::exists(Dir("150")));

  // Nobody uses 151: removed with no confirmation; the trash keeps it.
  Plant("151", KernelTree("151", "a"));
  ASSERT_FALSE(db::Profiles(*db_).DeleteProfile(late.id));
  auto all = db::Profiles(*db_).ListProfiles();
  ASSERT_TRUE(all);
  for (auto& p : *all) {
    if (p.name == "other major") {
      ASSERT_FALSE(db::Profiles(*db_).DeleteProfile(p.id));
    }
  }
  auto removed = service_->UninstallLarkspireKernelMatching("151", {}, true);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(removed->removed);
  const fs::path trash = fs::path(tmp_.path()) / "xdg" / "Trash";
  EXPECT_TRUE(fs::exists(trash / "files" / "chrome_151" / "larkspire"));
  std::ifstream info(trash / "info" / "chrome_151.trashinfo");
  std::string text((std::istreambuf_iterator<char>(info)), {});
  EXPECT_NE(text.find("Path=" + Dir("151").string() + "\n"), std::string::npos) << text;
}

// Places a finished install exactly between the first check and the one made under the job lock.
TEST_F(KernelJobsTest, AnInstallFinishedBetweenTheTwoTableChecksIsNotStartedAgain) {
  const auto row = HostKept("150", 20260422, KernelTree("150", "a"));
  MakeService();
  Advance(6min);
  // Another installer finishes while the catalog is read, after the first
  // look at the installed kernels.
  const std::string body = KernelHosting::ServiceBody({row});
  // The catalog request is the one step that is sure to lie between the two checks, so planting
  // the kernel in its handler needs no timing. The exists check keeps a repeated request from
  // writing the tree again.
  hosting_.server().Handle("/v1/kernels", [this, body](const TestRequest&) {
    if (!fs::exists(Dir("150"))) Plant("150", KernelTree("150", "a"));
    TestResponse r;
    r.body = body;
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
  });
  auto refused = service_->InstallLarkspireKernel("150");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrKernelAlreadyInstalled)) << refused.error().message();
  // No request for the archive shows that the refusal came before a job was started, not from
  // within one.
  EXPECT_EQ(hosting_.server().RequestCount(ArchivePath(row)), 0u);
}

// A recovery and an install of the same version must not work on one directory together, while
// other versions stay free.
TEST_F(KernelJobsTest, ARecoveryIsRefusedWhileItsVersionsInstallJobRuns) {
  const auto row = HostKept("150", 20260422, KernelTree("150", "a"));
  List({row});
  MakeService();
  // Keeps the job for 150 running until the gate opens, so the refusal does not depend on how fast
  // the download is.
  auto& gate = Gate(row);
  auto job = service_->InstallLarkspireKernel("150");
  ASSERT_TRUE(job) << job.error().message();
  auto refused = service_->GuardLarkspireKernelRevision("150");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrKernelInstalling));
  // The refusal gave the kernel lock back; another version's recovery may run.
  ASSERT_TRUE(service_->TryLockKernel());
  service_->UnlockKernel();
  auto other = service_->GuardLarkspireKernelRevision("151");
  ASSERT_TRUE(other) << other.error().message();
  (*other)();
  gate.set_value();
  EXPECT_EQ(WaitEnded(job->id).status, "done");
  // The same call as the refused one. Now that the job has ended, its entry in the table must no
  // longer stand in the way.
  auto after = service_->GuardLarkspireKernelRevision("150");
  ASSERT_TRUE(after) << after.error().message();
  (*after)();
}

// Goes through four separate reasons to refuse a removal: a running browser, a foreign lock on the
// profile's data, a setup in progress and an install job.
TEST_F(KernelJobsTest, ARunningUserOrAnInstallRefusesTheRemoval) {
  MakeService();
  Plant("150", KernelTree("150", "a"));
  db::Profile user = User("busy", 150);
  // Taken before the refusals and compared after them, to show that none of them changed anything
  // below the kernel root.
  const auto before = testing::TreeSnapshot(Root());

  runtime_->Run(user.id);
  auto refused = service_->UninstallLarkspireKernel("150", std::vector<std::string>{user.id});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrKernelInUse));
  EXPECT_EQ(refused.error().message(), ErrKernelInUse.message() + "：busy");
  // From here on the runtime reports nothing as running, so the next refusals can come only from
  // the lock files.
  runtime_->Exit({.profile_id = user.id});

  // A browser outside the runtime holds the profile's data.
  fs::create_directories(data_ / "profiles" / user.id);
  {
    testing::LockHolder holder;
    // The usage view must look at this lock as well, which is why it reports the profile as
    // running although the runtime knows of no browser.
    ASSERT_TRUE(holder.Start(DataLockFile(user).string()));
    auto held = service_->UninstallLarkspireKernel("150", std::vector<std::string>{user.id});
    ASSERT_FALSE(held);
    EXPECT_TRUE(held.error().Is(ErrKernelInUse));
    auto usage = service_->GetLarkspireKernelUsage("150");
    ASSERT_TRUE(usage);
    EXPECT_TRUE(usage->profiles[0].running);
  }
  // Another task sets the profile up.
  {
    testing::LockHolder holder;
    // A held setup lock does not mean that the kernel is in use, so the error says that the
    // profile is being set up and asks for another try.
    ASSERT_TRUE(holder.Start((data_ / "profiles" / ("." + user.id + ".setup.lock")).string()));
    auto setting_up = service_->UninstallLarkspireKernel("150", std::vector<std::string>{user.id});
    ASSERT_FALSE(setting_up);
    EXPECT_TRUE(
        setting_up.error().message().starts_with("检查 Profile busy 的运行状态：Profile 正在初始化，稍后重试："))
        << setting_up.error().message();
  }
  EXPECT_EQ(testing::TreeSnapshot(Root()), before);

  // An install job of the version.
  const auto row = HostKept("152", 20260422, KernelTree("152", "a"));
  List({row});
  auto& gate = Gate(row);
  auto job = service_->InstallLarkspireKernel("152");
  ASSERT_TRUE(job) << job.error().message();
  // 152 is not on disk yet while its archive is held back. The answer must be "installing" and not
  // "not installed", so the running job has to be looked at first.
  EXPECT_TRUE(service_->UninstallLarkspireKernel("152", {}).error().Is(ErrKernelInstalling));
  gate.set_value();
  EXPECT_EQ(WaitEnded(job->id).status, "done");
}

TEST_F(KernelJobsTest, RemovalRefusesBadInputAndChangedDirectories) {
  MakeService();
  struct Case {
    const char* version;
    std::string error;
  } bad[] = {
      {"0150", ErrKernelVersionNotCanonical.message()},
      {"abc", ErrKernelVersionNotCanonical.message()},
      {"150", ErrKernelNotInstalled.message()},
  };
  // The first two fail on their form before the disk matters; 150 is well formed and fails because
  // nothing is installed.
  for (const auto& c : bad) {
    auto r = service_->UninstallLarkspireKernel(c.version, {});
    ASSERT_FALSE(r) << c.version;
    EXPECT_EQ(r.error().message(), c.error) << c.version;
  }
  EXPECT_TRUE(service_->UninstallLarkspireKernel("139", {}).error().As<RetiredKernel>());
  EXPECT_TRUE(service_->GetLarkspireKernelUsage("150").error().Is(ErrKernelNotInstalled));

  // A kernel root that is a link.
  const fs::path elsewhere = fs::path(tmp_.path()) / "elsewhere";
  // The link's target does contain a chrome_150, so the removal can fail only because the root
  // itself is a link.
  fs::create_directories(elsewhere / "chrome_150");
  fs::create_directories(data_ / "browsers");
  fs::create_directory_symlink(elsewhere, Root());
  EXPECT_EQ(service_->UninstallLarkspireKernel("150", {}).error().message(), "内核目录必须是实际目录，不能是符号链接");
  fs::remove(Root());

  // Each swap leaves a directory with the expected path but another identity, just before the move
  // to the trash. A check by path alone would not notice and would remove the wrong directory.
  struct Swap {
    const char* what;
    std::function<void()> swap;
    std::string error;
  } swaps[] = {
      {"the version directory",
       [&] {
         fs::rename(Dir("150"), Root() / "moved");
         fs::create_directory(Dir("150"));
       },
       "内核安装目录在检查期间发生变化，请重试"},
      {"the kernel root",
       [&] {
         fs::rename(Root(), data_ / "browsers" / "moved");
         fs::create_directories(Dir("150"));
       },
       "内核目录在检查期间发生变化，请重试"},
  };
  for (const auto& s : swaps) {
    fs::remove_all(data_ / "browsers");
    Plant("150", KernelTree("150", "a"));
    bool swapped = false;
    // The old service goes before the new one is built; its hook refers to the swapped flag of the
    // round before, which no longer exists.
    service_.reset();
    MakeService({.before_kernel_trash = [&] {
      // exchange returns the old value, so only the first call swaps. A second run would try to
      // move the directory onto the one already moved away.
      if (!std::exchange(swapped, true)) s.swap();
    }});
    auto r = service_->UninstallLarkspireKernel("150", {});
    ASSERT_FALSE(r) << s.what;
    EXPECT_EQ(r.error().message(), "将 Larkspire 150 内核移至系统回收站：" + s.error) << s.what;
    // The directory that took the place must stay where it is, since nobody agreed to remove that
    // one.
    EXPECT_TRUE(fs::exists(Dir("150"))) << s.what;
  }
}

// Updates 150 from batch a to batch b and starts a launch in the middle of the swap. The launch
// has to wait and then find the new batch.
TEST_F(KernelJobsTest, AnUpdateSwapsInTheNewerBatchWhileALaunchWaits) {
  const auto a = HostKept("150", 20260422, KernelTree("150", "a"));
  const auto b = HostKept("150", 20260501, KernelTree("150", "b"));
  Plant("150", KernelTree("150", "a"), &a);
  List({b});
  db::Profile user = User("user", 150);
  // Atomic, because the hook writes them on the job's task while the test body reads them on its
  // own thread.
  std::atomic<bool> setup_held{false};
  // Starts at 99 so that the later check for 0 can pass only if the hook has really run.
  std::atomic<std::size_t> launched_during_swap{99};
  MakeService({.kernel_update_guarded = [&] {
    // The launch needs the kernel lock that the guard holds, so it gets a thread of its own;
    // called directly in the hook it would block the very job that must release the lock.
    threads_.emplace_back([&] { EXPECT_FALSE(service_->LaunchProfile(user.id)); });
    // Gives the launch time to reach the lock. If the lock did not hold it back, the launcher
    // would already have recorded it.
    std::this_thread::sleep_for(200ms);
    launched_during_swap = launcher_->seen_dates().size();
    // Trying to take the user's setup lock must fail while the guard is held. If it is gained
    // after all, it is given back at once so that the launch can go on.
    auto setup = browser::LockLarkspireRuntimeSetup(data_ / "profiles" / ("." + user.id + ".setup.lock"));
    setup_held = !setup.has_value();
    if (setup.has_value()) (*setup)();
  }});
  auto catalog = service_->GetAvailableLarkspireKernels();
  ASSERT_TRUE(catalog) << catalog.error().message();
  EXPECT_TRUE(catalog->versions[0].update_available);

  // Holds the download back, so that the second update and the removal both meet a running job.
  auto& gate = Gate(b);
  auto job = service_->UpdateLarkspireKernel("150");
  ASSERT_TRUE(job) << job.error().message();
  auto again = service_->UpdateLarkspireKernel("150");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->id, job->id);
  EXPECT_TRUE(service_->UninstallLarkspireKernel("150", {}).error().Is(ErrKernelInstalling));
  gate.set_value();
  auto done = WaitEnded(job->id);
  ASSERT_EQ(done.status, "done") << done.error;
  // The launch ends only after the swap has released its locks, so it is joined before the
  // launcher's list is read. The vector is cleared because the destructor joins whatever it still
  // holds.
  for (auto& t : threads_) t.join();
  threads_.clear();
  EXPECT_EQ(launched_during_swap.load(), 0u);
  EXPECT_TRUE(setup_held.load());
  // A single launch that saw 20260501: it ran once, and only after the new batch and its record
  // were in place.
  EXPECT_EQ(launcher_->seen_dates(), (std::vector<std::int64_t>{20260501}));
  auto record = kf::ReadLarkspireKernelRevision(Root(), "150");
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->release_date, 20260501);

  auto newest = service_->UpdateLarkspireKernel("150");
  ASSERT_FALSE(newest);
  EXPECT_EQ(newest.error().message(), "该 Larkspire 内核已是最新修订，无需更新");
  // The kernel is already the newest here, but the check for running users comes before the one
  // for the revision, so the error names the user.
  runtime_->Run(user.id);
  auto busy = service_->UpdateLarkspireKernel("150");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(ErrKernelInUseForUpdate));
  EXPECT_EQ(busy.error().message(), ErrKernelInUseForUpdate.message() + "：user");
  EXPECT_TRUE(service_->UpdateLarkspireKernel("151").error().Is(ErrKernelNotInstalled));
  EXPECT_TRUE(service_->UpdateLarkspireKernel("+150").error().Is(ErrKernelVersionNotCanonical));
}

TEST_F(KernelJobsTest, TheSwapGuardReleasesOnceOnAnyThread) {
  MakeService();
  Plant("150", KernelTree("150", "a"));
  db::Profile user = User("user", 150);
  auto release = service_->GuardLarkspireKernelUpdate("150");
  ASSERT_TRUE(release) << release.error().message();
  EXPECT_FALSE(service_->TryLockKernel());
  // The installer may release on another thread than the one that took the guard, so the kernel
  // lock must not be tied to a thread. The second call, made here, must do nothing.
  std::thread([&] { (*release)(); }).join();
  (*release)();
  ASSERT_TRUE(service_->TryLockKernel());
  EXPECT_FALSE(service_->TryLockKernel());  // released once, not twice
  service_->UnlockKernel();

  runtime_->Run(user.id);
  auto refused = service_->GuardLarkspireKernelUpdate("150");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrKernelInUseForUpdate));
  EXPECT_TRUE(service_->GuardLarkspireKernelUpdate("151").error().Is(ErrKernelNotInstalled));
  // Both refusals before this, for a running user and for a missing kernel, must have given the
  // kernel lock back.
  ASSERT_TRUE(service_->TryLockKernel());
  service_->UnlockKernel();
}

TEST_F(KernelJobsTest, TheKernelFolderOpensOnlyOnAReadyDesktop) {
  MakeService();
  // Without an opener the desktop counts as not ready. The missing folder is still reported first,
  // because the directory is checked before the opener is asked.
  SetSystemDirectoryOpener(nullptr);
  EXPECT_TRUE(service_->OpenLarkspireKernelDirectory().message().starts_with("内核安装目录不存在，请先安装内核："));
  fs::create_directories(Root());
  EXPECT_EQ(service_->OpenLarkspireKernelDirectory().message(), "打开内核安装目录：desktop application is not ready");
  std::vector<fs::path> opened;
  SetSystemDirectoryOpener([&](const fs::path& path) {
    opened.push_back(path);
    return base::Error{};
  });
  EXPECT_FALSE(service_->OpenLarkspireKernelDirectory());
  EXPECT_EQ(opened, (std::vector<fs::path>{Root()}));
  // The root now links to a real directory, and it is still refused: opening it would show a
  // folder other than the kernel root.
  fs::remove(Root());
  fs::create_directory_symlink(data_, Root());
  EXPECT_EQ(service_->OpenLarkspireKernelDirectory().message(), "内核安装目录不可用：路径必须是实际目录");
  // The opener is set outside the service and refers to a local list, so it is taken away before
  // that list goes.
  SetSystemDirectoryOpener(nullptr);
}

}  // namespace
}  // namespace wrenmoor::services
