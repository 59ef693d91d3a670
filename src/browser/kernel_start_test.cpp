// The whole road of a real kernel: Debian's chromium tree as the stand-in
// kernel, zipped with a few links, served by the loopback distribution
// service, installed, discovered, looked up and started until DevTools
// answers with its major.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "browser/install.h"
#include "browser/kernelfiles/kernel_dirs.h"
#include "browser/kernelfiles/revision.h"
#include "browser/testing/kernel_hosting.h"
#include "browser/testing/kernel_process.h"
#include "browser/testing/zip_writer.h"

namespace wrenmoor::browser {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ZipSpec;

TEST(KernelStartTest, TheStandInKernelInstallsAndAnswersDevTools) {
  auto standin = testing::SharedStandInKernel();
  ASSERT_TRUE(standin) << standin.error().message();

  std::vector<ZipSpec> entries = testing::ZipSpecsOfTree(standin->dir, "larkspire-linux/");
  entries.push_back(ZipSpec::Link("larkspire-linux/launcher", "larkspire"));
  entries.push_back(ZipSpec::Link("larkspire-linux/lib/libEGL.so", "../chromium/libEGL.so"));
  entries.push_back(ZipSpec::Link("larkspire-linux/translations", "chromium/locales"));
  testing::KernelHosting hosting;
  auto row = hosting.HostArchive(standin->major, 20260422, "linux", "x64", testing::WriteZip(entries));
  hosting.ServeCatalog({row});
  KernelCatalog catalog(hosting.Settings());
  KernelInstaller installer(catalog);
  const fs::path root = hosting.dir() / "browsers" / "larkspire";
  LarkspireDownload requested = row;
  requested.size = 0;  // the service's rows carry no exact size
  requested.sha256.clear();
  auto executable = installer.Install(base::CancelToken::Never(), root, nullptr, requested);
  ASSERT_TRUE(executable) << executable.error().message();
  EXPECT_EQ(*executable, root / ("chrome_" + standin->major) / "larkspire");
  EXPECT_TRUE(fs::is_symlink(root / ("chrome_" + standin->major) / "lib/libEGL.so"));

  const std::vector<fs::path> roots{root};
  auto found = kernelfiles::DiscoverLarkspireKernels(roots, "linux");
  EXPECT_FALSE(found.error) << found.error.message();
  EXPECT_EQ(found.majors, std::vector<std::string>{standin->major});
  auto resolved = kernelfiles::ResolveNativeLarkspireKernel(roots, standin->major, "linux");
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(*resolved, *executable);
  // The installed tree holds the full version the kernel reports, which the
  // runtime provider observes.
  auto full = base::ReadFile(root / ("chrome_" + standin->major) / "larkspire.version");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_TRUE(full->starts_with(standin->major + ".") && full->ends_with("\n") &&
              std::count(full->begin(), full->end(), '.') == 3)
      << *full;
  auto record = kernelfiles::ReadLarkspireKernelRevision(root, standin->major);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->release_date, 20260422);

  testing::KernelProcess kernel;
  std::string error;
  ASSERT_TRUE(kernel.Start(*resolved, hosting.dir() / "profile", testing::ChromiumHeadlessSwitches(), &error, 60))
      << error;
  EXPECT_THAT(testing::DevToolsGet(kernel.devtools_port(), "/json/version"),
              HasSubstr("Chrome/" + standin->major + "."));
  // The runtime knows its kernels by the executable of the process.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(kernel.pid()) + "/exe"), *resolved);
}

}  // namespace
}  // namespace wrenmoor::browser
