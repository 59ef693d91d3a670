// Launches the REST API refuses, over the browser service and the process
// runtime with the stand-in kernel, as a desktop session runs them: a
// private session bus in the kernel's environment and the profile's proxy a
// SOCKS5 peer with a password. Each refusal answers its own status with its
// reason, in the caller's language, never "Operation failed".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "browser/relay.h"
#include "browser/testing/kernel_process.h"
#include "db/proxies.h"
#include "services/launch_peers_testutil.h"
#include "services/localapi/localapi_testutil.h"
#include "services/profile_launch_testutil.h"
#include "services/stand_in_runtime_testutil.h"

namespace wrenmoor::services::localapi {
namespace {

namespace c = chromium;
namespace fs = std::filesystem;
using jsonutil::Json;
using testing::BodyOf;
using ::testing::StartsWith;

class LaunchRefusalsTest : public testing::LocalAPIServerTest {
 protected:
  LaunchRefusalsTest() {
    browser::SetLarkspireRelayProgram(browser::testing::WrenmoorBinaryPath());
    browser_options_.runtime = std::make_shared<testing::StandInRuntime>(data_);
  }
  ~LaunchRefusalsTest() override { browser::SetLarkspireRelayProgram({}); }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(peers_.Start(fs::canonical(tmp_.path())));
    auto kernel = browser::testing::InstallStandInKernel(data_ / "browsers" / "larkspire");
    ASSERT_TRUE(kernel) << kernel.error().message();
    kernel_ = *kernel;
    testing::LocalAPIServerTest::SetUp();
  }
  void TearDown() override {
    for (const auto& id : launched_) (void)services_->browser->StopProfile(id);
    testing::LocalAPIServerTest::TearDown();
  }

  // A profile behind the SOCKS5 peer whose launches clear its cache first.
  db::Profile Stored() {
    db::Proxy proxy = peers_.proxy();
    EXPECT_TRUE(db::Proxies(*db_).CreateProxy(proxy).ok());
    return testing::StoredProfile(
        *services_->browser, *db_, std::stoll(kernel_.major), [&](c::Fingerprint& fp, db::Profile& p) {
          fp.locale.mode = "custom";
          fp.locale.languages = std::vector<std::string>{"de-DE", "de"};
          fp.timezone.mode = "custom";
          fp.timezone.value = "Asia/Tokyo";
          p.proxy_id = proxy.ID;
          p.kernel_settings.json = R"({"browser_settings_mode":"custom","del_slow_storage_switch":true,)"
                                   R"("clear_cache_mode":"custom","clear_cache_types":["cache"]})";
        });
  }
  api::testing::HttpResult Launch(const std::string& id, const std::string& language) {
    launched_.push_back(id);
    return Authed("POST", "/api/v1/profiles/" + id + "/launch", R"({"skip_check":true})",
                  {"Accept-Language: " + language});
  }
  // A launch that must work, through the service the launcher calls.
  void LaunchAndStop(const std::string& id) {
    auto launched = services_->browser->LaunchProfile(id);
    EXPECT_TRUE(launched.ok()) << launched.message();
    auto stopped = services_->browser->StopProfile(id);
    EXPECT_TRUE(stopped.ok()) << stopped.message();
  }

  testing::LaunchPeers peers_;
  browser::testing::StandInKernel kernel_;
  std::vector<std::string> launched_;
};

// The kernel removed (the launch has set up the profile's directory by
// then), each entry the kernel keeps as a plain file or directory replaced
// by something else, a kernel whose browser dies at once and a kernel that
// ends at once: every launch is refused with its own status and reason in
// English and Chinese, and the profile launches once the causes are gone.
TEST_F(LaunchRefusalsTest, EachRefusalAnswersItsStatusAndReason) {
  const db::Profile profile = Stored();
  const fs::path dir = data_ / "profiles" / profile.id;
  const fs::path put_aside = data_ / "kernel-aside";
  const fs::path chromium = kernel_.dir / "chromium" / "chromium";
  struct Case {
    std::string what;
    std::function<void()> cause;
    std::function<void()> remedy;
    int status;
    std::string code;
    std::string english;  // the whole message, or its beginning when `words` is set
    std::string chinese;
    std::string words;  // the kernel's last words, in both messages
  };
  const Case cases[] = {
      {"the kernel uninstalled", [&] { fs::rename(kernel_.dir, put_aside); },
       [&] { fs::rename(put_aside, kernel_.dir); }, 404, "kernel_not_found", "Browser kernel is not installed",
       "浏览器内核未安装"},
      {"a link at Default/Cache",
       [&] {
         fs::create_directories(dir / "Default");
         fs::create_directory_symlink(data_, dir / "Default" / "Cache");
       },
       [&] { fs::remove(dir / "Default" / "Cache"); }, 409, "profile_data_unsafe",
       "The cache directory contains a symbolic link; refusing to clear it", "缓存目录包含符号链接，拒绝清理"},
      {"a link at lk_cookie.txt", [&] { fs::create_symlink(data_ / "elsewhere.txt", dir / "lk_cookie.txt"); },
       [&] { fs::remove(dir / "lk_cookie.txt"); }, 409, "profile_data_unsafe",
       "The Larkspire export file lk_cookie.txt must be a regular file",
       "Larkspire 导出文件 lk_cookie.txt 必须是普通文件"},
      {"a directory at lk_tabs.txt", [&] { fs::create_directory(dir / "lk_tabs.txt"); },
       [&] { fs::remove(dir / "lk_tabs.txt"); }, 409, "profile_data_unsafe",
       "The Larkspire export file lk_tabs.txt must be a regular file", "Larkspire 导出文件 lk_tabs.txt 必须是普通文件"},
      {"a browser that dies at once",
       [&] {
         fs::rename(chromium, put_aside);
         std::ofstream(chromium) << "#!/bin/sh\necho 'chromium: no display to open' >&2\nexit 1\n";
         fs::permissions(chromium, fs::perms::owner_all);
       },
       [&] { fs::rename(put_aside, chromium); }, 503, "browser_not_ready",
       "The browser exited before it was ready. Its last output: ", "浏览器在就绪前退出。它最后的输出：",
       "chromium: no display to open"},
      {"a kernel that ends at once",
       [&] {
         fs::rename(kernel_.executable, put_aside);
         fs::copy_file("/usr/bin/env", kernel_.executable);
       },
       [&] {
         fs::remove(kernel_.executable);
         fs::rename(put_aside, kernel_.executable);
       },
       503, "browser_not_ready", "The browser exited before it was ready. Its last output: ",
       "浏览器在就绪前退出。它最后的输出：", "larkspire: unrecognized option '--user-data-dir="},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    cs.cause();
    for (const auto& [language, message] : {std::pair{"en", cs.english}, std::pair{"zh-CN", cs.chinese}}) {
      auto refused = Launch(profile.id, language);
      EXPECT_EQ(refused.status, cs.status) << refused.body;
      const Json error = BodyOf(refused)["error"];
      EXPECT_EQ(error.value("code", ""), cs.code) << refused.body;
      if (cs.words.empty()) {
        EXPECT_EQ(error.value("message", ""), message) << refused.body;
      } else {
        const std::string text = error.value("message", "");
        EXPECT_THAT(text, StartsWith(message)) << refused.body;
        // This launch's own words once, not those of the one before it.
        const auto first = text.find(cs.words);
        EXPECT_NE(first, std::string::npos) << refused.body;
        EXPECT_EQ(text.find(cs.words, first + 1), std::string::npos) << refused.body;
      }
      EXPECT_EQ(BodyOf(Authed("GET", "/api/v1/profiles/" + profile.id + "/status"))["status"], "stopped");
    }
    cs.remedy();
  }
  LaunchAndStop(profile.id);
}

// Clearing the cache of a profile whose cache directory is a link is
// refused the same way, and nothing behind the link is touched.
TEST_F(LaunchRefusalsTest, ClearingACacheThatIsALinkIsRefusedWithItsReason) {
  const db::Profile profile = Stored();
  const fs::path dir = data_ / "profiles" / profile.id;
  fs::rename(kernel_.dir, data_ / "kernel-aside");
  EXPECT_EQ(Launch(profile.id, "en").status, 404);  // sets up the profile's directory
  const fs::path elsewhere = data_ / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "kept") << "kept";
  fs::create_directories(dir / "Default");
  fs::create_directory_symlink(elsewhere, dir / "Default" / "Cache");
  const std::pair<std::string, std::string> answers[] = {
      {"en", "Checking the cache directory Default/Cache: The cache path contains a symbolic link"},
      {"zh-CN", "检查缓存目录 Default/Cache：缓存路径包含符号链接"}};
  for (const auto& [language, message] : answers) {
    auto refused =
        Authed("DELETE", "/api/v1/profiles/" + profile.id + "/cache", std::nullopt, {"Accept-Language: " + language});
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(BodyOf(refused)["error"].value("code", ""), "profile_data_unsafe") << refused.body;
    EXPECT_EQ(BodyOf(refused)["error"].value("message", ""), message) << refused.body;
  }
  EXPECT_TRUE(fs::exists(elsewhere / "kept"));
}

}  // namespace
}  // namespace wrenmoor::services::localapi
