#include "browser/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include "base/testing/temp_dir.h"

#include <fstream>

#include "base/files.h"
#include "browser/testing/zip_writer.h"

namespace wrenmoor::browser {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ZipSpec;

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_.path(); }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Write(const std::string& bytes) {
    fs::path p = dir_ / "a.zip";
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
  }
  base::Error Extract(const std::vector<ZipSpec>& entries, const testing::ZipOptions& options = {}) {
    return ExtractLarkspireKernelWithProgress(base::CancelToken::Never(), Write(testing::WriteZip(entries, options)),
                                              dir_ / "out", nullptr);
  }
  base::testing::TempDir temp_{"wrenmoor-archive-test"};
  fs::path dir_;
};

TEST_F(ArchiveTest, HostileArchivesAreRefusedBeforeAnyWrite) {
  struct Case {
    const char* what;
    std::vector<ZipSpec> entries;
    const char* message;
  };
  const auto f = [](std::string name) { return ZipSpec::File(std::move(name), "x"); };
  std::vector<Case> cases = {
      {"traversal", {f("ok"), f("a/../b")}, "安装包包含不安全路径 \"a/../b\""},
      {"absolute", {f("ok"), f("/etc/x")}, "安装包包含不安全路径 \"/etc/x\""},
      {"backslash", {f("ok"), f("a\\b")}, "安装包包含不安全路径 \"a\\\\b\""},
      {"colon", {f("ok"), f("c:x")}, "安装包包含不安全路径 \"c:x\""},
      {"element ending in a dot", {f("ok"), f("a./b")}, "安装包包含不安全路径 \"a./b\""},
      {"element ending in a space", {f("ok"), f("a /b")}, "安装包包含不安全路径 \"a /b\""},
      {"doubled slash", {f("ok"), f("a//b")}, "安装包包含不安全路径 \"a//b\""},
      {"reserved name", {f("ok"), f("nul.txt")}, "安装包包含保留路径 \"nul.txt\""},
      {"reserved element", {f("ok"), f("dir/LPT1")}, "安装包包含保留路径 \"dir/LPT1\""},
      {"reserved aux", {f("ok"), f("aux.txt")}, "安装包包含保留路径 \"aux.txt\""},
      {"directory and file of one name", {ZipSpec::Dir("lib/"), f("lib")}, "安装包包含重复路径 \"lib\""},
      {"entry below a link",
       {ZipSpec::Link("lib", "real"), f("lib/x"), ZipSpec::Dir("real/")},
       "安装包路径穿过符号链接 \"lib/x\""},
      {"link out of the tree", {f("ok"), ZipSpec::Link("a/l", "../../x")}, "安装包符号链接越界 \"a/l\""},
      {"absolute link", {f("ok"), ZipSpec::Link("l", "/etc/passwd")}, "安装包符号链接目标不安全 \"l\""},
      {"dangling link", {f("ok"), ZipSpec::Link("Versions/Current", "A")}, "安装包符号链接无效 \"Current\""},
      {"device file",
       {f("ok"), ZipSpec{"dev", "", 0020644, false, std::nullopt, std::nullopt, {}}},
       "安装包包含不支持的文件类型 \"dev\""},
      {"fifo",
       {f("ok"), ZipSpec{"fifo", "", 0010644, false, std::nullopt, std::nullopt, {}}},
       "安装包包含不支持的文件类型 \"fifo\""},
      {"entry over 2 GiB",
       {ZipSpec{"big", "x", 0100644, false, 0x80000001u, std::nullopt, {}}},
       "安装包解压大小超过限制"},
      {"long link", {ZipSpec::Link("l", std::string(4097, 'a'))}, "安装包符号链接长度超过限制"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "out");
    base::Error err = Extract(c.entries);
    ASSERT_TRUE(err) << "accepted";
    EXPECT_THAT(err.message(), HasSubstr(c.message));
    // Name, type and limit failures come before a single byte is written;
    // link failures only after the files, which the caller's staging removes.
    const std::string msg = err.message();
    if (msg.find("符号链接越界") == std::string::npos && msg.find("符号链接目标") == std::string::npos &&
        msg.find("符号链接无效") == std::string::npos) {
      EXPECT_FALSE(fs::exists(dir_ / "out" / "ok"));
    }
  }
}

TEST_F(ArchiveTest, SumOfDeclaredSizesOver8GiBIsRefused) {
  std::vector<ZipSpec> entries;
  for (int i = 0; i < 5; ++i)
    entries.push_back(ZipSpec{"f" + std::to_string(i), "x", 0100644, false, 0x7FFFFFFFu, std::nullopt, {}});
  EXPECT_EQ(Extract(entries).message(), "安装包解压大小超过限制");
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(ArchiveTest, TooManyEntriesAreRefused) {
  std::vector<ZipSpec> entries;
  for (int i = 0; i <= 100000; ++i) entries.push_back(ZipSpec::File("f" + std::to_string(i), ""));
  testing::ZipOptions zip64;
  zip64.zip64 = true;
  EXPECT_EQ(Extract(entries, zip64).message(), "安装包文件数量过多");
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(ArchiveTest, AnEntryInflatingPastItsDeclaredSizeStopsAtTheFirstByteBeyond) {
  ZipSpec bomb{"bomb", std::string(), 0100644, true, 1024u, testing::DeflateZeros(std::uint64_t{1} << 30), {}};
  EXPECT_EQ(Extract({bomb}).message(), "安装包文件大小不一致 \"bomb\"");
  EXPECT_LE(fs::file_size(dir_ / "out" / "bomb"), 1024u);
}

TEST_F(ArchiveTest, AShortEntryIsASizeMismatch) {
  ZipSpec shorter{"short", std::string(), 0100644, true, 100u, testing::Deflate("only ten b"), {}};
  base::Error err = Extract({shorter});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::AnyOf(HasSubstr("安装包文件大小不一致"), HasSubstr("zip:")));
}

TEST_F(ArchiveTest, AcceptedNamesLinksAndModes) {
  std::vector<ZipSpec> entries = {
      ZipSpec::Dir("Versions/"),
      ZipSpec::Link("Versions/Current", "A"),  // before its target
      ZipSpec::File("Versions/A/lib", "library", 0400),
      ZipSpec::File("COM10", "ok"),
      ZipSpec::File("CONFIG", "ok"),
      ZipSpec::File("sub/dir/file", "deflated content", 04755),
      ZipSpec::Link("self", "."),
  };
  entries[5].deflate = true;
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  base::Error err =
      ExtractLarkspireKernelWithProgress(base::CancelToken::Never(), Write(testing::WriteZip(entries)), dir_ / "out",
                                         [&](std::int64_t d, std::int64_t t) { reports.emplace_back(d, t); });
  ASSERT_FALSE(err) << err.message();
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / "out/Versions/A/lib").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat((dir_ / "out/sub/dir/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // set-id dropped
  EXPECT_EQ(fs::read_symlink(dir_ / "out/Versions/Current"), "A");
  std::ifstream in(dir_ / "out/sub/dir/file");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "deflated content");
  ASSERT_FALSE(reports.empty());
  const std::int64_t total = 7 + 2 + 2 + 16 + 1 + 1;
  EXPECT_EQ(reports.front(), std::make_pair(std::int64_t{0}, total));
  EXPECT_EQ(reports.back(), std::make_pair(total, total));
}

TEST_F(ArchiveTest, CancelledExtractionStops) {
  base::CancelToken ctx;
  ctx.Cancel();
  EXPECT_EQ(ExtractLarkspireKernelWithProgress(ctx, Write(testing::WriteZip({ZipSpec::File("a", "b")})), dir_ / "out",
                                               nullptr),
            base::ErrCanceled);
}

TEST_F(ArchiveTest, BundleIsTheFirstCandidateHoldingTheExecutable) {
  const fs::path root = dir_ / "unpacked";
  fs::create_directories(root / "__MACOSX/Larkspire.app/Contents/MacOS");
  std::ofstream(root / "__MACOSX/Larkspire.app/Contents/MacOS/Larkspire") << "x";
  fs::create_directories(root / "b/Larkspire.app/Contents/MacOS");
  std::ofstream(root / "b/Larkspire.app/Contents/MacOS/Larkspire") << "kernel";
  fs::create_directories(root / "a/Larkspire.app/Contents/MacOS");
  std::ofstream(root / "a/Larkspire.app/Contents/MacOS/Larkspire");  // empty: not a kernel
  auto bundle = LarkspireInstallBundle(root, "mac");
  ASSERT_TRUE(bundle) << bundle.error().message();
  EXPECT_EQ(bundle->dir, root / "b");
  EXPECT_EQ(bundle->executable, "Larkspire.app/Contents/MacOS/Larkspire");
  EXPECT_EQ(LarkspireInstallBundle(root, "linux").error().message(), "安装包没有找到有效的 larkspire");
  EXPECT_EQ(LarkspireInstallBundle(root, "beos").error().message(), "不支持的 Larkspire 安装包平台");
}

TEST_F(ArchiveTest, ExecutableModesAreRepaired) {
  const fs::path b = dir_ / "bundle";
  fs::create_directories(b / "Larkspire.app/Contents/MacOS");
  fs::create_directories(b / "lib");
  for (const char* name : {"larkspire", "chrome_crashpad_handler", "lib/chrome-sandbox", "lib/data.pak",
                           "Larkspire.app/Contents/MacOS/helper"}) {
    std::ofstream(b / name) << "x";
    fs::permissions(b / name, fs::perms(0644));
  }
  ASSERT_FALSE(RepairLarkspireExecutableModes(b, "larkspire", "linux"));
  auto mode = [&](const char* name) { return static_cast<unsigned>(fs::status(b / name).permissions()); };
  EXPECT_EQ(mode("larkspire"), 0755u);
  EXPECT_EQ(mode("chrome_crashpad_handler"), 0755u);
  EXPECT_EQ(mode("lib/chrome-sandbox"), 0755u);
  EXPECT_EQ(mode("lib/data.pak"), 0644u);
  EXPECT_EQ(mode("Larkspire.app/Contents/MacOS/helper"), 0755u);
}

}  // namespace
}  // namespace wrenmoor::browser
