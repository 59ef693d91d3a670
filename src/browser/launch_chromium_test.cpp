// The whole road with chromium as the kernel: launched behind its relay with
// dante as the saved upstream, its page traffic counted by the relay and
// impossible without it, its automation endpoint proven, and its close
// through DevTools. One chromium start for all of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/testing/temp_dir.h"
#include "browser/manager.h"
#include "browser/relay.h"
#include "browser/testing/kernel_process.h"
#include "browser/testing/launch_fixture.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::browser {
namespace {

namespace fs = std::filesystem;
namespace peers = proxy::engine::testing;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

TEST(LaunchChromiumTest, ThroughDanteOnlyByWayOfTheRelayThenClosedThroughDevTools) {
  auto standin = testing::SharedStandInKernel();
  ASSERT_TRUE(standin) << standin.error().message();
  base::testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path data = root / "data";
  fs::create_directories(data);
  SetLarkspireRelayProgram(testing::WrenmoorBinaryPath());

  peers::Peer dante;
  const std::uint16_t dante_port = peers::FreePort();
  std::ofstream(root / "danted.conf") << "logoutput: /dev/null\ninternal: 127.0.0.1 port = " << dante_port
                                      << "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                                      << "user.privileged: root\nuser.unprivileged: nobody\n"
                                      << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                      << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  std::string error;
  ASSERT_TRUE(dante.Start({"danted", "-f", (root / "danted.conf").string()}, dante_port, &error)) << error;

  // The page asks for "/after" again and again once it has loaded.
  testing::PageServer pages;
  const std::string padding(20000, 'p');
  pages.Set("/page", "<html><head><title>relayed</title></head><body>" + padding +
                         "<script>setInterval(() => fetch('/after?' + Date.now()).catch(() => {}), 200)</script>"
                         "</body></html>");
  pages.Set("/after", "again", "text/plain");

  auto options = testing::StandInLaunchOptions("chromium", data / "profiles" / "chromium", standin->dir.parent_path(),
                                               std::stoll(standin->major));
  ASSERT_TRUE(options) << options.error().message();
  chromium::ProxyEndpoint upstream;
  upstream.scheme = "socks5";
  upstream.host = "127.0.0.1";
  upstream.port = dante_port;
  options->proxy = upstream;
  options->proxy_id = "dante";
  options->open_urls = {pages.Url("/page")};

  LarkspireManager manager(data);
  testing::ExitCollector collected;
  manager.SetOnExit(collected.Callback());

  auto pid = manager.Start(std::move(*options));
  ASSERT_TRUE(pid) << pid.error().message();
  auto record = manager.ReadRecord("chromium");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->proxy_key, "saved:dante");
  EXPECT_EQ(record->proxy_id, "dante");

  ASSERT_TRUE(testing::WaitUntil([&] { return pages.Requests("/after") > 0; }, std::chrono::seconds(45)))
      << "the page did not load through the relay";
  EXPECT_GE(pages.Requests("/page"), 1);
  auto stats = manager.ForwarderStats("chromium");
  ASSERT_TRUE(stats);
  EXPECT_GE(stats->TotalRx, static_cast<std::int64_t>(padding.size()));

  auto info = manager.RuntimeInfo("chromium");
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(*info);
  EXPECT_EQ((*info)->pid, *pid);
  EXPECT_TRUE(LarkspireNativeOwnsDevToolsPort(static_cast<int>(*pid), (*info)->debug_port));

  // Without dante nothing reaches the server: there is no way around the relay.
  dante.Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int before = pages.Requests("/after");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(pages.Requests("/after"), before);

  const auto begin = Clock::now();
  EXPECT_FALSE(manager.Stop("chromium"));
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5));  // closed through DevTools before any signal
  {
    auto exits = collected.Wait(1);
    ASSERT_EQ(exits.size(), 1u);
    ASSERT_TRUE(exits[0].forwarder_stats);
    EXPECT_GE(exits[0].forwarder_stats->TotalRx, static_cast<std::int64_t>(padding.size()));
    EXPECT_EQ(exits[0].proxy_key, "saved:dante");
    ASSERT_TRUE(exits[0].acknowledge_traffic);
    EXPECT_FALSE(exits[0].acknowledge_traffic());
  }
  EXPECT_FALSE(fs::exists(manager.RecordPath("chromium")));
  EXPECT_THAT(testing::WaitForNone([&] { return testing::GroupProcesses(static_cast<pid_t>(*pid)); }), IsEmpty());
  EXPECT_THAT(testing::WaitForNone([&] { return testing::ProcessesMentioning(data.string()); }), IsEmpty());
  SetLarkspireRelayProgram({});
}

}  // namespace
}  // namespace wrenmoor::browser
