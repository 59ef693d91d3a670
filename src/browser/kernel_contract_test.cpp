// What the process runtime relies on of a kernel, held against the fake
// kernel of the tests and against the stand-in kernel over Debian's
// chromium (the exchange files aside).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "browser/native.h"
#include "browser/process_records.h"
#include "browser/testing/kernel_process.h"
#include "jsonutil/json.h"

namespace wrenmoor::browser {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One kernel the contract is held against: the fake one or the stand-in
// over chromium, the stand-in also as a normal user (uid 65534, when the
// tests run as root), there also where taking another process's
// descriptors is refused.
struct KernelCase {
  const char* name;
  bool chromium;
  bool as_nobody;
  bool descriptors_refused;
};

class KernelContract : public ::testing::TestWithParam<KernelCase> {
 protected:
  bool chromium() const { return GetParam().chromium; }
  // Starts the case's kernel `executable` with a profile directory `dir`.
  bool Start(testing::KernelProcess& kernel, const fs::path& executable, const fs::path& dir, std::string* error) {
    const KernelCase& c = GetParam();
    if (c.as_nobody) {
      constexpr uid_t kNobody = 65534;
      const fs::path home = temp_ / "home";
      fs::create_directories(home);
      fs::create_directories(dir);
      fs::permissions(temp_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
      if (::chown(home.c_str(), kNobody, kNobody) != 0 || ::chown(dir.c_str(), kNobody, kNobody) != 0) {
        *error = "cannot hand the directories to uid 65534";
        return false;
      }
      kernel.RunAs({.uid = kNobody, .gid = kNobody, .home = home});
    }
    if (c.descriptors_refused) kernel.RefuseDescriptorTaking();
    return kernel.Start(executable, dir, Switches(), error);
  }
  fs::path Executable() {
    if (!chromium()) return testing::FakeKernelPath();
    // Another user reaches only a tree of the test's own.
    auto standin =
        GetParam().as_nobody ? testing::InstallStandInKernel(temp_ / "kernels") : testing::SharedStandInKernel();
    return standin ? standin->executable : fs::path();
  }
  std::vector<std::string> Switches() {
    return chromium() ? testing::ChromiumHeadlessSwitches() : std::vector<std::string>{};
  }
  TempDir temp_;
};

TEST_P(KernelContract, DevToolsSingletonsAndClose) {
  if (GetParam().as_nobody) {
    ASSERT_EQ(::geteuid(), 0u) << "running the kernel as another user needs root";
  }
  const fs::path executable = Executable();
  ASSERT_FALSE(executable.empty()) << "chromium is not installed";
  const fs::path dir = temp_ / "profile";
  testing::KernelProcess kernel;
  std::string error;
  ASSERT_TRUE(Start(kernel, executable, dir, &error)) << error;

  // DevToolsActivePort: the port, a line break, the browser target path.
  std::string active;
  ASSERT_TRUE(WaitFor(
      [&] {
        active = base::ReadFile(dir / "DevToolsActivePort").value_or("");
        return active.find("\n/devtools/browser/") != std::string::npos;
      },
      std::chrono::seconds(10)));
  // Written once: the port the kernel first published is the one it keeps,
  // and it belongs to the kernel's own process (the stand-in serves it;
  // nothing of another process's is taken, so hosts that refuse that change
  // nothing).
  EXPECT_EQ(active.substr(0, active.find('\n')), std::to_string(kernel.devtools_port()));
  int port = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        active = base::ReadFile(dir / "DevToolsActivePort").value_or("");
        port = std::atoi(active.c_str());
        return port > 0 && LarkspireNativeOwnsDevToolsPort(kernel.pid(), port);
      },
      std::chrono::seconds(2)));
  EXPECT_FALSE(LarkspireNativeOwnsDevToolsPort(static_cast<int>(::getpid()), port));

  auto version = jsonutil::Parse(testing::DevToolsGet(port, "/json/version"));
  ASSERT_TRUE(version);
  const std::string browser = (*version)["Browser"].get<std::string>();
  EXPECT_EQ(browser.substr(browser.find('/') + 1, 4), "156.");
  const std::string ws_url = (*version)["webSocketDebuggerUrl"].get<std::string>();
  EXPECT_TRUE(ws_url.ends_with(active.substr(active.find('\n') + 1))) << ws_url;
  std::string list_text;
  ASSERT_TRUE(WaitFor(
      [&] {
        list_text = testing::DevToolsGet(port, "/json/list");
        return list_text.find("\"url\"") != std::string::npos;
      },
      std::chrono::seconds(10)));
  auto list = jsonutil::Parse(list_text);
  ASSERT_TRUE(list && list->is_array() && !list->empty());
  EXPECT_TRUE((*list)[0].contains("type") && (*list)[0].contains("url"));

  // The singleton files, and the user-data-dir in the argument vector.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(fs::read_symlink(dir / "SingletonLock").string(), std::string(host) + "-" + std::to_string(kernel.pid()));
  EXPECT_TRUE(fs::is_socket(dir / "SingletonSocket"));
  LarkspireProcessRecord record;
  auto inspected = InspectLarkspireNativeProcess(kernel.pid());
  ASSERT_FALSE(inspected.error);
  record.profile_id = "p";
  record.profile_dir = dir.string();
  record.pid = kernel.pid();
  record.identity = inspected.process.identity;
  record.executable = executable.string();
  EXPECT_EQ(ObserveLarkspireProcess(record), LarkspireProcessState::kRunning);

  // Every descendant stays in the kernel's process group.
  auto pids = ListNativeProcesses().value();
  std::map<int, int> parent;
  std::map<int, int> group;
  for (int pid : pids) {
    if (auto st = ReadNativeProcessStat(pid)) {
      parent[pid] = st->parent;
      group[pid] = st->pgrp;
    }
  }
  int descendants = 0;
  for (const auto& [pid, ppid] : parent) {
    for (int p = ppid; p > 1; p = parent.contains(p) ? parent[p] : 0) {
      if (p == kernel.pid()) {
        ++descendants;
        EXPECT_EQ(group[pid], kernel.pid()) << pid;
        break;
      }
    }
  }
  if (chromium()) {
    EXPECT_GT(descendants, 0);
  }

  ASSERT_TRUE(testing::DevToolsBrowserClose(ws_url)) << base::ReadFile(kernel.log()).value_or("");
  EXPECT_TRUE(WaitFor([&] { return kernel.Reap(); }, std::chrono::seconds(20)));
  for (const char* name : {"lk_tabs.txt", "lk_cookie.txt", "password-list-export.csv"}) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelContract,
                         ::testing::Values(KernelCase{"Fake", false, false, false},
                                           KernelCase{"Chromium", true, false, false},
                                           KernelCase{"ChromiumAsANormalUser", true, true, false},
                                           KernelCase{"ChromiumWhereDescriptorsCannotBeTaken", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Chromium's singleton folder under the temporary directory does not
// outlive the stand-in kernel: not when Chromium is killed (the kernel
// still writes its exports then), nor when a killed kernel of an earlier
// run left it.
TEST(StandInKernel, LeavesNoSingletonFolderBehind) {
  auto standin = testing::SharedStandInKernel();
  ASSERT_TRUE(standin) << standin.error().message();
  const auto singleton_folder = [](const fs::path& profile) {
    std::error_code ec;
    const fs::path socket = fs::read_symlink(profile / "SingletonSocket", ec);
    return ec ? fs::path() : socket.parent_path();
  };
  const auto chromium_pid = [](pid_t kernel) {
    auto children = base::ReadFile("/proc/" + std::to_string(kernel) + "/task/" + std::to_string(kernel) + "/children");
    return children ? static_cast<pid_t>(std::atol(children->c_str())) : 0;
  };
  for (const bool earlier_run : {false, true}) {
    SCOPED_TRACE(earlier_run ? "left by an earlier run" : "Chromium killed");
    TempDir temp;
    const fs::path profile = temp / "p";
    fs::path left;
    if (earlier_run) {
      std::string name = (fs::temp_directory_path() / "org.chromium.Chromium.XXXXXX").string();
      ASSERT_NE(::mkdtemp(name.data()), nullptr);
      left = name;
      fs::create_directories(profile);
      fs::create_symlink("12345", left / "SingletonCookie");
      fs::create_symlink(left / "SingletonSocket", profile / "SingletonSocket");
      fs::create_symlink("somehost-2147483646", profile / "SingletonLock");
    }
    testing::KernelProcess kernel;
    std::string error;
    ASSERT_TRUE(kernel.Start(standin->executable, profile, testing::ChromiumHeadlessSwitches(), &error)) << error;
    const fs::path folder = singleton_folder(profile);
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(fs::exists(folder));
    if (earlier_run) {
      EXPECT_NE(folder, left);
      EXPECT_FALSE(fs::exists(left));
      continue;
    }
    const pid_t chromium = chromium_pid(kernel.pid());
    ASSERT_GT(chromium, 0);
    ASSERT_EQ(::kill(chromium, SIGKILL), 0);
    EXPECT_TRUE(WaitFor([&] { return kernel.Reap(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(fs::exists(folder)) << folder;
    // The kernel outlived Chromium: it wrote its exports.
    EXPECT_TRUE(fs::exists(profile / "lk_tabs.txt"));
  }
}

TEST(FakeKernel, SwitchesForFailures) {
  TempDir temp;
  std::string error;
  {
    testing::KernelProcess kernel;
    ASSERT_TRUE(
        kernel.Start(testing::FakeKernelPath(), temp / "a", {"--fake-ignore-close", "--fake-major=150"}, &error));
    auto version = jsonutil::Parse(testing::DevToolsGet(kernel.devtools_port(), "/json/version"));
    ASSERT_TRUE(version);
    EXPECT_TRUE((*version)["Browser"].get<std::string>().starts_with("Larkspire/150."));
    ASSERT_TRUE(testing::DevToolsBrowserClose((*version)["webSocketDebuggerUrl"].get<std::string>()));
    ::usleep(100'000);
    EXPECT_FALSE(kernel.Reap());
  }
  {
    testing::KernelProcess kernel;
    ASSERT_TRUE(kernel.Start(testing::FakeKernelPath(), temp / "b", {"--fake-exit-after=50"}, &error));
    EXPECT_TRUE(WaitFor([&] { return kernel.Reap(); }, std::chrono::seconds(5)));
  }
  {
    testing::KernelProcess kernel;
    ASSERT_TRUE(kernel.Start(testing::FakeKernelPath(), temp / "c", {"--fake-silent"}, &error));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(testing::DevToolsGet(kernel.devtools_port(), "/json/version"), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
}

}  // namespace
}  // namespace wrenmoor::browser
