// Debian's chromium as the stand-in kernel, started from a written prepared
// launch: its argument list and environment as the applier gives them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/testing/temp_dir.h"
#include "browser/testing/kernel_process.h"
#include "jsonutil/json.h"
#include "kernels/larkspire/applier.h"
#include "kernels/larkspire/generator.h"

namespace wrenmoor::browser {
namespace {

namespace c = chromium;
namespace fs = std::filesystem;

// Sets the page title to what the page sees as its user agent.
constexpr std::string_view kTitlePage =
    "data:text/html,%3Cscript%3Edocument.title%3Dnavigator.userAgent%3C%2Fscript%3E";

TEST(PreparedLaunchTest, StandInKernelStartsFromTheWrittenLaunch) {
  auto kernel = testing::SharedStandInKernel();
  ASSERT_TRUE(kernel) << kernel.error().message();

  c::GenerateRequest request;
  request.target.kernel.family = "larkspire";
  request.target.kernel.major = std::stoll(kernel->major);
  request.target.os = "linux";
  request.seed = "prepared-launch";
  auto fp = kernels::larkspire::Generator().Generate(request);
  ASSERT_TRUE(fp) << fp.error().message();
  ASSERT_TRUE(fp->identity.user_agent.has_value());

  base::testing::TempDir dir;
  const fs::path profile = fs::path(dir.path()) / "profile";
  c::LaunchInput input;
  input.id = "prepared-launch";
  input.user_id = "15";
  input.profile_dir = profile.string();
  input.executable = kernel->executable.string();

  kernels::larkspire::Applier applier;
  auto prepared = applier.Build(*fp, input);
  ASSERT_TRUE(prepared) << prepared.error().message();
  // The launch's only way out, as the relay is in a real launch.
  proxy::engine::testing::Peer microsocks;
  const std::uint16_t port = proxy::engine::testing::FreePort();
  std::string peer_error;
  ASSERT_TRUE(microsocks.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, port, &peer_error))
      << peer_error;
  ASSERT_FALSE((*prepared)->UseProxy(c::ProxyEndpoint{.scheme = "socks5", .host = "127.0.0.1", .port = port}));
  auto& editable = dynamic_cast<c::EditablePreparedLaunch&>(**prepared);
  std::vector<std::string> switches = editable.Arguments();
  // What the runtime adds for a headless kernel.
  switches.emplace_back("--headless");
  switches.emplace_back("--disable-gpu");
  editable.SetArguments(switches, {std::string(kTitlePage)});
  auto written = applier.Write(**prepared);
  ASSERT_TRUE(written) << written.error().message();

  // The helper starts the kernel with the first three items of the written
  // list (the profile directory and the DevTools address and port) and the
  // environment of this process, which the launch leaves unchanged here.
  const std::vector<std::string>& args = *written->args;
  ASSERT_GE(args.size(), 4u);
  ASSERT_EQ(args[0], "--user-data-dir=" + profile.string());
  ASSERT_EQ(args[1], "--remote-debugging-address=127.0.0.1");
  ASSERT_EQ(args[2], "--remote-debugging-port=0");
  ASSERT_TRUE(written->env->empty());
  for (const auto& name : *written->unset_env) ASSERT_EQ(std::getenv(name.c_str()), nullptr) << name;

  testing::KernelProcess started;
  std::string error;
  ASSERT_TRUE(
      started.Start(kernel->executable, profile, std::vector<std::string>(args.begin() + 3, args.end()), &error, 90))
      << error;

  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto targets = jsonutil::Parse(testing::DevToolsGet(started.devtools_port(), "/json/list"));
    if (targets && targets->is_array()) {
      for (const auto& t : *targets) {
        if (t.value("type", "") == "page" && t.value("title", "").starts_with("Mozilla/")) seen = t["title"];
      }
    }
    if (!seen.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(seen, *fp->identity.user_agent);
}

}  // namespace
}  // namespace wrenmoor::browser
