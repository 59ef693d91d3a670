// The whole road with chromium as the kernel: launched behind its relay with
// dante as the saved upstream, its page traffic counted by the relay and
// impossible without it, its automation endpoint proven, and its close
// through DevTools. One chromium start for all of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

// Chromium as the kernel, a data directory of the test's own and the built
// program as the relay.
class LaunchChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto shared = testing::SharedStandInKernel();
    ASSERT_TRUE(shared) << shared.error().message();
    standin_ = *shared;
    fs::create_directories(data_);
    SetLarkspireRelayProgram(testing::WrenmoorBinaryPath());
  }
  void TearDown() override { SetLarkspireRelayProgram({}); }

  base::Result<LarkspireLaunchOptions> Options(const std::string& id, const fs::path& profile_dir) const {
    return testing::StandInLaunchOptions(id, profile_dir, standin_.dir.parent_path(), std::stoll(standin_.major));
  }

  // A kernel tree under the test's directory `name`: the stand-in over a
  // browser script that answers chromium's version and otherwise runs
  // `body` (a shell script's lines, its arguments the switches the
  // stand-in gives chromium). The launch options of a profile `id` there.
  base::Result<LarkspireLaunchOptions> ScriptedBrowserOptions(const std::string& name, const std::string& id,
                                                              const std::string& body) const {
    const fs::path kernels = root_ / name;
    const fs::path tree = kernels / standin_.dir.filename();
    fs::create_directories(tree / "chromium");
    fs::copy_file(standin_.executable, tree / "larkspire");
    for (const auto& entry : fs::directory_iterator(standin_.dir)) {
      if (entry.path().extension() == ".version") fs::copy_file(entry.path(), tree / entry.path().filename());
    }
    const fs::path browser = tree / "chromium" / "chromium";
    std::ofstream(browser) << "#!/bin/sh\n"
                           << "if [ \"$1\" = --version ]; then exec '"
                           << (standin_.dir / "chromium" / "chromium").string() << "' --version; fi\n"
                           << body;
    fs::permissions(browser, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return testing::StandInLaunchOptions(id, data_ / "profiles" / id, kernels, std::stoll(standin_.major));
  }

  base::testing::TempDir tmp_;
  const fs::path root_ = fs::canonical(tmp_.path());
  const fs::path data_ = root_ / "data";
  testing::StandInKernel standin_;
};

TEST_F(LaunchChromiumTest, ThroughDanteOnlyByWayOfTheRelayThenClosedThroughDevTools) {
  const fs::path& root = root_;
  const fs::path& data = data_;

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

  auto options = Options("chromium", data / "profiles" / "chromium");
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
}

// A kernel whose browser ends before DevTools is ready: the launch fails as
// an exit before ready that names the kernel's last words, and leaves
// nothing running. The kernel is the stand-in over a browser that answers
// its version and then refuses to start.
TEST_F(LaunchChromiumTest, AKernelThatEndsBeforeReadyNamesItsLastWords) {
  const fs::path& data = data_;
  auto options =
      ScriptedBrowserOptions("refusing", "refused", "echo 'browser: no usable display for this test' >&2\nexit 1\n");
  ASSERT_TRUE(options) << options.error().message();

  LarkspireManager manager(data);
  auto pid = manager.Start(std::move(*options));
  ASSERT_FALSE(pid);
  EXPECT_TRUE(pid.error().Is(ErrLarkspireExitedBeforeReady)) << pid.error().message();
  const auto* words = pid.error().As<LarkspireKernelLastWords>();
  ASSERT_NE(words, nullptr) << pid.error().message();
  EXPECT_THAT(words->lines, HasSubstr("no usable display for this test"));
  EXPECT_THAT(pid.error().message(), HasSubstr(words->lines));
  EXPECT_FALSE(fs::exists(manager.RecordPath("refused")));
  EXPECT_THAT(testing::WaitForNone([&] { return testing::ProcessesMentioning(data.string()); }), IsEmpty());
}

// A kernel that fetches a page through its relay (behind microsocks with a
// password) and then ends before DevTools is ready: the launch fails, and
// the traffic the relay carried is reported as an exit of the session,
// under the saved proxy, its snapshot kept until the figures are stored.
TEST_F(LaunchChromiumTest, TrafficOfAKernelThatNeverBecameReadyIsReported) {
  peers::Peer socks;
  const std::uint16_t socks_port = peers::FreePort();
  std::string error;
  ASSERT_TRUE(
      socks.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port), "-u", "walker", "-P", "s3cret"},
                  socks_port, &error))
      << error;
  testing::PageServer pages;
  const std::string padding(30000, 'q');
  pages.Set("/fetched", padding, "text/plain");

  auto options = ScriptedBrowserOptions(
      "fetching", "fetcher",
      "for a in \"$@\"; do case \"$a\" in --proxy-server=socks5://*) proxy=\"${a#--proxy-server=socks5://}\";; "
      "esac; done\n"
      "curl -s -o /dev/null --max-time 20 --socks5-hostname \"$proxy\" '" +
          pages.Url("/fetched") +
          "'\n"
          "echo \"browser: fetched ($?) and gave up\" >&2\nexit 1\n");
  ASSERT_TRUE(options) << options.error().message();
  chromium::ProxyEndpoint upstream;
  upstream.scheme = "socks5";
  upstream.host = "127.0.0.1";
  upstream.port = socks_port;
  upstream.username = "walker";
  upstream.password = "s3cret";
  options->proxy = upstream;
  options->proxy_id = "walker";
  options->session_id = "fetching-session";

  LarkspireManager manager(data_);
  testing::ExitCollector collected;
  manager.SetOnExit(collected.Callback());
  auto pid = manager.Start(std::move(*options));
  ASSERT_FALSE(pid);
  EXPECT_TRUE(pid.error().Is(ErrLarkspireExitedBeforeReady)) << pid.error().message();
  EXPECT_EQ(pages.Requests("/fetched"), 1);

  auto exits = collected.Wait(1);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].profile_id, "fetcher");
  EXPECT_EQ(exits[0].session_id, "fetching-session");
  EXPECT_EQ(exits[0].proxy_id, "walker");
  EXPECT_EQ(exits[0].proxy_key, "saved:walker");
  EXPECT_NE(exits[0].started_at, base::Time{});
  ASSERT_TRUE(exits[0].forwarder_stats);
  EXPECT_GE(exits[0].forwarder_stats->TotalRx, static_cast<std::int64_t>(padding.size()));
  auto relay_files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data_ / "processes")) {
      if (entry.path().filename().string().starts_with(".relay-")) names.push_back(entry.path().filename());
    }
    return names;
  };
  EXPECT_THAT(relay_files(), Contains(EndsWith(".stats")));
  ASSERT_TRUE(exits[0].acknowledge_traffic);
  EXPECT_FALSE(exits[0].acknowledge_traffic());
  EXPECT_THAT(relay_files(), IsEmpty());
  EXPECT_FALSE(manager.IsRunning("fetcher"));
  EXPECT_FALSE(fs::exists(manager.RecordPath("fetcher")));
  EXPECT_THAT(testing::WaitForNone([&] { return testing::ProcessesMentioning(data_.string()); }), IsEmpty());
}

// With a desktop session's bus in its environment chromium soon sets its own
// process title, its arguments joined by spaces; the kernel stays known as
// the profile's own, runs and is stopped, in a profile directory whose path
// holds a space.
TEST_F(LaunchChromiumTest, WithASessionBusTheRetitledKernelStaysKnownAndStops) {
  const fs::path& root = root_;
  const fs::path& data = data_;

  testing::SessionBus bus;
  std::string error;
  ASSERT_TRUE(bus.Start(root, &error)) << error;

  testing::PageServer pages;
  pages.Set("/page",
            "<html><head><title>bus</title></head><body>"
            "<script>setInterval(() => fetch('/after?' + Date.now()).catch(() => {}), 200)</script>"
            "</body></html>");
  pages.Set("/after", "again", "text/plain");
  auto options = Options("bus", data / "profiles" / "with space");
  ASSERT_TRUE(options) << options.error().message();
  options->open_urls = {pages.Url("/page")};

  LarkspireManager manager(data);
  testing::ExitCollector collected;
  manager.SetOnExit(collected.Callback());
  auto pid = manager.Start(std::move(*options));
  bus.RestoreEnvironment();
  ASSERT_TRUE(pid) << pid.error().message();

  // Chromium retitles itself once it sees the bus; the kernel the runtime
  // watches must stay known through it.
  ASSERT_TRUE(testing::WaitUntil([&] { return pages.Requests("/after") > 0; }, std::chrono::seconds(45)))
      << "the page did not load";
  EXPECT_TRUE(manager.IsRunning("bus"));
  auto info = manager.RuntimeInfo("bus");
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(*info);
  EXPECT_EQ((*info)->pid, *pid);

  EXPECT_FALSE(manager.Stop("bus"));
  EXPECT_EQ(collected.Wait(1).size(), 1u);
  EXPECT_THAT(testing::WaitForNone([&] { return testing::GroupProcesses(static_cast<pid_t>(*pid)); }), IsEmpty());
  EXPECT_THAT(testing::WaitForNone([&] { return testing::ProcessesMentioning(data.string()); }), IsEmpty());
}

}  // namespace
}  // namespace wrenmoor::browser
