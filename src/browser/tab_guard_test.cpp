#include "browser/tab_guard.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "browser/testing/text_files.h"

namespace wrenmoor::browser {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using Strings = std::vector<std::string>;

void Write(const fs::path& path, std::string_view text) { testing::WriteText(path, text); }
std::string Read(const fs::path& path) { return testing::ReadText(path); }

// A data directory with one profile directory inside it.
struct Fixture {
  TempDir temp;
  LarkspireManager manager{temp / "data"};
  fs::path profile = manager.data_dir() / "profiles" / "p1";
  Fixture() { fs::create_directories(profile); }
  fs::path tabs() const { return profile / "lk_tabs.txt"; }
};

std::string TabsOf(const Strings& urls) {
  std::string out = "[";
  for (std::size_t i = 0; i < urls.size(); ++i) out += (i ? "," : "") + std::string(R"({"url":")") + urls[i] + "\"}";
  return out + "]";
}

TEST(TabGuard, ListClasses) {
  struct Case {
    std::string bytes;
    bool valid_nonempty, empty, placeholder;
  };
  const std::vector<Case> cases = {
      {"[]", false, true, false},
      {" [ ] ", false, true, false},
      {"null", false, false, false},
      {"{}", false, false, false},
      {"[1]", false, false, false},
      {R"([{"url":"https://a.example/"}])", true, false, false},
      {R"([{"URL":"https://a.example/"}])", true, false, false},
      {R"([{"url":"about:blank"},{"url":"chrome://newtab/"},{"url":"Chrome://New-Tab-Page"}])", true, false, true},
      {R"([{"url":"about:blank//"}])", true, false, false},
      {R"([{"url":"https://a.example/"},{"url":"about:blank"}])", true, false, false},
      {R"([{"url":"no-scheme"}])", false, false, false},
      {R"([{"url":""}])", false, false, false},
      {R"([{"url":"https://a.example/\u0000"}])", false, false, false},
      {R"([{"url":"https://a.example/"}] x)", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LarkspireValidNonemptyTabs(c.bytes), c.valid_nonempty) << c.bytes;
    EXPECT_EQ(LarkspireEmptyTabs(c.bytes), c.empty) << c.bytes;
    EXPECT_EQ(LarkspirePlaceholderTabs(c.bytes), c.placeholder) << c.bytes;
  }
  Strings many(10001, "about:blank");
  EXPECT_FALSE(LarkspirePlaceholderTabs(TabsOf(many)));
  many.pop_back();
  EXPECT_TRUE(LarkspirePlaceholderTabs(TabsOf(many)));

  EXPECT_TRUE(LarkspireRestoreTabsArgument("--restore-last-session"));
  EXPECT_TRUE(LarkspireRestoreTabsArgument("--restore-last-session=1"));
  EXPECT_FALSE(LarkspireRestoreTabsArgument("--restore-last-sessions"));
  EXPECT_FALSE(LarkspireRestoreTabsArgument("--Restore-last-session"));

  EXPECT_EQ(LarkspireTabsFromURLs(Strings{"https://a.example/?q=<1>&r", "bad", "", "file:///x.html"}),
            R"([{"url":"https://a.example/?q=\u003c1\u003e\u0026r"},{"url":"file:///x.html"}])");
  EXPECT_EQ(LarkspireTabsFromURLs(Strings{"bad"}), std::nullopt);
  EXPECT_EQ(LarkspireTabsFromURLs(Strings(10001, "about:blank")), std::nullopt);
}

TEST(TabGuard, LaunchTabAddresses) {
  struct Case {
    Strings urls;
    std::optional<Strings> want;
  };
  const std::vector<Case> cases = {
      {{" https://a.example/ ", "", "  ", "about:blank"}, Strings{"https://a.example/", "about:blank"}},
      {{"a.example"}, std::nullopt},
      {{"-x:y"}, std::nullopt},
      {{std::string("https://a.example/\0x", 20)}, std::nullopt},
      {{"https://a.example/%zz"}, std::nullopt},
      {{}, Strings{}},
  };
  for (const auto& c : cases) {
    auto got = LarkspireLaunchTabList(c.urls);
    if (!c.want) {
      EXPECT_EQ(got ? "" : got.error().message(), "标签页地址必须是完整 URL") << c.urls[0];
      EXPECT_TRUE(!got && got.error().Is(ErrLarkspireTabAddress));
    } else {
      EXPECT_EQ(got.value(), *c.want);
    }
  }
}

TEST(TabGuard, ConfinedProfileHandle) {
  Fixture f;
  const fs::path data = f.manager.data_dir();
  fs::create_directories(f.temp / "outside");
  fs::create_directory_symlink(f.temp / "outside", data / "linked");
  Write(data / "file", "x");
  fs::create_directory_symlink(data, f.temp / "data-link");
  struct Case {
    fs::path data_dir, profile;
    std::string want;
  };
  const std::vector<Case> cases = {
      {data, f.profile, ""},
      {data, f.profile.string() + "/", ""},
      {data, "profiles/p1", "Larkspire 标签页目录必须是绝对路径"},
      {data, data, "Larkspire 标签页目录不在应用数据目录内"},
      {data, f.temp / "outside", "Larkspire 标签页目录不在应用数据目录内"},
      {data, data / "profiles/../../outside", "Larkspire 标签页目录不在应用数据目录内"},
      {data, data / "linked", "Larkspire 标签页目录包含符号链接或普通文件"},
      {data, data / "file", "Larkspire 标签页目录包含符号链接或普通文件"},
      {data, data / "missing", "Larkspire 标签页目录包含符号链接或普通文件"},
      {f.temp / "data-link", f.temp / "data-link/profiles/p1", "Larkspire 应用数据目录无效"},
  };
  for (const auto& c : cases) {
    auto dir = OpenLarkspireTabsRoot(c.data_dir, c.profile);
    EXPECT_EQ(dir ? std::string() : dir.error().message(), c.want) << c.profile;
  }
}

TEST(TabGuard, ReadingTheTabFile) {
  Fixture f;
  auto dir = OpenLarkspireTabsRoot(f.manager, f.profile).value();
  EXPECT_FALSE(ReadLarkspireTabsFile(dir).value().bytes);

  Write(f.tabs(), "[]");
  auto read = ReadLarkspireTabsFile(dir).value();
  EXPECT_EQ(read.bytes, "[]");
  EXPECT_EQ(read.info.st_size, 2);

  Write(f.tabs(), std::string(kLarkspireTabsMaxBytes, ' '));
  EXPECT_EQ(ReadLarkspireTabsFile(dir).value().bytes->size(), kLarkspireTabsMaxBytes);
  Write(f.tabs(), std::string(kLarkspireTabsMaxBytes + 1, ' '));
  EXPECT_FALSE(ReadLarkspireTabsFile(dir).value().bytes);

  fs::remove(f.tabs());
  fs::create_symlink(f.profile / "elsewhere", f.tabs());
  EXPECT_EQ(ReadLarkspireTabsFile(dir).error().message(), "Larkspire 标签页导出必须是普通文件");
}

TEST(TabGuard, LaunchTabs) {
  const std::string big(kLarkspireTabsMaxBytes + 1, ' ');
  struct Case {
    std::string name;
    std::optional<std::string> file;
    Strings urls, args;
    bool replace;
    Strings want_urls, want_args;
    std::string want_error;
  };
  const Strings restore = {"--a", "--restore-last-session", "--restore-last-session=1", "--restore-last-sessions"};
  const Strings restore_removed = {"--a", "--restore-last-sessions"};
  const Strings pages = {"https://a.example/", "http://b.example/"};
  const std::vector<Case> cases = {
      {"no restore flag, no replacement", "null", pages, {"--a"}, false, pages, {"--a"}, ""},
      {"too large", big, {}, restore, false, {}, {}, "Larkspire 标签页导出超过大小上限"},
      {"null", "null", {}, restore, false, {}, {}, "Larkspire 标签页文件必须是有效的 URL 数组"},
      {"not an array", "{}", {}, restore, false, {}, {}, "Larkspire 标签页文件必须是有效的 URL 数组"},
      {"empty list drops the open URLs", "[]", pages, restore, false, {}, restore_removed, ""},
      {"the file's tabs", TabsOf(pages), {"https://c.example/"}, restore, false, pages, restore_removed, ""},
      {"an entry beginning with -", TabsOf({"-x:y"}), {}, restore, false, {}, {}, "标签页地址必须是完整 URL"},
      {"an entry without scheme", TabsOf({"a.example"}), {}, restore, false, {}, {}, "标签页地址必须是完整 URL"},
      {"no file, no URLs: the kernel restores", std::nullopt, {}, restore, false, {}, restore, ""},
      {"no file, open URLs", std::nullopt, pages, restore, false, pages, restore_removed, ""},
      {"replacement without file", std::nullopt, {}, restore, true, {}, restore_removed, ""},
      {"replacement reads the new file", TabsOf(pages), {}, {"--a"}, true, pages, {"--a"}, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.file) Write(f.tabs(), *c.file);
    auto got = ResolveLarkspireLaunchTabs(f.manager, f.profile, c.urls, c.args, c.replace);
    if (!c.want_error.empty()) {
      EXPECT_EQ(got ? "" : got.error().message(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->urls, c.want_urls) << c.name;
    EXPECT_EQ(got->arguments, c.want_args) << c.name;
  }

  auto snapshot = LarkspireLaunchTabsSnapshot({pages, {}});
  EXPECT_EQ(snapshot.bytes, TabsOf(pages));
  EXPECT_FALSE(snapshot.empty_tabs_start);
  snapshot = LarkspireLaunchTabsSnapshot({{}, {"--a"}});
  EXPECT_EQ(snapshot.bytes, "[]");
  EXPECT_TRUE(snapshot.empty_tabs_start);
  snapshot = LarkspireLaunchTabsSnapshot({{}, {"--restore-last-session"}});
  EXPECT_FALSE(snapshot.empty_tabs_start);
}

TEST(TabGuard, Replacement) {
  const Strings pages = {"https://a.example/", "http://b.example/"};
  struct Case {
    std::string name;
    std::optional<std::string> before;
    bool started;
    std::optional<std::string> want_file;
    std::optional<std::string> want_backup, want_failed;
  };
  const std::string old = TabsOf({"https://old.example/"});
  const std::string run = TabsOf({"https://run.example/"});
  const std::vector<Case> cases = {
      {"started keeps the backup", old, true, run, old, std::nullopt},
      {"failed puts the old file back", old, false, old, std::nullopt, run},
      {"failed without an old file leaves none", std::nullopt, false, std::nullopt, std::nullopt, run},
      {"started without an old file", std::nullopt, true, run, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.before) Write(f.tabs(), *c.before);
    auto replacement = PrepareLarkspireTabsReplacement(f.manager, f.profile, pages);
    ASSERT_TRUE(replacement) << c.name << ": " << replacement.error().message();
    EXPECT_EQ(Read(f.tabs()), TabsOf(pages)) << c.name;
    EXPECT_EQ(replacement->had_original(), c.before.has_value()) << c.name;
    Write(f.tabs(), run);
    EXPECT_FALSE(replacement->Finish(c.started)) << c.name;
    const fs::path backup = f.profile / replacement->backup();
    EXPECT_TRUE(replacement->backup().string().starts_with(".wrenmoor/tab-backups/")) << c.name;
    auto contents = [](const fs::path& p) -> std::optional<std::string> {
      if (!fs::exists(p)) return std::nullopt;
      return Read(p);
    };
    EXPECT_EQ(contents(f.tabs()), c.want_file) << c.name;
    EXPECT_EQ(contents(backup / "lk_tabs.txt"), c.want_backup) << c.name;
    EXPECT_EQ(contents(backup / "lk_tabs.failed.txt"), c.want_failed) << c.name;
    for (const auto& entry : fs::directory_iterator(f.profile)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".lk-tabs-")) << entry.path();
    }
  }

  Fixture f;
  Write(f.tabs(), "[]");
  auto refused = PrepareLarkspireTabsReplacement(f.manager, f.profile, Strings(10001, "https://a.example/"));
  EXPECT_EQ(refused.error().message(), "Larkspire 标签页超过保存上限");
  EXPECT_EQ(Read(f.tabs()), "[]");
  EXPECT_FALSE(fs::exists(f.profile / ".wrenmoor"));
}

TEST(TabGuard, InitialSnapshotOfAReattachedBrowser) {
  const Strings urls = {"https://a.example/", "about:blank", "file:///x"};
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {TabsOf({"https://f.example/"}), TabsOf({"https://f.example/"})},
      {"[]", "[]"},
      {TabsOf({"bad"}), TabsOf({"https://a.example/"})},
      {std::nullopt, TabsOf({"https://a.example/"})},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.file) Write(f.tabs(), *c.file);
    EXPECT_EQ(InitialLarkspireTabsSnapshot(f.manager, f.profile, urls).value(), c.want) << c.file.value_or("none");
  }
  Fixture f;
  EXPECT_EQ(InitialLarkspireTabsSnapshot(f.manager, f.profile, {}).value(), std::nullopt);
}

// A listening socket behind "SingletonSocket": the profile is in use.
class SingletonHolder {
 public:
  SingletonHolder(const fs::path& profile, const fs::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    fs::create_symlink(socket_path, profile / "SingletonSocket");
  }
  ~SingletonHolder() { ::close(fd_); }

 private:
  int fd_ = -1;
};

TEST(TabGuard, RestoreAfterExit) {
  using namespace std::chrono_literals;
  const std::string pages = TabsOf({"https://a.example/", "file:///srv/b.html"});
  const std::string placeholders = TabsOf({"about:blank", "chrome://newtab/"});
  struct Case {
    std::string name;
    std::optional<std::string> snapshot;
    bool empty_tabs_start;
    std::optional<std::string> file;
    std::optional<std::string> want;
    bool writes;
  };
  const std::vector<Case> cases = {
      {"snapshot over an empty list", pages, false, "[]", pages, true},
      {"snapshot over real pages", pages, false, TabsOf({"https://c.example/"}), TabsOf({"https://c.example/"}), false},
      {"no file", pages, false, std::nullopt, std::nullopt, false},
      {"blank start over placeholders", "[]", true, placeholders, "[]", true},
      {"blank start over real pages", "[]", true, pages, pages, false},
      {"blank start with a snapshot: the snapshot wins", pages, true, "[]", pages, true},
      {"no snapshot, no blank start", "[]", false, "[]", "[]", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.file) Write(f.tabs(), *c.file);
    LarkspireProcess process;
    process.record.profile_dir = f.profile;
    if (c.snapshot) process.tabs.SetSnapshot(*c.snapshot);
    process.tabs.SetEmptyTabsStart(c.empty_tabs_start);
    process.lock = f.manager.AcquireProfileLock(f.profile).value();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RestoreLarkspireTabsAfterExit(f.manager, process)) << c.name;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(fs::exists(f.tabs()) ? std::optional(Read(f.tabs())) : std::nullopt, c.want) << c.name;
    if (c.writes) {
      EXPECT_GE(took, 200ms) << c.name << ": three reads 100 ms apart";
      EXPECT_LT(took, 2s) << c.name;
    }
  }
}

TEST(TabGuard, RestoreWaitsForQuietAndGivesUp) {
  using namespace std::chrono_literals;
  const std::string pages = TabsOf({"https://a.example/"});
  {
    // The kernel still holds the profile for the whole 3 s.
    Fixture f;
    Write(f.tabs(), "[]");
    SingletonHolder holder(f.profile, f.temp / "s");
    LarkspireProcess process;
    process.record.profile_dir = f.profile;
    process.tabs.SetSnapshot(pages);
    process.lock = f.manager.AcquireProfileLock(f.profile).value();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RestoreLarkspireTabsAfterExit(f.manager, process));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(Read(f.tabs()), "[]");
  }
  {
    // The file keeps changing (always an empty list) for the whole 3 s.
    Fixture f;
    Write(f.tabs(), "[]");
    std::atomic<bool> done{false};
    std::chrono::steady_clock::duration longest_gap{};
    std::thread writer([&] {
      auto last = std::chrono::steady_clock::now();
      for (int i = 0; !done; ++i) {
        const fs::path temp = f.profile / "w.tmp";
        Write(temp, i % 2 ? "[ ]" : "[]");
        fs::rename(temp, f.tabs());
        const auto now = std::chrono::steady_clock::now();
        longest_gap = std::max(longest_gap, now - last);
        last = now;
        std::this_thread::sleep_for(20ms);
      }
    });
    LarkspireProcess process;
    process.record.profile_dir = f.profile;
    process.tabs.SetSnapshot(pages);
    process.lock = f.manager.AcquireProfileLock(f.profile).value();
    const auto err = RestoreLarkspireTabsAfterExit(f.manager, process);
    EXPECT_FALSE(err) << "a file replaced while being read is a change, not a failure: " << err.message();
    done = true;
    writer.join();
    // Only a writer that never stalled long enough for three equal reads
    // (a loaded machine can hold a thread back) kept the file changing.
    if (longest_gap < 150ms) {
      EXPECT_TRUE(LarkspireEmptyTabs(Read(f.tabs())));
    }
  }
  {
    // A re-attached browser whose profile lock another holder has.
    Fixture f;
    Write(f.tabs(), "[]");
    auto other = f.manager.AcquireProfileLock(f.profile).value();
    LarkspireProcess process;
    process.record.profile_dir = f.profile;
    process.tabs.SetSnapshot(pages);
    EXPECT_FALSE(RestoreLarkspireTabsAfterExit(f.manager, process));
    EXPECT_EQ(Read(f.tabs()), "[]");
    other.reset();
    EXPECT_FALSE(RestoreLarkspireTabsAfterExit(f.manager, process));
    EXPECT_EQ(Read(f.tabs()), pages);
  }
}

TEST(TabGuard, SnapshotWriteChecksFileAndDirectory) {
  Fixture f;
  const std::string pages = TabsOf({"https://a.example/"});
  Write(f.tabs(), "[]");
  auto dir = OpenLarkspireTabsRoot(f.manager, f.profile).value();
  const auto expected = ReadLarkspireTabsFile(dir).value().info;

  // Another file under the name by now.
  Write(f.profile / "other", "[]");
  fs::rename(f.profile / "other", f.tabs());
  EXPECT_FALSE(WriteLarkspireTabsSnapshot(dir, f.profile, expected, pages));
  EXPECT_EQ(Read(f.tabs()), "[]");

  // The directory moved away and another put in its place.
  const auto current = ReadLarkspireTabsFile(dir).value().info;
  fs::rename(f.profile, f.temp / "moved");
  fs::create_directories(f.profile);
  EXPECT_EQ(WriteLarkspireTabsSnapshot(dir, f.profile, current, pages).message(), "Larkspire 标签页目录在恢复期间变化");
  EXPECT_EQ(Read(f.temp / "moved/lk_tabs.txt"), "[]");
  fs::remove_all(f.profile);
  fs::rename(f.temp / "moved", f.profile);
  EXPECT_FALSE(WriteLarkspireTabsSnapshot(dir, f.profile, current, pages));
  EXPECT_EQ(Read(f.tabs()), pages);
  struct stat st {};
  ::stat(f.tabs().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace wrenmoor::browser
