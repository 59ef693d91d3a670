#include "browser/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "browser/kernelfiles/revision.h"
#include "browser/testing/kernel_hosting.h"
#include "browser/testing/zip_writer.h"

namespace wrenmoor::browser {
namespace {

namespace fs = std::filesystem;
using kernelfiles::LarkspireDownload;
using ::testing::HasSubstr;
using testing::KernelHosting;
using testing::TestRequest;
using testing::TestResponse;
using testing::ZipSpec;

testing::HostedFile Hosted(const std::string& body) {
  testing::HostedFile file;
  file.body = body;
  return file;
}

// Both executables are stored with mode 0644 on purpose: the install test expects 0755 on disk, so
// the execute bits must come from the installer and not from the archive. The link and the
// 300000-byte library cover symlink unpacking and a file of some size.
std::string KernelZipWith(const std::string& executable) {
  return testing::WriteZip({
      ZipSpec::Dir("larkspire-linux/"),
      ZipSpec::File("larkspire-linux/larkspire", executable, 0644),
      ZipSpec::File("larkspire-linux/chrome_crashpad_handler", "crashpad", 0644),
      ZipSpec::File("larkspire-linux/lib/libx.so", std::string(300000, 'x'), 0644),
      ZipSpec::Link("larkspire-linux/current", "lib"),
  });
}

// The marker ends up in the text of the executable, which is how Installed() can tell "old" from
// "new" after an update.
std::string KernelZip(const std::string& marker = "kernel-a") {
  return KernelZipWith(testing::KernelScriptOf("150", marker));
}

// Kernels that do not prove themselves at "--version", with the cause the
// refusal names.
struct UnprovenKernel {
  const char* what;
  std::string executable;
  // Matched as a substring, since the refusal puts a common prefix in front of the cause.
  const char* cause;
};
std::vector<UnprovenKernel> UnprovenKernels() {
  return {
      {"exits 1", testing::KernelScript("Larkspire 150.0.7000.1", 1, "new"), "--version 以状态 1 退出"},
      {"reports another major", testing::KernelScript("Larkspire 151.0.7000.1", 0, "new"),
       "--version 没有报告 150 的完整版本"},
      {"says nothing", testing::KernelScript("", 0, "new"), "--version 没有报告 150 的完整版本"},
      {"cannot be run",
       "\x7f"
       "ELF new",
       "运行 --version："},
  };
}

class InstallTest : public ::testing::Test {
 protected:
  // The root is only named here, not created; the first install has to create it along with its
  // parents.
  void SetUp() override { root_ = hosting_.dir() / "browsers" / "larkspire"; }

  // Hosts an archive and lists it (embedded shape, from the service).
  LarkspireDownload Publish(std::string bytes, std::int64_t date = 20260422, bool exact_size = true,
                            testing::HostedFile file = {}) {
    // With exact_size false the row carries size 0, and the installer must learn the length from a
    // HEAD request. Rows accumulate in rows_ across calls, so a test that wants this archive to be
    // the sole entry clears rows_ first.
    LarkspireDownload row = hosting_.HostArchive("150", date, "linux", "x64", std::move(bytes), exact_size, true, file);
    rows_.push_back(row);
    hosting_.ServeCatalogBody(KernelHosting::EmbeddedBody(rows_));
    clock_ += std::chrono::minutes(6);  // the next listing reads the new catalog
    return row;
  }
  std::string ArchivePath(const LarkspireDownload& row) const { return row.url.substr(row.url.find("/v1/")); }
  // Staging directories start with ".chrome_", while an installed kernel is "chrome_150" without
  // the dot and is not counted. A root that was never created counts as having no staging, as
  // iterating over it would throw.
  bool StagingLeft() const {
    if (!fs::exists(root_)) return false;
    for (const auto& e : fs::directory_iterator(root_)) {
      if (e.path().filename().string().starts_with(".chrome_")) return true;
    }
    return false;
  }

  static KernelDistributionSettings Clocked(KernelDistributionSettings settings,
                                            std::chrono::steady_clock::time_point* clock) {
    // Captures the pointer and not the time, so each later change to clock_ is seen by the
    // catalog. The clock must therefore outlive the catalog.
    settings.now = [clock] { return *clock; };
    return settings;
  }

  KernelHosting hosting_;
  // Declared before catalog_, which holds a pointer to it: members are built in this order and
  // destroyed in reverse. Moving it by hand expires the cached listing without any sleeping.
  std::chrono::steady_clock::time_point clock_ = std::chrono::steady_clock::now();
  KernelCatalog catalog_{Clocked(hosting_.Settings(), &clock_)};
  // Keeps a reference to catalog_, so it has to stay declared after it.
  KernelInstaller installer_{catalog_};
  fs::path root_;
  std::vector<LarkspireDownload> rows_;
};

TEST_F(InstallTest, InstallsReportsProgressAndRefusesASecondInstall) {
  const LarkspireDownload row = Publish(KernelZip());
  std::vector<LarkspireInstallProgress> reports;
  auto exe = installer_.Install(
      base::CancelToken::Never(), root_, [&](const auto& p) { reports.push_back(p); }, row);
  ASSERT_TRUE(exe) << exe.error().message();
  // The returned path is the resolved one, so the expectation needs canonical() in case the
  // temporary directory itself lies behind a link.
  EXPECT_EQ(*exe, fs::canonical(root_) / "chrome_150/larkspire");
  EXPECT_EQ(static_cast<unsigned>(fs::status(*exe).permissions()), 0755u);
  EXPECT_EQ(static_cast<unsigned>(fs::status(root_ / "chrome_150/chrome_crashpad_handler").permissions()), 0755u);
  EXPECT_EQ(fs::read_symlink(root_ / "chrome_150/current"), "lib");
  auto record = kernelfiles::ReadLarkspireKernelRevision(root_, "150");
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->release_date, 20260422);
  EXPECT_EQ((*record)->sha256, row.sha256);
  EXPECT_FALSE(StagingLeft());

  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports.front().phase, "downloading");
  EXPECT_EQ(reports.front().received, 0);
  EXPECT_EQ(reports.front().total, row.size);
  std::vector<std::string> phases;
  for (const auto& p : reports) {
    // Folds runs of equal phases into one entry: downloading, downloading, verifying becomes
    // downloading, verifying. A phase that came back later would be appended again, so the
    // comparison below checks the order as well as the set.
    if (phases.empty() || phases.back() != p.phase) phases.push_back(p.phase);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "verifying", "extracting", "installing"}));
  // The last report is from "installing", so this also checks that the byte counts of earlier
  // phases are carried forward and not reset.
  EXPECT_EQ(reports.back().received, row.size);
  EXPECT_EQ(reports.back().extract_received, reports.back().extract_total);

  const auto requests = hosting_.server().Requests();
  const auto& get = requests.back();
  EXPECT_EQ(get.method, "GET");
  // Asking for identity keeps the transferred bytes equal to the stored archive, which is what the
  // catalog's size and digests describe.
  EXPECT_EQ(get.Header("Accept-Encoding"), "identity");

  // An unchanged request count shows that the refusal for an existing kernel comes before the
  // archive is contacted again.
  const std::size_t before = hosting_.server().TotalRequests();
  EXPECT_EQ(installer_.Install(base::CancelToken::Never(), root_, nullptr, row).error().message(),
            "Larkspire 内核已存在，不覆盖");
  EXPECT_EQ(hosting_.server().TotalRequests(), before);
}

// Each case spoils one property of an otherwise correct exchange and expects one exact message.
// Hosting, catalog and root are new for each case, so no cached listing or leftover directory
// carries over.
TEST_F(InstallTest, LengthAndDigestFailuresLeaveNothingBehind) {
  const std::string zip = KernelZip();
  struct Case {
    const char* what;
    std::function<TestResponse(const TestRequest&, const testing::HostedFile&)> serve;
    // Whether the catalog row states the size. When it does not, HEAD is the only source for it,
    // which is why the missing length case sets this to false.
    bool exact_size;
    const char* message;
  };
  // Builds a handler that first answers correctly and then applies one change. The change is
  // captured by value because the parameter is gone by the time the server calls the handler.
  auto with = [](auto change) {
    return [change](const TestRequest& r, const testing::HostedFile& f) {
      TestResponse resp = testing::ServeHostedFile(r, f);
      change(r, resp);
      return resp;
    };
  };
  const std::vector<Case> cases = {
      {"HEAD gzip", with([](const TestRequest& r, TestResponse& resp) {
         if (r.method == "HEAD") resp.headers.emplace_back("Content-Encoding", "gzip");
       }),
       true, "Larkspire 安装包使用了非预期的传输编码"},
      {"HEAD without length", with([](const TestRequest& r, TestResponse& resp) {
         if (r.method == "HEAD") resp.content_length = TestResponse::kNoLength;
       }),
       false, "Larkspire 安装包没有可信的精确大小，或与下载目录不一致"},
      {"HEAD of another length", with([](const TestRequest& r, TestResponse& resp) {
         if (r.method == "HEAD") resp.content_length = 5;
       }),
       true, "Larkspire 安装包没有可信的精确大小，或与下载目录不一致"},
      {"HEAD status", with([](const TestRequest& r, TestResponse& resp) {
         if (r.method == "HEAD") resp.status = 403;
       }),
       true, "读取 Larkspire 安装包大小：HTTP 403"},
      {"GET status", with([](const TestRequest& r, TestResponse& resp) {
         if (r.method == "GET") resp.status = 500;
       }),
       true, "下载 Larkspire 内核：HTTP 500"},
      {"GET declares another length", with([](const TestRequest& r, TestResponse& resp) {
         // Here the declared length alone is wrong, one byte below the catalog size, so the
         // mismatch can be seen from the headers.
         if (r.method == "GET") resp.content_length = static_cast<std::int64_t>(resp.body.size()) - 1;
       }),
       true, "Larkspire 安装包大小与下载目录不一致"},
      {"GET sends more", with([](const TestRequest& r, TestResponse& resp) {
         if (r.method == "GET") {
           // Five extra bytes with no declared length: nothing in the headers gives the excess
           // away, so the installer has to count what it receives. The next case does the same
           // with one byte too few.
           resp.body += "extra";
           resp.content_length = TestResponse::kNoLength;
         }
       }),
       true, "Larkspire 安装包大小与下载目录不一致"},
      {"GET sends fewer", with([](const TestRequest& r, TestResponse& resp) {
         if (r.method == "GET") {
           resp.body.pop_back();
           resp.content_length = TestResponse::kNoLength;
         }
       }),
       true, "Larkspire 安装包大小与下载目录不一致"},
      {"MD5 differs", with([](const TestRequest& r, TestResponse& resp) {
         // Flipping one bit of the last byte keeps the length right, so the size checks pass and
         // the digest has to catch it. Both digests are now wrong, and the message shows that MD5
         // is reported first.
         if (r.method == "GET") resp.body.back() ^= 1;
       }),
       true, "Larkspire 安装包 MD5 完整性校验失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KernelHosting hosting;
    const fs::path root = hosting.dir() / "root";
    LarkspireDownload row = hosting.HostArchive("150", 20260422, "linux", "x64", zip, c.exact_size);
    testing::HostedFile file{zip, "\"v1\"", "", false, false};
    // Takes the place of the plain handler for this archive, for HEAD and GET alike, so each case
    // picks the method it changes.
    hosting.server().Handle(row.url.substr(row.url.find("/v1/")),
                            [&, file](const TestRequest& r) { return c.serve(r, file); });
    hosting.ServeCatalogBody(KernelHosting::EmbeddedBody({row}));
    KernelCatalog catalog(hosting.Settings());
    KernelInstaller installer(catalog);
    auto exe = installer.Install(base::CancelToken::Never(), root, nullptr, row);
    ASSERT_FALSE(exe);
    EXPECT_EQ(exe.error().message(), c.message);
    EXPECT_FALSE(fs::exists(root / "chrome_150"));
    // Counts entries of any name, which is stricter than StagingLeft(). The iterator throws on a
    // missing directory, so the root itself is expected to remain.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 0);
  }
}

TEST_F(InstallTest, SizeFromHeadDigestCaseAndShaMismatch) {
  const std::string zip = KernelZip();
  // A row without a size takes it from HEAD; a GET without a length is fine.
  LarkspireDownload row = Publish(zip, 20260422, false);
  EXPECT_EQ(row.size, 0);
  ASSERT_TRUE(installer_.Install(base::CancelToken::Never(), root_, nullptr, row));

  LarkspireDownload lower = row;
  // Rows are compared field by field with case mattering, so a lowercased MD5 no longer matches
  // the catalog. The kernel is already installed at this point, yet the error is about the
  // catalog: the row is looked up before the target is checked.
  lower.md5 = base::ToLower(lower.md5);
  EXPECT_EQ(installer_.Install(base::CancelToken::Never(), root_, nullptr, lower).error().message(),
            "Wrenmoor 下载目录没有这个 Larkspire 安装包");

  KernelHosting hosting;
  LarkspireDownload bad = hosting.HostArchive("151", 20260422, "linux", "x64", zip);
  // Changed before the catalog is served, so request and listing agree and the lookup succeeds.
  // MD5 still matches the archive, which leaves SHA-256 as the check that fails. The script inside
  // reports 150 for a row of 151, but the digest failure ends the install before the version is
  // asked for.
  bad.sha256 = std::string(64, '0');
  hosting.ServeCatalogBody(KernelHosting::EmbeddedBody({bad}));
  KernelCatalog catalog(hosting.Settings());
  KernelInstaller installer(catalog);
  EXPECT_EQ(installer.Install(base::CancelToken::Never(), hosting.dir() / "r", nullptr, bad).error().message(),
            "Larkspire 安装包 SHA256 完整性校验失败");
  EXPECT_EQ(std::distance(fs::directory_iterator(hosting.dir() / "r"), fs::directory_iterator()), 0);
}

TEST_F(InstallTest, CancelDuringExtractionLeavesNoStagingAndNoTarget) {
  const LarkspireDownload row = Publish(KernelZip());
  base::CancelToken ctx;
  auto exe = installer_.Install(
      ctx, root_,
      [&](const auto& p) {
        // Cancels from inside the progress callback, at a point where the staging directory holds
        // a verified archive, so the cleanup has real content to remove.
        if (p.phase == "extracting") ctx.Cancel();
      },
      row);
  ASSERT_FALSE(exe);
  EXPECT_THAT(exe.error().message(), HasSubstr("context canceled"));
  EXPECT_TRUE(exe.error().Is(base::ErrCanceled));
  EXPECT_FALSE(StagingLeft());
  EXPECT_FALSE(fs::exists(root_ / "chrome_150"));
}

TEST_F(InstallTest, ASecondInstallOfOneMajorFailsBeforeAnyRequest) {
  const std::string zip = KernelZip();
  LarkspireDownload row = Publish(zip);
  // Set on the server's side and polled by the test, hence atomic.
  std::atomic<bool> downloading{false};
  hosting_.server().Handle(ArchivePath(row), [&, zip](const TestRequest& r) {
    TestResponse resp = testing::ServeHostedFile(r, Hosted(zip));
    if (r.method == "GET") {
      resp.stall_after = 10;
      // Once the GET arrives, the first install has already registered its target directory, so
      // the second one is sure to meet that registration. The stalled body keeps the first install
      // running until it is cancelled.
      downloading = true;
    }
    return resp;
  });
  // Fills the catalog cache up front. Otherwise the row lookup could send a request of its own and
  // blur the count compared below.
  ASSERT_TRUE(catalog_.List(base::CancelToken::Never(), {}));  // the catalog is cached
  base::CancelToken first_ctx;
  // Placeholder that the thread overwrites. It is read only after join(), so no lock is needed.
  base::Result<fs::path> first = base::Fail(base::Error::New("not run"));
  std::thread first_install([&] { first = installer_.Install(first_ctx, root_, nullptr, row); });
  while (!downloading) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::size_t before = hosting_.server().TotalRequests();
  auto second = installer_.Install(base::CancelToken::Never(), root_, nullptr, row);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Larkspire 内核正在安装");
  EXPECT_EQ(hosting_.server().TotalRequests(), before);
  // The download would otherwise stay stalled and join() would wait for it.
  first_ctx.Cancel();
  first_install.join();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(base::ErrCanceled));
  EXPECT_FALSE(StagingLeft());
}

// A root that is itself a link is refused, while a link further up the path is followed and the
// result names the real directory. A root of blanks counts as empty.
TEST_F(InstallTest, RootsMustBePlainDirectories) {
  const LarkspireDownload row = Publish(KernelZip());
  fs::create_directories(hosting_.dir() / "real");
  fs::create_symlink(hosting_.dir() / "real", hosting_.dir() / "linked");
  EXPECT_EQ(installer_.Install(base::CancelToken::Never(), hosting_.dir() / "linked", nullptr, row).error().message(),
            "内核安装根路径必须是普通目录");
  EXPECT_EQ(installer_.Install(base::CancelToken::Never(), " ", nullptr, row).error().message(),
            "内核安装目录不能为空");
  auto via_link = installer_.Install(base::CancelToken::Never(), hosting_.dir() / "linked" / "sub", nullptr, row);
  ASSERT_TRUE(via_link) << via_link.error().message();
  EXPECT_EQ(*via_link, fs::canonical(hosting_.dir() / "real/sub") / "chrome_150/larkspire");
}

TEST_F(InstallTest, AKernelThatDoesNotReportItsVersionIsNotInstalled) {
  for (const auto& kernel : UnprovenKernels()) {
    SCOPED_TRACE(kernel.what);
    // Every kernel here has the same major and batch date, so the earlier row is dropped to leave
    // one candidate in the catalog.
    rows_.clear();
    const LarkspireDownload row = Publish(KernelZipWith(kernel.executable));
    auto exe = installer_.Install(base::CancelToken::Never(), root_, nullptr, row);
    ASSERT_FALSE(exe);
    EXPECT_THAT(exe.error().message(), ::testing::StartsWith("Larkspire 内核版本检查失败："));
    EXPECT_THAT(exe.error().message(), HasSubstr(kernel.cause));
    EXPECT_FALSE(fs::exists(root_ / "chrome_150"));
    EXPECT_FALSE(StagingLeft());
  }
  // The version it reports is recorded for a kernel that brings none.
  rows_.clear();
  // Installing into the same root after four refusals also shows that none of them left the
  // directory registered or blocked.
  ASSERT_TRUE(installer_.Install(base::CancelToken::Never(), root_, nullptr, Publish(KernelZip())));
  EXPECT_EQ(base::ReadFile(root_ / "chrome_150/larkspire.version").value_or(""), "150.0.7000.1\n");
}

// Covers two ways for the output pipe to stay open. The first script uses exec, so the sleeping
// process is the kernel itself. The second prints a valid version and exits 0, but its background
// sleep inherits the output, so end of file does not come within 300 ms and the answer is refused
// all the same.
TEST(KernelVersionCheckTest, AKernelThatDoesNotAnswerInTimeIsRefusedAndEnded) {
  base::testing::TempDir dir;
  struct Case {
    const char* what;
    std::string script;
  };
  // One keeps the output open itself, the other leaves a child holding it.
  const std::vector<Case> cases = {
      {"hangs", "#!/bin/sh\nexec sleep 30\n"},
      {"exits but leaves a child", "#!/bin/sh\necho 'Larkspire 150.0.7000.1'\nsleep 30 &\nexit 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path exe = fs::path(dir.path()) / "larkspire";
    // WriteFileAtomic returns an error object that tests false on success.
    ASSERT_FALSE(base::WriteFileAtomic(exe, c.script));
    fs::permissions(exe, fs::perms(0755));
    const auto started = std::chrono::steady_clock::now();
    auto reported = LarkspireKernelReportedVersion(exe, "150", std::chrono::milliseconds(300));
    ASSERT_FALSE(reported);
    EXPECT_EQ(reported.error().message(), "Larkspire 内核版本检查失败：--version 在 300ms 内没有回答");
    // Both scripts sleep for 30 seconds, so finishing within 5 shows that the check stops at its
    // timeout and does not wait for the sleeping process.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
}

// Starts every test with batch 20260422, marked "old", installed in chrome_150, so a test can tell
// a swap from a refusal by the marker and the recorded date.
class UpdateTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    old_ = Publish(KernelZip("old"), 20260422);
    ASSERT_TRUE(installer_.Install(base::CancelToken::Never(), root_, nullptr, old_));
  }
  // Reads the executable as text, which works because it is a shell script. A missing file gives
  // an empty string, so a marker check on it fails.
  std::string Installed() const {
    std::ifstream in(root_ / "chrome_150/larkspire");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Lists 20260501 as the only row, a later date than the installed 20260422, so the downgrade
  // check lets it through.
  LarkspireDownload NewBatch() {
    rows_.clear();
    return Publish(KernelZip("new"), 20260501);
  }
  LarkspireDownload old_;
};

TEST_F(UpdateTest, ReplacesTheKernelWithTheNewBatchUnderTheGuard) {
  const LarkspireDownload row = NewBatch();
  int guards = 0, releases = 0;
  KernelGuard guard = [&]() -> base::Result<ReleaseFunc> {
    ++guards;
    return ReleaseFunc([&] { ++releases; });
  };
  auto exe = installer_.Update(base::CancelToken::Never(), root_, nullptr, guard, row);
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_THAT(Installed(), HasSubstr("new"));
  EXPECT_EQ((*kernelfiles::ReadLarkspireKernelRevision(root_, "150"))->release_date, 20260501);
  // One guard call and one release for a successful update: the locks are neither taken twice nor
  // left held.
  EXPECT_EQ(guards, 1);
  EXPECT_EQ(releases, 1);
  EXPECT_FALSE(StagingLeft());
  // The old kernel is moved aside during the swap, so a single remaining entry means that copy was
  // deleted too.
  for (const auto& e : fs::directory_iterator(root_)) EXPECT_THAT(e.path().filename().string(), "chrome_150");
  // The same batch again is a reinstall.
  ASSERT_TRUE(installer_.Update(base::CancelToken::Never(), root_, nullptr, nullptr, row));
}

TEST_F(UpdateTest, RefusalsLeaveTheOldKernel) {
  // An older batch than the installed record.
  rows_.clear();
  // 20260301 is below the installed 20260422, so the update is refused as a downgrade even though
  // the catalog lists the row.
  const LarkspireDownload older = Publish(KernelZip("older"), 20260301);
  EXPECT_EQ(installer_.Update(base::CancelToken::Never(), root_, nullptr, nullptr, older).error().message(),
            "已安装的 Larkspire 内核批次较新，不能降级");
  const LarkspireDownload row = NewBatch();
  // The guard's own error reaches the caller unchanged, with no prefix added.
  KernelGuard refusing = []() -> base::Result<ReleaseFunc> { return base::Fail(base::Error::New("profile running")); };
  EXPECT_EQ(installer_.Update(base::CancelToken::Never(), root_, nullptr, refusing, row).error().message(),
            "profile running");
  // The guard succeeds but hands back an empty function. That is refused before anything is
  // swapped, because the locks could not be given back.
  KernelGuard no_release = []() -> base::Result<ReleaseFunc> { return ReleaseFunc(); };
  EXPECT_EQ(installer_.Update(base::CancelToken::Never(), root_, nullptr, no_release, row).error().message(),
            "Larkspire 更新保护锁没有释放函数");
  EXPECT_THAT(Installed(), HasSubstr("old"));
  EXPECT_FALSE(StagingLeft());

  // Update needs an installed kernel to replace; without one it reports not-exist and does not
  // fall back to a fresh install.
  auto missing = installer_.Update(base::CancelToken::Never(), hosting_.dir() / "empty-root", nullptr, nullptr, row);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));

  // Embedded rows never update.
  KernelHosting offline;
  LarkspireDownload embedded = offline.HostArchive("150", 20260501, "linux", "x64", KernelZip("new"));
  // With the service answering 503, the catalog falls back to the embedded listing passed in its
  // settings. The row is newer than the installed batch, so its origin is the sole reason for the
  // refusal.
  offline.server().Handle("/v1/kernels", [](const TestRequest&) { return TestResponse::Status(503); });
  KernelCatalog offline_catalog(offline.Settings(KernelHosting::EmbeddedBody({embedded})));
  KernelInstaller offline_installer(offline_catalog);
  EXPECT_EQ(offline_installer.Update(base::CancelToken::Never(), root_, nullptr, nullptr, embedded).error().message(),
            "离线内核目录不能用于更新已安装的内核");
}

TEST_F(UpdateTest, ATargetReplacedDuringTheDownloadIsNotSwapped) {
  const std::string zip = KernelZip("new");
  const LarkspireDownload row = NewBatch();
  // Registered after NewBatch(), which hosts the plain archive at this path. During the GET the
  // installed directory is moved away and an empty one put under the same name. The path still
  // exists, so the change shows only by comparing the directory's identity with the one noted at
  // the start. The body is built like the published one, so the digests still match.
  hosting_.server().Handle(ArchivePath(row), [&, zip](const TestRequest& r) {
    if (r.method == "GET") {
      fs::rename(root_ / "chrome_150", root_ / "moved");
      fs::create_directories(root_ / "chrome_150");
    }
    return testing::ServeHostedFile(r, Hosted(zip));
  });
  EXPECT_EQ(installer_.Update(base::CancelToken::Never(), root_, nullptr, nullptr, row).error().message(),
            "Larkspire 更新期间原内核目录发生变化");
  // The directory that appeared in between belongs to someone else and must be left as it is.
  EXPECT_TRUE(fs::is_empty(root_ / "chrome_150"));
  EXPECT_FALSE(StagingLeft());
}

TEST_F(UpdateTest, AFailingMoveInRestoresTheOldKernel) {
  const LarkspireDownload row = NewBatch();
  int calls = 0;
  bool fail_restore = false;
  // The swap renames in a fixed order: call 1 moves the old kernel aside, call 2 moves the new one
  // in, and call 3, made only when call 2 fails, puts the old one back. Failing call 2 alone tests
  // the rollback; failing 2 and 3 tests a rollback that fails as well.
  installer_.rename_no_replace = [&](const fs::path& from, const fs::path& to) -> base::Error {
    ++calls;
    if (calls == 2 || (fail_restore && calls == 3)) return base::PathError("rename " + from.string(), to, EIO);
    return base::RenameNoReplace(from, to);
  };
  auto exe = installer_.Update(base::CancelToken::Never(), root_, nullptr, nullptr, row);
  ASSERT_FALSE(exe);
  EXPECT_THAT(exe.error().message(), ::testing::StartsWith("替换 Larkspire 内核失败，已恢复原内核："));
  EXPECT_THAT(Installed(), HasSubstr("old"));
  EXPECT_FALSE(StagingLeft());

  // The counter starts over because the numbers refer to calls within one update.
  calls = 0;
  fail_restore = true;
  exe = installer_.Update(base::CancelToken::Never(), root_, nullptr, nullptr, row);
  ASSERT_FALSE(exe);
  EXPECT_THAT(exe.error().message(), ::testing::StartsWith("替换 Larkspire 内核："));
  // With the rollback failed there is no chrome_150 any more, so the message has to name the
  // directory where the old kernel is kept.
  EXPECT_THAT(exe.error().message(), HasSubstr("回滚失败，原内核保留于 \""));
  EXPECT_FALSE(fs::exists(root_ / "chrome_150"));
}

TEST_F(UpdateTest, AKernelThatDoesNotReportItsVersionLeavesTheOldOneInPlace) {
  for (const auto& kernel : UnprovenKernels()) {
    SCOPED_TRACE(kernel.what);
    rows_.clear();
    // A newer date than the installed batch, so the version check and not the downgrade rule is
    // what refuses it.
    const LarkspireDownload row = Publish(KernelZipWith(kernel.executable), 20260501);
    int guards = 0;
    KernelGuard guard = [&]() -> base::Result<ReleaseFunc> {
      ++guards;
      return ReleaseFunc([] {});
    };
    auto exe = installer_.Update(base::CancelToken::Never(), root_, nullptr, guard, row);
    ASSERT_FALSE(exe);
    EXPECT_THAT(exe.error().message(), ::testing::StartsWith("Larkspire 内核版本检查失败："));
    EXPECT_THAT(exe.error().message(), HasSubstr(kernel.cause));
    // The new kernel is proven while still in staging, before the guard is asked, so a bad build
    // never makes the caller take its locks.
    EXPECT_EQ(guards, 0);
    // The old kernel is still there, still runs and keeps its records.
    EXPECT_THAT(Installed(), HasSubstr("old"));
    // Runs the old kernel for real, which also shows that its execute permission survived.
    auto reported = LarkspireKernelReportedVersion(root_ / "chrome_150/larkspire", "150");
    ASSERT_TRUE(reported) << reported.error().message();
    EXPECT_EQ(*reported, "150.0.7000.1");
    EXPECT_EQ((*kernelfiles::ReadLarkspireKernelRevision(root_, "150"))->release_date, 20260422);
    EXPECT_EQ(base::ReadFile(root_ / "chrome_150/larkspire.version").value_or(""), "150.0.7000.1\n");
    for (const auto& e : fs::directory_iterator(root_)) EXPECT_EQ(e.path().filename().string(), "chrome_150");
  }
}

}  // namespace
}  // namespace wrenmoor::browser
