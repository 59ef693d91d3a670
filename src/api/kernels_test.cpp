#include "api/kernels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "api/test_backend.h"
#include "jsonutil/json.h"

namespace wrenmoor::api {
namespace {

using jsonutil::Json;
using ::testing::ElementsAre;

constexpr char kJob[] = "5f0c4d5e-1a2b-4c3d-8e9f-00112233aabb";

Json Body(const testing::HttpResult& res) {
  auto parsed = jsonutil::Parse(res.body);
  return parsed ? *parsed : Json();
}

TEST(KernelVersionText, OnlyCanonicalPositiveIntegers) {
  for (const char* ok : {"1", "146", "18446744073709551615"}) EXPECT_TRUE(ValidKernelVersion(ok)) << ok;
  for (const char* bad : {"", "0", "0146", "+146", "-1", "146.0", " 146", "18446744073709551616", "1e3"}) {
    EXPECT_FALSE(ValidKernelVersion(bad)) << bad;
  }
}

class KernelsTest : public testing::ResourceTest {
 protected:
  void ConfigureMore(ServerConfig& c) override {
    c.backend.KernelFamilies = [] { return std::vector<KernelFamily>{{"larkspire", "Larkspire"}, {"other", "Other"}}; };
    c.backend.Kernels = [](const std::string& family) -> base::Result<std::vector<std::string>> {
      if (family == "other") {
        return base::Fail(
            APIError{422, "kernel_management_unavailable", "This kernel family does not support managed installations"}
                .AsError());
      }
      return std::vector<std::string>{"146"};
    };
    c.backend.AvailableKernels = [](const std::string& family) -> base::Result<KernelCatalog> {
      return KernelCatalog{.family = family, .platform = {"linux", "x64"}, .installed = {"146"}};
    };
    c.backend.InstallKernel = [this](const std::string& family,
                                     const std::string& version) -> base::Result<KernelInstallJob> {
      installs_.push_back(family + " " + version);
      return KernelInstallJob{.family = family,
                              .job_id = kJob,
                              .version = version,
                              .status = version == "147" ? "error" : "running",
                              .phase = "downloading"};
    };
    c.backend.KernelInstallation = [this](const std::string& family,
                                          const std::string& id) -> base::Result<KernelInstallJob> {
      jobs_asked_.push_back(id);
      if (id != kJob) {
        return base::Fail(
            APIError{404, "kernel_installation_not_found", "Kernel installation job not found"}.AsError());
      }
      return KernelInstallJob{.family = family, .job_id = id, .version = "146", .status = "done", .phase = "done"};
    };
    c.backend.KernelUsage = [](const std::string& family, const std::string& version) -> base::Result<KernelUsage> {
      return KernelUsage{.family = family, .version = version, .profiles = {{"p1", 7, "Shop", false}}};
    };
    c.backend.UninstallKernel = [this](
                                    const std::string& family, const std::string& version,
                                    const std::vector<std::string>& confirmed) -> base::Result<KernelUninstallResult> {
      KernelUsage usage{.family = family, .version = version, .profiles = {{"p1", 7, "Shop", false}}};
      const bool removed = confirmed == std::vector<std::string>{"p1"};
      if (removed) removed_.push_back(version);
      return KernelUninstallResult{.family = family, .removed = removed, .usage = removed ? KernelUsage{} : usage};
    };
  }

  std::vector<std::string> installs_, jobs_asked_, removed_;
};

TEST_F(KernelsTest, FamiliesAndVersions) {
  EXPECT_EQ(Body(Authed("GET", "/api/v1/kernel-families")),
            Json::parse(R"({"items":[{"family":"larkspire","display_name":"Larkspire"},)"
                        R"({"family":"other","display_name":"Other"}]})"));
  EXPECT_EQ(Body(Authed("GET", "/api/v1/kernel-families/larkspire/kernels")),
            Json::parse(R"({"family":"larkspire","items":["146"]})"));
  auto unknown = Authed("GET", "/api/v1/kernel-families/chrome/kernels");
  EXPECT_EQ(unknown.status, 422);
  EXPECT_EQ(Body(unknown)["error"]["code"], "unknown_kernel_family");
  auto unmanaged = Authed("GET", "/api/v1/kernel-families/other/kernels");
  EXPECT_EQ(unmanaged.status, 422);
  EXPECT_EQ(Body(unmanaged)["error"]["code"], "kernel_management_unavailable");
  EXPECT_EQ(Body(Authed("GET", "/api/v1/kernel-families/larkspire/kernels/available"))["platform"],
            Json::parse(R"(["linux","x64"])"));
}

TEST_F(KernelsTest, InstallChecksTheVersionFirst) {
  struct Case {
    std::string family, body;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"larkspire", R"({"version":"0146"})", 422, "invalid_input"},
      {"larkspire", R"({"version":"+146"})", 422, "invalid_input"},
      {"larkspire", R"({"version":"146.0"})", 422, "invalid_input"},
      {"larkspire", R"({"version":"0"})", 422, "invalid_input"},
      {"larkspire", R"({"version":"120"})", 422, "kernel_version_unsupported"},
      {"larkspire", R"({"version":"146","force":true})", 400, "invalid_json"},
      {"larkspire", R"({"version":146})", 400, "invalid_json"},
      {"other", R"({"version":"120"})", 202, ""},  // other families skip the version rules
      {"larkspire", R"({"version":"146"})", 202, ""},
  };
  for (const auto& c : cases) {
    auto res = Authed("POST", "/api/v1/kernel-families/" + c.family + "/kernels/install", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    if (c.status == 202) {
      EXPECT_EQ(res.Header("location"), "/api/v1/kernel-families/" + c.family + "/kernels/jobs/" + kJob);
      EXPECT_EQ(Body(res)["status"], "running");
    } else {
      EXPECT_EQ(Body(res)["error"]["code"], c.code) << c.body;
    }
  }
  EXPECT_THAT(installs_, ElementsAre("other 120", "larkspire 146"));
  auto unsupported = Authed("POST", "/api/v1/kernel-families/larkspire/kernels/install", R"({"version":"120"})");
  EXPECT_EQ(Body(unsupported)["error"]["message"], "Chrome 120 is no longer supported. Choose another kernel.");

  auto failed = Authed("POST", "/api/v1/kernel-families/larkspire/kernels/install", R"({"version":"147"})");
  EXPECT_EQ(failed.status, 202);
  EXPECT_EQ(Logged().back().ErrorCode, "kernel_install_failed");
}

TEST_F(KernelsTest, JobIdsAreUUIDsOfEitherCase) {
  std::string upper = kJob;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& id : {std::string(kJob), upper}) {
    auto res = Authed("GET", "/api/v1/kernel-families/larkspire/kernels/jobs/" + id);
    EXPECT_EQ(res.status, 200) << id;
    EXPECT_EQ(Body(res)["job_id"], kJob);
  }
  for (const std::string& bad :
       {std::string("5f0c4d5e1a2b4c3d8e9f00112233aabb"), "{" + std::string(kJob) + "}", "urn:uuid:" + std::string(kJob),
        std::string("5f0c4d5e-1a2b-4c3d-8e9f-00112233aabg")}) {
    auto res = Authed("GET", "/api/v1/kernel-families/larkspire/kernels/jobs/" + bad);
    EXPECT_EQ(res.status, 422) << bad;
    EXPECT_EQ(Body(res)["error"]["message"], "job_id must be a UUID");
  }
  auto unknown = Authed("GET", "/api/v1/kernel-families/larkspire/kernels/jobs/00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Body(unknown)["error"]["code"], "kernel_installation_not_found");
  EXPECT_THAT(jobs_asked_, ElementsAre(kJob, kJob, "00000000-0000-0000-0000-000000000000"));
}

TEST_F(KernelsTest, UninstallNeedsTheCurrentUsageConfirmed) {
  EXPECT_EQ(Authed("GET", "/api/v1/kernel-families/larkspire/kernels/146/usage").status, 200);
  EXPECT_EQ(Authed("GET", "/api/v1/kernel-families/larkspire/kernels/0146/usage").status, 422);
  EXPECT_EQ(Authed("GET", "/api/v1/kernel-families/larkspire/kernels/139/usage").status, 422);
  const std::string path = "/api/v1/kernel-families/larkspire/kernels/146";
  const Json expected = Json::parse(
      R"({"error":{"code":"kernel_confirmation_required","message":"Confirm the current kernel usage before removal"},)"
      R"("usage":{"family":"larkspire","version":"146","profiles":[{"id":"p1","display_id":7,"name":"Shop",)"
      R"("running":false}]}})");
  for (const auto& body : std::vector<std::optional<std::string>>{std::nullopt, "{}", R"({"confirmed_profile_ids":[]})",
                                                                  R"({"confirmed_profile_ids":["p2"]})"}) {
    auto res = Authed("DELETE", path, body, {"Accept-Language: zh-CN"});
    EXPECT_EQ(res.status, 409) << body.value_or("(none)");
    EXPECT_EQ(Body(res), expected);
    EXPECT_FALSE(res.HasHeader("content-language"));
  }
  EXPECT_EQ(Logged().back().ErrorCode, "kernel_confirmation_required");
  EXPECT_EQ(Authed("DELETE", path, R"({"confirmed_profile_ids":["p1","p1"]})").status, 422);
  EXPECT_TRUE(removed_.empty());
  auto removed = Authed("DELETE", path, R"({"confirmed_profile_ids":["p1"]})");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(Body(removed)["removed"], true);
  EXPECT_THAT(removed_, ElementsAre("146"));
}

class FingerprintsTest : public testing::ResourceTest {
 protected:
  void ConfigureMore(ServerConfig& c) override {
    c.backend.GenerateFingerprint = [this](const std::string& family,
                                           const chromium::GenerateRequest& r) -> base::Result<chromium::Fingerprint> {
      generated_.push_back(family + " " + r.seed.value_or("-"));
      chromium::Fingerprint fp;
      fp.kernel = r.target.kernel;
      return fp;
    };
    c.backend.RandomFingerprint = [](const std::string&,
                                     const chromium::RandomRequest& r) -> base::Result<chromium::RandomResult> {
      return chromium::RandomResult{.field = r.field, .alternative_count = 3};
    };
  }
  std::vector<std::string> generated_;
};

TEST_F(FingerprintsTest, GenerationTargetIsCheckedFirst) {
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"kernel_family":"larkspire","seed":"s","target":{"kernel":{"family":"larkspire","major":146},"os":"windows"}})",
       200, "", ""},
      {R"({"kernel_family":"larkspire","target":{"kernel":{"family":"other","major":146},"os":"windows"}})", 422,
       "invalid_configuration", "target.kernel.family must match kernel_family"},
      {R"({"kernel_family":"larkspire","target":{"kernel":{"family":"larkspire","major":139},"os":"windows"}})", 422,
       "kernel_version_unsupported", "Chrome 139 is no longer supported. Choose another kernel."},
      {R"({"kernel_family":"larkspire","target":{"kernel":{"family":"larkspire","major":139,"selected_version":"146"}}})",
       200, "", ""},
      {R"({"kernel_family":"larkspire","target":{"kernel":{"family":"larkspire","major":146},"os":"bad"}})", 422,
       "invalid_configuration", "Invalid generation target: target.os"},
      {R"({"kernel_family":"chrome","target":{"kernel":{"family":"chrome"}}})", 422, "unknown_kernel_family", ""},
      {R"({"target":{"kernel":{"family":""}}})", 422, "unknown_kernel_family", ""},
      {R"({"kernel_family":5})", 400, "invalid_json", ""},
      {R"({"kernel_family":"larkspire","colour":"red"})", 400, "invalid_json", ""},
  };
  for (const auto& c : cases) {
    auto res = Authed("POST", "/api/v1/fingerprints/generate", c.body);
    EXPECT_EQ(res.status, c.status) << c.body << res.body;
    if (c.status != 200) {
      EXPECT_EQ(Body(res)["error"]["code"], c.code) << c.body;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(Body(res)["error"]["message"], c.message) << c.body;
    }
  }
  EXPECT_THAT(generated_, ElementsAre("larkspire s", "larkspire -"));
}

TEST_F(FingerprintsTest, RandomNeedsASupportedKind) {
  const std::string base = R"("kernel_family":"larkspire","base":{"target":{"kernel":{"family":"larkspire"}}})";
  for (const char* kind : {"field", "webgl", "webgl_metadata", "device_info"}) {
    auto res =
        Authed("POST", "/api/v1/fingerprints/random", "{" + base + R"(,"kind":")" + kind + R"(","field":"fonts"})");
    EXPECT_EQ(res.status, 200) << kind;
    EXPECT_EQ(Body(res)["alternative_count"], 3);
  }
  auto refused = Authed("POST", "/api/v1/fingerprints/random", "{" + base + R"(,"kind":"fonts"})");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(Body(refused)["error"]["message"], "kind must identify a supported partial fingerprint operation");
}

class KernelsWithoutSlotsTest : public testing::ResourceTest {};

TEST_F(KernelsWithoutSlotsTest, AbsentSlotsAnswerNotReady) {
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>{
           {"GET", "/api/v1/kernel-families", std::nullopt},
           {"GET", "/api/v1/kernel-families/larkspire/kernels", std::nullopt},
           {"GET", "/api/v1/kernel-families/larkspire/kernels/available", std::nullopt},
           {"POST", "/api/v1/kernel-families/larkspire/kernels/install", R"({"version":"146"})"},
           {"GET", std::string("/api/v1/kernel-families/larkspire/kernels/jobs/") + kJob, std::nullopt},
           {"GET", "/api/v1/kernel-families/larkspire/kernels/146/usage", std::nullopt},
           {"DELETE", "/api/v1/kernel-families/larkspire/kernels/146", std::nullopt},
           {"POST", "/api/v1/fingerprints/generate",
            R"({"kernel_family":"larkspire","target":{"kernel":{"family":"larkspire"}}})"}}) {
    auto res = Authed(method, path, body);
    EXPECT_EQ(res.status, 503) << path;
    EXPECT_EQ(Body(res)["error"]["message"], "This API service is not ready") << path;
  }
}

}  // namespace
}  // namespace wrenmoor::api
