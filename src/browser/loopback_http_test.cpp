#include "browser/loopback_http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/testing/descriptors_left.h"
#include "browser/devtools.h"
#include "browser/devtools_http.h"
#include "browser/testing/launch_fixture.h"

namespace wrenmoor::browser {
namespace {

int Count(const std::string& text, std::string_view part) {
  int n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// The loopback clients with no descriptor for their loop's epoll, for its
// wake-up, or for the connection: each fails its request (none throws or
// aborts), the shortage is logged once, and once descriptors are free again
// they reach the server as before.
TEST(LoopbackClients, OutOfDescriptorsTheyFailLogOnceAndWorkAgain) {
  testing::PageServer server;
  server.Set("/json/version", R"({"Browser":"Chrome/1"})", "application/json");
  const std::string websocket = "ws://127.0.0.1:" + std::to_string(server.port()) + "/devtools/browser/x";
  const auto timeout = std::chrono::seconds(5);
  DevToolsHttpClient client(timeout);
  ::testing::internal::CaptureStderr();
  for (const int left : {0, 1, 2}) {
    SCOPED_TRACE(left);
    base::testing::DescriptorsLeft scarce(left);
    const auto exchanged = LoopbackHttpExchange(server.port(), "GET", "/json/version", "", timeout, 1 << 16);
    const auto got = client.Get(server.port(), "/json/version", 1 << 16);
    const bool closed = SendLarkspireBrowserClose(websocket, timeout, [] { return true; });
    scarce.Restore();
    ASSERT_FALSE(exchanged);
    EXPECT_NE(exchanged.error().message().find("GET \"http://127.0.0.1:"), std::string::npos)
        << exchanged.error().message();
    EXPECT_FALSE(got);
    EXPECT_FALSE(closed);
  }
  const auto exchanged = LoopbackHttpExchange(server.port(), "GET", "/json/version", "", timeout, 1 << 16);
  const auto got = client.Get(server.port(), "/json/version", 1 << 16);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(exchanged) << exchanged.error().message();
  EXPECT_EQ(exchanged->status, 200);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, R"({"Browser":"Chrome/1"})");
  EXPECT_EQ(Count(log, "no file descriptor is free"), 1) << log;
  EXPECT_EQ(Count(log, "file descriptors are free again"), 1) << log;
}

}  // namespace
}  // namespace wrenmoor::browser
