/*
 * Runs BrowserService::GetLarkspireNativeSnapshot against a database and profile directories under
 * a temporary directory, and also calls the file reader and the tab parser directly. The fixture
 * creates one larkspire profile with saved cookies and addresses but leaves its directory
 * uncreated; the tests then plant kernel files, set pending markers, hold locks or swap
 * directories, and compare the snapshot or the error text. A pending marker is a settings row
 * whose value is the digest of the stored edit, so it can be written only once the profile has its
 * ID. Refusals are mostly taken through a helper that also compares the disk and the settings
 * before and after the call.
 */
#include "services/native_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "browser/kernelfiles/fsutil.h"
#include "browser/process_records.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/profiles.h"
#include "jsonutil/record.h"
#include "services/browser_service.h"
#include "services/pending_markers.h"
#include "services/services_testutil.h"

namespace wrenmoor::services {
namespace {

namespace fs = std::filesystem;

// One cookie record with its numbers and flags written as strings, ending in a newline. The
// snapshot must return it byte for byte, so a reader that trimmed or re-encoded the text would
// fail here.
constexpr std::string_view kExport =
    R"([{"name":"SID","value":"v1","domain":".example.com","path":"/","expiration_time":"1767225600",)"
    R"("secure":"1","http_only":"1","same_site":"0"}])"
    "\n";

// Creates the missing parents, so the first file written also brings the profile directory into
// being. The ASSERT needs a void function and leaves only this helper, not the calling test.
void WriteFile(const fs::path& path, std::string_view text, mode_t mode = 0600) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary that ends with this statement, so the bytes are flushed and the file
  // closed before its mode changes.
  std::ofstream(path, std::ios::binary) << text;
  // Set explicitly, because creation is subject to the umask and an existing file keeps its old
  // mode.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Uses lstat, so a link would report itself and not its target. The mask drops the file type and
// keeps the permission, setuid, setgid and sticky bits; a failed lstat leaves the zeroed struct
// and gives 0.
mode_t Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Builds an array of equal entries: 0 gives "[]", 2 gives two objects with one comma. An entry
// takes 28 bytes, so 10,001 of them make about 290 KB, far below the 8 MiB file limit; a refusal
// then comes from the count and not from the size.
std::string TabsFile(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + std::string(R"({"url":"https://a.example/"})");
  return text + "]";
}

class NativeSnapshotTest : public ::testing::Test {
 protected:
  // Uses EXPECT throughout, since ASSERT cannot be used in a constructor.
  NativeSnapshotTest() {
    auto opened = db::DB::Open(dir_.path());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    service_ = std::make_unique<BrowserService>(*db_, dir_.path(), BrowserService::Options{.runtime = runtime_});
    profile_.name = "one";
    profile_.kernel_family = "larkspire";
    profile_.cookies = "saved cookies\n";
    // One address padded with spaces and one empty entry: the snapshot is expected to trim the
    // first and drop the second.
    profile_.open_urls = std::vector<std::string>{" https://pending.example/ ", ""};
    EXPECT_TRUE(db::Profiles(*db_).CreateProfile(profile_).ok());
    // Built after CreateProfile, because the path needs the profile's ID. The directory itself is
    // not created, which the tests of a profile that never ran depend on.
    profile_dir_ = fs::path(dir_.path()) / "profiles" / profile_.id;
  }
  // The hook is set through a free function and so outlives the fixture; clearing it keeps a
  // lambda that captures a test's locals from being called later. The service goes before the
  // database it was given by reference.
  ~NativeSnapshotTest() override {
    browser::kernelfiles::SetBeforeOpenHook(nullptr);
    service_.reset();
    (void)db_->Close();
  }

  // The marker holds the digest of the cookies as stored, which is what makes it valid; a marker
  // with another value is refused.
  void MarkCookiesPending() {
    ASSERT_TRUE(
        db_->SetSetting(std::string(kCookiePendingKeyPrefix) + profile_.id, LarkspireCookieDigest(profile_.cookies))
            .ok());
  }
  // The digest covers the raw list, with the padded and the empty entry, and not the cleaned list
  // that the snapshot returns.
  void MarkTabsPending() {
    ASSERT_TRUE(
        db_->SetSetting(std::string(kTabsPendingKeyPrefix) + profile_.id, LarkspireTabsDigest(*profile_.open_urls))
            .ok());
  }
  base::Result<LarkspireNativeSnapshot> Snapshot() { return service_->GetLarkspireNativeSnapshot(profile_.id); }
  // A refusal changes nothing on disk or in the settings.
  std::string Refusal() {
    // Both states are taken before the call, so a file, a directory or a settings row left behind
    // by a refused read shows up as a difference.
    const auto tree = testing::TreeSnapshot(profile_dir_);
    const auto settings = testing::SettingsRows(*db_);
    auto snapshot = Snapshot();
    EXPECT_FALSE(snapshot.has_value());
    EXPECT_EQ(testing::TreeSnapshot(profile_dir_), tree);
    EXPECT_EQ(testing::SettingsRows(*db_), settings);
    // An unexpected success gives an empty text: no error is read from a result that has none, and
    // the caller's comparison with a message fails as well.
    return snapshot.has_value() ? "" : snapshot.error().message();
  }

  // Declared first and so destroyed last, after the database and the service that work under it.
  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<testing::FakeRuntime> runtime_ = std::make_shared<testing::FakeRuntime>();
  std::unique_ptr<BrowserService> service_;
  db::Profile profile_;
  fs::path profile_dir_;
};

// The planted tab file is valid, yet a running profile must report no tabs and tabs_available
// false. Comparing the encoded text also fixes the member names and their order.
TEST_F(NativeSnapshotTest, RunningProfileGivesOnlyTheFact) {
  WriteFile(profile_dir_ / "lk_tabs.txt", TabsFile(1));
  runtime_->Run(profile_.id);
  auto snapshot = Snapshot();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
  EXPECT_EQ(jsonutil::Encode(*snapshot),
            R"({"tabs":[],"cookies":"","tabs_available":false,"cookies_available":false,"running":true})");

  // A browser started by another road holds the data lock.
  db::Profile other{.name = "two", .kernel_family = "larkspire"};
  ASSERT_TRUE(db::Profiles(*db_).CreateProfile(other).ok());
  const fs::path other_dir = fs::path(dir_.path()) / "profiles" / other.id;
  fs::create_directories(other_dir);
  // The fake runtime knows nothing of this second profile, so "running" can come only from the
  // lock held here.
  auto held = browser::AcquireLarkspireProfileDataLock(dir_.path(), other_dir);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  auto locked = service_->GetLarkspireNativeSnapshot(other.id);
  ASSERT_TRUE(locked.has_value()) << locked.error().message();
  EXPECT_TRUE(locked->running);
  (*held)();
  // Calling the held value has released the lock, and the same profile must read as not running
  // again.
  EXPECT_FALSE(service_->GetLarkspireNativeSnapshot(other.id)->running);
}

TEST_F(NativeSnapshotTest, NeverRanGivesThePendingEdits) {
  // The row already holds cookies and addresses, but with no marker and no kernel file nothing
  // counts as available.
  auto snapshot = Snapshot();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
  EXPECT_EQ(*snapshot, LarkspireNativeSnapshot{});

  MarkCookiesPending();
  snapshot = Snapshot();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
  EXPECT_EQ(*snapshot, (LarkspireNativeSnapshot{.cookies = "saved cookies\n", .cookies_available = true}));

  MarkTabsPending();
  snapshot = Snapshot();
  EXPECT_EQ(snapshot->tabs, std::vector<std::string>{"https://pending.example/"});
  EXPECT_TRUE(snapshot->tabs_available);
  // Answering from the pending edits must not create the profile directory.
  EXPECT_FALSE(fs::exists(profile_dir_));

  // The stored cookies changed behind the marker.
  ASSERT_TRUE(db_->SetSetting(std::string(kCookiePendingKeyPrefix) + profile_.id, "0").ok());
  // A marker that does not match the stored cookies is an error; the snapshot does not quietly
  // report them as unavailable.
  EXPECT_EQ(Refusal(), "Cookie 修改待应用标记无效，请重新保存 Cookie");
  EXPECT_FALSE(fs::exists(profile_dir_));
}

TEST_F(NativeSnapshotTest, KernelFilesAfterAnExit) {
  // The second entry spells its key "URL", so the member name has to match without regard to case.
  // The modes 0644 and 0666 are wider than 0600 to show that reading tightens them.
  WriteFile(profile_dir_ / "lk_tabs.txt", R"([{"url":"https://one.example/","title":"One"},{"URL":"https://two/"}])",
            0644);
  WriteFile(profile_dir_ / "lk_cookie.txt", kExport, 0666);
  auto snapshot = Snapshot();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
  EXPECT_EQ(*snapshot, (LarkspireNativeSnapshot{.tabs = {"https://one.example/", "https://two/"},
                                                .cookies = std::string(kExport),
                                                .tabs_available = true,
                                                .cookies_available = true}));
  EXPECT_EQ(Mode(profile_dir_ / "lk_tabs.txt"), 0600u);
  EXPECT_EQ(Mode(profile_dir_ / "lk_cookie.txt"), 0600u);

  // Pending edits win over the files, even over a broken one.
  WriteFile(profile_dir_ / "lk_tabs.txt", "not json");
  MarkTabsPending();
  MarkCookiesPending();
  snapshot = Snapshot();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
  EXPECT_EQ(*snapshot, (LarkspireNativeSnapshot{.tabs = {"https://pending.example/"},
                                                .cookies = "saved cookies\n",
                                                .tabs_available = true,
                                                .cookies_available = true}));
}

TEST_F(NativeSnapshotTest, TabFileLimits) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: read
  };
  // An array of exactly `size` bytes.
  auto padded = [](std::size_t size) {
    // The head is 21 bytes and the closing bracket one, so a size of 8,388,608 takes 8,388,586
    // spaces. A size below 22 would wrap the unsigned subtraction.
    std::string head = R"([{"url":"https://a/"})";
    return head + std::string(size - head.size() - 1, ' ') + "]";
  };
  // The start of a message tells the stage that refused: the oversized text is valid JSON and
  // still fails while being read, before the parser sees it, whereas the other refusals come from
  // parsing.
  const Case cases[] = {
      {"empty array", "[]", ""},
      {"8 MiB", padded(kLarkspireTabsFileLimit), ""},
      {"8 MiB and one byte", padded(kLarkspireTabsFileLimit + 1), "读取 Larkspire 标签页: 导出文件超过大小上限"},
      {"null", "null", "解析 Larkspire 标签页: 标签页文件必须是对象数组"},
      {"object", R"({"url":"https://a/"})", "解析 Larkspire 标签页: 标签页文件必须是对象数组"},
      {"strings", R"(["https://a/"])", "解析 Larkspire 标签页: 标签页文件必须是对象数组"},
      {"no url", R"([{"url":"https://a/"},{"title":"x"}])", "解析 Larkspire 标签页: 标签页缺少 URL"},
      {"null entry", R"([null])", "解析 Larkspire 标签页: 标签页缺少 URL"},
      {"10,000 tabs", TabsFile(10000), ""},
      {"10,001 tabs", TabsFile(10001), "解析 Larkspire 标签页: 标签页条目超过上限"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(profile_dir_ / "lk_tabs.txt", c.text);
    if (!c.error.empty()) {
      EXPECT_EQ(Refusal(), c.error);
      continue;
    }
    auto snapshot = Snapshot();
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
    EXPECT_TRUE(snapshot->tabs_available);
    EXPECT_FALSE(snapshot->cookies_available);
    // The expected list comes from the parser run on the same text, so this checks that the
    // service passes the parser's result on unchanged.
    auto parsed = ParseLarkspireSavedTabs(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(snapshot->tabs, *parsed);
  }
}

TEST_F(NativeSnapshotTest, ExportFilesMustBeRegularAndValid) {
  fs::create_directories(profile_dir_);
  // A valid export outside the profile, with a mode other than 0600: following the link would
  // either return its cookies or change its mode, and both would be noticed.
  WriteFile(fs::path(dir_.path()) / "elsewhere.txt", kExport, 0644);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string error;
  };
  // The fifo has no writer, so a reader that opened it in the plain blocking way would hang here
  // instead of failing.
  const Case cases[] = {
      {"link", [&](const fs::path& p) { fs::create_symlink(fs::path(dir_.path()) / "elsewhere.txt", p); },
       "读取 Larkspire Cookie: 导出文件必须是普通文件"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "读取 Larkspire Cookie: 导出文件必须是普通文件"},
      {"directory", [](const fs::path& p) { fs::create_directory(p); },
       "读取 Larkspire Cookie: 导出文件必须是普通文件"},
      {"not an export", [](const fs::path& p) { WriteFile(p, R"({"cookies":[]})"); },
       "校验 Larkspire Cookie: invalid cookie input"},
  };
  const fs::path file = profile_dir_ / "lk_cookie.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a link or a directory under this name. Removing a link does
    // not touch its target, so elsewhere.txt survives for the mode check below.
    fs::remove_all(file);
    c.plant(file);
    const std::string error = Refusal();
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
  EXPECT_EQ(Mode(fs::path(dir_.path()) / "elsewhere.txt"), 0644u);

  // Size: the limit is read, one byte more is refused.
  fs::remove_all(file);
  WriteFile(file, "");
  // Growing an empty file with truncate reaches 67,108,865 bytes without writing them; the added
  // part reads as zeros.
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(kLarkspireCookieFileLimit) + 1), 0);
  EXPECT_EQ(Snapshot().error().message(), "读取 Larkspire Cookie: 导出文件超过大小上限");
  EXPECT_EQ(fs::file_size(file), kLarkspireCookieFileLimit + 1);
  base::UniqueFd dir(::open(profile_dir_.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(kLarkspireCookieFileLimit)), 0);
  // Calls the reader directly, because the snapshot would go on to validate these zeros as cookies
  // and could not show that the size itself is accepted.
  auto read = ReadLarkspireNativeFile(dir.get(), "lk_cookie.txt", kLarkspireCookieFileLimit);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->bytes.size(), kLarkspireCookieFileLimit);
  auto absent = ReadLarkspireNativeFile(dir.get(), "lk_none.txt", 10);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->exists);
}

// Replaces the profile directory between its examination and its opening. A different directory
// opens but is not the one examined; a link is refused by the open itself, even though it leads to
// the original directory.
TEST_F(NativeSnapshotTest, DirectorySwappedWhileOpened) {
  WriteFile(profile_dir_ / "lk_tabs.txt", TabsFile(1));
  const fs::path moved = fs::path(dir_.path()) / "moved";
  struct Case {
    std::string name;
    std::function<void()> swap;
    std::string error;
  };
  const Case cases[] = {
      {"another directory",
       [&] {
         fs::rename(profile_dir_, moved);
         fs::create_directory(profile_dir_);
       },
       "Larkspire 环境目录在核验期间发生变化"},
      {"a link",
       [&] {
         fs::rename(profile_dir_, moved);
         fs::create_directory_symlink(moved, profile_dir_);
       },
       "打开 Larkspire 环境目录: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool swapped = false;
    browser::kernelfiles::SetBeforeOpenHook([&](const fs::path& name) {
      // The hook may be told of other names, and the swap must happen once: a second rename would
      // find "moved" already taken.
      if (name == profile_dir_ && !swapped) {
        swapped = true;
        c.swap();
      }
    });
    auto snapshot = Snapshot();
    // Cleared before the checks, since the lambda refers to locals of this loop and a failed
    // ASSERT leaves the function.
    browser::kernelfiles::SetBeforeOpenHook(nullptr);
    // Without this a hook that was not reached would let the case go by with no swap tested.
    EXPECT_TRUE(swapped);
    ASSERT_FALSE(snapshot.has_value());
    EXPECT_TRUE(snapshot.error().message().starts_with(c.error)) << snapshot.error().message();
    // Removes the new directory, or just the link, and then puts the original back so that the
    // next case starts from the same state.
    fs::remove_all(profile_dir_);
    fs::rename(moved, profile_dir_);
  }
}

TEST_F(NativeSnapshotTest, TargetRefusals) {
  EXPECT_EQ(service_->GetLarkspireNativeSnapshot("a/b").error().message(), "无效的环境 ID");
  EXPECT_TRUE(service_->GetLarkspireNativeSnapshot("missing").error().Is(db::ErrNotFound));
  db::Profile other{.name = "c", .kernel_family = "chromium"};
  ASSERT_TRUE(db::Profiles(*db_).CreateProfile(other).ok());
  EXPECT_EQ(service_->GetLarkspireNativeSnapshot(other.id).error().message(), "仅支持 Larkspire 环境");
  fs::create_directories(fs::path(dir_.path()) / "profiles");
  // The link leads to an existing directory, so the refusal is about the path being a link and not
  // about a missing target.
  fs::create_directory_symlink(dir_.path(), profile_dir_);
  EXPECT_EQ(Snapshot().error().message(), "环境数据目录不可用：路径必须是实际目录");
}

}  // namespace
}  // namespace wrenmoor::services
