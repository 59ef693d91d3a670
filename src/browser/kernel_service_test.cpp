// The local kernel service (scripts/kernel-service) with an archive built by
// scripts/build-kernel-archive, installed by the program's own catalog and
// installer over HTTPS with the authority the service made.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "base/testing/command.h"
#include "base/testing/temp_dir.h"
#include "browser/catalog.h"
#include "browser/install.h"
#include "browser/testing/kernel_process.h"
#include "jsonutil/json.h"

namespace wrenmoor::browser {
namespace {

namespace fs = std::filesystem;

const fs::path kScripts = fs::path(WRENMOOR_SOURCE_ROOT) / "scripts";

// The service started on a free port; its two settings lines read.
class KernelService {
 public:
  bool Start(const fs::path& archive_dir, std::string* error) {
    int out[2];
    if (::pipe(out) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const std::string script = (kScripts / "kernel-service").string();
      const std::string dir = archive_dir.string();
      ::execl(script.c_str(), script.c_str(), "--archive-dir", dir.c_str(), "--port", "0", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char c;
    while (std::count(text.begin(), text.end(), '\n') < 2 && ::read(out[0], &c, 1) == 1) text.push_back(c);
    ::close(out[0]);
    lines_ = text;
    const std::string host_key = "WRENMOOR_KERNEL_HOST=", ca_key = "\nWRENMOOR_KERNEL_CA_FILE=";
    const auto ca = text.find(ca_key);
    if (!text.starts_with(host_key) || ca == std::string::npos || !text.ends_with("\n")) {
      *error = "the service printed: " + text;
      return false;
    }
    host_ = text.substr(host_key.size(), ca - host_key.size());
    ca_file_ = text.substr(ca + ca_key.size(), text.size() - ca - ca_key.size() - 1);
    return true;
  }
  // SIGTERM; the exit status.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  ~KernelService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& host() const { return host_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  std::string host_, ca_file_, lines_;
};

TEST(LocalKernelServiceTest, TheProgramsInstallerInstallsTheServedKernel) {
  base::testing::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  // A small tree in Chromium's place keeps the archive light.
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "locales");
  std::ofstream(tree / "chromium") << "#!/bin/sh\necho 'Chromium 156.0.8078.149 built on Debian GNU/Linux 12'\n";
  fs::permissions(tree / "chromium", fs::perms(0755));
  std::ofstream(tree / "locales" / "de.pak") << "pak";
  const fs::path archive = dir / "archive";
  auto built = base::testing::RunCommand("'" + (kScripts / "build-kernel-archive").string() + "' '" +
                                         testing::StandInLauncherPath().string() + "' '" + archive.string() + "' '" +
                                         tree.string() + "' 2>&1");
  ASSERT_EQ(built.status, 0) << built.text;
  auto described = jsonutil::Parse(*base::ReadFile(archive / "kernel.json"));
  ASSERT_TRUE(described);

  KernelService service;
  std::string error;
  ASSERT_TRUE(service.Start(archive, &error)) << error;
  EXPECT_EQ(service.lines(),
            "WRENMOOR_KERNEL_HOST=" + service.host() + "\nWRENMOOR_KERNEL_CA_FILE=" + service.ca_file() + "\n");
  EXPECT_TRUE(service.host().starts_with("127.0.0.1:"));

  KernelDistributionSettings settings;
  settings.distribution.host = service.host();
  settings.ca_file = service.ca_file();
  settings.system = "linux";
  settings.processor = "amd64";
  KernelCatalog catalog(settings);
  auto rows = catalog.List(base::CancelToken::Never(), {});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->front();
  EXPECT_EQ(row.version, "156");
  EXPECT_EQ(row.platform, "linux");
  EXPECT_EQ(row.arch, "x64");
  EXPECT_EQ(row.md5, (*described)["md5"].get<std::string>());
  EXPECT_EQ(std::to_string(row.release_date), (*described)["release_date"].get<std::string>());

  KernelInstaller installer(catalog);
  const fs::path root = dir / "browsers" / "larkspire";
  auto exe = installer.Install(base::CancelToken::Never(), root, nullptr, row);
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(*exe, root / "chrome_156" / "larkspire");
  EXPECT_EQ(*base::ReadFile(*exe), *base::ReadFile(testing::StandInLauncherPath()));
  EXPECT_EQ(*base::ReadFile(root / "chrome_156" / "chromium" / "locales" / "de.pak"), "pak");
  EXPECT_NE(fs::status(root / "chrome_156" / "chromium" / "chromium").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  EXPECT_EQ(*base::ReadFile(root / "chrome_156" / "larkspire.version"), "156.0.8078.149\n");

  const int status = service.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace wrenmoor::browser
