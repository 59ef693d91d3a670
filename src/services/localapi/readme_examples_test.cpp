// The scripting examples of the README, run as written: each fenced block
// marked "<!-- example: NAME -->" is saved to a file and run against the
// REST server over a fresh store, with Debian's chromium as the kernel a
// launch starts. The examples read the port, the token and the profile id
// from the environment; nothing else of their text is changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include "base/testing/command.h"
#include "browser/testing/kernel_process.h"
#include "services/localapi/localapi_testutil.h"
#include "services/profile_launch_testutil.h"

namespace wrenmoor::services::localapi {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Starts a headless chromium per launch and reports its DevTools endpoint.
class ChromiumRuntime final : public LarkspireRuntime, public ProfileRuntimeInfoSource {
 public:
  explicit ChromiumRuntime(std::filesystem::path root) : root_(std::move(root)) {}

  std::optional<ProxyTrafficStats> ForwarderStats(std::string_view) override { return std::nullopt; }
  bool IsRunning(std::string_view id) override {
    std::lock_guard lock(mu_);
    return kernels_.contains(std::string(id));
  }
  base::Result<std::int64_t> Start(browser::LarkspireLaunchOptions options) override {
    auto kernel = browser::testing::SharedStandInKernel();
    if (!kernel) return base::Fail(kernel.error());
    auto process = std::make_unique<browser::testing::KernelProcess>();
    std::string error;
    if (!process->Start(kernel->executable, root_ / options.profile_id, browser::testing::ChromiumHeadlessSwitches(),
                        &error)) {
      return base::Fail(base::Error::New("start chromium: " + error));
    }
    const std::int64_t pid = process->pid();
    std::lock_guard lock(mu_);
    kernels_[options.profile_id] = std::move(process);
    return pid;
  }
  void SetOnExit(ExitCallback) override {}
  base::Error Stop(std::string_view id) override {
    std::unique_ptr<browser::testing::KernelProcess> process;
    {
      std::lock_guard lock(mu_);
      auto it = kernels_.find(std::string(id));
      if (it == kernels_.end()) return {};
      process = std::move(it->second);
      kernels_.erase(it);
    }
    process->Stop();
    return {};
  }
  base::Error StopAll() override {
    std::map<std::string, std::unique_ptr<browser::testing::KernelProcess>> kernels;
    {
      std::lock_guard lock(mu_);
      kernels.swap(kernels_);
    }
    for (auto& [_, process] : kernels) process->Stop();
    return {};
  }
  base::Result<std::optional<browser::LarkspireRuntimeInfo>> RuntimeInfo(std::string_view id) override {
    int port = 0;
    std::int64_t pid = 0;
    {
      std::lock_guard lock(mu_);
      auto it = kernels_.find(std::string(id));
      if (it == kernels_.end()) return std::optional<browser::LarkspireRuntimeInfo>{};
      port = it->second->devtools_port();
      pid = it->second->pid();
    }
    auto version = jsonutil::Parse(browser::testing::DevToolsGet(port, "/json/version"));
    if (!version || !version->contains("webSocketDebuggerUrl")) {
      return base::Fail(base::Wrap(browser::ErrLarkspireEndpointNotReady, "read"));
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    return std::optional<browser::LarkspireRuntimeInfo>{
        browser::LarkspireRuntimeInfo{pid, port, base, (*version)["webSocketDebuggerUrl"].get<std::string>()}};
  }

 private:
  std::filesystem::path root_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<browser::testing::KernelProcess>> kernels_;
};

// The README's marked examples by name.
std::map<std::string, std::string> ReadmeExamples() {
  std::ifstream file(std::string(WRENMOOR_SOURCE_ROOT) + "/README.md", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  const std::string readme = text.str();
  static const std::regex block(R"(<!-- example: ([a-z]+) -->\n```[a-z]*\n([\s\S]*?)```\n)");
  std::map<std::string, std::string> out;
  for (std::sregex_iterator it(readme.begin(), readme.end(), block), end; it != end; ++it) {
    out[(*it)[1]] = (*it)[2];
  }
  return out;
}

class ReadmeExamplesTest : public testing::LocalAPIServerTest {
 protected:
  ReadmeExamplesTest() { browser_options_.runtime = kernels_; }
  void TearDown() override {
    (void)kernels_->StopAll();
    testing::LocalAPIServerTest::TearDown();
  }

  // Runs one example with the interpreter that `how` names.
  base::testing::CommandOutput Run(const std::string& name, const std::string& how, const std::string& id) {
    const auto examples = ReadmeExamples();
    auto it = examples.find(name);
    EXPECT_NE(it, examples.end()) << "no example " << name;
    if (it == examples.end()) return {};
    const std::filesystem::path script = std::filesystem::path(tmp_.path()) / ("example-" + name);
    std::ofstream(script, std::ios::binary) << it->second;
    const std::string env = "WRENMOOR_API_PORT=" + std::to_string(server_->port()) +
                            " WRENMOOR_API_TOKEN=" + api::testing::kToken + " WRENMOOR_PROFILE_ID=" + id +
                            " NO_PROXY=127.0.0.1 no_proxy=127.0.0.1 NODE_PATH='" + WRENMOOR_SOURCE_ROOT +
                            "/tools/cdpclients/node_modules'";
    return base::testing::RunCommand("env " + env + " " + how + " '" + script.string() + "' 2>&1");
  }
  std::string Status(const std::string& id) {
    return testing::BodyOf(Authed("GET", "/api/v1/profiles/" + id + "/status")).value("status", "");
  }

  std::shared_ptr<ChromiumRuntime> kernels_ =
      std::make_shared<ChromiumRuntime>(std::filesystem::path(tmp_.path()) / "kernels");
};

TEST_F(ReadmeExamplesTest, EveryExampleIsMarked) {
  const auto examples = ReadmeExamples();
  EXPECT_EQ(examples.size(), 3u);
  for (const char* name : {"curl", "python", "playwright"}) EXPECT_TRUE(examples.contains(name)) << name;
}

TEST_F(ReadmeExamplesTest, CurlListsTheProfiles) {
  const db::Profile p = services::testing::StoredProfile(*services_->browser, *db_, 150, {});
  auto out = Run("curl", "/bin/sh", p.id);
  ASSERT_TRUE(out.ok()) << out.text;
  EXPECT_THAT(out.text, HasSubstr(R"("id":")" + p.id + R"(")"));
  EXPECT_THAT(out.text, HasSubstr(R"("total":1)"));
}

TEST_F(ReadmeExamplesTest, PythonLaunchesAndStops) {
  const db::Profile p = services::testing::StoredProfile(*services_->browser, *db_, 150, {});
  auto out = Run("python", "/usr/bin/python3", p.id);
  ASSERT_TRUE(out.ok()) << out.text;
  EXPECT_THAT(out.text, StartsWith("running, DevTools at ws://127.0.0.1:"));
  EXPECT_THAT(out.text, HasSubstr("/devtools/browser/"));
  EXPECT_EQ(Status(p.id), "stopped");
  EXPECT_FALSE(kernels_->IsRunning(p.id));
}

TEST_F(ReadmeExamplesTest, PlaywrightDrivesTheLaunchedKernel) {
  const db::Profile p = services::testing::StoredProfile(*services_->browser, *db_, 150, {});
  auto out = Run("playwright", "node", p.id);
  ASSERT_TRUE(out.ok()) << out.text;
  EXPECT_THAT(out.text, StartsWith("user agent: Mozilla/5.0"));
  EXPECT_EQ(Status(p.id), "stopped");
  EXPECT_FALSE(kernels_->IsRunning(p.id));
}

}  // namespace
}  // namespace wrenmoor::services::localapi
