/*
 * Tests the tab monitor from its target filter and port file parser up to full runs against a
 * child process. RunningKernel sets up a profile, starts a kernel in it and fills the record the
 * monitor needs. The full runs start the monitor, poll until the snapshot equals the expected
 * list, close the kernel over its WebSocket, stop the monitor and let the restore write the
 * snapshot to the tab file.
 */
#include "browser/tab_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "browser/tab_guard.h"
#include "browser/testing/kernel_process.h"
#include "browser/testing/text_files.h"

namespace wrenmoor::browser {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using namespace std::chrono_literals;

void Write(const fs::path& path, std::string_view text) { testing::WriteText(path, text); }
std::string Read(const fs::path& path) { return testing::ReadText(path); }

// Polls every 10 ms and asks once more after the limit, so a condition that came true during the
// last sleep still counts.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The rejected entries fail on scheme, missing host or path, target type or empty address. The
// upper-case HTTP address passes and keeps its spelling, since parsing only serves the check and
// the original text is stored.
TEST(TabMonitor, PagesAmongTargets) {
  const std::vector<LarkspireDevToolsTarget> targets = {
      {"page", "https://a.example/x"}, {"page", "chrome://settings/"}, {"page", "about:blank"},
      {"page", "file:///srv/b.html"},  {"page", "file://host"},        {"service_worker", "https://s.example/"},
      {"page", "HTTP://C.example/"},   {"page", "https:///nohost"},    {"page", ""},
  };
  // Newest first, as the kernel lists them.
  EXPECT_EQ(LarkspireTabsFromTargets(targets),
            R"([{"url":"HTTP://C.example/"},{"url":"file:///srv/b.html"},{"url":"https://a.example/x"}])");
  // With no page left the result is no value rather than an empty list, so a monitor round keeps
  // the earlier snapshot.
  EXPECT_EQ(LarkspireTabsFromTargets(std::vector<LarkspireDevToolsTarget>{{"page", "about:blank"}}), std::nullopt);
}

TEST(TabMonitor, DevToolsPortFile) {
  TempDir temp;
  LarkspireManager manager(temp / "data");
  const fs::path profile = manager.data_dir() / "p";
  fs::create_directories(profile);
  auto dir = OpenLarkspireTabsRoot(manager, profile).value();
  const std::string path = "/devtools/browser/5d1e";
  struct Case {
    std::string text;
    int want;
  };
  // Spaces around the port and a trailing newline are trimmed, a plus sign is accepted, and the
  // bare path prefix is enough. The range is tried on both sides of 65535, and 4097 spaces are one
  // byte over the size limit.
  const std::vector<Case> cases = {
      {"9222\n" + path, 9222},
      {" 9222 \n" + path + "\n", 9222},
      {"+9222\n" + path, 9222},
      {"0\n" + path, 0},
      {"65536\n" + path, 0},
      {"65535\n" + path, 65535},
      {"9222", 0},
      {"9222\n/devtools/page/5d1e", 0},
      {"9222\n/devtools/browser/", 9222},
      {"9222\n" + path + "\nextra", 0},
      {"x\n" + path, 0},
      {std::string(4097, ' '), 0},
  };
  for (const auto& c : cases) {
    Write(profile / "DevToolsActivePort", c.text);
    EXPECT_EQ(LarkspireTabsDevToolsPort(dir), c.want) << c.text.substr(0, 40);
  }
  fs::remove(profile / "DevToolsActivePort");
  EXPECT_EQ(LarkspireTabsDevToolsPort(dir), 0);
  Write(profile / "real", "9222\n" + path);
  fs::create_symlink(profile / "real", profile / "DevToolsActivePort");
  // The link's target is a valid port file, so the 0 comes from the link itself, which is not a
  // regular file.
  EXPECT_EQ(LarkspireTabsDevToolsPort(dir), 0);
}

// A kernel started in a profile of a manager's data directory, with the
// record a launch writes for it.
struct RunningKernel {
  // The order matters: members are destroyed from last to first, so the process and its monitor go
  // before the kernel, the manager and the directory they use.
  TempDir temp;
  LarkspireManager manager{temp / "data"};
  fs::path profile = manager.data_dir() / "profiles" / "p1";
  testing::KernelProcess kernel;
  std::shared_ptr<LarkspireProcess> process = std::make_shared<LarkspireProcess>();

  // Fills the record from an inspection of the live process, so the kernel has to start first.
  // Call it before the monitor starts, which copies the record and would miss later changes.
  bool Start(const fs::path& executable, const std::vector<std::string>& args, std::string* error) {
    fs::create_directories(profile);
    if (!kernel.Start(executable, profile, args, error)) return false;
    auto inspected = InspectLarkspireNativeProcess(kernel.pid());
    if (inspected.error) {
      *error = inspected.error.message();
      return false;
    }
    process->record.profile_id = "p1";
    process->record.profile_dir = profile;
    process->record.executable = inspected.process.executable;
    process->record.pid = kernel.pid();
    process->record.identity = inspected.process.identity;
    process->record.started_at = base::Time::Now();
    auto lock = manager.AcquireProfileLock(profile);
    if (!lock) {
      *error = lock.error().message();
      return false;
    }
    process->lock = std::move(*lock);
    return true;
  }

  std::string WebSocketURL() const {
    const std::string port_file = Read(profile / "DevToolsActivePort");
    const auto newline = port_file.find('\n');
    return "ws://127.0.0.1:" + port_file.substr(0, newline) + port_file.substr(newline + 1);
  }

  std::optional<std::string> Snapshot() const { return process->tabs.RestoreSnapshotForExit().snapshot; }
};

// The main road with the fake kernel: the monitor records the two pages
// the kernel shows; the kernel closes and leaves "[]"; the restore writes
// the two pages back once three reads agree.
TEST(TabMonitor, SnapshotOfALiveKernelIsWrittenBackAfterExit) {
  RunningKernel k;
  const std::vector<std::string> pages = {"http://127.0.0.1:1/one.html", "http://127.0.0.1:1/two.html"};
  std::string error;
  ASSERT_TRUE(k.Start(testing::FakeKernelPath(), pages, &error)) << error;
  const std::string want = LarkspireTabsFromURLs(pages).value();
  // The starting value differs from the wanted one, so a match below can only come from a monitor
  // round.
  k.process->tabs.SetSnapshot("[]");
  StartLarkspireTabsMonitor(k.manager, *k.process);
  EXPECT_TRUE(WaitFor([&] { return k.Snapshot() == want; }, 5s)) << k.Snapshot().value_or("none");

  ASSERT_TRUE(testing::DevToolsBrowserClose(k.WebSocketURL()));
  ASSERT_TRUE(WaitFor([&] { return k.kernel.Reap(); }, 10s));
  // Rounds after the exit find no running kernel and keep the snapshot.
  std::this_thread::sleep_for(600ms);
  StopLarkspireTabsMonitor(*k.process);
  EXPECT_EQ(k.Snapshot(), want);
  // The kernel wrote this file on its way out; the monitor changes the snapshot, not the file.
  EXPECT_EQ(Read(k.profile / "lk_tabs.txt"), "[]");

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RestoreLarkspireTabsAfterExit(k.manager, *k.process));
  // The lower bound rules out a restore that writes at once instead of waiting between its reads.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(Read(k.profile / "lk_tabs.txt"), want);
}

TEST(TabMonitor, StopsPromptlyAndKeepsTheLastSnapshot) {
  RunningKernel k;
  std::string error;
  // No page worth keeping: the snapshot stays as the launch set it.
  ASSERT_TRUE(k.Start(testing::FakeKernelPath(), {}, &error)) << error;
  // The fake kernel lists one blank page here, which the filter drops, so no round replaces this
  // value.
  k.process->tabs.SetSnapshot("[]");
  StartLarkspireTabsMonitor(k.manager, *k.process, 20ms);
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  StopLarkspireTabsMonitor(*k.process);
  // The stop wakes the wait between rounds but has to sit out a request in progress, so the limit
  // is above the 600 ms request timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(k.Snapshot(), "[]");
  StopLarkspireTabsMonitor(*k.process);

  // A record of another profile directory never classifies as running.
  k.process->record.profile_dir = k.manager.data_dir() / "profiles";
  DevToolsHttpClient client(kLarkspireTabsRequestTimeout);
  auto dir = OpenLarkspireTabsRoot(k.manager, k.profile).value();
  EXPECT_EQ(LarkspireLiveTabsSnapshot(client, dir, k.process->record), std::nullopt);
}

// Local files named after `names` in the kernel's folder, as tab addresses.
std::vector<std::string> LocalPages(const RunningKernel& k, const std::vector<std::string>& names) {
  const fs::path dir = k.temp / "pages";
  std::vector<std::string> pages;
  for (const std::string& name : names) {
    Write(dir / (name + ".html"), "<title>" + name + "</title>" + name);
    pages.push_back("file://" + (dir / (name + ".html")).string());
  }
  return pages;
}

// Chromium's headless switches with `pages` as its tabs, in that order.
std::vector<std::string> ChromiumSwitchesOpening(const std::vector<std::string>& pages) {
  std::vector<std::string> args;
  for (const auto& s : testing::ChromiumHeadlessSwitches()) {
    // The blank page is left out so that the given pages are the only tabs asked for.
    if (s != "about:blank") args.push_back(s);
  }
  args.insert(args.end(), pages.begin(), pages.end());
  return args;
}

// The same road with chromium: local files open as tabs are recorded and
// written back over the empty list left at exit, in the order they were
// opened although chromium lists the newest first.
TEST(TabMonitor, ChromiumTabsAreRecorded) {
  auto standin = testing::SharedStandInKernel();
  ASSERT_TRUE(standin) << standin.error().message();
  // With two tabs, moving the first to the end looks like a reversal. Three tell them apart:
  // three, two, one would become two, one, three.
  const std::vector<std::vector<std::string>> cases = {{"one", "two"}, {"one", "two", "three"}};
  for (const auto& names : cases) {
    SCOPED_TRACE(names.size());
    // Built anew for each case, so no profile or snapshot carries over from the one before.
    RunningKernel k;
    const std::vector<std::string> pages = LocalPages(k, names);
    std::string error;
    ASSERT_TRUE(k.Start(standin->executable, ChromiumSwitchesOpening(pages), &error)) << error;
    const std::string want = LarkspireTabsFromURLs(pages).value();
    StartLarkspireTabsMonitor(k.manager, *k.process);
    EXPECT_TRUE(WaitFor([&] { return k.Snapshot() == want; }, 15s)) << k.Snapshot().value_or("none");
    ASSERT_TRUE(testing::DevToolsBrowserClose(k.WebSocketURL()));
    ASSERT_TRUE(WaitFor([&] { return k.kernel.Reap(); }, 20s));
    StopLarkspireTabsMonitor(*k.process);
    // Written once the kernel is reaped, so it cannot overwrite the empty list that the restore
    // has to find.
    Write(k.profile / "lk_tabs.txt", "[]");
    EXPECT_FALSE(RestoreLarkspireTabsAfterExit(k.manager, *k.process));
    EXPECT_EQ(Read(k.profile / "lk_tabs.txt"), want);
  }
}

}  // namespace
}  // namespace wrenmoor::browser
