/*
 * Drives a real Chromium through the gateway, both with client scripts run as child processes and
 * with a bare WebSocket client. The fixture starts the browser, waits until it lists a page, and
 * installs a runtime view made from the browser's own version document, so what the server hands
 * out derives from a live process. A launch has to finish before any address is asked for. Calling
 * it again swaps the browser under the same server, which the credential test uses after it has
 * changed the token.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "api/testing/gateway_fixture.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "browser/testing/kernel_process.h"
#include "jsonutil/json.h"

namespace wrenmoor::api {
namespace {

using testing::Eventually;
using testing::GatewayTest;
using ::testing::HasSubstr;
using testing::kOtherToken;
using testing::kProfile;
using ::testing::StartsWith;
using testing::WebSocketClient;

// ---- with the real browser ----------------------------------------------------------

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // `status` stays unwritten when popen fails, so the caller must preset a value that does not
  // read as success.
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

// The result line of a DevTools client script in tools/cdpclients.
jsonutil::Json Drive(const std::string& command) {
  // On Linux WIFEXITED is false for -1, so a command that never started fails the check below.
  int status = -1;
  // Folding stderr in puts a script's diagnostics into the failure message. The whole output is
  // then parsed, so a passing script may print nothing besides its JSON.
  const std::string out = RunCommand(command + " 2>&1", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
  auto parsed = jsonutil::Parse(base::TrimSpace(out));
  EXPECT_TRUE(parsed.has_value()) << out;
  // After a failed parse the callers get null, on which their lookups yield null and their
  // comparisons fail without ending the process.
  return parsed.value_or(jsonutil::Json());
}

// The gateway in front of Debian's chromium (the stand-in kernel tree).
class GatewayBrowserTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    auto kernel = browser::testing::SharedStandInKernel();
    ASSERT_TRUE(kernel.has_value()) << kernel.error().message();
    executable_ = kernel->executable;
    Launch();
  }
  void TearDown() override {
    chromium_.reset();
    GatewayTest::TearDown();
  }

  void Launch() {
    // The previous browser is released before its successor is created, so a relaunch never holds
    // two.
    chromium_.reset();
    chromium_ = std::make_unique<browser::testing::KernelProcess>();
    auto switches = browser::testing::ChromiumHeadlessSwitches();
    switches.insert(switches.begin(), {"--disable-background-networking", "--disable-sync"});
    // The counter gives each launch a directory of its own ("launch-1", "launch-2"), so a relaunch
    // starts without the earlier profile's state.
    const std::string profile_dir = dir_ / ("launch-" + std::to_string(++launches_));
    std::string error;
    ASSERT_TRUE(chromium_->Start(executable_, profile_dir, switches, &error)) << error;
    const int port = chromium_->devtools_port();
    auto version = jsonutil::Parse(browser::testing::DevToolsGet(port, "/json/version"));
    ASSERT_TRUE(version.has_value() && version->contains("webSocketDebuggerUrl"));
    // DevTools answers a little before the browser has made its first page.
    ASSERT_TRUE(Eventually([&] {
      auto targets = jsonutil::Parse(browser::testing::DevToolsGet(port, "/json/list"));
      return targets.has_value() && targets->is_array() &&
             std::any_of(targets->begin(), targets->end(),
                         [](const jsonutil::Json& t) { return t.is_object() && t.value("type", "") == "page"; });
    }));
    // The WebSocket address has to come from the browser, which makes up the id in its path. That
    // id differs after a relaunch, and the credential changes with it.
    SetView({.profile_id = kProfile,
             .status = "running",
             .pid = chromium_->pid(),
             .debug_port = port,
             .cdp_url = "http://127.0.0.1:" + std::to_string(port),
             .ws_endpoint = (*version)["webSocketDebuggerUrl"].get<std::string>()});
  }

  static std::string Tool(const std::string& name) {
    return std::string(WRENMOOR_SOURCE_ROOT) + "/tools/cdpclients/" + name;
  }

  // Browser.getVersion over a bridge opened on `ws_url`.
  static bool AnswersOn(WebSocketClient& ws, const std::string& ws_url) {
    int port = 0;
    std::string target;
    if (!testing::SplitLoopbackURL(ws_url, port, target) || ws.Open(port, target) != 101) return false;
    if (!ws.Write(R"({"id":7,"method":"Browser.getVersion"})", false)) return false;
    auto answer = ws.Read();
    // Only the first message is examined. The connection is fresh and has enabled no events, so
    // that message is the reply to id 7.
    return answer && answer->first.find(R"("id":7)") != std::string::npos;
  }

  // Declared before `chromium_` and therefore destroyed after it, so the directory outlives the
  // process using it.
  base::testing::TempDir dir_{"wrenmoor-gateway"};
  std::filesystem::path executable_;
  std::unique_ptr<browser::testing::KernelProcess> chromium_;
  int launches_ = 0;
};

// Each client on the address it takes: puppeteer-core the browser
// WebSocket, playwright-core the DevTools base URL, Python's websockets the
// browser WebSocket with several commands in flight.
enum class Client { kPuppeteer, kPlaywright, kPython };

class GatewayClientTest : public GatewayBrowserTest, public ::testing::WithParamInterface<Client> {};

TEST_P(GatewayClientTest, DrivesTheBrowserThroughTheGateway) {
  const RuntimeInfo answered = Answered();
  ASSERT_THAT(answered.ws_endpoint, StartsWith("ws://127.0.0.1:" + std::to_string(server_->port()) + "/api/v1/"));
  // Without this check a client could pass by talking to the kernel directly.
  ASSERT_NE(answered.ws_endpoint, View().ws_endpoint);
  switch (GetParam()) {
    case Client::kPuppeteer:
      // The address is quoted because popen hands the line to a shell.
      EXPECT_EQ(Drive("node " + Tool("drive.js") + " puppeteer '" + answered.ws_endpoint + "'")["result"], 49);
      break;
    case Client::kPlaywright:
      EXPECT_EQ(Drive("node " + Tool("drive.js") + " playwright '" + answered.cdp_url + "'")["result"], 49);
      break;
    case Client::kPython: {
      auto out = Drive("/usr/bin/python3 " + Tool("drive.py") + " '" + answered.ws_endpoint + "'");
      EXPECT_EQ(out["order"], jsonutil::Json::parse("[1,2,3]"));
      EXPECT_THAT(out.value("product", ""), HasSubstr("Chrome/"));
      EXPECT_GE(out.value("pages", 0), 1);
      break;
    }
  }
  // The server notices the departed client on its own time, so the count is polled.
  EXPECT_TRUE(Eventually([&] { return server_->OpenBridges() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Clients, GatewayClientTest,
                         ::testing::Values(Client::kPuppeteer, Client::kPlaywright, Client::kPython),
                         [](const auto& info) {
                           switch (info.param) {
                             case Client::kPuppeteer:
                               return "Puppeteer";
                             case Client::kPlaywright:
                               return "Playwright";
                             case Client::kPython:
                               return "PythonWebSockets";
                           }
                           return "";
                         });

TEST_F(GatewayBrowserTest, ATokenChangeAndARelaunchInvalidateCredentials) {
  const RuntimeInfo first = Answered();
  WebSocketClient live;
  ASSERT_TRUE(AnswersOn(live, first.ws_endpoint));

  server_->SetToken(kOtherToken);
  // The read comes back empty because the token change ended the bridge under it.
  EXPECT_FALSE(live.Read().has_value());
  EXPECT_EQ(server_->OpenBridges(), 0u);
  // Cutting at "/api/" turns the absolute address into the path that Get takes.
  ExpectError(Get(first.cdp_url.substr(first.cdp_url.find("/api/")) + "/json/version"), 401, "unauthorized");

  const RuntimeInfo second = Answered();
  EXPECT_NE(second.cdp_url, first.cdp_url);
  WebSocketClient again;
  EXPECT_TRUE(AnswersOn(again, second.ws_endpoint));
  again.Close();

  Launch();
  const RuntimeInfo third = Answered();
  // The token is the same as for `second`, so the new credential can only come from the relaunched
  // browser's address.
  EXPECT_NE(third.cdp_url, second.cdp_url);
  ExpectError(Get(second.cdp_url.substr(second.cdp_url.find("/api/")) + "/json/version"), 401, "unauthorized");
  auto version = Get(third.cdp_url.substr(third.cdp_url.find("/api/")) + "/json/version");
  ASSERT_EQ(version.status, 200) << version.body;
  EXPECT_THAT(version.body, HasSubstr(third.ws_endpoint));
  WebSocketClient relaunched;
  EXPECT_TRUE(AnswersOn(relaunched, third.ws_endpoint));
}

}  // namespace
}  // namespace wrenmoor::api
