#include "browser/kernelfiles/vendor_markers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include "base/testing/temp_dir.h"

#include <fstream>

#include "browser/kernelfiles/fsutil.h"
#include "browser/kernelfiles/testing/swap.h"

namespace wrenmoor::browser::kernelfiles {
namespace {

namespace fs = std::filesystem;

class VendorMarkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    fs::create_directories(dir());
    Put("larkspire", "elf");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path dir() const { return root_ / "chrome_146"; }
  void Put(const std::string& name, const std::string& text) {
    fs::remove(dir() / name);
    std::ofstream(dir() / name, std::ios::binary) << text;
  }
  std::string Read() {
    auto r = ReadLarkspireKernelVendorVersion(root_, "146", "linux");
    return r ? "=" + *r : r.error().message();
  }
  base::testing::TempDir temp_{"wrenmoor-vendor"};
  fs::path root_;
};

TEST_F(VendorMarkersTest, APathSwappedBetweenExaminationAndOpenIsRefused) {
  Put("update_version_key", "20260422");
  struct Case {
    fs::path name;  // as the reader names it
    fs::path path;
    const char* message;
  } cases[] = {
      {root_, root_, "读取内核信息时安装根目录发生变化"},
      {"chrome_146", dir(), "读取内核信息时版本目录发生变化"},
      {"update_version_key", dir() / "update_version_key", "读取内核厂商版本标记时文件发生变化"},
  };
  for (const auto& c : cases) {
    bool swapped = false;
    SetBeforeOpenHook([&](const fs::path& name) {
      if (name != c.name || swapped) return;
      swapped = true;
      testing::SwapForACopy(c.path);
    });
    EXPECT_EQ(Read(), c.message) << c.name;
    SetBeforeOpenHook({});
    EXPECT_TRUE(swapped) << c.name;
    EXPECT_EQ(Read(), "=20260422") << c.name;
    fs::remove_all(c.path.string() + ".swapped");
  }
}

TEST_F(VendorMarkersTest, Markers) {
  EXPECT_EQ(Read(), "=");
  Put("browser_key_146", "20260422\n");
  EXPECT_EQ(Read(), "=20260422");
  Put("update_version_key", " 20260422");
  EXPECT_EQ(Read(), "=20260422");
  Put("update_version_key", "20260423");
  EXPECT_EQ(Read(), "内核厂商版本标记不一致");
  for (const char* bad : {"020260422", "+20260422", "20261322"}) {
    Put("update_version_key", bad);
    EXPECT_EQ(Read(), "内核厂商版本标记不是有效的八位日期") << bad;
  }
  Put("update_version_key", std::string(33, '1'));
  EXPECT_EQ(Read(), "内核厂商版本标记不是有效的普通文件");
  fs::remove(dir() / "update_version_key");
  fs::create_symlink("browser_key_146", dir() / "update_version_key");
  EXPECT_EQ(Read(), "内核厂商版本标记不是有效的普通文件");
}

TEST_F(VendorMarkersTest, AbsentKernelAndMissingExecutable) {
  EXPECT_EQ(*ReadLarkspireKernelVendorVersion(root_, "150", "linux"), "");
  EXPECT_EQ(*ReadLarkspireKernelVendorVersion(root_ / "none", "146", "linux"), "");
  fs::remove(dir() / "larkspire");
  auto r = ReadLarkspireKernelVendorVersion(root_, "146", "linux");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrNotExist));
  fs::create_symlink("/bin/sh", dir() / "larkspire");  // leads outside
  EXPECT_FALSE(ReadLarkspireKernelVendorVersion(root_, "146", "linux"));
}

TEST(IgnoredLegacyPathTest, Table) {
  for (const char* p : {"components/x", "__MACOSX/a", ".wrenmoor-kernel.json", "update_version_key", "browser_key_146",
                        "a/.DS_Store", "lib/._x"}) {
    EXPECT_TRUE(IgnoredLarkspireLegacyPath(p)) << p;
  }
  for (const char* p : {"browser_key_0146", "lib/components", "a/update_version_key", "larkspire"}) {
    EXPECT_FALSE(IgnoredLarkspireLegacyPath(p)) << p;
  }
}

}  // namespace
}  // namespace wrenmoor::browser::kernelfiles
