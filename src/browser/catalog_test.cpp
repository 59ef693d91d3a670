#include "browser/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "browser/testing/kernel_hosting.h"

namespace wrenmoor::browser {
namespace {

using ::testing::HasSubstr;
using testing::KernelHosting;
using testing::TestRequest;
using testing::TestResponse;

LarkspireDownload Row(const KernelHosting& h, std::string version, std::string platform, std::string arch,
                      std::int64_t date = 20260422) {
  LarkspireDownload row;
  row.version = version;
  row.platform = platform;
  row.arch = arch;
  row.url = "https://" + h.host() + "/v1/kernels/files/version/" + std::to_string(date) + "/L-" + version + ".zip";
  row.md5 = std::string(32, 'C');
  row.size_text = "1.00MB";
  row.release_date = date;
  return row;
}

class CatalogTest : public ::testing::Test {
 protected:
  KernelHosting hosting_;
};

TEST_F(CatalogTest, RemoteRowsOfThisHostNewestFirstCachedForFiveMinutes) {
  hosting_.ServeCatalog({Row(hosting_, "146", "linux", "x64"), Row(hosting_, "154", "linux", "x64"),
                         Row(hosting_, "139", "linux", "x64"), Row(hosting_, "150", "linux", "arm64"),
                         Row(hosting_, "150", "mac", "arm64")});
  auto settings = hosting_.Settings();
  auto now = std::chrono::steady_clock::now();
  settings.now = [&] { return now; };
  KernelCatalog catalog(settings);
  const std::vector<std::string> installed{"154", "0146"};
  auto rows = catalog.List(base::CancelToken::Never(), installed);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].version, "154");
  EXPECT_TRUE((*rows)[0].installed);
  EXPECT_TRUE((*rows)[0].from_remote);
  EXPECT_EQ((*rows)[1].version, "146");
  EXPECT_FALSE((*rows)[1].installed);
  const auto requests = hosting_.server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "system=linux-x64");
  EXPECT_EQ(requests[0].Header("User-Agent"), kernelfiles::kUserAgent);

  now += std::chrono::minutes(4);
  ASSERT_TRUE(catalog.List(base::CancelToken::Never(), {}));
  EXPECT_EQ(hosting_.server().RequestCount("/v1/kernels"), 1u);
  now += std::chrono::minutes(1);
  ASSERT_TRUE(catalog.List(base::CancelToken::Never(), {}));
  EXPECT_EQ(hosting_.server().RequestCount("/v1/kernels"), 2u);
}

TEST_F(CatalogTest, AFailedRemoteLoadFallsBackToTheEmbeddedRows) {
  hosting_.server().Handle("/v1/kernels", [](const TestRequest&) { return TestResponse::Status(500, "down"); });
  KernelCatalog catalog(hosting_.Settings(KernelHosting::EmbeddedBody({Row(hosting_, "147", "linux", "x64")})));
  auto rows = catalog.List(base::CancelToken::Never(), {});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].version, "147");
  EXPECT_FALSE((*rows)[0].from_remote);
}

TEST_F(CatalogTest, AStalledServiceTimesOutAfterFiveSecondsIntoTheEmbeddedRows) {
  hosting_.server().Handle("/v1/kernels", [](const TestRequest&) {
    TestResponse r = TestResponse::Status(200, "[{\"kernel\": \"150\"");
    r.stall_after = 5;
    return r;
  });
  KernelCatalog catalog(hosting_.Settings(KernelHosting::EmbeddedBody({Row(hosting_, "147", "linux", "x64")})));
  const auto start = std::chrono::steady_clock::now();
  auto rows = catalog.List(base::CancelToken::Never(), {});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_FALSE((*rows)[0].from_remote);
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::seconds(60));
}

TEST_F(CatalogTest, RemoteFailuresWhenTheEmbeddedCatalogIsUnreadableToo) {
  struct Case {
    const char* what;
    testing::TestHandler handler;
    const char* remote;
  };
  std::atomic<int> hops{0};
  const std::string catalog_url = hosting_.server().Url("/v1/kernels?system=linux-x64");
  auto redirects = [&](int n) {
    return [&hops, n, catalog_url, this](const TestRequest&) {
      if (hops.fetch_add(1) < n) return TestResponse::Redirect(302, catalog_url);
      TestResponse r;
      r.body = KernelHosting::ServiceBody({Row(hosting_, "150", "linux", "x64")});
      return r;
    };
  };
  auto body_of = [](std::size_t n) {
    return [n](const TestRequest&) {
      TestResponse r;
      r.body = "[]";
      r.body.resize(n, ' ');
      return r;
    };
  };
  std::vector<Case> cases = {
      {"status", [](const TestRequest&) { return TestResponse::Status(404); }, "读取远程 Larkspire 下载目录：HTTP 404"},
      {"2 MiB + 1", body_of((2u << 20) + 1), "读取远程 Larkspire 下载目录：下载目录超过允许大小"},
      {"exactly 2 MiB", body_of(2u << 20), "读取远程 Larkspire 下载目录：下载目录的条目数量无效"},
      {"fifth redirect", redirects(5), "Larkspire 下载重定向超出 Wrenmoor 内核代理目录"},
      {"redirect to another host",
       [&](const TestRequest&) {
         return TestResponse::Redirect(
             302, "https://localhost:" + hosting_.host().substr(10) + "/v1/kernels?system=linux-x64");
       },
       "Larkspire 下载重定向超出 Wrenmoor 内核代理目录"},
      {"redirect with a second query member",
       [&](const TestRequest&) { return TestResponse::Redirect(302, catalog_url + "&x=1"); },
       "Larkspire 下载重定向超出 Wrenmoor 内核代理目录"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    hops = 0;
    hosting_.server().Handle("/v1/kernels", c.handler);
    KernelCatalog catalog(hosting_.Settings("not json"));
    auto rows = catalog.List(base::CancelToken::Never(), {});
    ASSERT_FALSE(rows);
    EXPECT_THAT(rows.error().message(), HasSubstr(c.remote));
    EXPECT_THAT(rows.error().message(), HasSubstr("读取内置 Larkspire 下载目录："));
  }
}

TEST_F(CatalogTest, FourRedirectsAndGzipAreFollowed) {
  std::atomic<int> hops{0};
  const std::string catalog_url = hosting_.server().Url("/v1/kernels?system=linux-x64");
  const std::string body = KernelHosting::ServiceBody({Row(hosting_, "150", "linux", "x64")});
  hosting_.server().Handle("/v1/kernels", [&](const TestRequest&) {
    if (hops.fetch_add(1) < 4) return TestResponse::Redirect(307, catalog_url);
    TestResponse r;
    r.body = testing::Gzip(body);
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  });
  KernelCatalog catalog(hosting_.Settings("not json"));
  auto rows = catalog.List(base::CancelToken::Never(), {});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(hosting_.server().RequestCount("/v1/kernels"), 5u);
}

TEST_F(CatalogTest, AHostWithoutAQueryValueListsNothingWithoutARequest) {
  auto settings = hosting_.Settings();
  settings.system = "plan9";
  KernelCatalog catalog(settings);
  auto rows = catalog.List(base::CancelToken::Never(), {});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(hosting_.server().TotalRequests(), 0u);
  base::CancelToken cancelled;
  cancelled.Cancel();
  EXPECT_EQ(catalog.List(cancelled, {}).error(), base::ErrCanceled);
}

}  // namespace
}  // namespace wrenmoor::browser
