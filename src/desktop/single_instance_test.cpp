#include "desktop/single_instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/sha256.h"
#include "base/testing/temp_dir.h"
#include "gui/testing/gui_fixture.h"

namespace wrenmoor::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sets an environment variable for the test's lifetime (unset when empty).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value.empty()) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(SingleInstanceTest, PathsLiveInAPrivateRuntimeDirectoryKeyedByTheDataDirectory) {
  base::testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path runtime = root / "run";
  fs::create_directory(runtime);
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.string());

  const std::string key = base::Sha256Hex((root / "data").string()).substr(0, 16);
  for (const fs::path& spelling : {root / "data", root / "data/", root / "x/../data"}) {
    auto paths = InstancePathsFor(spelling);
    ASSERT_TRUE(paths) << paths.error().message();
    EXPECT_EQ(paths->lock, runtime / "wrenmoor" / (key + ".lock")) << spelling;
    EXPECT_EQ(paths->socket, runtime / "wrenmoor" / (key + ".sock")) << spelling;
  }
  EXPECT_EQ(ModeOf(runtime / "wrenmoor"), 0700u);
  EXPECT_NE(InstancePathsFor(root / "other")->lock, InstancePathsFor(root / "data")->lock);

  // A directory left with wider permissions is made private again.
  ::chmod((runtime / "wrenmoor").c_str(), 0755);
  ASSERT_TRUE(InstancePathsFor(root / "data"));
  EXPECT_EQ(ModeOf(runtime / "wrenmoor"), 0700u);

  // A link in its place is refused.
  fs::remove(runtime / "wrenmoor");
  fs::create_directory(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", runtime / "wrenmoor");
  EXPECT_FALSE(InstancePathsFor(root / "data"));
}

TEST(SingleInstanceTest, WithoutARuntimeDirectoryTheTemporaryDirectoryHoldsIt) {
  base::testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  ScopedEnv xdg("XDG_RUNTIME_DIR", "");
  ScopedEnv tmpdir("TMPDIR", root.string());
  auto paths = InstancePathsFor(root / "data");
  ASSERT_TRUE(paths) << paths.error().message();
  const fs::path dir = root / ("wrenmoor-" + std::to_string(::geteuid()));
  EXPECT_EQ(paths->lock.parent_path(), dir);
  EXPECT_EQ(ModeOf(dir), 0700u);

  // The lock is exclusive: a second holder is refused until it is released.
  auto first = base::FileLock::TryLock(paths->lock);
  ASSERT_TRUE(first);
  auto second = base::FileLock::TryLock(paths->lock);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(base::ErrLocked));
  first->Unlock();
  EXPECT_TRUE(base::FileLock::TryLock(paths->lock));
}

TEST(SingleInstanceTest, HandoverLinesRoundTripAndMalformedOnesAreRefused) {
  const Handover h{{"--flag", "two words", "ünï"}, "/home/user/dir"};
  const std::string line = EncodeHandover(h);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto back = DecodeHandover(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, h.args);
  EXPECT_EQ(back->cwd, h.cwd);
  for (const char* bad : {"", "[]", R"({"args":[1],"cwd":"/"})", R"({"args":[]})", R"({"cwd":"/"})",
                          R"({"args":"x","cwd":"/"})", R"({"args":[],"cwd":"/"} x)"}) {
    EXPECT_FALSE(DecodeHandover(bad)) << bad;
  }
}

TEST(SingleInstanceTest, ASecondStartWaitsForTheFirstToListen) {
  auto& env = gui::testing::GuiEnvironment::Get();
  ASSERT_TRUE(env.ok()) << env.error();
  base::testing::TempDir tmp;
  const fs::path socket = fs::path(tmp.path()) / "s.sock";

  std::vector<Handover> received;
  HandoverServer server([&](const Handover& h) { received.push_back(h); });
  // The first instance starts listening only after a while (it migrates).
  QTimer::singleShot(600, [&] { ASSERT_FALSE(server.Listen(socket)); });
  const Handover sent{{"a", "b"}, "/work"};
  auto done = std::async(std::launch::async, [&] { return HandOver(socket, sent, std::chrono::seconds(5)); });
  QElapsedTimer clock;
  clock.start();
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && clock.elapsed() < 10'000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  ASSERT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  EXPECT_FALSE(done.get());
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].args, sent.args);
  EXPECT_EQ(received[0].cwd, "/work");

  // Nobody listening: the bound ends the attempts.
  const auto begin = std::chrono::steady_clock::now();
  base::Error err = HandOver(fs::path(tmp.path()) / "none.sock", sent, std::chrono::milliseconds(300));
  EXPECT_THAT(err.message(), HasSubstr("hand over to the running instance: connect"));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace wrenmoor::desktop
