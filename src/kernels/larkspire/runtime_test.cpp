#include "kernels/larkspire/runtime.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/cancel.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "browser/kernelfiles/revision.h"

namespace wrenmoor::kernels::larkspire {
namespace {

namespace c = chromium;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

void WriteText(const fs::path& p, const std::string& text,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// A kernel tree: chrome_<major>/larkspire and, when given, its version file.
void Install(const fs::path& root, int major, const std::string& full_version = "") {
  const fs::path dir = root / ("chrome_" + std::to_string(major));
  WriteText(dir / "larkspire", "#!/bin/true\n", fs::perms::owner_all);
  if (!full_version.empty()) WriteText(dir / std::string(kFullVersionFileName), full_version + "\n");
}

c::Version V(std::int64_t major, std::string selected = "") {
  c::Version v;
  v.family = "larkspire";
  v.major = major;
  v.selected_version = selected.empty() ? std::to_string(major) : selected;
  return v;
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = fs::canonical(tmp_.path()) / "larkspire"; }
  base::testing::TempDir tmp_;
  fs::path root_;
};

TEST_F(RuntimeTest, DiscoversResolvesAndObserves) {
  Install(root_, 150, "150.0.7000.12");
  Install(root_, 151);
  fs::create_directories(root_ / "chrome_152");  // no executable: not listed
  const browser::kernelfiles::LarkspireKernelRevision record{"150", 20260422, std::string(32, 'a'),
                                                             std::string(64, 'b')};
  WriteText(root_ / "chrome_150" / std::string(browser::kernelfiles::kRevisionFileName),
            browser::kernelfiles::EncodeRevision(record));

  RuntimeProvider provider({root_.string() + "/./"});
  const c::Discovery found = provider.Discover(std::stop_token());
  EXPECT_TRUE(found.error.ok()) << found.error.message();
  ASSERT_EQ(found.installations.size(), 2u);
  const c::Installation& first = found.installations[0];
  EXPECT_EQ(first.root, root_.string());
  EXPECT_EQ(first.executable, (root_ / "chrome_150" / "larkspire").string());
  EXPECT_EQ(first.version.host_os, "linux");
  EXPECT_TRUE(first.version.host_arch == "amd64" || first.version.host_arch == "arm64");

  auto observed = provider.Observe(std::stop_token(), first);
  ASSERT_TRUE(observed) << observed.error().message();
  EXPECT_EQ(observed->full_version, "150.0.7000.12");
  EXPECT_EQ(observed->revision, std::string(64, 'b'));
  EXPECT_EQ(observed->release_date, 20260422);

  // No version file: observed without a full version.
  auto second = provider.Observe(std::stop_token(), found.installations[1]);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->full_version, "");

  // The root given in another form still matches.
  c::Installation other_form = first;
  other_form.root = root_.string() + "/";
  EXPECT_TRUE(provider.Observe(std::stop_token(), other_form));

  c::Installation requested = first;
  requested.version.full_version = "150.0.7000.13";
  EXPECT_EQ(provider.Observe(std::stop_token(), requested).error().message(),
            "requested full version differs from the installed kernel");
  requested = first;
  requested.version.selected_version = "150.0.7000.1";
  EXPECT_EQ(provider.Observe(std::stop_token(), requested).error().message(),
            "selected full version differs from the installed kernel");
  c::Installation moved = first;
  moved.root = (root_ / "elsewhere").string();
  EXPECT_EQ(provider.Observe(std::stop_token(), moved).error().message(),
            "installation root does not match its executable");

  EXPECT_EQ(provider.Resolve(std::stop_token(), V(139)).error().message(), "unsupported Larkspire version or family");
  EXPECT_THAT(provider.Resolve(std::stop_token(), V(153)).error().message(), HasSubstr("未安装 Larkspire 153 内核"));

  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(provider.Resolve(stop.get_token(), V(150)).error().Is(base::ErrCanceled));
  EXPECT_TRUE(provider.Discover(stop.get_token()).error.Is(base::ErrCanceled));
}

TEST_F(RuntimeTest, InvalidFullVersions) {
  struct Case {
    std::string version;
    bool ok;
  } cases[] = {{"150.0.7000.12", true}, {"150.0.0.0", false}, {"150.0.7000", false}, {"151.0.7000.1", false}};
  RuntimeProvider provider({root_});
  for (const auto& c : cases) {
    Install(root_, 150, c.version);
    auto installation = provider.Resolve(std::stop_token(), V(150));
    ASSERT_TRUE(installation) << installation.error().message();
    auto observed = provider.Observe(std::stop_token(), *installation);
    EXPECT_EQ(bool(observed), c.ok) << c.version;
    if (!c.ok) {
      EXPECT_EQ(observed.error().message(), "installed Larkspire 150 has an invalid full version");
    }
  }
  const fs::path file = root_ / "chrome_150" / std::string(kFullVersionFileName);
  fs::remove(file);
  fs::create_symlink(root_ / "chrome_150" / "larkspire", file);
  auto installation = provider.Resolve(std::stop_token(), V(150));
  ASSERT_TRUE(installation);
  EXPECT_THAT(provider.Observe(std::stop_token(), *installation).error().message(),
              HasSubstr("observe installed Larkspire 150: kernel version file must be a regular file"));
}

TEST_F(RuntimeTest, VersionFileSizeLimit) {
  const fs::path file = root_ / "v";
  WriteText(file, "150.0.7000.12\n" + std::string(kMaxFullVersionFileBytes - 14, ' '));
  auto read = ReadKernelFullVersion(file);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "150.0.7000.12");
  WriteText(file, std::string(kMaxFullVersionFileBytes + 1, ' '));
  EXPECT_EQ(ReadKernelFullVersion(file).error().message(),
            "kernel version file must be a regular file no larger than 2 MiB");
  EXPECT_TRUE(ReadKernelFullVersion(root_ / "missing").error().Is(base::ErrNotExist));
}

TEST_F(RuntimeTest, InstallationRoots) {
  Install(root_, 150);
  fs::create_symlink(root_, tmp_.path() + "/linked");
  const fs::path exe = root_ / "chrome_150" / "larkspire";
  const fs::path roots[] = {fs::path(" "), fs::path(tmp_.path() + "/missing"), fs::path(tmp_.path() + "/linked")};
  auto found = InstallationRoot(roots, exe, "150");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, root_);
  const fs::path one[] = {root_};
  for (const fs::path& outside :
       {root_ / "chrome_150", root_ / "chrome_150" / ".." / "x", root_ / "chrome_151" / "larkspire"}) {
    EXPECT_EQ(InstallationRoot(one, outside, "150").error().message(),
              "kernel executable is outside the configured installation roots")
        << outside;
  }
}

TEST_F(RuntimeTest, DiscoverKeepsGoodKernelsAndReportsBrokenOnes) {
  Install(root_, 150);
  Install(root_, 151);
  // A link out of the tree breaks chrome_151.
  fs::create_symlink("/etc", root_ / "chrome_151" / "escape");
  RuntimeProvider provider({root_});
  const c::Discovery found = provider.Discover(std::stop_token());
  ASSERT_EQ(found.installations.size(), 1u);
  EXPECT_EQ(found.installations[0].version.major, 150);
  EXPECT_FALSE(found.error.ok());
}

}  // namespace
}  // namespace wrenmoor::kernels::larkspire
