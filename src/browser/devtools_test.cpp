// The DevTools endpoint is trusted only when the port file and the
// endpoint's own version answer agree.
#include "browser/devtools.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_dir.h"
#include "browser/testing/launch_fixture.h"

namespace wrenmoor::browser {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::string_view kTarget = "/devtools/browser/0b9f8e2c-1a7d-4e55-9c3b-6f2d8a1e4b70";

TEST(DevToolsEndpoint, TrustsOnlyAnAgreeingPortFileAndAnswer) {
  base::testing::TempDir dir;
  const fs::path profile = dir.path();
  testing::PageServer server;
  const std::string port = std::to_string(server.port());
  const std::string ws = "ws://127.0.0.1:" + port + std::string(kTarget);
  auto version = [&](std::string_view browser, std::string_view url) {
    return R"({"Browser":")" + std::string(browser) + R"(","webSocketDebuggerUrl":")" + std::string(url) + "\"}";
  };
  const struct {
    std::string name;
    std::string port_file;
    std::string answer;
    bool trusted;
  } cases[] = {
      {"agreeing", port + "\n" + std::string(kTarget) + "\n", version("Larkspire/156.0.7000.1", ws), true},
      {"third line", port + "\n" + std::string(kTarget) + "\nx", version("Larkspire/156.0.7000.1", ws), false},
      {"port 0", "0\n" + std::string(kTarget), version("Larkspire/156.0.7000.1", ws), false},
      {"other path", port + "\n/devtools/page/1234567890", version("Larkspire/156.0.7000.1", ws), false},
      {"short path", port + "\n/devtools/browser", version("Larkspire/156.0.7000.1", ws), false},
      {"socket on another port", port + "\n" + std::string(kTarget),
       version("Larkspire/156.0.7000.1", "ws://127.0.0.1:1" + std::string(kTarget)), false},
      {"another target", port + "\n" + std::string(kTarget), version("Larkspire/156.0.7000.1", ws + "x"), false},
      {"another major", port + "\n" + std::string(kTarget), version("Larkspire/155.0.7000.1", ws), false},
      {"no product", port + "\n" + std::string(kTarget), version("156.0.7000.1", ws), false},
      {"not a version document", port + "\n" + std::string(kTarget), "not json", false},
  };
  for (const auto& c : cases) {
    std::ofstream(profile / "DevToolsActivePort", std::ios::trunc) << c.port_file;
    server.Set("/json/version", c.answer, "application/json");
    EXPECT_EQ(LarkspireDevToolsEndpoint(milliseconds(400), profile, "156"), c.trusted ? ws : "") << c.name;
  }
  EXPECT_EQ(LarkspireDevToolsURLPort(ws), server.port());
}

TEST(DevToolsEndpoint, StalePortFile) {
  base::testing::TempDir dir;
  const fs::path profile = dir.path();
  EXPECT_FALSE(RemoveLarkspireDevToolsPort(profile));
  std::ofstream(profile / "DevToolsActivePort") << "1\n";
  EXPECT_FALSE(RemoveLarkspireDevToolsPort(profile));
  EXPECT_FALSE(fs::exists(profile / "DevToolsActivePort"));
  fs::create_symlink("/etc/hostname", profile / "DevToolsActivePort");
  EXPECT_EQ(RemoveLarkspireDevToolsPort(profile).message(), "DevToolsActivePort 必须为当前环境内的普通文件");
  EXPECT_TRUE(fs::is_symlink(profile / "DevToolsActivePort"));
}

}  // namespace
}  // namespace wrenmoor::browser
