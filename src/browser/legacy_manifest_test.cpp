/*
 * Checks the manifests built from small archives served by a local test server, and the cache in
 * front of them. The fixture writes and hosts a zip file, then builds from its catalog row through
 * a real HTTP client. The cache tests use the count of started builds to tell a hit from a
 * rebuild, and replace the server's handler to make a build fail or block. Each of them creates
 * its own cache, so counts and contents do not carry over from the process-wide one.
 */
#include "browser/legacy_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "browser/testing/kernel_hosting.h"
#include "browser/testing/zip_writer.h"

namespace wrenmoor::browser {
namespace {

using kernelfiles::LarkspireDownload;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::KernelHosting;
using ::testing::Key;
using testing::ZipSpec;

class LegacyManifestTest : public ::testing::Test {
 protected:
  LarkspireDownload Host(const std::vector<ZipSpec>& entries, std::int64_t date = 20260422) {
    return hosting_.HostArchive("146", date, "linux", "x64", testing::WriteZip(entries), false);
  }
  base::Result<LegacyArchiveManifest> Build(const LarkspireDownload& row) {
    return BuildLarkspireLegacyArchiveManifest(base::CancelToken::Never(), client_, row);
  }
  std::string BuildError(const std::vector<ZipSpec>& entries) {
    auto manifest = Build(Host(entries));
    // An unexpected success returns "ok", which matches none of the expected errors and so fails
    // the comparison.
    return manifest ? "ok" : manifest.error().message();
  }

  KernelHosting hosting_;
  // The order of these members matters: the catalog takes its settings from the hosting, and the
  // client is made by the catalog.
  KernelCatalog catalog_{hosting_.Settings()};
  HttpClient client_ = catalog_.MakeClient(std::chrono::seconds(30), kernelfiles::IsArchivePath);
};

TEST_F(LegacyManifestTest, KernelTreeEntriesWithoutIgnoredPaths) {
  auto row = Host({
      ZipSpec::Dir("k/"),
      ZipSpec::File("k/larkspire", "elf", 0755),
      ZipSpec::File("k/lib/a.so", "aaaa"),
      ZipSpec::Link("k/current", std::string(4096, 'l')),
      ZipSpec::File("k/update_version_key", "20260422"),
      ZipSpec::File("k/browser_key_146", "20260422"),
      ZipSpec::File("k/browser_key_0146", "20260422"),
      ZipSpec::File("k/.wrenmoor-kernel.json", "{}"),
      ZipSpec::File("k/lib/.DS_Store", "x"),
      ZipSpec::File("k/lib/._a.so", "x"),
      ZipSpec::File("k/components/c.bin", "x"),
      ZipSpec::File("__MACOSX/k/._larkspire", "x"),
      ZipSpec::File("outside.txt", "x"),
  });
  // The executable at "k/larkspire" makes "k/" the prefix, so "outside.txt" and the "__MACOSX"
  // entry fall outside the tree. Of the rest, "browser_key_146" is ignored but "browser_key_0146",
  // with its leading zero, is kept as an ordinary file.
  auto manifest = Build(row);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->binary, "larkspire");
  // The map is sorted by path, so the expected keys are listed in that order and not in the
  // archive's.
  EXPECT_THAT(manifest->entries,
              ElementsAre(Key("browser_key_0146"), Key("current"), Key("larkspire"), Key("lib/a.so")));
  const auto& lib = manifest->entries.at("lib/a.so");
  EXPECT_EQ(lib.size, 4u);
  EXPECT_EQ(lib.crc, kernelfiles::Crc32(0, "aaaa"));
  EXPECT_TRUE(S_ISREG(lib.mode));
  // A target of 4096 bytes is still accepted; the refused archives below include one of 4097.
  EXPECT_EQ(manifest->entries.at("current").link, std::string(4096, 'l'));
  EXPECT_EQ(manifest->entries.at("larkspire").mode & 0777, 0755u);
}

TEST_F(LegacyManifestTest, RefusedArchives) {
  // Included in the later cases so that their own defect causes the refusal and not a missing
  // executable.
  const ZipSpec exe = ZipSpec::File("larkspire", "elf");
  struct Case {
    const char* what;
    std::vector<ZipSpec> entries;
    const char* error;
  } cases[] = {
      {"executable two directories deep", {ZipSpec::File("a/b/larkspire", "elf")}, "安装包没有有效的浏览器可执行文件"},
      {"empty executable", {ZipSpec::File("larkspire", "")}, "安装包没有有效的浏览器可执行文件"},
      {"executable at the root and in a directory",
       {exe, ZipSpec::File("k/larkspire", "elf")},
       "安装包存在多个浏览器可执行文件目录"},
      {"two top-level directories",
       {ZipSpec::File("a/larkspire", "elf"), ZipSpec::File("b/larkspire", "elf")},
       "安装包存在多个浏览器可执行文件目录"},
      {"unsafe name", {exe, ZipSpec::File("../x", "x")}, "安装包包含不安全路径"},
      {"repeated name",
       {exe, ZipSpec::File("lib/a", "1"), ZipSpec::File("lib/a/", "2")},
       "安装包存在重复路径 \"lib/a\""},
      {"long link", {exe, ZipSpec::Link("cur", std::string(4097, 'l'))}, "安装包符号链接超过长度限制"},
      {"unknown type", {exe, ZipSpec{"fifo", "", 010644, false, {}, {}, {}}}, "安装包包含无法识别的内核文件类型"},
  };
  // In the repeated name case, "lib/a/" is reduced to "lib/a" by the name check, which is why two
  // differently written entries collide.
  for (const auto& c : cases) EXPECT_THAT(BuildError(c.entries), HasSubstr(c.error)) << c.what;
}

TEST_F(LegacyManifestTest, CacheBuildsOncePerKeyAndKeepsTheLastEight) {
  LegacyManifestCache cache;
  std::vector<LarkspireDownload> rows;
  // Content and date differ from row to row, which gives nine separate keys, one more than the
  // cache holds.
  for (int i = 0; i < 9; ++i)
    rows.push_back(Host({ZipSpec::File("larkspire", "elf" + std::to_string(i))}, 20260401 + i));
  const auto& ctx = base::CancelToken::Never();

  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    // Whichever thread comes first builds; the others wait for it or find the finished manifest.
    // All eight succeed with a single build.
    callers.emplace_back([&] { ok += cache.Get(ctx, client_, rows[0]).has_value(); });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(cache.builds(), 1u);

  for (int i = 1; i < 8; ++i) ASSERT_TRUE(cache.Get(ctx, client_, rows[i]));
  ASSERT_TRUE(cache.Get(ctx, client_, rows[0]));  // most recently used, still the oldest built
  EXPECT_EQ(cache.builds(), 8u);
  // The cache holds rows 0 to 7 in the order they were built. Row 8 evicts row 0 despite its
  // recent hit, so row 1 is still there and the count stays at 9. Asking for row 0 again makes it
  // 10 and evicts row 1.
  ASSERT_TRUE(cache.Get(ctx, client_, rows[8]));
  EXPECT_EQ(cache.builds(), 9u);
  ASSERT_TRUE(cache.Get(ctx, client_, rows[1]));
  EXPECT_EQ(cache.builds(), 9u);
  ASSERT_TRUE(cache.Get(ctx, client_, rows[0]));
  EXPECT_EQ(cache.builds(), 10u);

  // The key is URL and MD5 without regard to case.
  LarkspireDownload lower = rows[8];
  lower.md5 = base::ToLower(lower.md5);
  ASSERT_TRUE(cache.Get(ctx, client_, lower));
  EXPECT_EQ(cache.builds(), 10u);
}

TEST_F(LegacyManifestTest, FailedBuildsAreNotKeptAndCancelledCallersStop) {
  LegacyManifestCache cache;
  auto row = Host({ZipSpec::File("larkspire", "elf")});
  const std::string path = row.url.substr(row.url.find("/v1/"));
  // Replaces the handler that served the archive, so each build of this row now fails.
  hosting_.server().Handle(path, [](const testing::TestRequest&) { return testing::TestResponse::Status(500); });
  EXPECT_FALSE(cache.Get(base::CancelToken::Never(), client_, row));
  EXPECT_FALSE(cache.Get(base::CancelToken::Never(), client_, row));
  // Two calls, two builds: the first failure was not remembered.
  EXPECT_EQ(cache.builds(), 2u);

  base::CancelToken cancelled;
  cancelled.Cancel();
  auto r = cache.Get(cancelled, client_, row);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  // The cancelled call returned before it was counted as a build.
  EXPECT_EQ(cache.builds(), 2u);
}

TEST_F(LegacyManifestTest, AWaitingCallerStopsOnItsOwnCancellation) {
  LegacyManifestCache cache;
  std::string zip = testing::WriteZip({ZipSpec::File("larkspire", "elf")});
  auto row = hosting_.HostArchive("146", 20260422, "linux", "x64", zip, false);
  std::promise<void> release;
  // A shared future, because a build may send several requests and each of them waits on it. Once
  // released, later requests pass straight through.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  testing::HostedFile file;
  file.body = zip;
  // The file and the future are captured by value, so the handler keeps its own copies for as long
  // as the server holds it.
  hosting_.server().Handle(row.url.substr(row.url.find("/v1/")), [&, file, released](const testing::TestRequest& r) {
    started = true;
    released.wait();
    return testing::ServeHostedFile(r, file);
  });
  // The builder has to reach the server before the waiter starts. Its build is registered by then,
  // so the second caller can only wait and never becomes the one who builds.
  std::thread builder([&] { EXPECT_TRUE(cache.Get(base::CancelToken::Never(), client_, row)); });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  base::CancelToken mine;
  std::thread waiter([&] {
    auto r = cache.Get(mine, client_, row);
    EXPECT_TRUE(!r && r.error().Is(base::ErrCanceled));
  });
  // This may happen before or after the waiter enters the cache; it ends with the same error
  // either way.
  mine.Cancel();
  waiter.join();
  // Released only after the waiter has been joined, which proves that it returned while the build
  // was still blocked.
  release.set_value();
  builder.join();
  EXPECT_EQ(cache.builds(), 1u);
  // The build survived the waiter's cancellation and its result was cached, so this call adds
  // nothing to the count.
  EXPECT_TRUE(cache.Get(base::CancelToken::Never(), client_, row));
  EXPECT_EQ(cache.builds(), 1u);
}

}  // namespace
}  // namespace wrenmoor::browser
