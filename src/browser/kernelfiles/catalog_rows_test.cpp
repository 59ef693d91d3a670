#include "browser/kernelfiles/catalog_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jsonutil/record.h"

namespace wrenmoor::browser::kernelfiles {
namespace {

constexpr std::string_view kHost = "dist.example";
const std::string kArchive = "https://dist.example/v1/kernels/files/version/20260422/Larkspire-64-146-20260422.zip";

TEST(AllowedURLTest, Table) {
  struct Case {
    std::string url;
    bool archive;  // the archive predicate, else the catalog one
    bool allowed;
  };
  const std::vector<Case> cases = {
      {kArchive, true, true},
      {"https://dist.example/v1/kernels/files/download/20260422/a.b-c_d.zip", true, true},
      {"https://dist.example:443/v1/kernels/files/version/20260422/a.zip", true, false},
      {"http://dist.example/v1/kernels/files/version/20260422/a.zip", true, false},
      {kArchive + "?x=1", true, false},
      {kArchive + "?", true, false},
      {kArchive + "#frag", true, false},
      {"https://dist.example/v1/kernels/files/version/20260422/../20260422/a.zip", true, false},
      {"https://dist.example/v1/kernels/files/version/20260422/a%2Fb.zip", true, false},
      {"https://dist.example/v1/kernels/files/version/20260422/%61.zip", true, false},
      {"https://dist.example//v1/kernels/files/version/20260422/a.zip", true, false},
      {"https://user@dist.example/v1/kernels/files/version/20260422/a.zip", true, false},
      {"https://dist.example/v1/kernels/files/version/2026042/a.zip", true, false},
      {"https://dist.example/v1/kernels/files/version/20260422/a.tar", true, false},
      {"https://other.example/v1/kernels/files/version/20260422/a.zip", true, false},
      {"https:dist.example/v1/kernels", false, false},
      {"https://dist.example/v1/kernels?system=mac", false, true},
      {"https://dist.example/v1/kernels?system=linux-x64", false, true},
      {"https://dist.example/v1/kernels?system=linux-arm64", false, true},
      {"https://dist.example/v1/kernels?system=mac&x=1", false, false},
      {"https://dist.example/v1/kernels?system=linux", false, false},
      {"https://dist.example/v1/kernels", false, false},
      {"https://dist.example/v1/kernels/?system=mac", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        AllowedLarkspireURL(c.url, kHost, c.archive ? PathPredicate(IsArchivePath) : PathPredicate(IsCatalogPath)),
        c.allowed)
        << c.url;
  }
}

TEST(ReleaseDateTest, Table) {
  EXPECT_TRUE(ValidLarkspireReleaseDate(20251011));
  EXPECT_TRUE(ValidLarkspireReleaseDate(20240229));
  EXPECT_FALSE(ValidLarkspireReleaseDate(20190101));
  EXPECT_FALSE(ValidLarkspireReleaseDate(20250231));
  EXPECT_FALSE(ValidLarkspireReleaseDate(20251301));
  EXPECT_FALSE(ValidLarkspireReleaseDate(2025101));
  EXPECT_FALSE(ValidLarkspireReleaseDate(-2025101));
}

LarkspireDownload GoodRow() {
  LarkspireDownload row;
  row.version = "146";
  row.platform = "windows";
  row.arch = "x64";
  row.url = kArchive;
  row.md5 = "0123456789ABCDEF0123456789abcdef";
  row.release_date = 20260422;
  return row;
}

TEST(ValidateDownloadTest, ChecksInOrder) {
  struct Case {
    std::function<void(LarkspireDownload&)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
      {[](auto& r) { r.version = "0146"; }, "无效的内核版本 \"0146\""},
      {[](auto& r) {
         r.platform = "linux";
         r.arch = "x86";
       },
       "内核下载的平台或架构无效"},
      {[](auto& r) { r.url = "http://dist.example/x.zip"; }, "内核下载地址不属于 Wrenmoor 内核代理目录"},
      {[](auto& r) { r.size = -1; }, "内核下载的精确大小无效"},
      {[](auto& r) { r.size = (std::int64_t{2} << 30) + 1; }, "内核下载的精确大小无效"},
      {[](auto& r) { r.release_date = 20260230; }, "内核下载的发布批次日期无效"},
      {[](auto& r) { r.md5 = "xyz"; }, "内核下载缺少有效的 MD5 校验值"},
      {[](auto& r) { r.sha256 = "00"; }, "内核下载的 SHA256 校验值无效"},
  };
  EXPECT_FALSE(ValidateLarkspireDownload(GoodRow(), kHost));
  for (const auto& c : cases) {
    LarkspireDownload row = GoodRow();
    c.change(row);
    EXPECT_EQ(ValidateLarkspireDownload(row, kHost).message(), c.message);
  }
  LarkspireDownload old = GoodRow();
  old.version = "139";
  EXPECT_FALSE(ValidateLarkspireDownload(old, kHost));  // valid, but never listed
  auto listed = FilterLarkspireKernelCatalog(std::vector{old}, *HostPlatformFor("windows", "amd64"), {});
  EXPECT_TRUE(listed.empty());
}

std::string ServiceRow(std::string kernel, std::string system, std::string type, std::string size_json) {
  return R"({"kernel":")" + kernel + R"(","version":"20260422","system":")" + system + R"(","type":")" + type +
         R"(","download_url":")" + kArchive + R"(","file_md5":"0123456789abcdef0123456789abcdef")" +
         (size_json.empty() ? "" : R"(,"size":)" + size_json) + R"(,"release":{"cn":"新","en":"New"}})";
}

TEST(ParseCatalogTest, ServiceShape) {
  auto rows = ParseLarkspireKernelCatalog("[" + ServiceRow("146", "mac", "chrome", "\"240.61MB\"") + "," +
                                              ServiceRow("147", "x64", "edge", "") + "," +
                                              ServiceRow("147", "linux-x64", "chrome", "null") + "]",
                                          kHost);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].platform, "mac");
  EXPECT_EQ((*rows)[0].arch, "x64");
  EXPECT_EQ((*rows)[0].size_text, "240.61MB");
  EXPECT_EQ((*rows)[0].size, 0);
  EXPECT_EQ((*rows)[0].release_date, 20260422);
  EXPECT_EQ((*rows)[0].release_notes.en, "New");
  EXPECT_EQ((*rows)[1].platform, "linux");
  EXPECT_EQ((*rows)[1].size_text, "");

  struct Case {
    std::string body;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"[]", "下载目录的条目数量无效"},
      {"[" + ServiceRow("146", "x64", "edge", "") + "]", "下载目录的条目数量无效"},
      {"[" + ServiceRow("146", "x64", "chrome", "240") + "]", "内核下载的展示大小无效"},
      {"[" + ServiceRow("146", "sparc", "chrome", "") + "]", "内核下载的系统无效 \"sparc\""},
      {"[" + ServiceRow("146", "x64", "chrome", "") + "," + ServiceRow("146", "x64", "chrome", "") + "]",
       "下载目录包含重复内核 \"windows/x64/146\""},
  };
  for (const auto& c : cases) {
    auto r = ParseLarkspireKernelCatalog(c.body, kHost);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A first row without a kernel: the embedded shape, where "version" is the major.
  auto embedded = ParseLarkspireKernelCatalog(
      R"([{"kernel":"","version":"146","platform":"windows","arch":"x64","download_url":")" + kArchive +
          R"(","md5":"0123456789abcdef0123456789abcdef","release_date":20260422}])",
      kHost);
  ASSERT_TRUE(embedded) << embedded.error().message();
  EXPECT_EQ((*embedded)[0].version, "146");
}

TEST(EmbeddedCatalogTest, SixtyRowsOfMajors140To154) {
  auto rows = EmbeddedLarkspireKernelCatalog(DefaultDistribution());
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->size(), 60u);
  auto mac = NativeLarkspireKernelCatalog(DefaultDistribution(), std::vector<std::string>{"154"}, "darwin", "arm64");
  ASSERT_TRUE(mac);
  ASSERT_EQ(mac->size(), 15u);
  EXPECT_EQ(mac->front().version, "154");
  EXPECT_TRUE(mac->front().installed);
  EXPECT_EQ(mac->front().release_date, 20261014);
  EXPECT_EQ(mac->back().version, "140");
  auto linux_rows = NativeLarkspireKernelCatalog(DefaultDistribution(), {}, "linux", "amd64");
  ASSERT_TRUE(linux_rows);
  EXPECT_TRUE(linux_rows->empty());
  EXPECT_FALSE(HostPlatformFor("plan9", "amd64"));
  EXPECT_EQ(HostPlatformFor("linux", "arm64")->query, "linux-arm64");
}

TEST(DownloadJsonTest, ShaLeftOutWhenEmpty) {
  LarkspireDownload row = GoodRow();
  EXPECT_EQ(jsonutil::Encode(row).find("sha256"), std::string::npos);
  row.sha256 = std::string(64, 'a');
  EXPECT_NE(jsonutil::Encode(row).find("\"sha256\""), std::string::npos);
}

}  // namespace
}  // namespace wrenmoor::browser::kernelfiles
