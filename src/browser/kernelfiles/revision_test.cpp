#include "browser/kernelfiles/revision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include "base/testing/temp_dir.h"

#include <fstream>

#include "base/files.h"
#include "browser/kernelfiles/fsutil.h"
#include "browser/kernelfiles/testing/swap.h"

namespace wrenmoor::browser::kernelfiles {
namespace {

namespace fs = std::filesystem;

class RevisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    fs::create_directories(root_ / "chrome_146");
  }
  void TearDown() override { fs::remove_all(root_); }
  void Record(const std::string& text) {
    fs::remove(root_ / "chrome_146" / kRevisionFileName);
    std::ofstream(root_ / "chrome_146" / kRevisionFileName, std::ios::binary) << text;
  }
  std::string ReadError(std::string_view version = "146") {
    auto r = ReadLarkspireKernelRevision(root_, version);
    return r ? std::string("ok") : r.error().message();
  }
  base::testing::TempDir temp_{"wrenmoor-revision"};
  fs::path root_;
};

LarkspireDownload Row() {
  LarkspireDownload row;
  row.version = "146";
  row.release_date = 20260422;
  row.md5 = "0123456789ABCDEF0123456789ABCDEF";
  row.sha256 = std::string(64, 'F');
  return row;
}

TEST_F(RevisionTest, WrittenOnceInLowerCaseAndReadBack) {
  ASSERT_FALSE(WriteLarkspireKernelRevision(root_ / "chrome_146", Row()));
  std::ifstream in(root_ / "chrome_146" / kRevisionFileName);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(
      text,
      "{\n  \"version\": \"146\",\n  \"release_date\": 20260422,\n  \"md5\": \"0123456789abcdef0123456789abcdef\",\n"
      "  \"sha256\": \"" +
          std::string(64, 'f') + "\"\n}\n");
  EXPECT_EQ(static_cast<unsigned>(fs::status(root_ / "chrome_146" / kRevisionFileName).permissions()), 0600u);
  auto read = ReadLarkspireKernelRevision(root_, "146");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->md5, "0123456789abcdef0123456789abcdef");
  base::Error again = WriteLarkspireKernelRevision(root_ / "chrome_146", Row());
  EXPECT_THAT(again.message(), ::testing::StartsWith("写入内核版本记录："));
  EXPECT_TRUE(again.Is(base::ErrExist));
}

TEST_F(RevisionTest, AbsentPiecesGiveNoRecord) {
  for (auto [root, version] : {std::pair{root_ / "missing", "146"}, std::pair{root_, "147"}, std::pair{root_, "146"}}) {
    auto r = ReadLarkspireKernelRevision(root, version);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r);
  }
}

TEST_F(RevisionTest, RefusedRecordsAndPaths) {
  EXPECT_EQ(ReadError("0146"), "无效的内核版本");
  EXPECT_EQ(ReadError("146.0"), "无效的内核版本");
  EXPECT_EQ(ReadError("+146"), "无效的内核版本");
  EXPECT_THAT(ReadError("139"), ::testing::HasSubstr("139"));
  EXPECT_EQ(ReadLarkspireKernelRevision(" ", "146").error().message(), "内核安装目录不能为空");

  const std::string md5 = "\"md5\":\"0123456789ABCDEF0123456789ABCDEF\"";
  struct Case {
    std::string text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"{\"version\":\"147\",\"release_date\":20260422," + md5 + "}", "内核版本记录的版本或发布批次日期无效"},
      {"{\"version\":\"146\",\"release_date\":20190422," + md5 + "}", "内核版本记录的版本或发布批次日期无效"},
      {"{\"version\":\"146\",\"release_date\":20260230," + md5 + "}", "内核版本记录的版本或发布批次日期无效"},
      {"{\"version\":\"146\",\"release_date\":20260422,\"md5\":\"12\"}", "内核下载缺少有效的 MD5 校验值"},
      {"{\"version\":\"146\",\"release_date\":20260422," + md5 + ",\"sha256\":\"zz\"}", "内核下载的 SHA256 校验值无效"},
      {"{\"version\":146}", "读取内核版本记录："},
      {std::string(65537, ' '), "内核版本记录不是有效的普通文件"},
  };
  for (const auto& c : cases) {
    Record(c.text);
    EXPECT_THAT(ReadError(), ::testing::StartsWith(c.message)) << c.text.substr(0, 60);
  }
  std::string exact = "{\"version\":\"146\",\"release_date\":20260422," + md5 + "}";
  exact.resize(65536, ' ');
  Record(exact);
  EXPECT_EQ(ReadError(), "ok");

  fs::remove(root_ / "chrome_146" / kRevisionFileName);
  fs::create_symlink("/etc/hostname", root_ / "chrome_146" / kRevisionFileName);
  EXPECT_EQ(ReadError(), "内核版本记录不是有效的普通文件");
  fs::rename(root_ / "chrome_146", root_ / "real_146");
  fs::create_symlink(root_ / "real_146", root_ / "chrome_146");
  EXPECT_EQ(ReadError(), "内核版本路径必须是普通目录");
  fs::create_symlink(root_, root_.string() + "-link");
  EXPECT_EQ(ReadLarkspireKernelRevision(root_.string() + "-link", "146").error().message(),
            "内核安装根路径必须是普通目录");
  fs::remove(root_.string() + "-link");
}

TEST_F(RevisionTest, APathSwappedBetweenExaminationAndOpenIsRefused) {
  ASSERT_FALSE(WriteLarkspireKernelRevision(root_ / "chrome_146", Row()));
  struct Case {
    fs::path name;  // as the reader names it
    fs::path path;
    const char* message;
  } cases[] = {
      {root_, root_, "读取内核版本信息时安装根目录发生变化"},
      {"chrome_146", root_ / "chrome_146", "读取内核版本信息时目录发生变化"},
      {kRevisionFileName, root_ / "chrome_146" / kRevisionFileName, "读取内核版本信息时记录文件发生变化"},
  };
  for (const auto& c : cases) {
    bool swapped = false;
    SetBeforeOpenHook([&](const fs::path& name) {
      if (name != c.name || swapped) return;
      swapped = true;
      testing::SwapForACopy(c.path);
    });
    EXPECT_EQ(ReadError(), c.message) << c.name;
    SetBeforeOpenHook({});
    EXPECT_TRUE(swapped) << c.name;
    EXPECT_EQ(ReadError(), "ok") << c.name;  // the copy reads well afterwards
    fs::remove_all(c.path.string() + ".swapped");
  }
}

TEST_F(RevisionTest, CompatibilityReleaseDate) {
  auto embedded = LarkspireKernelCompatibilityReleaseDate(DefaultDistribution(), root_, "146");
  ASSERT_TRUE(embedded);
  EXPECT_EQ(*embedded, 20260422);
  auto none = LarkspireKernelCompatibilityReleaseDate(DefaultDistribution(), root_, "160");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  LarkspireDownload row = Row();
  row.release_date = 20260501;
  ASSERT_FALSE(WriteLarkspireKernelRevision(root_ / "chrome_146", row));
  EXPECT_EQ(*LarkspireKernelCompatibilityReleaseDate(DefaultDistribution(), root_, "146"), 20260501);
}

}  // namespace
}  // namespace wrenmoor::browser::kernelfiles
