// The kernel routes of the REST server over the adapter against a loopback
// distribution with a test CA: the catalog's versions, install jobs polled
// by id, the refusals while a job runs and the removal that asks for the
// current users first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "base/strings.h"
#include "browser/testing/kernel_hosting.h"
#include "browser/testing/zip_writer.h"
#include "chromium/fingerprint.h"
#include "db/profiles.h"
#include "services/localapi/localapi_testutil.h"

namespace wrenmoor::services::localapi {
namespace {

namespace fs = std::filesystem;
namespace kf = browser::kernelfiles;
using browser::testing::KernelHosting;
using browser::testing::ZipSpec;
using jsonutil::Json;
using testing::BodyOf;
using namespace std::chrono_literals;

constexpr char kKernels[] = "/api/v1/kernel-families/larkspire/kernels";

std::string KernelZip(const std::string& major) {
  return browser::testing::WriteZip(
      {ZipSpec::Dir("larkspire-linux/"),
       ZipSpec::File("larkspire-linux/larkspire", browser::testing::KernelScriptOf(major), 0755),
       ZipSpec::File("larkspire-linux/lib/libx.so", std::string(3000, 'x'), 0644),
       ZipSpec::File("larkspire-linux/larkspire.version", major + ".0.7000.1\n", 0644)});
}

class LocalAPIKernelRoutesTest : public testing::LocalAPIServerTest {
 protected:
  LocalAPIKernelRoutesTest() {
    browser::KernelDistributionSettings settings = hosting_.Settings();
    settings.now = [this] { return clock_.load(); };
    browser_options_.kernel_catalog = std::make_shared<browser::KernelCatalog>(settings);
    browser_options_.kernel_trash = [this](const fs::path& dir) -> base::Error {
      fs::create_directories(trash_);
      std::error_code ec;
      fs::rename(dir, trash_ / dir.filename(), ec);
      return ec ? base::Error::New(ec.message()) : base::Error{};
    };
  }
  void TearDown() override {
    for (auto& gate : gates_) {
      try {
        gate->set_value();
      } catch (const std::future_error&) {  // opened by the test
      }
    }
    testing::LocalAPIServerTest::TearDown();
  }

  kf::LarkspireDownload Host(const std::string& major) {
    return hosting_.HostArchive(major, 20260422, "linux", "x64", KernelZip(major));
  }
  // Holds the archive's answer until the gate opens.
  std::promise<void>& Gate(const kf::LarkspireDownload& row) {
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    browser::testing::HostedFile file;
    file.body = KernelZip(row.version);
    hosting_.server().Handle(row.url.substr(row.url.find("/v1/")),
                             [opened, file](const browser::testing::TestRequest& request) {
                               opened.wait();
                               return browser::testing::ServeHostedFile(request, file);
                             });
    gates_.push_back(gate);
    return *gate;
  }
  Json Job(const std::string& id) { return BodyOf(Authed("GET", std::string(kKernels) + "/jobs/" + id)); }
  Json WaitEnded(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      Json job = Job(id);
      if (job.value("status", "") != "running" || std::chrono::steady_clock::now() > until) return job;
      std::this_thread::sleep_for(10ms);
    }
  }
  db::Profile User(const std::string& name, std::int64_t major) {
    chromium::Fingerprint fp;
    fp.kernel.family = "larkspire";
    fp.kernel.major = major;
    db::Profile p{.name = name, .kernel_family = "larkspire"};
    p.fingerprint.json = *chromium::EncodeFingerprint(fp);
    EXPECT_TRUE(db::Profiles(*db_).CreateProfile(p).ok());
    return p;
  }
  api::testing::HttpResult Remove(const std::string& version, const std::vector<std::string>& confirmed) {
    return Authed("DELETE", std::string(kKernels) + "/" + version, Json{{"confirmed_profile_ids", confirmed}}.dump());
  }
  std::string ErrorCode(const api::testing::HttpResult& res) {
    return BodyOf(res)["error"].value("code", "(" + res.body + ")");
  }

  KernelHosting hosting_;
  // The catalog's clock: a test moves it on to have the list read again.
  std::atomic<std::chrono::steady_clock::time_point> clock_{std::chrono::steady_clock::now()};
  fs::path trash_ = fs::path(tmp_.path()) / "trash";
  std::vector<std::shared_ptr<std::promise<void>>> gates_;
};

TEST_F(LocalAPIKernelRoutesTest, InstallListAndRemoveAgainstTheCatalog) {
  const auto v150 = Host("150");
  const auto v151 = Host("151");
  hosting_.ServeCatalog({v151, v150});
  auto& gate = Gate(v150);

  auto available = Authed("GET", std::string(kKernels) + "/available");
  ASSERT_EQ(available.status, 200) << available.body;
  Json catalog = BodyOf(available);
  EXPECT_EQ(catalog["family"], "larkspire");
  EXPECT_EQ(catalog["installed"], Json::array());
  ASSERT_EQ(catalog["versions"].size(), 2u) << available.body;
  EXPECT_EQ(catalog["versions"][0]["version"], "151");
  EXPECT_EQ(catalog["versions"][1]["version"], "150");
  EXPECT_EQ(catalog["versions"][1]["family"], "larkspire");
  EXPECT_EQ(catalog["versions"][1]["installed"], false);
  EXPECT_EQ(catalog["versions"][1]["size_text"], "1MB");
  EXPECT_EQ(BodyOf(Authed("GET", kKernels)), (Json{{"family", "larkspire"}, {"items", Json::array()}}));

  auto started = Authed("POST", std::string(kKernels) + "/install", R"({"version":"150"})");
  ASSERT_EQ(started.status, 202) << started.body;
  const Json job = BodyOf(started);
  const std::string id = job.value("job_id", "");
  EXPECT_EQ(id.size(), 36u) << started.body;
  EXPECT_EQ(started.Header("location"), std::string(kKernels) + "/jobs/" + id);
  EXPECT_EQ(job["family"], "larkspire");
  EXPECT_EQ(job["version"], "150");
  EXPECT_EQ(job["status"], "running");
  EXPECT_EQ(job["total"], catalog["versions"][1]["size"]);

  // While the job runs: the same job for the same version, its removal
  // refused, the job readable by its id in either case.
  auto again = Authed("POST", std::string(kKernels) + "/install", R"({"version":"150"})");
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(BodyOf(again)["job_id"], id);
  auto busy = Remove("150", {});
  EXPECT_EQ(busy.status, 409) << busy.body;
  EXPECT_EQ(ErrorCode(busy), "kernel_install_busy");
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(Job(upper)["status"], "running");
  gate.set_value();

  const Json done = WaitEnded(id);
  EXPECT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["phase"], "done");
  EXPECT_FALSE(done.contains("error_code") && !done["error_code"].get<std::string>().empty()) << done.dump();
  EXPECT_EQ(BodyOf(Authed("GET", kKernels))["items"], Json::array({"150"}));
  Json listed = BodyOf(Authed("GET", std::string(kKernels) + "/available"));
  EXPECT_EQ(listed["installed"], Json::array({"150"}));
  EXPECT_EQ(listed["versions"][1]["installed"], true);

  struct Refusal {
    std::string method;
    std::string path;
    std::optional<std::string> body;
    int status;
    std::string code;
  };
  const Refusal refusals[] = {
      {"POST", "/install", R"({"version":"150"})", 409, "kernel_already_installed"},
      {"POST", "/install", R"({"version":"152"})", 422, "kernel_version_unsupported"},
      {"POST", "/install", R"({"version":"0150"})", 422, "invalid_input"},
      {"GET", "/jobs/00000000-0000-4000-8000-000000000000", std::nullopt, 404, "kernel_installation_not_found"},
      {"DELETE", "/151", std::nullopt, 404, "kernel_not_installed"},
  };
  for (const auto& r : refusals) {
    auto res = Authed(r.method, kKernels + r.path, r.body);
    EXPECT_EQ(res.status, r.status) << r.method << " " << r.path << ": " << res.body;
    EXPECT_EQ(ErrorCode(res), r.code) << r.method << " " << r.path;
  }

  // The removal answers with the current users until exactly they are
  // confirmed.
  const db::Profile one = User("one", 150);
  const db::Profile two = User("two", 150);
  User("elsewhere", 151);
  auto usage = Authed("GET", std::string(kKernels) + "/150/usage");
  ASSERT_EQ(usage.status, 200) << usage.body;
  ASSERT_EQ(BodyOf(usage)["profiles"].size(), 2u) << usage.body;
  EXPECT_EQ(BodyOf(usage)["profiles"][0]["id"], one.id);
  EXPECT_EQ(BodyOf(usage)["profiles"][1]["name"], "two");
  for (const auto& confirmed :
       std::vector<std::vector<std::string>>{{}, {one.id}, {one.id, two.id, "5f0c4d5e-1a2b-4c3d-8e9f-00112233aabb"}}) {
    auto asked = Remove("150", confirmed);
    EXPECT_EQ(asked.status, 409) << asked.body;
    EXPECT_EQ(ErrorCode(asked), "kernel_confirmation_required");
    EXPECT_EQ(BodyOf(asked)["usage"], BodyOf(usage));
    EXPECT_TRUE(fs::exists(data_ / "browsers" / "larkspire" / "chrome_150" / "larkspire"));
  }
  auto removed = Remove("150", {two.id, one.id});
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(BodyOf(removed)["removed"], true);
  EXPECT_FALSE(fs::exists(data_ / "browsers" / "larkspire" / "chrome_150"));
  EXPECT_TRUE(fs::exists(trash_ / "chrome_150" / "larkspire"));
  EXPECT_EQ(BodyOf(Authed("GET", kKernels))["items"], Json::array());
}

TEST_F(LocalAPIKernelRoutesTest, AFailedJobNamesItsCauseInTheJobTheAnswerAndOneLogLine) {
  const std::string zip = KernelZip("150");
  struct Case {
    const char* what;
    std::function<kf::LarkspireDownload()> host;
    std::string cause;    // the job's error, from its start
    std::string english;  // the answer's cause in English, from its start
  };
  auto archive = [&](std::vector<ZipSpec> entries) {
    return hosting_.HostArchive("150", 20260422, "linux", "x64", browser::testing::WriteZip(entries));
  };
  const std::vector<Case> cases = {
      {"MD5 mismatch",
       [&] {
         auto row = Host("150");
         row.md5 = std::string(32, 'b');
         row.sha256.clear();
         return row;
       },
       "Larkspire 安装包 MD5 完整性校验失败", "The Larkspire package failed its MD5 integrity check"},
      {"refused entry",
       [&] {
         return archive({ZipSpec::Dir("larkspire-linux/"),
                         ZipSpec::File("larkspire-linux/larkspire", browser::testing::KernelScriptOf("150"), 0755),
                         ZipSpec::File("../x", "escape", 0644)});
       },
       "解压 Larkspire 内核：安装包包含不安全路径 \"../x\"",
       "Unpacking the Larkspire kernel: The package holds the unsafe path \"../x\""},
      {"connection cut mid-body",
       [&] {
         auto row = Host("150");
         browser::testing::HostedFile file;
         file.body = zip;
         hosting_.server().Handle(row.url.substr(row.url.find("/v1/")),
                                  [file](const browser::testing::TestRequest& request) {
                                    auto answer = browser::testing::ServeHostedFile(request, file);
                                    if (request.method == "GET") {
                                      answer.content_length = static_cast<std::int64_t>(answer.body.size());
                                      answer.body.resize(answer.body.size() / 2);
                                    }
                                    return answer;
                                  });
         return row;
       },
       "读取 Larkspire 下载内容：", "Reading the Larkspire download: "},
      {"kernel that does not run",
       [&] {
         return archive({ZipSpec::Dir("larkspire-linux/"),
                         ZipSpec::File("larkspire-linux/larkspire",
                                       browser::testing::KernelScript("Larkspire 150.0.7000.1", 1), 0755)});
       },
       "Larkspire 内核版本检查失败：--version 以状态 1 退出",
       "The Larkspire kernel failed its version check: --version exited with status 1"},
  };
  const std::string fixed = "Kernel installation failed; retry the supported version or check application diagnostics";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hosting_.ServeCatalog({c.host()});
    clock_ = clock_.load() + 6min;
    ::testing::internal::CaptureStderr();
    auto started = Authed("POST", std::string(kKernels) + "/install", R"({"version":"150"})");
    ASSERT_EQ(started.status, 202) << started.body;
    const std::string id = BodyOf(started).value("job_id", "");
    const Json failed = WaitEnded(id);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed["status"], "error") << failed.dump();
    EXPECT_EQ(failed["error_code"], "kernel_install_failed");
    EXPECT_THAT(failed.value("error", ""), ::testing::StartsWith(fixed + ". Cause: " + c.english));
    const Json chinese =
        BodyOf(Authed("GET", std::string(kKernels) + "/jobs/" + id, std::nullopt, {"Accept-Language: zh-CN"}));
    EXPECT_THAT(chinese.value("error", ""),
                ::testing::StartsWith("内核安装失败，请重试受支持的版本或查看应用诊断。原因：" + c.cause));
    auto job = services_->browser->GetLarkspireKernelInstall(id);
    ASSERT_TRUE(job.has_value());
    EXPECT_THAT(job->error, ::testing::StartsWith(c.cause));
    std::size_t lines = 0;
    for (const std::string& line : base::Split(log, "\n")) {
      if (line.find("kernel install job failed") == std::string::npos) continue;
      ++lines;
      EXPECT_NE(line.find(id), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_FALSE(fs::exists(data_ / "browsers" / "larkspire" / "chrome_150"));
  }
}

// The distribution host pointed at a loopback service that refuses the
// list, as WRENMOOR_KERNEL_HOST does, with the program's own embedded
// catalog: its rows name the built-in host and fail the URL rule there, so
// neither source gives rows. The answer says why of each, in the caller's
// language.
class LocalAPIRefusedCatalogTest : public testing::LocalAPIServerTest {
 protected:
  LocalAPIRefusedCatalogTest() {
    hosting_.server().Handle("/v1/kernels", [](const browser::testing::TestRequest&) {
      return browser::testing::TestResponse{.status = 503, .body = "closed for maintenance"};
    });
    browser_options_.kernel_catalog =
        std::make_shared<browser::KernelCatalog>(hosting_.Settings(std::string(kf::EmbeddedCatalogDocument())));
  }

  KernelHosting hosting_;
};

TEST_F(LocalAPIRefusedCatalogTest, TheAnswerNamesWhyNeitherCatalogCouldBeRead) {
  struct Case {
    std::string language;
    std::string message;
  };
  const Case cases[] = {
      {"en",
       "No Larkspire download catalog could be read: Reading the remote Larkspire download catalog: HTTP 503; "
       "Reading the built-in Larkspire download catalog: The kernel download URL is outside the Wrenmoor kernel "
       "directory"},
      {"zh-CN",
       "无法读取 Larkspire 下载目录：读取远程 Larkspire 下载目录：HTTP 503；读取内置 Larkspire 下载目录："
       "内核下载地址不属于 Wrenmoor 内核代理目录"},
  };
  for (const auto& c : cases) {
    auto res = Authed("GET", std::string(kKernels) + "/available", std::nullopt, {"Accept-Language: " + c.language});
    EXPECT_EQ(res.status, 503) << res.body;
    const Json error = BodyOf(res)["error"];
    EXPECT_EQ(error.value("code", ""), "kernel_catalog_unavailable") << res.body;
    EXPECT_EQ(error.value("message", ""), c.message) << res.body;
  }
  EXPECT_GE(hosting_.server().RequestCount("/v1/kernels"), 2u);
}

}  // namespace
}  // namespace wrenmoor::services::localapi
