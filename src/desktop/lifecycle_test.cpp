#include "desktop/lifecycle.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>

#include "base/testing/temp_dir.h"
#include "browser/relay.h"
#include "browser/testing/kernel_process.h"
#include "browser/testing/launch_fixture.h"
#include "db/db.h"
#include "db/profiles.h"
#include "desktop/composition.h"
#include "desktop/testing/local_endpoints.h"
#include "proxy/probe.h"
#include "services/browser_service.h"
#include "services/network_probe.h"

namespace wrenmoor::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Keeps just the message text and drops level and attributes, so a test can compare whole lines.
// Each message is copied into a string because a string_view does not own its characters.
class RecordingLogger : public base::log::Logger {
 public:
  void Write(base::log::Level, std::string_view message, std::span<const base::log::Attr>) override {
    lines.emplace_back(message);
  }
  std::vector<std::string> lines;
};

// Used twice: the fakes are built from it, and the application's own table must match it name for
// name, in this order.
const std::vector<std::string> kNames = {"ProxyService", "SubscriptionService", "DiagnosticService",
                                         "GroupService", "BrowserService",      "APIService"};

// The six entries over a journal of calls; GroupService has no shutdown.
std::vector<LifecycleEntry> Entries(std::vector<std::string>& journal, const std::string& failing_start,
                                    const std::string& failing_stop = "") {
  std::vector<LifecycleEntry> out;
  for (const std::string& name : kNames) {
    // The closures outlive this call, so the name and the failing names are captured by value; the
    // latter can be bound to temporaries. The journal is captured by reference so that the test
    // sees what is written.
    LifecycleEntry e{name,
                     [&journal, name, failing_start](const base::Context::Ptr&) {
                       // Written before the result is decided, so a start that fails still leaves
                       // its line, with no stop line to match it.
                       journal.push_back("start " + name);
                       return name == failing_start ? base::Error::New("boom") : base::Error{};
                     },
                     [&journal, name, failing_stop] {
                       journal.push_back("stop " + name);
                       return name == failing_stop ? base::Error::New("stuck") : base::Error{};
                     }};
    // Assigning nullptr empties the std::function. Shutdown has to test for that, since calling an
    // empty one throws std::bad_function_call.
    if (name == "GroupService") e.shutdown = nullptr;
    out.push_back(std::move(e));
  }
  return out;
}

TEST(LifecycleTest, AFailingStartRollsBackWhatStartedLastFirst) {
  struct Case {
    std::string failing;
    std::vector<std::string> journal;
  };
  // The first case has nothing to roll back. With GroupService failing, started_ is 3 and indexes
  // 2, 1 and 0 are stopped. With APIService failing it is 5, and index 3, GroupService, is passed
  // over without a journal line.
  const std::vector<Case> cases = {
      {"ProxyService", {"start ProxyService"}},
      {"GroupService",
       {"start ProxyService", "start SubscriptionService", "start DiagnosticService", "start GroupService",
        "stop DiagnosticService", "stop SubscriptionService", "stop ProxyService"}},
      {"APIService",
       {"start ProxyService", "start SubscriptionService", "start DiagnosticService", "start GroupService",
        "start BrowserService", "start APIService", "stop BrowserService", "stop DiagnosticService",
        "stop SubscriptionService", "stop ProxyService"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> journal;
    RecordingLogger logger;
    Lifecycle lifecycle(Entries(journal, c.failing), logger);
    base::Error err = lifecycle.Start(base::Context::Background());
    EXPECT_EQ(err.message(), "启动 " + c.failing + " 失败: boom");
    EXPECT_THAT(journal, ElementsAreArray(c.journal)) << c.failing;
    EXPECT_EQ(lifecycle.started(), 0u);
    // After the rollback started_ is 0, so this call must add nothing. Comparing sizes is enough,
    // as the contents were matched above and the journal only grows.
    lifecycle.Shutdown();
    EXPECT_EQ(journal.size(), c.journal.size()) << "nothing is stopped twice";
  }
}

TEST(LifecycleTest, ShutdownRunsInReverseAndOnlyLogsItsFailures) {
  std::vector<std::string> journal;
  RecordingLogger logger;
  {
    // The failing stop sits in the middle of the order, so the lines after it show that the loop
    // carries on past an error.
    Lifecycle lifecycle(Entries(journal, "", "BrowserService"), logger);
    ASSERT_FALSE(lifecycle.Start(base::Context::Background()));
    // Counts GroupService too, although only five stop lines follow.
    EXPECT_EQ(lifecycle.started(), 6u);
    // Drops the six start lines, leaving the next check with stops alone.
    journal.clear();
    lifecycle.Shutdown();
    EXPECT_THAT(journal, ElementsAre("stop APIService", "stop BrowserService", "stop DiagnosticService",
                                     "stop SubscriptionService", "stop ProxyService"));
    // Emptied inside the block, so anything the destructor stopped at the closing brace would be
    // the journal's only content.
    journal.clear();
  }
  EXPECT_TRUE(journal.empty()) << "the destructor stops nothing twice";
  EXPECT_THAT(logger.lines, ElementsAre("停止 BrowserService 失败: stuck"));
}

TEST(LifecycleTest, TheApplicationsTableHoldsTheSixServicesInStartOrder) {
  base::testing::TempDir tmp;
  auto database = db::DB::Open(tmp.path());
  ASSERT_TRUE(database) << database.error().message();
  auto composition = Composition::Build(**database, tmp.path(), {});
  ASSERT_TRUE(composition) << composition.error().message();
  std::vector<std::string> names;
  std::vector<bool> stops;
  for (const LifecycleEntry& e : (*composition)->LifecycleEntries()) {
    names.push_back(e.name);
    // A std::function converts to true when it holds a target, so this records whether the entry
    // has a stop, without calling it.
    stops.push_back(static_cast<bool>(e.shutdown));
  }
  EXPECT_EQ(names, kNames);
  EXPECT_THAT(stops, ElementsAre(true, true, true, false, true, true));
  // The composition was built on this database, so it is released before the database is closed.
  composition->reset();
  (void)(*database)->Close();
}

// Quitting ends the lifecycle before the database closes; the browser
// service's stop takes a running kernel with it while the database is open.
TEST(LifecycleTest, QuittingStopsARunningChromiumWhileTheDatabaseIsOpen) {
  namespace fs = std::filesystem;
  auto standin = browser::testing::SharedStandInKernel();
  ASSERT_TRUE(standin) << standin.error().message();
  base::testing::TempDir tmp;
  // fs::canonical needs a path that exists, so it resolves the temporary directory first and
  // "data" is appended before being created.
  const fs::path data = fs::canonical(tmp.path()) / "data";
  fs::create_directories(data);
  auto database = db::DB::Open(data.string());
  ASSERT_TRUE(database) << database.error().message();
  db::Profile profile{.name = "chromium", .kernel_family = "larkspire"};
  ASSERT_TRUE(db::Profiles(**database).CreateProfile(profile).ok());
  browser::SetLarkspireRelayProgram(browser::testing::WrenmoorBinaryPath());
  auto composition = Composition::Build(**database, data.string(), {});
  ASSERT_TRUE(composition) << composition.error().message();
  // The id is read only after CreateProfile, as the initializer above sets none.
  const fs::path profile_dir = data / "profiles" / profile.id;
  // Cancelled only after the block below, so the kernel's end seen there comes from Shutdown and
  // not from the context.
  base::Context::Ptr root = base::Context::WithCancel(base::Context::Background());
  {
    // Scoped so the lifecycle ends before the composition is reset. A failed ASSERT keeps that
    // order too, since locals are destroyed in reverse.
    Lifecycle lifecycle((*composition)->LifecycleEntries());
    ASSERT_FALSE(lifecycle.Start(root));
    auto options = browser::testing::StandInLaunchOptions(profile.id, profile_dir, standin->dir.parent_path(),
                                                          std::stoll(standin->major));
    ASSERT_TRUE(options) << options.error().message();
    auto pid = (*composition)->browser->runtime().Start(std::move(*options));
    ASSERT_TRUE(pid) << pid.error().message();
    // Signal 0 delivers nothing; kill just reports whether the process exists and may be
    // signalled.
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), 0), 0);
    // Proves that the search by directory finds the running kernel, so an empty result later means
    // it has gone.
    ASSERT_FALSE(browser::testing::ProcessesMentioning(profile_dir.string()).empty());

    lifecycle.Shutdown();
    EXPECT_THAT(
        browser::testing::WaitForNone([&] { return browser::testing::ProcessesMentioning(profile_dir.string()); }),
        ElementsAre());
    EXPECT_FALSE((*composition)->browser->runtime().IsRunning(profile.id));
    // The first operand below says that the query worked, the second that it found the profile.
    auto stored = db::Profiles(**database).GetProfile(profile.id);
    EXPECT_TRUE(stored && *stored) << "the database is still open";
  }
  composition->reset();
  root->Cancel();
  EXPECT_FALSE((*database)->Close());
}

// The FFmpeg runtime's catalog is asked of the distribution service the
// environment names, and what it answers is the catalog error the camera
// runtime card shows.
TEST(LifecycleTest, TheFFmpegCatalogComesFromTheServiceTheEnvironmentNames) {
  base::testing::TempDir tmp;
  testing::LocalEndpoints endpoints(tmp.path());
  const char* kName = "WRENMOOR_FFMPEG_SERVICE_URL";
  const auto environment = endpoints.Environment();
  // Checked first because at() throws on a missing key.
  ASSERT_TRUE(environment.contains(kName));
  ::setenv(kName, ("  " + environment.at(kName) + "\n").c_str(), 1);
  const CompositionSettings settings = CompositionSettings::FromEnvironment();
  ::unsetenv(kName);
  // The variable was set with two leading spaces and a trailing newline, so equality with the bare
  // value shows that both ends are trimmed.
  EXPECT_EQ(settings.ffmpeg_service_url, environment.at(kName));

  auto database = db::DB::Open(tmp.path());
  ASSERT_TRUE(database) << database.error().message();
  auto composition = Composition::Build(**database, tmp.path(), settings);
  ASSERT_TRUE(composition) << composition.error().message();
  // The call itself succeeds even though the catalog request fails; the HTTP 404 is carried in
  // CatalogError instead.
  auto status = (*composition)->browser->CheckFFmpegRuntimeUpdates();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->CatalogError, "FFmpeg runtime catalog returned HTTP 404");
  const std::vector<std::string> asked = endpoints.Asked();
  // Zero would mean that the request went elsewhere, two that it was repeated.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), testing::LocalEndpoints::kFFmpegCatalog), 1) << asked.size();
  composition->reset();
  (void)(*database)->Close();
}

// The trace endpoint the environment names answers a launch's exit-IP lookup
// too, not only the connectivity check: offline, or behind a blocked CDN, a
// profile in an IP-based mode can still start.
TEST(LifecycleTest, ALaunchsExitIPLookupAsksTheTraceEndpointTheEnvironmentNames) {
  base::testing::TempDir tmp;
  testing::LocalEndpoints endpoints(tmp.path());
  // The probe endpoints outlive the composition, so the current ones are saved before Build can
  // replace them.
  const proxy::ProbeEndpoints before = proxy::GetProbeEndpoints();
  CompositionSettings settings;
  settings.trace_url = endpoints.Environment().at("WRENMOOR_NETWORK_TRACE_URL");
  auto database = db::DB::Open(tmp.path());
  ASSERT_TRUE(database) << database.error().message();
  auto composition = Composition::Build(**database, tmp.path(), settings);
  ASSERT_TRUE(composition) << composition.error().message();
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto exit = services::ProbeProfileLaunchNetwork(ctx, **database, tmp.path(), std::nullopt);
  // Put back before the next ASSERT, which returns from the test on failure and would leave the
  // local endpoint set for later tests.
  proxy::SetProbeEndpoints(before);
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(exit->IP, "203.0.113.7");
  const std::vector<std::string> asked = endpoints.Asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), std::string("/cdn-cgi/trace")), 1) << asked.size();
  composition->reset();
  (void)(*database)->Close();
}

}  // namespace
}  // namespace wrenmoor::desktop
