#include "browser/cookie_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "base/time.h"
#include "browser/guard_files.h"
#include "browser/testing/kernel_process.h"
#include "browser/testing/text_files.h"

namespace wrenmoor::browser {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

void Write(const fs::path& path, std::string_view text) { testing::WriteText(path, text); }
std::string Read(const fs::path& path) { return testing::ReadText(path); }

unsigned Mode(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(CookieGuard, ExportFileProtection) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> setup;
    std::string file;
    std::string want_error;  // prefix; empty: success
  };
  const std::vector<Case> cases = {
      {"missing file", nullptr, "lk_cookie.txt", ""},
      {"regular file", [](const fs::path& d) { Write(d / "lk_tabs.txt", "[]"); }, "lk_tabs.txt", ""},
      {"symbolic link",
       [](const fs::path& d) {
         Write(d / "target", "x");
         fs::create_symlink(d / "target", d / "lk_cookie.txt");
       },
       "lk_cookie.txt", "Larkspire 导出文件 lk_cookie.txt 必须是普通文件"},
      {"directory", [](const fs::path& d) { fs::create_directory(d / "password-list-export.csv"); },
       "password-list-export.csv", "Larkspire 导出文件 password-list-export.csv 必须是普通文件"},
      {"fifo does not block", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "lk_tabs.txt").c_str(), 0644), 0); },
       "lk_tabs.txt", "Larkspire 导出文件 lk_tabs.txt 必须是普通文件"},
  };
  for (const auto& c : cases) {
    TempDir temp;
    const fs::path dir = temp / "profile";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0755);
    if (c.setup) c.setup(dir);
    const auto err = SecureLarkspireExportFile(dir, c.file);
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      EXPECT_TRUE(err.message().starts_with(c.want_error)) << c.name << ": " << err.message();
      EXPECT_TRUE(err.Is(ErrLarkspireProfileEntryRefused)) << c.name << ": " << err.message();
    }
    EXPECT_EQ(Mode(dir), 0700u) << c.name;
    if (c.name == "regular file") {
      EXPECT_EQ(Mode(dir / c.file), 0600u);
    }
  }

  TempDir temp;
  fs::create_directory(temp / "real");
  fs::create_directory_symlink(temp / "real", temp / "linked");
  EXPECT_TRUE(SecureLarkspireExportFile(temp / "linked", "lk_cookie.txt")
                  .message()
                  .starts_with("打开 Larkspire 环境目录以保护导出文件: "));
}

// The files a test tree holds, relative path to content.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() || !it->is_directory()) {
      files[it->path().lexically_relative(dir).string()] = it->is_symlink() ? "->" : Read(it->path());
    }
  }
  return files;
}

std::map<std::string, std::string> Under(const std::map<std::string, std::string>& files, const fs::path& prefix) {
  std::map<std::string, std::string> out;
  for (const auto& [name, text] : files) {
    if (name.starts_with(prefix.string() + "/")) out[name.substr(prefix.string().size() + 1)] = text;
  }
  return out;
}

TEST(CookieGuard, ReplacementMovesTheStoreAndFinishDecides) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    Files before;
    bool started;
    Files written_by_run;  // what the launched run leaves in the profile
    Files want_profile;    // outside ".wrenmoor"
    Files want_backup;
  };
  const Files store = {{"Default/Network/Cookies", "old"}, {"Default/Network/Cookies-wal", "wal"}};
  const std::vector<Case> cases = {
      {"nothing to move, started", {{"Default/Preferences", "p"}}, true, {}, {{"Default/Preferences", "p"}}, {}},
      {"nothing to move, failed", {{"Default/Preferences", "p"}}, false, {}, {{"Default/Preferences", "p"}}, {}},
      {"started keeps the backup",
       store,
       true,
       {{"Default/Network/Cookies", "new"}},
       {{"Default/Network/Cookies", "new"}},
       store},
      {"failed sets the new store aside and puts the old back",
       store,
       false,
       {{"Default/Network/Cookies", "new"}},
       store,
       {{"Default/Network/Cookies.failed", "new"}}},
      {"every path, in both places",
       {{"Default/Cookies", "1"},
        {"Default/Cookies-journal", "2"},
        {"Default/Cookies-wal", "3"},
        {"Default/Cookies-shm", "4"},
        {"Default/Network/Cookies-journal", "6"},
        {"Default/Network/Cookies-shm", "8"},
        {"lk_cookie.txt", "9"},
        {"Default/History", "h"}},
       true,
       {},
       {{"Default/History", "h"}},
       {{"Default/Cookies", "1"},
        {"Default/Cookies-journal", "2"},
        {"Default/Cookies-wal", "3"},
        {"Default/Cookies-shm", "4"},
        {"Default/Network/Cookies-journal", "6"},
        {"Default/Network/Cookies-shm", "8"},
        {"lk_cookie.txt", "9"}}},
  };
  for (const auto& c : cases) {
    TempDir temp;
    const fs::path dir = temp / "profile";
    fs::create_directory(dir);
    for (const auto& [name, text] : c.before) Write(dir / name, text);
    auto replacement = PrepareLarkspireCookieReplacement(dir);
    ASSERT_TRUE(replacement) << c.name << ": " << replacement.error().message();
    for (const auto& [name, text] : c.written_by_run) Write(dir / name, text);
    const auto err = replacement->Finish(c.started);
    EXPECT_FALSE(err) << c.name << ": " << err.message();

    const Files all = Tree(dir);
    Files profile;
    for (const auto& [name, text] : all) {
      if (!name.starts_with(".wrenmoor/")) profile[name] = text;
    }
    EXPECT_EQ(profile, c.want_profile) << c.name;
    EXPECT_EQ(Under(all, replacement->backup()), c.want_backup) << c.name;
    if (c.want_backup.empty() && c.written_by_run.empty()) {
      EXPECT_FALSE(fs::exists(dir / ".wrenmoor")) << c.name;
    }
    EXPECT_TRUE(replacement->backup().string().starts_with(".wrenmoor/cookie-backups/")) << c.name;
    EXPECT_EQ(replacement->backup().filename().string().size(), 36u) << c.name;
  }
}

TEST(CookieGuard, RefusedTreesMoveNothing) {
  struct Case {
    std::string file;  // the cookie file kept in place
    std::string link;  // the directory that is a link to elsewhere
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Default/Cookies", "Default/Network", "Cookie 数据路径必须是实际目录和普通文件"},
      {"lk_cookie.txt", ".wrenmoor", "浏览器数据备份路径必须是实际目录"},
  };
  for (const auto& c : cases) {
    TempDir temp;
    const fs::path dir = temp / "profile";
    Write(dir / c.file, "old");
    Write(temp / "elsewhere/Cookies", "x");
    fs::create_directory_symlink(temp / "elsewhere", dir / c.link);
    auto replacement = PrepareLarkspireCookieReplacement(dir);
    ASSERT_FALSE(replacement) << c.link;
    EXPECT_EQ(replacement.error().message(), c.want);
    EXPECT_EQ(Read(dir / c.file), "old");
    EXPECT_EQ(Tree(temp / "elsewhere"), (std::map<std::string, std::string>{{"Cookies", "x"}})) << c.link;
  }
  {
    TempDir temp;
    const fs::path dir = temp / "profile";
    Write(dir / "Default/Cookies", "old");
    fs::create_directory_symlink(temp.path(), temp / "linked");
    auto replacement = PrepareLarkspireCookieReplacement(temp / "linked/profile");
    ASSERT_TRUE(replacement) << "a link above the profile directory is the caller's concern";
    EXPECT_FALSE(replacement->Finish(false));
    EXPECT_FALSE(PrepareLarkspireCookieReplacement(temp / "linked"));
  }
}

TEST(CookieGuard, OccupiedRollbackTargetStaysInTheBackup) {
  TempDir temp;
  const fs::path dir = temp / "profile";
  Write(dir / "lk_cookie.txt", "old");
  auto replacement = PrepareLarkspireCookieReplacement(dir);
  ASSERT_TRUE(replacement);
  // The run leaves a new export, and its ".failed" place is taken by a
  // directory, so it cannot be set aside.
  Write(dir / "lk_cookie.txt", "new");
  Write(dir / replacement->backup() / "lk_cookie.txt.failed/x", "");
  const auto err = replacement->Finish(false);
  EXPECT_TRUE(err.message().starts_with("保留未完成的 Cookie 数据: rename ")) << err.message();
  EXPECT_NE(err.message().find("\nCookie 回滚目标被占用，原数据保留在备份中"), std::string::npos) << err.message();
  EXPECT_EQ(Read(dir / "lk_cookie.txt"), "new");
  EXPECT_EQ(Read(dir / replacement->backup() / "lk_cookie.txt"), "old");
}

void SetModificationTime(const fs::path& path, const base::Time& when) {
  const timespec times[2] = {{when.unix_seconds(), when.nanosecond()}, {when.unix_seconds(), when.nanosecond()}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(CookieGuard, StaleExportRemovedOnlyWhileUntouched) {
  TempDir temp;
  const fs::path dir = temp / "profile";
  fs::create_directory(dir);
  testing::KernelProcess kernel;
  std::string error;
  ASSERT_TRUE(kernel.Start(testing::FakeKernelPath(), dir, {}, &error)) << error;
  auto inspected = InspectLarkspireNativeProcess(kernel.pid());
  ASSERT_FALSE(inspected.error) << inspected.error.message();
  LarkspireProcessRecord record;
  record.profile_id = "p1";
  record.profile_dir = dir;
  record.executable = inspected.process.executable;
  record.pid = kernel.pid();
  record.identity = inspected.process.identity;
  record.started_at = base::Time::Now();
  const base::Time before = record.started_at.Add(-std::chrono::seconds(60));
  const base::Time after = record.started_at.Add(std::chrono::seconds(60));

  const fs::path file = dir / "lk_cookie.txt";
  struct Case {
    std::string name;
    std::function<std::optional<struct stat>()> setup;  // gives what was inspected before the launch
    std::string want_error;
    bool want_present;
  };
  const std::vector<Case> cases = {
      {"no export", [] { return std::optional<struct stat>{}; }, "", false},
      {"untouched old export",
       [&] {
         Write(file, "[]");
         SetModificationTime(file, before);
         return InspectLarkspireCookieExport(dir).value();
       },
       "", false},
      {"not inspected before",
       [&] {
         Write(file, "[]");
         SetModificationTime(file, before);
         return std::optional<struct stat>{};
       },
       "当前运行已更新 Larkspire Cookie 导出文件，拒绝删除", true},
      {"written anew by this run",
       [&] {
         Write(file, "[]");
         SetModificationTime(file, before);
         auto old = InspectLarkspireCookieExport(dir).value();
         Write(dir / "new", "[1]");
         fs::rename(dir / "new", file);
         SetModificationTime(file, before);
         return old;
       },
       "当前运行已更新 Larkspire Cookie 导出文件，拒绝删除", true},
      {"updated in place by this run",
       [&] {
         Write(file, "[]");
         SetModificationTime(file, before);
         auto old = InspectLarkspireCookieExport(dir).value();
         SetModificationTime(file, after);
         return old;
       },
       "当前运行已更新 Larkspire Cookie 导出文件，拒绝删除", true},
      {"a directory in its place",
       [&] {
         fs::create_directory(file);
         return std::optional<struct stat>{};
       },
       "Larkspire Cookie 导出文件必须是普通文件", true},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(file, ec);
    const auto previous = c.setup();
    const auto err = RemoveLarkspireCookieExport(previous, record);
    EXPECT_EQ(err.message(), c.want_error) << c.name;
    EXPECT_EQ(fs::exists(file), c.want_present) << c.name;
  }

  fs::remove_all(file);
  fs::create_directory(file);
  EXPECT_EQ(InspectLarkspireCookieExport(dir).error().message(), "Larkspire Cookie 导出文件必须是普通文件");
  fs::remove(file);

  Write(file, "[]");
  SetModificationTime(file, before);
  const auto previous = InspectLarkspireCookieExport(dir).value();
  kernel.Stop();
  EXPECT_EQ(RemoveLarkspireCookieExport(previous, record).message(), "Larkspire 在清理旧 Cookie 导出文件前已退出");
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace wrenmoor::browser
