// The profile data dialog's model: the byte texts, what each state allows,
// and the actions against the real browser and cookie services on a profile
// directory that Debian's chromium made.
#include "gui/datadialogs/profile_data.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browser/testing/kernel_process.h"
#include "db/profiles.h"
#include "gui/datadialogs/testing/loop.h"
#include "i18n/translate.h"
#include "locales/current_locale.h"
#include "services/cookie_service.h"
#include "services/services_testutil.h"

namespace wrenmoor::gui::datadialogs {
namespace {

namespace fs = std::filesystem;
using services::ProfileDataInfo;
using testing::Gate;
using testing::TestLoop;

TEST(FormatDataBytesTest, Units) {
  constexpr std::int64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024, TiB = GiB * 1024;
  const struct {
    std::int64_t bytes;
    std::string text;
  } cases[] = {
      {-1, "0 B"},
      {0, "0 B"},
      {1, "1 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "1.5 KB"},
      {1100, "1.07 KB"},
      {KiB * 1023, "1023 KB"},
      {MiB - 1, "1024 KB"},
      {MiB, "1.0 MB"},
      {3 * MiB, "3.0 MB"},
      {GiB + GiB / 2, "1.5 GB"},
      {TiB, "1.0 TB"},
      {2048 * TiB, "2048.0 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDataBytes(c.bytes), c.text) << c.bytes;
}

// What each state of the dialog allows.
TEST(ProfileDataControlsTest, WhatIsAllowed) {
  const ProfileDataInfo idle{.total_bytes = 100, .cache_bytes = 40, .data_dir = "/d", .data_exists = true};
  ProfileDataInfo running = idle;
  running.running = true;
  ProfileDataInfo no_cache = idle;
  no_cache.cache_bytes = 0;
  const ProfileDataInfo missing{.data_dir = "/d"};
  struct Case {
    const char* name;
    std::optional<ProfileDataInfo> info;
    bool supported = true;
    std::string busy;
    bool loading = false;
    // open, refresh, clear, backup, import, export, copy, close
    std::vector<bool> allowed;
    bool note = false, warning = false;
  } cases[] = {
      {"idle", idle, true, "", false, {1, 1, 1, 1, 1, 1, 1, 1}},
      {"no cache", no_cache, true, "", false, {1, 1, 0, 1, 1, 1, 1, 1}},
      {"running", running, true, "", false, {1, 1, 0, 0, 0, 0, 1, 1}, false, true},
      {"running legacy", running, false, "", false, {1, 1, 0, 0, 0, 1, 1, 1}, false, true},
      {"never launched", missing, true, "", false, {0, 1, 0, 0, 1, 0, 0, 1}, true},
      {"never launched legacy", missing, false, "", false, {0, 1, 0, 0, 1, 1, 0, 1}, true},
      {"failed load", std::nullopt, true, "", false, {0, 1, 0, 0, 1, 0, 0, 1}},
      {"loading", std::nullopt, true, "", true, {0, 0, 0, 0, 0, 0, 0, 1}},
      {"busy", idle, true, "refresh", false, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    ProfileDataDialog d(DataEnv{});
    d.state = ProfileDataState{.open = true,
                               .profile = {.id = "p", .name = "P"},
                               .info = c.info,
                               .loading = c.loading,
                               .busy = c.busy,
                               .supported = c.supported};
    const auto got = d.Controls();
    const std::vector<bool> allowed = {got.open_dir,       got.refresh,        got.clear,    got.backup,
                                       got.import_cookies, got.export_cookies, got.copy_dir, got.close};
    EXPECT_EQ(allowed, c.allowed) << c.name;
    EXPECT_EQ(got.missing_note, c.note) << c.name;
    EXPECT_EQ(got.running_warning, c.warning) << c.name;
  }
}

// The services' operations, the usage load of chosen profiles held at a
// gate.
class GatedBackend : public DataBackend {
 public:
  using DataBackend::DataBackend;
  base::Result<ProfileDataInfo> GetProfileDataInfo(const std::string& id) override {
    if (auto it = gates.find(id); it != gates.end()) it->second->Pass();
    return DataBackend::GetProfileDataInfo(id);
  }
  std::map<std::string, std::shared_ptr<Gate>> gates;
};

class ProfileDataTest : public services::testing::ServiceTest {
 protected:
  ProfileDataTest() {
    EXPECT_TRUE(db::Profiles(*db_).CreateProfile(profile_).ok());
    dir_ = data_ / "profiles" / profile_.id;
    env_.file_dialog = [this](const FileDialog& d, std::function<void(FileChoice)> done) {
      dialogs_.push_back(d);
      done(choice_);
    };
    env_.clipboard = [this](std::string_view text) { clipboard_ = std::string(text); };
  }
  ~ProfileDataTest() override { loop_.Drain(); }

  bool Idle(const ProfileDataDialog& d) {
    return loop_.RunUntil([&] { return !d.state.loading && d.state.busy.empty(); });
  }

  TestLoop loop_;
  services::CookieService cookies_{*db_, data_.string(), service_.get()};
  GatedBackend backend_{service_.get(), &cookies_};
  DataEnv env_{.backend = &backend_, .jobs = &loop_};
  db::Profile profile_{.name = "Shop", .kernel_family = "larkspire"};
  fs::path dir_;
  FileChoice choice_ = std::string();
  std::vector<FileDialog> dialogs_;
  std::string clipboard_;
};

// The sizes of the regular files below `dir`, and of those in the caches.
std::pair<std::int64_t, std::int64_t> Walk(const fs::path& dir) {
  std::int64_t total = 0, cache = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    const auto size = static_cast<std::int64_t>(it->file_size());
    total += size;
    const std::string rel = fs::relative(it->path(), dir).generic_string();
    for (std::string_view c : services::kProfileCacheDirectories) {
      if (rel.starts_with(std::string(c) + "/")) cache += size;
    }
  }
  return {total, cache};
}

// Runs chromium on the profile directory until its caches hold bytes.
void RunChromium(const fs::path& dir) {
  auto kernel = browser::testing::SharedStandInKernel();
  ASSERT_TRUE(kernel.has_value()) << kernel.error().message();
  browser::testing::KernelProcess chromium;
  std::vector<std::string> switches = browser::testing::ChromiumHeadlessSwitches();
  switches.insert(switches.begin(), {"--disable-background-networking", "--disable-sync"});
  std::string error;
  ASSERT_TRUE(chromium.Start(kernel->executable, dir, switches, &error)) << error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(dir / "Default/Cache") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  chromium.Stop();
  ASSERT_TRUE(fs::exists(dir / "Default/Cache")) << "chromium made no cache";
}

TEST_F(ProfileDataTest, AChromiumMadeDirectory) {
  ASSERT_NO_FATAL_FAILURE(RunChromium(dir_));
  // Every cache the kernel may keep holds something.
  for (std::string_view c : services::kProfileCacheDirectories) {
    fs::create_directories(dir_ / c);
    std::ofstream(dir_ / c / "extra", std::ios::binary) << "cached";
  }
  const auto [total, cache] = Walk(dir_);
  ASSERT_GT(cache, 0);

  int imported = 0;
  ProfileDataDialog d(env_);
  d.Show(profile_, [&] { ++imported; });
  EXPECT_TRUE(d.Controls().locked);
  ASSERT_TRUE(Idle(d));
  ASSERT_TRUE(d.state.info) << d.state.err();
  EXPECT_EQ(
      *d.state.info,
      (ProfileDataInfo{.total_bytes = total, .cache_bytes = cache, .data_dir = dir_.string(), .data_exists = true}));
  EXPECT_TRUE(d.state.supported);
  EXPECT_EQ(d.Title(), "Profile data · Shop");
  EXPECT_TRUE(d.Controls().clear);

  d.CopyDataFolder();
  EXPECT_EQ(clipboard_, dir_.string());
  EXPECT_EQ(d.state.message(), "Data folder path copied.");

  // Recalculating sees a file added since.
  std::ofstream(dir_ / "Default/added", std::ios::binary) << std::string(1000, 'a');
  d.Refresh();
  EXPECT_EQ(d.BusyText(), "Calculating profile data usage…");
  EXPECT_TRUE(d.state.message.empty());
  ASSERT_TRUE(Idle(d));
  EXPECT_EQ(d.state.message(), "Usage updated.");
  EXPECT_EQ(d.state.info->total_bytes, total + 1000);

  // Clearing, after the confirmation: the eight caches are gone.
  d.AskClear();
  EXPECT_TRUE(d.state.confirm_open);
  d.ConfirmClear();
  EXPECT_FALSE(d.state.confirm_open);
  EXPECT_EQ(d.BusyText(), "Clearing cache…");
  ASSERT_TRUE(Idle(d));
  EXPECT_EQ(d.state.err(), "");
  EXPECT_EQ(d.state.message(), "Cache cleared.");
  for (std::string_view c : services::kProfileCacheDirectories) EXPECT_FALSE(fs::exists(dir_ / c)) << c;
  EXPECT_EQ(d.state.info->cache_bytes, 0);
  EXPECT_EQ(d.state.info->total_bytes, total + 1000 - cache);
  EXPECT_EQ(Walk(dir_).first, d.state.info->total_bytes);
  EXPECT_FALSE(d.Controls().clear);

  // A backup into the chosen folder; a cancelled choice changes nothing.
  const fs::path parent = root_ / "backups";
  fs::create_directories(parent);
  d.Backup();
  ASSERT_TRUE(Idle(d));
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0].kind, FileDialog::Kind::kFolder);
  EXPECT_EQ(dialogs_[0].title, "Choose a profile backup location");
  EXPECT_EQ(dialogs_[0].accept_label, "Select this folder");
  EXPECT_TRUE(d.state.message.empty());
  EXPECT_TRUE(d.state.err.empty());
  EXPECT_TRUE(fs::is_empty(parent));
  choice_ = parent.string();
  d.Backup();
  ASSERT_TRUE(Idle(d));
  ASSERT_EQ(std::distance(fs::directory_iterator(parent), fs::directory_iterator()), 1);
  const fs::path backup = fs::directory_iterator(parent)->path();
  EXPECT_EQ(d.state.message(), "Backup saved to " + backup.string());
  EXPECT_TRUE(fs::exists(backup / "profile.json"));
  EXPECT_TRUE(fs::exists(backup / "user-data/Default/added"));

  // Cookies in, out, and in again.
  const fs::path jar = root_ / "jar.json";
  std::ofstream(jar, std::ios::binary)
      << R"([{"domain":".example.com","name":"SID","value":"v1","path":"/","secure":true,"sameSite":"None"}])";
  choice_ = jar.string();
  d.ImportCookies();
  ASSERT_TRUE(Idle(d));
  EXPECT_EQ(dialogs_.back().filter_name, "Cookie file");
  EXPECT_EQ(dialogs_.back().extensions, (std::vector<std::string>{"json", "txt"}));
  EXPECT_EQ(d.state.err(), "");
  EXPECT_EQ(d.state.message(), "The cookie file has been saved and will be imported on the next launch.");
  EXPECT_EQ(imported, 1);

  const fs::path out = root_ / "out" / "cookies.json";
  fs::create_directories(out.parent_path());
  choice_ = out.string();
  d.ExportCookies();
  ASSERT_TRUE(Idle(d));
  EXPECT_EQ(dialogs_.back().kind, FileDialog::Kind::kSaveFile);
  EXPECT_EQ(dialogs_.back().file_name, "cookies.json");
  EXPECT_EQ(d.state.err(), "");
  EXPECT_EQ(d.state.message(), "Cookies exported to " + out.string());
  EXPECT_EQ(d.state.exported, out.string());
  std::ifstream in(out, std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(text.find(R"("SID")"), std::string::npos) << text;
  d.CopyExported();
  EXPECT_EQ(clipboard_, out.string());
  EXPECT_EQ(d.state.message(), "Exported file path copied.");

  choice_ = out.string();
  d.ImportCookies();
  EXPECT_TRUE(d.state.exported.empty());
  ASSERT_TRUE(Idle(d));
  EXPECT_EQ(d.state.err(), "");
  EXPECT_EQ(imported, 2);
  EXPECT_EQ(cookies_.ExportCookieData(profile_.id, "json").value().content, text);

  // A picker's own failure is the action's error.
  choice_ = base::Fail(base::Error::New("portal gone"));
  d.ExportCookies();
  ASSERT_TRUE(Idle(d));
  EXPECT_EQ(d.state.err(), "portal gone");
  EXPECT_TRUE(d.state.exported.empty());

  // What the browser will not keep is told with the import, in the
  // interface language.
  const fs::path big = root_ / "big.json";
  std::ofstream(big, std::ios::binary) << R"([{"domain":".example.com","name":"big","value":")"
                                       << std::string(5000, 'v') << R"(","path":"/"}])";
  DataEnv translating = env_;
  translating.error_text = [](const base::Error& e) { return i18n::Translate(e.message(), locales::CurrentLocale()); };
  ProfileDataDialog told(translating);
  told.Show(profile_, [] {});
  ASSERT_TRUE(Idle(told));
  choice_ = big.string();
  told.ImportCookies();
  ASSERT_TRUE(Idle(told));
  EXPECT_EQ(told.state.err(), "");
  EXPECT_EQ(told.state.message(),
            "The cookie file has been saved and will be imported on the next launch.\n1 cookies have a name and value "
            "of more than 4096 bytes together; the browser will not keep them (the first is item 1)");
  locales::SetLocale("zh-Hans");
  EXPECT_EQ(
      told.state.message(),
      "Cookie 文件已保存，将在下次启动时导入。\n1 个 Cookie 的名称和值合计超过 4096 字节，浏览器不会保存（首个为第 1 项）");
  locales::SetLocale("");
}

TEST_F(ProfileDataTest, RefusalsAndARunningProfile) {
  ProfileDataDialog d(env_);
  d.Show(profile_);
  ASSERT_TRUE(Idle(d));
  ASSERT_TRUE(d.state.info);
  EXPECT_TRUE(d.Controls().missing_note);
  d.OpenFolder();
  EXPECT_EQ(d.BusyText(), "Opening data folder…");
  ASSERT_TRUE(Idle(d));
  EXPECT_EQ(d.state.err(), "环境尚未生成浏览器数据目录");

  fs::create_directories(dir_ / "Default/Cache");
  std::ofstream(dir_ / "Default/Cache/f", std::ios::binary) << "x";
  runtime_->Run(profile_.id);
  d.Refresh();
  ASSERT_TRUE(Idle(d));
  EXPECT_TRUE(d.state.info->running);
  const auto c = d.Controls();
  EXPECT_TRUE(c.running_warning);
  EXPECT_FALSE(c.clear || c.backup || c.import_cookies || c.export_cookies);
  // The service refuses too, should the action still be asked for.
  d.ConfirmClear();
  ASSERT_TRUE(Idle(d));
  EXPECT_EQ(d.state.err(), "环境正在运行，请先关闭浏览器后再修改配置");
  EXPECT_TRUE(fs::exists(dir_ / "Default/Cache/f"));

  // A kernel family without a binding: the service refuses the figures.
  db::Profile legacy{.name = "Old", .kernel_family = "chromium"};
  ASSERT_TRUE(db::Profiles(*db_).CreateProfile(legacy).ok());
  d.Show(legacy);
  ASSERT_TRUE(Idle(d));
  EXPECT_FALSE(d.state.supported);
  EXPECT_FALSE(d.state.info);
  EXPECT_EQ(d.state.err(), "仅支持 Larkspire 环境");
  EXPECT_EQ(d.ExportCookiesLabel(), "Export configured cookies");
  EXPECT_TRUE(d.Controls().refresh);
}

TEST_F(ProfileDataTest, OneActionAtATimeAndAnswersOfAnotherSessionDropped) {
  db::Profile other{.name = "Other", .kernel_family = "larkspire"};
  ASSERT_TRUE(db::Profiles(*db_).CreateProfile(other).ok());
  fs::create_directories(dir_);
  std::ofstream(dir_ / "f", std::ios::binary) << std::string(10, 'x');

  ProfileDataDialog d(env_);
  d.Show(profile_);
  ASSERT_TRUE(Idle(d));
  auto gate = std::make_shared<Gate>();
  backend_.gates[profile_.id] = gate;
  d.Refresh();
  ASSERT_TRUE(gate->Waiting());
  // A second action is refused; so is closing.
  d.OpenFolder();
  EXPECT_EQ(d.state.busy, "refresh");
  EXPECT_FALSE(d.Close());
  EXPECT_TRUE(d.state.open);

  // Reopened for another profile: the first refresh's figures and text are
  // dropped when they come.
  d.Show(other);
  ASSERT_TRUE(Idle(d));
  const auto shown = d.state.info;
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->data_exists);
  gate->Open();
  ASSERT_TRUE(loop_.Drain());
  EXPECT_EQ(d.state.info, shown);
  EXPECT_TRUE(d.state.message.empty());

  // Closed while its usage loads (no action runs): the late answer of the
  // closed session changes nothing.
  auto late = std::make_shared<Gate>();
  backend_.gates[other.id] = late;
  d.Show(other);
  ASSERT_TRUE(late->Waiting());
  const auto session = d.state.session;
  EXPECT_TRUE(d.Close());
  EXPECT_EQ(d.state.session, session + 1);
  late->Open();
  ASSERT_TRUE(loop_.Drain());
  EXPECT_FALSE(d.state.open);
  EXPECT_FALSE(d.state.info);
}

}  // namespace
}  // namespace wrenmoor::gui::datadialogs
