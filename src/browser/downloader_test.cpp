#include "browser/downloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "browser/testing/https_server.h"
#include "browser/testing/test_ca.h"

namespace wrenmoor::browser {
namespace {

using testing::HostedFile;
using testing::TestRequest;
using testing::TestResponse;

std::string Pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

std::string Slurp(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string("<missing>");
}

struct Report {
  std::int64_t received, total;
};

class DownloaderTest : public ::testing::Test {
 public:
  DownloaderTest() : certs_(testing::MakeTestCertificates(dir_.path())), server_(certs_) {
    options_.ca_file = certs_.ca_file.string();
  }

  // Serves `file` at `path`, counting the Range and If-Range headers it saw.
  void Host(const std::string& path, const HostedFile& file) {
    server_.Handle(path, [file](const TestRequest& r) { return testing::ServeHostedFile(r, file); });
  }
  // Leaves the first `keep` bytes of `body`, as tagged, in dest_ through a
  // transfer that ends early, then serves `path` as the test asks.
  void LeavePartial(const std::string& path, const std::string& body, std::size_t keep, const std::string& etag) {
    server_.Handle(path, [=](const TestRequest&) {
      TestResponse r;
      r.headers = {{"ETag", etag}};
      r.body = body.substr(0, keep);
      r.content_length = static_cast<std::int64_t>(body.size());
      return r;
    });
    auto err = DownloadFileResumable(server_.Url(path), dest_, nullptr, options_);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), ::testing::HasSubstr("read: "));
    ASSERT_EQ(Slurp(dest_), body.substr(0, keep));
    ASSERT_TRUE(std::filesystem::exists(ResumeNotePath(dest_)));
  }
  const TestRequest& LastRequest() {
    requests_ = server_.Requests();
    return requests_.back();
  }

  base::testing::TempDir dir_;
  testing::TestCertificates certs_;
  testing::TestHttpsServer server_;
  DownloadOptions options_;
  std::string dest_ = dir_ / "deep/er/GeoLite2-City.mmdb.tmp";
  std::vector<TestRequest> requests_;
};

TEST_F(DownloaderTest, FreshDownloadSendsNoRangeAndReportsTheEnd) {
  const std::string body = Pattern(300000, 'a');
  Host("/f.bin", HostedFile{body, "\"v1\""});
  std::vector<Report> reports;
  ASSERT_FALSE(DownloadFileResumable(
      server_.Url("/f.bin"), dest_,
      [&](std::int64_t r, std::int64_t t, double) {
        reports.push_back({r, t});
      },
      options_));
  EXPECT_EQ(Slurp(dest_), body);
  EXPECT_FALSE(LastRequest().HasHeader("Range"));
  EXPECT_FALSE(std::filesystem::exists(ResumeNotePath(dest_)));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().received, 300000);
  EXPECT_EQ(reports.back().total, 300000);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "deep/er").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
}

// Every way a partial copy meets the server again.
TEST_F(DownloaderTest, ContinuesOnlyWhatTheServerProvesIsTheSameFile) {
  const std::string body = Pattern(200000, 'a');
  const std::string changed = Pattern(200000, 'k');
  struct Case {
    const char* name;
    std::function<void(DownloaderTest&)> serve;  // what the server does after the partial copy
    std::string url_path;                        // the URL of the second call
    std::string want;
    bool ranged;  // the second request asked for the rest
  };
  const std::vector<Case> cases = {
      {"same file continues",
       [&](DownloaderTest& t) {
         t.Host("/db", HostedFile{body, "\"v1\""});
       },
       "/db", body, true},
      {"server ignores the range",
       [&](DownloaderTest& t) {
         HostedFile f{body, "\"v1\""};
         f.ignore_range = true;
         t.Host("/db", f);
       },
       "/db", body, true},
      {"new ETag starts over",
       [&](DownloaderTest& t) {
         t.Host("/db", HostedFile{changed, "\"v2\""});
       },
       "/db", changed, true},
      {"other URL starts over",
       [&](DownloaderTest& t) {
         t.Host("/other", HostedFile{changed, "\"v1\""});
       },
       "/other", changed, false},
      {"206 at another offset starts over",
       [&](DownloaderTest& t) {
         t.server_.Handle("/db", [&](const TestRequest& r) {
           if (!r.HasHeader("Range")) return testing::ServeHostedFile(r, HostedFile{body, "\"v1\""});
           TestResponse resp;
           resp.status = 206;
           resp.headers = {{"Content-Range", "bytes 10-199999/200000"}};
           resp.body = body.substr(10);
           return resp;
         });
       },
       "/db", body, true},
      {"206 with another total starts over",
       [&](DownloaderTest& t) {
         t.server_.Handle("/db", [&](const TestRequest& r) {
           if (!r.HasHeader("Range")) return testing::ServeHostedFile(r, HostedFile{body, "\"v1\""});
           TestResponse resp;
           resp.status = 206;
           resp.headers = {{"Content-Range", "bytes 50000-250000/250001"}};
           resp.body = std::string(200001, 'x');
           return resp;
         });
       },
       "/db", body, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dest_);
    std::filesystem::remove(ResumeNotePath(dest_));
    LeavePartial("/db", body, 50000, "\"v1\"");
    c.serve(*this);
    const std::size_t before = server_.TotalRequests();
    ASSERT_FALSE(DownloadFileResumable(server_.Url(c.url_path), dest_, nullptr, options_));
    EXPECT_EQ(Slurp(dest_), c.want);
    requests_ = server_.Requests();
    const TestRequest& second = requests_[before];
    EXPECT_EQ(second.HasHeader("Range"), c.ranged);
    if (c.ranged) {
      EXPECT_EQ(second.Header("Range"), "bytes=50000-");
      EXPECT_EQ(second.Header("If-Range"), "\"v1\"");
    }
    for (std::size_t i = before + 1; i < requests_.size(); ++i) EXPECT_FALSE(requests_[i].HasHeader("Range"));
    EXPECT_FALSE(std::filesystem::exists(ResumeNotePath(dest_)));
  }
}

TEST_F(DownloaderTest, PartialFileWithoutNoteOrStrongValidatorStartsOver) {
  const std::string body = Pattern(100000, 'a');
  std::filesystem::create_directories(std::filesystem::path(dest_).parent_path());
  { std::ofstream(dest_.c_str()) << "foreign bytes from another release"; }
  Host("/db", HostedFile{body, ""});
  ASSERT_FALSE(DownloadFileResumable(server_.Url("/db"), dest_, nullptr, options_));
  EXPECT_FALSE(LastRequest().HasHeader("Range"));
  EXPECT_EQ(Slurp(dest_), body);

  // A weak tag proves nothing: no note is kept and the next attempt starts over.
  std::filesystem::remove(dest_);
  server_.Handle("/weak", [&](const TestRequest& r) {
    TestResponse resp;
    resp.headers = {{"ETag", "W/\"weak\""}};
    resp.body = r.HasHeader("Range") ? "ranged" : body.substr(0, 1000);
    resp.content_length = r.HasHeader("Range") ? TestResponse::kBodyLength : 100000;
    return resp;
  });
  ASSERT_TRUE(DownloadFileResumable(server_.Url("/weak"), dest_, nullptr, options_));
  EXPECT_FALSE(std::filesystem::exists(ResumeNotePath(dest_)));
  Host("/weak", HostedFile{body, "W/\"weak\""});
  ASSERT_FALSE(DownloadFileResumable(server_.Url("/weak"), dest_, nullptr, options_));
  EXPECT_FALSE(LastRequest().HasHeader("Range"));
  EXPECT_EQ(Slurp(dest_), body);
}

TEST_F(DownloaderTest, WholeFileAlreadyPresentFailsWith416) {
  const std::string body = Pattern(5000, 'a');
  // The first answer declares more than it sends, so the whole body stays as a partial copy.
  server_.Handle("/db", [&](const TestRequest& r) {
    if (r.HasHeader("Range")) return testing::ServeHostedFile(r, HostedFile{body, "\"v1\""});
    TestResponse resp;
    resp.headers = {{"ETag", "\"v1\""}};
    resp.body = body;
    resp.content_length = 5001;
    return resp;
  });
  ASSERT_TRUE(DownloadFileResumable(server_.Url("/db"), dest_, nullptr, options_));
  auto err = DownloadFileResumable(server_.Url("/db"), dest_, nullptr, options_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unexpected status 416 for " + server_.Url("/db"));
  EXPECT_EQ(LastRequest().Header("Range"), "bytes=5000-");
}

TEST_F(DownloaderTest, Failures) {
  auto err = DownloadFileResumable("http://[::1", dest_, nullptr, options_);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("create request: "));

  server_.Handle("/gone", [](const TestRequest&) { return TestResponse::Status(404, "no"); });
  err = DownloadFileResumable(server_.Url("/gone"), dest_, nullptr, options_);
  EXPECT_EQ(err.message(), "unexpected status 404 for " + server_.Url("/gone"));

  const std::string blocked = dir_ / "file";
  { std::ofstream(blocked.c_str()) << "x"; }
  err = DownloadFileResumable(server_.Url("/gone"), blocked + "/sub/f", nullptr, options_);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("create dir: "));

  err = DownloadFileResumable("https://127.0.0.1:1/x", dest_, nullptr, options_);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("http get: "));
}

// A clock that moves `step` on every reading.
std::function<std::chrono::steady_clock::time_point()> SteppingClock(std::chrono::milliseconds step) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  return [now, step] { return *now += step; };
}

TEST_F(DownloaderTest, ProgressIsThrottledTo200Milliseconds) {
  const std::string body = Pattern(4 << 20, 'a');
  Host("/big", HostedFile{body, "\"v1\""});
  server_.Handle("/nolength", [&](const TestRequest&) {
    TestResponse r;
    r.body = body;
    r.content_length = TestResponse::kNoLength;
    return r;
  });
  struct Case {
    const char* path;
    std::chrono::milliseconds step;
    bool declared;
  };
  for (const Case& c :
       {Case{"/big", std::chrono::milliseconds(150), true}, Case{"/big", std::chrono::milliseconds(0), true},
        Case{"/nolength", std::chrono::milliseconds(150), false}}) {
    SCOPED_TRACE(std::string(c.path) + " step " + std::to_string(c.step.count()));
    std::filesystem::remove(dest_);
    options_.clock = SteppingClock(c.step);
    std::vector<Report> reports;
    ASSERT_FALSE(DownloadFileResumable(
        server_.Url(c.path), dest_,
        [&](std::int64_t r, std::int64_t t, double) {
          reports.push_back({r, t});
        },
        options_));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().received, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(reports.back().total, static_cast<std::int64_t>(body.size()));
    if (c.step.count() == 0) {
      EXPECT_EQ(reports.size(), 1u);
    }
    if (c.step.count() > 0) {
      EXPECT_GT(reports.size(), 3u);
    }
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
      if (c.declared) {
        EXPECT_LT(reports[i].received, static_cast<std::int64_t>(body.size()));
        EXPECT_EQ(reports[i].total, static_cast<std::int64_t>(body.size()));
      } else {
        EXPECT_LE(reports[i].total, 0);
      }
    }
  }
}

}  // namespace
}  // namespace wrenmoor::browser
