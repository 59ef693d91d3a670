#include "browser/legacy_recovery.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "base/files.h"
#include "browser/testing/kernel_hosting.h"
#include "browser/testing/zip_writer.h"

namespace wrenmoor::browser {
namespace {

namespace fs = std::filesystem;
using kernelfiles::LarkspireDownload;
using kernelfiles::LarkspireKernelRevision;
using ::testing::HasSubstr;
using testing::KernelHosting;
using testing::ZipSpec;

// A kernel tree: files by path, links as "->target".
using Tree = std::map<std::string, std::string>;

const Tree kBatchA = {{"larkspire",
                       "\x7f"
                       "ELF a"},
                      {"lib/libx.so", std::string(3000, 'x')},
                      {"locales/en-US.pak", "en"},
                      {"current", "->lib"}};

Tree BatchB() {
  Tree tree = kBatchA;
  tree["lib/libx.so"] = std::string(3000, 'y');
  return tree;
}

std::string Zip(const Tree& tree, const std::string& comment = {}) {
  std::vector<ZipSpec> entries{ZipSpec::Dir("larkspire-linux/")};
  for (const auto& [path, data] : tree) {
    const std::string name = "larkspire-linux/" + path;
    entries.push_back(data.starts_with("->") ? ZipSpec::Link(name, data.substr(2))
                                             : ZipSpec::File(name, data, path == "larkspire" ? 0755 : 0644));
  }
  testing::ZipOptions options;
  options.comment = comment;
  return testing::WriteZip(entries, options);
}

class RecoveryTest : public ::testing::Test {
 protected:
  RecoveryTest() {
    row_a_ = hosting_.HostArchive("150", 20260422, "linux", "x64", Zip(kBatchA));
    row_b_ = hosting_.HostArchive("150", 20260501, "linux", "x64", Zip(BatchB()));
    root_ = hosting_.dir() / "browsers";
    dir_ = root_ / "chrome_150";
  }

  void Install(const Tree& tree) {
    for (const auto& [path, data] : tree) {
      fs::create_directories((dir_ / path).parent_path());
      if (data.starts_with("->")) {
        fs::create_symlink(data.substr(2), dir_ / path);
      } else {
        std::ofstream(dir_ / path, std::ios::binary) << data;
      }
    }
  }

  // Recovery with `embedded` as the embedded catalog (row B by default).
  base::Result<std::optional<LarkspireKernelRevision>> Recover(const KernelGuard& guard = {},
                                                               std::vector<LarkspireDownload> embedded = {}) {
    if (embedded.empty()) embedded = {row_b_};
    KernelCatalog catalog(hosting_.Settings(KernelHosting::EmbeddedBody(embedded)));
    return RecoverLarkspireKernelRevision(base::CancelToken::Never(), catalog, root_, guard, row_a_, cache_);
  }

  std::string Outcome(const KernelGuard& guard = {}) {
    auto r = Recover(guard);
    if (!r) return r.error().message();
    return *r ? std::to_string((*r)->release_date) : "none";
  }

  bool RecordWritten() const { return fs::exists(dir_ / kernelfiles::kRevisionFileName); }
  bool TempLeft() const {
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with(".wrenmoor-revision-")) return true;
    }
    return false;
  }

  KernelHosting hosting_;
  LegacyManifestCache cache_;
  LarkspireDownload row_a_, row_b_;
  fs::path root_, dir_;
};

TEST_F(RecoveryTest, TheMatchingBatchGetsItsRecordThroughALink) {
  Install(kBatchA);
  auto r = Recover();
  ASSERT_TRUE(r && *r) << (r ? "none" : r.error().message());
  EXPECT_EQ(**r, kernelfiles::RevisionOf(row_a_));
  EXPECT_FALSE(TempLeft());
  auto read = kernelfiles::ReadLarkspireKernelRevision(root_, "150");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, **r);
  EXPECT_EQ(static_cast<unsigned>(fs::status(dir_ / kernelfiles::kRevisionFileName).permissions()), 0600u);

  // Present now: returned without a request.
  const auto requests = hosting_.server().TotalRequests();
  EXPECT_EQ(Outcome(), "20260422");
  EXPECT_EQ(hosting_.server().TotalRequests(), requests);
}

TEST_F(RecoveryTest, AnEmbeddedBatchOfTheMajorMatchesToo) {
  Install(BatchB());
  EXPECT_EQ(Outcome(), "20260501");
}

TEST_F(RecoveryTest, ManifestsAreFetchedOncePerRecovery) {
  Install(kBatchA);
  ASSERT_EQ(Outcome(), "20260422");
  fs::remove(dir_ / kernelfiles::kRevisionFileName);
  const auto requests = hosting_.server().TotalRequests();
  ASSERT_EQ(Outcome(), "20260422");
  EXPECT_EQ(hosting_.server().TotalRequests(), requests);  // both manifests came from the cache
}

TEST_F(RecoveryTest, DifferencesWriteNothing) {
  struct Case {
    const char* what;
    std::function<void(Tree&)> change;
    std::string outcome = "none";
  } cases[] = {
      {"an extra file", [](Tree& t) { t["lib/extra.so"] = "e"; }},
      {"a missing file", [](Tree& t) { t.erase("locales/en-US.pak"); }},
      {"another size", [](Tree& t) { t["lib/libx.so"] += "x"; }},
      {"another CRC-32", [](Tree& t) { t["lib/libx.so"] = std::string(2999, 'x') + "z"; }},
      {"another link target", [](Tree& t) { t["current"] = "->locales"; }},
      {"a file where the archive has a link", [](Tree& t) { t["current"] = "lib"; }},
      {"a link where the archive has a file", [](Tree& t) { t["locales/en-US.pak"] = "->../lib/libx.so"; }},
      {"vendor markers, .DS_Store, ._ files and components",
       [](Tree& t) {
         t["update_version_key"] = "20260422";
         t["browser_key_150"] = "20260422";
         t["lib/.DS_Store"] = "d";
         t["lib/._libx.so"] = "r";
         t["components/widevine/manifest.json"] = "{}";
       },
       "20260422"},
      {"a link out of the tree", [](Tree& t) { t["current"] = "->../../elsewhere"; }, "stat current: "},
      {"no executable", [](Tree& t) { t.erase("larkspire"); }, "no such file or directory"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    Tree tree = kBatchA;
    c.change(tree);
    Install(tree);
    EXPECT_THAT(Outcome(), HasSubstr(c.outcome)) << c.what;
    EXPECT_EQ(RecordWritten(), c.outcome == "20260422") << c.what;
  }
}

TEST_F(RecoveryTest, TwoBatchesFittingOneTreeIsNoMatch) {
  Install(kBatchA);
  auto twin = hosting_.HostArchive("150", 20260601, "linux", "x64", Zip(kBatchA, "another batch"));
  KernelCatalog catalog(hosting_.Settings(KernelHosting::EmbeddedBody({twin})));
  auto r = RecoverLarkspireKernelRevision(base::CancelToken::Never(), catalog, root_, {}, row_a_, cache_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_FALSE(RecordWritten());
}

TEST_F(RecoveryTest, TheGuardAndChangesBeforeTheWrite) {
  const auto touch = [this] {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
    ::utimensat(AT_FDCWD, (dir_ / "lib/libx.so").c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  int released = 0;
  const auto guard_doing = [&](std::function<void()> action) -> KernelGuard {
    return [&released, action]() -> base::Result<ReleaseFunc> {
      action();
      return ReleaseFunc([&released] { ++released; });
    };
  };
  std::string nested;
  struct Case {
    const char* what;
    KernelGuard guard;
    std::string outcome;
    int releases = 1;
  } cases[] = {
      {"nothing changes", guard_doing([] {}), "20260422"},
      {"a file touched", guard_doing(touch), "识别内核版本期间不可变文件发生变化"},
      {"a file added", guard_doing([this] { std::ofstream(dir_ / "new.txt") << "n"; }),
       "识别内核版本期间不可变文件集合发生变化"},
      {"the directory replaced", guard_doing([this] {
         fs::rename(dir_, root_ / "old");
         fs::copy(root_ / "old", dir_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
       }),
       "识别内核版本期间安装目录发生变化"},
      {"a record written meanwhile",
       guard_doing([this] { ASSERT_FALSE(kernelfiles::WriteLarkspireKernelRevision(dir_, row_b_)); }), "20260501"},
      {"a second recovery meanwhile", guard_doing([&] { nested = Outcome(); }), "20260422"},
      {"a guard failing", [] { return base::Result<ReleaseFunc>(base::Fail(base::Error::New("busy"))); }, "busy", 0},
      {"a guard without a release function", [] { return base::Result<ReleaseFunc>(ReleaseFunc{}); },
       "内核版本识别保护锁没有释放函数", 0},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_);
    Install(kBatchA);
    released = 0;
    EXPECT_THAT(Outcome(c.guard), HasSubstr(c.outcome)) << c.what;
    EXPECT_EQ(released, c.releases) << c.what;
    EXPECT_FALSE(TempLeft()) << c.what;
  }
  EXPECT_EQ(nested, "Larkspire 内核正在安装");
}

TEST_F(RecoveryTest, RefusedRowsAndFailedCandidates) {
  Install(kBatchA);
  LarkspireDownload foreign = row_a_;
  foreign.url = "https://elsewhere.example/v1/kernels/files/version/20260422/k.zip";
  KernelCatalog catalog(hosting_.Settings(KernelHosting::EmbeddedBody({row_b_})));
  EXPECT_FALSE(RecoverLarkspireKernelRevision(base::CancelToken::Never(), catalog, root_, {}, foreign, cache_));

  hosting_.server().Handle(row_b_.url.substr(row_b_.url.find("/v1/")),
                           [](const testing::TestRequest&) { return testing::TestResponse::Status(404); });
  EXPECT_THAT(Outcome(), HasSubstr("HTTP 404"));
  EXPECT_FALSE(RecordWritten());

  base::CancelToken cancelled;
  cancelled.Cancel();
  auto r = RecoverLarkspireKernelRevision(cancelled, catalog, root_, {}, row_a_, cache_);
  EXPECT_TRUE(!r && r.error().Is(base::ErrCanceled));
}

}  // namespace
}  // namespace wrenmoor::browser
