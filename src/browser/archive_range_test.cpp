#include "browser/archive_range.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/testing/kernel_hosting.h"
#include "browser/testing/zip_writer.h"

namespace wrenmoor::browser {
namespace {

using testing::KernelHosting;
using testing::TestRequest;
using testing::TestResponse;
using testing::ZipSpec;

testing::ZipOptions Options(std::string comment, std::string trailing = {}, bool locator = false, bool ffff = false) {
  testing::ZipOptions o;
  o.comment = std::move(comment);
  o.trailing = std::move(trailing);
  o.zip64_locator = locator;
  o.zip64_entry_count = ffff;
  return o;
}

class RangeReaderTest : public ::testing::Test {
 protected:
  // Serves `bytes` at an archive path through `change` and returns its row.
  kernelfiles::LarkspireDownload Serve(std::string bytes, testing::HostedFile file,
                                       std::function<void(const TestRequest&, TestResponse&)> change = {}) {
    auto row = hosting_.HostArchive("150", 20260422, "linux", "x64", bytes, false);
    file.body = std::move(bytes);
    hosting_.server().Handle(row.url.substr(row.url.find("/v1/")), [file, change](const TestRequest& r) {
      TestResponse resp = testing::ServeHostedFile(r, file);
      if (change) change(r, resp);
      return resp;
    });
    return row;
  }
  base::Result<LarkspireArchiveManifest> Load(const kernelfiles::LarkspireDownload& row) {
    return LoadLarkspireArchiveManifest(base::CancelToken::Never(), &client_, row);
  }
  static testing::HostedFile Tagged(std::string etag, std::string modified = {}) {
    testing::HostedFile f;
    f.etag = std::move(etag);
    f.last_modified = std::move(modified);
    return f;
  }

  KernelHosting hosting_;
  KernelCatalog catalog_{hosting_.Settings()};
  HttpClient client_ = catalog_.MakeClient(std::chrono::seconds(30), kernelfiles::IsArchivePath);
};

const std::string kZip = testing::WriteZip({ZipSpec::File("larkspire", "elf"), ZipSpec::Link("cur", "larkspire"),
                                            ZipSpec::File("big", std::string(600000, 'z'))});

TEST_F(RangeReaderTest, ReadsTheDirectoryWithStrongTagsAndComments) {
  auto row = Serve(testing::WriteZip({ZipSpec::File("a", "1")}, Options(std::string(100, 'c'))), Tagged("\"v1\""));
  auto manifest = Load(row);
  ASSERT_TRUE(manifest) << manifest.error().message();
  ASSERT_EQ(manifest->files.size(), 1u);
  EXPECT_EQ(manifest->files[0].name, "a");
  const auto requests = hosting_.server().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Header("If-Range"), "\"v1\"");
  EXPECT_EQ(requests[1].Header("Accept-Encoding"), "identity");

  auto big = Serve(kZip, Tagged("W/\"weak\"", "Mon, 02 Jan 2026 15:04:05 GMT"));
  auto m2 = Load(big);
  ASSERT_TRUE(m2) << m2.error().message();
  EXPECT_EQ(m2->files.size(), 3u);
  EXPECT_EQ(*kernelfiles::ReadZipEntry(RangeReadAt(*m2->reader), m2->files[1], 4096), "larkspire");
  EXPECT_EQ(hosting_.server().Requests().back().Header("If-Range"), "Mon, 02 Jan 2026 15:04:05 GMT");
}

TEST_F(RangeReaderTest, StrictAnswersAndArchives) {
  struct Case {
    const char* what;
    std::string bytes;
    testing::HostedFile file;
    std::function<void(const TestRequest&, TestResponse&)> change;
    const char* message;
  };
  auto on_get = [](auto f) {
    return [f](const TestRequest& r, TestResponse& resp) {
      if (r.method == "GET") f(resp);
    };
  };
  const std::vector<Case> cases = {
      {"HEAD without length",
       kZip,
       {},
       [](const TestRequest& r, TestResponse& resp) {
         if (r.method == "HEAD") resp.content_length = TestResponse::kNoLength;
       },
       "Larkspire 安装包没有可信的精确大小，或与下载目录不一致"},
      {"ranges ignored",
       kZip,
       {},
       [](const TestRequest& r, TestResponse& resp) {
         if (r.method == "GET") {
           resp.status = 200;
           resp.body = kZip;
         }
       },
       "Larkspire 安装包片段不支持严格 Range 请求：HTTP 200"},
      {"Content-Range with spaces",
       kZip,
       {},
       on_get([](TestResponse& resp) {
         for (auto& [k, v] : resp.headers) {
           if (k == "Content-Range") v = "bytes  " + v.substr(6);
         }
       }),
       "Larkspire 安装包片段范围或长度与请求不一致"},
      {"another total size",
       kZip,
       {},
       on_get([](TestResponse& resp) {
         for (auto& [k, v] : resp.headers) {
           if (k == "Content-Range") v = v.substr(0, v.find('/')) + "/1";
         }
       }),
       "Larkspire 安装包片段范围或长度与请求不一致"},
      {"changed ETag", kZip, Tagged("\"v1\""), on_get([](TestResponse& resp) {
         for (auto& [k, v] : resp.headers) {
           if (k == "ETag") v = "\"v2\"";
         }
       }),
       "Larkspire 安装包在局部读取期间发生变化"},
      {"gzip block",
       kZip,
       {},
       on_get([](TestResponse& resp) { resp.headers.emplace_back("Content-Encoding", "gzip"); }),
       "Larkspire 安装包片段使用了非预期的传输编码"},
      {"stray bytes",
       testing::WriteZip({ZipSpec::File("a", "1")}, Options({}, "junk")),
       {},
       {},
       "zip: not a valid zip file"},
      {"ZIP64 locator",
       testing::WriteZip({ZipSpec::File("a", "1")}, Options({}, {}, true)),
       {},
       {},
       "Larkspire 安装包目录不支持 ZIP64：zip: not a valid zip file"},
      {"0xFFFF entries",
       testing::WriteZip({ZipSpec::File("a", "1")}, Options({}, {}, false, true)),
       {},
       {},
       "Larkspire 安装包目录不支持 ZIP64：zip: not a valid zip file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto manifest = Load(Serve(c.bytes, c.file, c.change));
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().message(), c.message);
  }
}

TEST_F(RangeReaderTest, BudgetAndEnd) {
  // 64 full blocks would pass the budget; the 64th is refused.
  const std::string big(64 * kRangeBlockSize + 10, 'x');
  auto row = Serve(big, {});
  auto reader = ArchiveRangeReader::Open(base::CancelToken::Never(), &client_, row);
  ASSERT_TRUE(reader);
  std::string buf(kRangeBlockSize, '\0');
  for (int i = 0; i < 63; ++i) {
    auto r = (*reader)->ReadAt(buf.data(), buf.size(), static_cast<std::int64_t>(i * kRangeBlockSize));
    ASSERT_FALSE(r.err) << i << r.err.message();
  }
  EXPECT_EQ((*reader)->received(), 16515072u);
  auto refused = (*reader)->ReadAt(buf.data(), buf.size(), static_cast<std::int64_t>(63 * kRangeBlockSize));
  EXPECT_EQ(refused.err.message(), "Larkspire 安装包的局部读取超过允许大小");
  // The last, partial block of 10 bytes still fits.
  auto end = (*reader)->ReadAt(buf.data(), 20, static_cast<std::int64_t>(64 * kRangeBlockSize));
  EXPECT_EQ(end.n, 10u);
  EXPECT_EQ(end.err, ErrEOF);
  auto past = (*reader)->ReadAt(buf.data(), 1, static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(past.n, 0u);
  EXPECT_EQ(past.err, ErrEOF);
  EXPECT_EQ((*reader)->ReadAt(buf.data(), 1, -1).err.message(), "Larkspire 安装包读取位置不能为负数");
  EXPECT_EQ(ArchiveRangeReader::Open(base::CancelToken::Never(), nullptr, row).error().message(),
            "Larkspire 安装包的 HTTP 客户端不能为空");
}

}  // namespace
}  // namespace wrenmoor::browser
