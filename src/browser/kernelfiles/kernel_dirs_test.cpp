#include "browser/kernelfiles/kernel_dirs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include "base/testing/temp_dir.h"

#include <fstream>

namespace wrenmoor::browser::kernelfiles {
namespace {

namespace fs = std::filesystem;

class KernelDirsTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = temp_.path(); }
  void TearDown() override { fs::remove_all(root_); }
  void Kernel(const fs::path& dir, unsigned perm = 0755, std::string content = "elf") {
    fs::create_directories(dir);
    std::ofstream(dir / "larkspire") << content;
    fs::permissions(dir / "larkspire", fs::perms(perm));
  }
  base::testing::TempDir temp_{"wrenmoor-kernel-dirs"};
  fs::path root_;
};

TEST(KernelDirectoryNameTest, CanonicalMajorsOnly) {
  EXPECT_EQ(LarkspireKernelDirectoryVersion("chrome_140"), 140);
  for (const char* bad : {"chrome_0140", "chrome_140.0", "chrome_0", "chrome_", "chrome_+140", "edge_140"}) {
    EXPECT_FALSE(LarkspireKernelDirectoryVersion(bad)) << bad;
  }
}

TEST_F(KernelDirsTest, DiscoveryListsUsableKernelsOnce) {
  Kernel(root_ / "chrome_154");
  Kernel(root_ / "chrome_140");
  Kernel(root_ / "chrome_139");
  Kernel(root_ / "chrome_150", 0644);      // no execute bit
  Kernel(root_ / "chrome_151", 0755, "");  // empty
  Kernel(root_ / "elsewhere");
  fs::create_symlink(root_ / "elsewhere", root_ / "chrome_152");  // a linked version directory
  fs::create_directories(root_ / "chrome_153");
  fs::create_symlink(root_ / "elsewhere/larkspire", root_ / "chrome_153/larkspire");  // leads outside
  fs::create_directories(root_ / "chrome_147/bin");
  std::ofstream(root_ / "chrome_147/bin/real") << "elf";
  fs::permissions(root_ / "chrome_147/bin/real", fs::perms(0755));
  fs::create_symlink("bin/real", root_ / "chrome_147/larkspire");  // inside: counts
  fs::create_directories(root_ / ".chrome_148.install-x");
  const std::vector<fs::path> roots{root_, root_.string() + "/", root_ / "missing"};
  auto found = DiscoverLarkspireKernels(roots, "linux");
  EXPECT_FALSE(found.error) << found.error.message();
  EXPECT_EQ(found.majors, (std::vector<std::string>{"140", "147", "154"}));
  EXPECT_TRUE(DiscoverLarkspireKernels(roots, "darwin").majors.empty());
}

TEST_F(KernelDirsTest, RootsThatAreNotPlainDirectoriesAreReported) {
  Kernel(root_ / "real/chrome_150");
  fs::create_symlink(root_ / "real", root_ / "link");
  const std::vector<fs::path> roots{root_ / "link", root_ / "real"};
  auto found = DiscoverLarkspireKernels(roots, "linux");
  EXPECT_EQ(found.majors, std::vector<std::string>{"150"});
  EXPECT_EQ(found.error.message(), "Larkspire 内核目录 \"" + (root_ / "link").string() + "\" 必须是普通目录");
}

TEST_F(KernelDirsTest, NativeKernelLookup) {
  Kernel(root_ / "b/chrome_150");
  Kernel(root_ / "a/chrome_150", 0644);
  const std::vector<fs::path> roots{root_ / "a", root_ / "b"};
  auto exe = ResolveNativeLarkspireKernel(roots, "150", "linux");
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(*exe, fs::canonical(root_ / "b/chrome_150/larkspire"));
  EXPECT_EQ(ResolveNativeLarkspireKernel(roots, "0150", "linux").error().message(),
            "Larkspire 内核版本必须为规范的正整数");
  EXPECT_EQ(ResolveNativeLarkspireKernel(roots, "151", "linux").error().message(), "未安装 Larkspire 151 内核");
  EXPECT_THAT(ResolveNativeLarkspireKernel(roots, "139", "linux").error().message(), ::testing::HasSubstr("139"));
  fs::create_symlink("/etc", root_ / "b/chrome_150/escape");
  EXPECT_THAT(ResolveNativeLarkspireKernel(roots, "150", "linux").error().message(),
              ::testing::StartsWith("校验 Larkspire 内核链接：安装包符号链接越界 \"escape\""));
}

TEST_F(KernelDirsTest, LinkCheck) {
  fs::create_directories(root_ / "t/Versions/A");
  fs::create_symlink("A", root_ / "t/Versions/Current");
  fs::create_symlink(".", root_ / "t/self");
  EXPECT_FALSE(ValidateLarkspireInstallLinks(root_ / "t"));
  fs::create_symlink("missing", root_ / "t/dangling");
  EXPECT_THAT(ValidateLarkspireInstallLinks(root_ / "t").message(),
              ::testing::StartsWith("安装包符号链接无效 \"dangling\"："));
}

TEST(CleanSlashPathTest, AsPathClean) {
  EXPECT_EQ(CleanSlashPath("a/b/../c"), "a/c");
  EXPECT_EQ(CleanSlashPath("../x"), "../x");
  EXPECT_EQ(CleanSlashPath("a/../../x"), "../x");
  EXPECT_EQ(CleanSlashPath("/a//b/"), "/a/b");
  EXPECT_EQ(CleanSlashPath("/.."), "/");
  EXPECT_EQ(CleanSlashPath(""), ".");
}

}  // namespace
}  // namespace wrenmoor::browser::kernelfiles
