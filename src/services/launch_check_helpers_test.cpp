#include "services/launch_check_helpers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "db/profiles.h"
#include "jsonutil/record.h"
#include "services/browser_service.h"
#include "services/services_testutil.h"

namespace wrenmoor::services {
namespace {

namespace c = chromium;
namespace fs = std::filesystem;

// A listening socket where a running kernel keeps its SingletonSocket.
class SingletonSocket {
 public:
  explicit SingletonSocket(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~SingletonSocket() { ::close(fd_); }

 private:
  int fd_ = -1;
};

class LaunchHelpersTest : public ::testing::Test {
 public:
  LaunchHelpersTest() {
    auto opened = db::DB::Open(dir_.path());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    service_ = std::make_unique<BrowserService>(*db_, dir_.path(), BrowserService::Options{.runtime = runtime_});
  }
  ~LaunchHelpersTest() override {
    service_.reset();
    (void)db_->Close();
  }

  c::Fingerprint Generated(std::string os = "linux") {
    c::GenerateRequest request;
    request.target.kernel = {.family = "larkspire", .major = 150, .selected_version = "150"};
    request.target.os = std::move(os);
    request.seed = "helpers";
    auto fp = service_->GenerateFingerprint("larkspire", request);
    EXPECT_TRUE(fp.has_value()) << fp.error().message();
    return fp.has_value() ? *fp : c::Fingerprint{};
  }
  ProfileLaunchSnapshot Stored(const std::string& name) {
    db::Profile p{.name = name, .kernel_family = "larkspire"};
    p.fingerprint.json = *c::EncodeFingerprint(Generated());
    EXPECT_TRUE(db::Profiles(*db_).CreateProfile(p).ok());
    auto read = db::Profiles(*db_).GetProfile(p.id);
    return ProfileLaunchSnapshot{.Profile = **read};
  }
  fs::path ProfileDir(const std::string& id) { return fs::path(dir_.path()) / "profiles" / id; }
  void SetUpProfile(const db::Profile& profile) {
    KernelLock lock(*service_);
    auto location = service_->LocalLarkspireProfile(&profile);
    ASSERT_TRUE(location.has_value()) << location.error().message();
  }

  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<testing::FakeRuntime> runtime_ = std::make_shared<testing::FakeRuntime>();
  std::unique_ptr<BrowserService> service_;
};

TEST_F(LaunchHelpersTest, InspectLaunchProfile) {
  struct Case {
    std::string name;
    std::function<void(LaunchHelpersTest&, ProfileLaunchSnapshot&)> prepare;
    std::string error;  // empty: passes
  };
  std::unique_ptr<SingletonSocket> socket;
  const std::vector<Case> cases = {
      {"nothing on disk yet", [](auto&, auto&) {}, ""},
      {"an empty directory", [](auto& t, auto& s) { fs::create_directories(t.ProfileDir(s.Profile.id)); }, ""},
      {"set up with its record", [](auto& t, auto& s) { t.SetUpProfile(s.Profile); }, ""},
      {"an invalid id", [](auto&, auto& s) { s.Profile.id = "a/b"; }, "无效的环境 ID"},
      {"running", [](auto& t, auto& s) { t.runtime_->Run(s.Profile.id); }, "环境已经运行，请先关闭浏览器"},
      {"data without its record",
       [](auto& t, auto& s) { fs::create_directories(t.ProfileDir(s.Profile.id) / "Default"); },
       "环境目录已有数据但缺少所属记录，请恢复环境记录后重试"},
      {"the profiles directory is a file",
       [](auto& t, auto&) {
         fs::remove_all(fs::path(t.dir_.path()) / "profiles");
         std::ofstream(fs::path(t.dir_.path()) / "profiles") << "x";
       },
       "环境数据目录不可用：路径必须是实际目录"},
      {"held by another browser",
       [&socket](auto& t, auto& s) {
         t.SetUpProfile(s.Profile);
         socket = std::make_unique<SingletonSocket>(t.ProfileDir(s.Profile.id) / "SingletonSocket");
       },
       "环境数据正在被其他浏览器进程使用"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(fs::path(dir_.path()) / "profiles");
    ProfileLaunchSnapshot snapshot = Stored(tc.name);
    tc.prepare(*this, snapshot);
    EXPECT_EQ(InspectLaunchProfile(*service_, snapshot).message(), tc.error);
    socket.reset();
  }
}

TEST_F(LaunchHelpersTest, InspectRefusesADirectoryOfAnotherProfile) {
  ProfileLaunchSnapshot snapshot = Stored("one");
  SetUpProfile(snapshot.Profile);
  const fs::path marker = ProfileDir(snapshot.Profile.id) / ".wrenmoor-runtime.json";
  std::string text;
  {
    std::ifstream in(marker);
    std::getline(in, text, '\0');
  }
  const std::string id = snapshot.Profile.id;
  text.replace(text.find(id), id.size(), "someone-else");
  fs::permissions(marker, fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(marker, std::ios::trunc) << text;
  EXPECT_EQ(InspectLaunchProfile(*service_, snapshot).message(),
            "Larkspire 目标目录不属于当前环境，已停止创建以免覆盖已有数据");
}

TEST_F(LaunchHelpersTest, InspectNeedsARealDataDirectory) {
  const ProfileLaunchSnapshot snapshot = Stored("one");
  const fs::path link = fs::path(dir_.path()) / "linked-data";
  fs::create_directory_symlink(dir_.path(), link);
  for (const fs::path& data_dir : {fs::path(dir_.path()) / "missing", link}) {
    SCOPED_TRACE(data_dir.string());
    BrowserService elsewhere(*db_, data_dir.string(), BrowserService::Options{.runtime = runtime_});
    const std::string message = InspectLaunchProfile(elsewhere, snapshot).message();
    EXPECT_TRUE(message.starts_with("应用数据目录不可用：")) << message;
  }
}

TEST_F(LaunchHelpersTest, ValidateLaunchRandomSettings) {
  struct Case {
    std::string name;
    std::function<void(c::Fingerprint&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not randomised", [](c::Fingerprint& fp) { fp.identity.user_agent = ""; }, ""},
      {"randomised", [](c::Fingerprint&) {}, ""},
      {"no user agent", [](c::Fingerprint& fp) { fp.identity.user_agent = "  "; },
       "启动时随机指纹需要先生成并保存 User-Agent"},
      {"a system the family cannot emulate", [](c::Fingerprint& fp) { fp.identity.os = "beos"; },
       "启动时随机指纹配置无效："},
      {"custom GPU without its template",
       [](c::Fingerprint& fp) {
         fp.gpu.mode = "custom";
         fp.generation.gpu_source = "";
       },
       "启动时随机硬件指纹需要先完整生成并保存同一硬件模板"},
      {"custom device name from explicit WebGL",
       [](c::Fingerprint& fp) {
         fp.hardware.device_name_mode = "custom";
         fp.generation.gpu_source = "explicit-webgl";
       },
       "启动时随机硬件指纹需要先完整生成并保存同一硬件模板"},
      {"custom cores kept by a device override",
       [](c::Fingerprint& fp) {
         fp.gpu.mode = "real";
         fp.hardware.device_name_mode = "real";
         fp.hardware.cpu_cores_mode = "custom";
         fp.generation.device_override = c::DeviceOverride{.cpu_cores = 8};
         fp.generation.gpu_source = "preserved-identity";
       },
       ""},
      {"custom memory without an override",
       [](c::Fingerprint& fp) {
         fp.gpu.mode = "real";
         fp.hardware.device_name_mode = "real";
         fp.hardware.memory_mode = "custom";
         fp.generation.device_override.reset();
         fp.generation.gpu_source = "preserved-identity";
       },
       "启动时随机硬件指纹需要先完整生成并保存同一硬件模板"},
  };
  const c::Fingerprint generated = Generated();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c::Fingerprint fp = generated;
    fp.generation.randomize_on_launch = tc.name != "not randomised";
    tc.edit(fp);
    const std::string message = ValidateLaunchRandomSettings(*service_, fp).message();
    EXPECT_EQ(message.substr(0, tc.error.size()), tc.error);
    EXPECT_EQ(message.empty(), tc.error.empty()) << message;
  }
  c::Fingerprint foreign = generated;
  foreign.generation.randomize_on_launch = true;
  foreign.kernel.family = "otherkernel";
  EXPECT_TRUE(ValidateLaunchRandomSettings(*service_, foreign).Is(c::ErrUnknownKernel));
}

TEST(LaunchLocaleWarnings, CustomZoneAndLanguageAgainstTheExit) {
  struct Case {
    std::string name;
    std::optional<std::string> zone;                    // custom zone, none: zone mode "ip"
    std::optional<std::vector<std::string>> languages;  // custom languages, none: locale mode "ip"
    db::ProxyGeo exit;
    std::vector<std::string> warnings;
  };
  const db::ProxyGeo tokyo{.CountryCode = "JP", .TimeZone = "Asia/Tokyo"};
  const db::ProxyGeo hong_kong{.CountryCode = "HK", .TimeZone = "Asia/Hong_Kong"};
  const db::ProxyGeo us{.CountryCode = "US", .TimeZone = "America/New_York"};
  const std::vector<Case> cases = {
      {"Shanghai against Tokyo", "Asia/Shanghai", std::nullopt, tokyo, {"自定义时区与出口 IP 时区不一致"}},
      {"Shanghai against Hong Kong, the same offset", "Asia/Shanghai", std::nullopt, hong_kong, {}},
      {"a zone the database does not hold", "Mars/Olympus_Mons", std::nullopt, tokyo, {}},
      {"no exit zone",
       "Asia/Shanghai",
       std::nullopt,
       {.CountryCode = "JP"},
       {"未获得出口 IP 时区，无法核对自定义时区"}},
      {"en-GB and fr against US", std::nullopt, std::vector<std::string>{"en-GB", "fr"}, us, {}},
      {"fr-FR first against US",
       std::nullopt,
       std::vector<std::string>{"fr-FR", "en-US"},
       us,
       {"自定义语言与出口 IP 的常用语言不一致"}},
      {"one entry holding the list",
       std::nullopt,
       std::vector<std::string>{" FR-ca , en"},
       us,
       {"自定义语言与出口 IP 的常用语言不一致"}},
      {"an unknown country expects en-US", std::nullopt, std::vector<std::string>{"en-AU"}, {.CountryCode = "ZZ"}, {}},
      {"no languages", std::nullopt, std::vector<std::string>{}, us, {}},
      {"no exit country",
       std::nullopt,
       std::vector<std::string>{"de-DE"},
       {.TimeZone = "Europe/Berlin"},
       {"未获得出口 IP 国家，无法核对自定义语言"}},
      {"both, in order",
       "Europe/Paris",
       std::vector<std::string>{"fr-FR"},
       {},
       {"未获得出口 IP 时区，无法核对自定义时区", "未获得出口 IP 国家，无法核对自定义语言"}},
      {"nothing custom", std::nullopt, std::nullopt, {}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c::Fingerprint fp;
    fp.timezone.mode = tc.zone ? "custom" : "ip";
    fp.timezone.value = tc.zone;
    fp.locale.mode = tc.languages ? "custom" : "ip";
    fp.locale.languages = tc.languages;
    EXPECT_EQ(LaunchLocaleWarnings(tc.exit, fp), tc.warnings);
  }
}

TEST_F(LaunchHelpersTest, ValidateLaunchCheckConfiguration) {
  const fs::path ext_dir = fs::path(dir_.path()) / "extensions" / "present";
  fs::create_directories(ext_dir);
  struct Case {
    std::string name;
    std::function<void(ProfileLaunchSnapshot&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"extensions and tabs in order",
       [&](ProfileLaunchSnapshot& s) {
         s.Extensions = {{.name = "present", .path = ext_dir.string(), .browser_type = "both"},
                         {.name = "elsewhere", .path = "/missing/ext", .browser_type = "otherkernel"},
                         {.name = "unpacked nowhere", .path = "", .browser_type = "larkspire"}};
         s.Profile.open_urls = std::vector<std::string>{"https://example.com/", "", "  ", "about:blank"};
         s.Profile.launch_args = std::vector<std::string>{"--lang=de"};
       },
       ""},
      {"an extension of type both without its directory",
       [](ProfileLaunchSnapshot& s) {
         s.Extensions = {{.name = "gone", .path = "/missing/ext", .browser_type = "both"}};
       },
       R"(扩展 "gone" 的目录不可用，请重新安装扩展)"},
      {"an open URL without a scheme",
       [](ProfileLaunchSnapshot& s) { s.Profile.open_urls = std::vector<std::string>{"example.com"}; },
       "标签页地址必须是完整 URL"},
      {"an open URL that reads as a switch",
       [](ProfileLaunchSnapshot& s) { s.Profile.open_urls = std::vector<std::string>{"-x:y"}; },
       "标签页地址必须是完整 URL"},
      {"a managed switch among the launch arguments",
       [](ProfileLaunchSnapshot& s) { s.Profile.launch_args = std::vector<std::string>{"--user-data-dir=/tmp/x"}; },
       "额外启动参数不能覆盖受管参数 --user-data-dir"},
      {"a camera runtime that did not resolve",
       [](ProfileLaunchSnapshot& s) { s.FFmpegRuntimeError = "未找到 FFmpeg"; }, "未找到 FFmpeg"},
  };
  ProfileLaunchSnapshot stored = Stored("config");
  auto fp = c::DecodeFingerprint(stored.Profile.fingerprint.json);
  ASSERT_TRUE(fp.has_value());
  const auto before = testing::TreeSnapshot(dir_.path());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ProfileLaunchSnapshot snapshot = stored;
    tc.edit(snapshot);
    EXPECT_EQ(ValidateLaunchCheckConfiguration(*service_, snapshot, std::nullopt, "/opt/larkspire/larkspire",
                                               dir_.path(), *fp, c::LaunchSettings{})
                  .message(),
              tc.error);
  }
  auto after = testing::TreeSnapshot(dir_.path());
  // Only the store's own files may change; nothing of a profile is written.
  std::erase_if(after, [](const auto& entry) { return entry.first.starts_with("wrenmoor.db"); });
  auto expected = before;
  std::erase_if(expected, [](const auto& entry) { return entry.first.starts_with("wrenmoor.db"); });
  EXPECT_EQ(after, expected);
}

}  // namespace
}  // namespace wrenmoor::services
