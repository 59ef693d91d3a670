#include "standin/launch_plan.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "browser/larkconfig/config.h"

namespace wrenmoor::standin {
namespace {

namespace fs = std::filesystem;

// A profile directory holding the static configuration `statics` as the
// launch writes it, and the kernel arguments that name it.
class LaunchPlanTest : public ::testing::Test {
 protected:
  std::vector<std::string> Args(const Json& statics, std::vector<std::string> extra = {}) {
    const fs::path dir = fs::path(tmp_.path()) / "profile";
    fs::create_directories(dir);
    std::ofstream(dir / "staticconfig.encoded") << *browser::larkconfig::Encode(statics);
    const Json extended{{"StaticConfig", (dir / "staticconfig.encoded").string()}, {"TimeZone", "Asia/Tokyo"}};
    std::vector<std::string> args{"--user-data-dir=" + dir.string(), "--remote-debugging-address=127.0.0.1",
                                  "--remote-debugging-port=0",
                                  "--extended-parameters=" + *browser::larkconfig::Encode(extended)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  base::testing::TempDir tmp_;
};

Json Chain(Json entry) { return Json{{"ProxyChain", Json::array({std::move(entry)})}}; }

TEST_F(LaunchPlanTest, AConfigurationWithoutAProxyTheBrowserCanUseIsRefused) {
  const Json relay{{"scheme", "socks5"}, {"host", "127.0.0.1"}, {"port", "40001"}, {"username", ""},
                   {"account", ""},      {"password", ""}};
  auto with = [&](const char* key, Json value) {
    Json entry = relay;
    entry[key] = std::move(value);
    return Chain(entry);
  };
  const struct {
    const char* name;
    Json statics;
  } refused[] = {
      {"no chain", Json::object()},
      {"an empty chain", Json{{"ProxyChain", Json::array()}}},
      {"two hops", Json{{"ProxyChain", Json::array({relay, relay})}}},
      {"a protocol chromium lacks", with("scheme", "vmess")},
      {"a host off the machine", with("host", "203.0.113.7")},
      {"a name", with("host", "localhost.example")},
      {"a user name", with("username", "walker")},
      {"a password", with("password", "pa55word")},
      {"port 0", with("port", "0")},
      {"a port out of range", with("port", "65536")},
  };
  for (const auto& c : refused) {
    auto plan = ReadLaunchPlan(Args(c.statics), false);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_NE(plan.error().message().find("refusing to start"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(ReadLaunchPlan(Args(Chain(relay)), false)) << "the relay's endpoint";
}

TEST_F(LaunchPlanTest, TheProxyIsTheOnlyWayOutWhateverTheSwitchesSay) {
  const Json relay = Chain({{"scheme", "socks5"}, {"host", "127.0.0.1"}, {"port", 40001}});
  auto plan = ReadLaunchPlan(
      Args(relay, {"--proxy-server=direct://", "--no-proxy-server", "--proxy-bypass-list=*", "--no-sandbox",
                   "--lang=de-DE", "https://example.test/"}),
      false);
  ASSERT_TRUE(plan) << plan.error().message();
  auto count = [&](std::string_view prefix) {
    return std::count_if(plan->switches.begin(), plan->switches.end(),
                         [&](const std::string& s) { return s.starts_with(prefix); });
  };
  EXPECT_EQ(count("--proxy-server="), 1);
  EXPECT_EQ(count("--proxy-server=socks5://127.0.0.1:40001"), 1);
  EXPECT_EQ(count("--no-proxy-server"), 0);
  EXPECT_EQ(count("--proxy-bypass-list=<-loopback>"), 1);
  EXPECT_EQ(count("--proxy-bypass-list="), 1);
  EXPECT_EQ(count("--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"), 1);
  EXPECT_EQ(count("--extended-parameters="), 0);
  EXPECT_EQ(count("--lang=de-DE"), 1);
  // Chromium's DevTools is its pipe alone: no port of its own for anybody.
  EXPECT_EQ(count("--remote-debugging-"), 1);
  EXPECT_EQ(count("--remote-debugging-pipe"), 1);
  // A normal user keeps the sandbox; root runs without it.
  EXPECT_EQ(count("--no-sandbox"), 0);
  EXPECT_EQ(plan->start_urls, std::vector<std::string>{"https://example.test/"});
  EXPECT_EQ(plan->environment, std::vector<std::string>{"TZ=Asia/Tokyo"});
  auto as_root = ReadLaunchPlan(Args(relay), true);
  ASSERT_TRUE(as_root);
  EXPECT_TRUE(as_root->no_sandbox);
  EXPECT_EQ(std::count(as_root->switches.begin(), as_root->switches.end(), "--no-sandbox"), 1);
}

TEST_F(LaunchPlanTest, TheKernelExitsWithoutStartingChromiumWhenRefused) {
  const auto args = Args(Json::object());
  std::string command = "'" + std::string(LARKSPIRE_STANDIN) + "'";
  for (const auto& arg : args) command += " '" + arg + "'";
  command += " 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
  const int status = ::pclose(out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(text.find("refusing to start without one"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(fs::path(tmp_.path()) / "profile" / "DevToolsActivePort"));
}

TEST(CookieExportTextTest, DevToolsCookiesBecomeTheKernelsExportItems) {
  const Json cookies = Json::array(
      {Json{{"name", "a"}, {"value", "1"}, {"domain", ".example.test"}, {"path", "/"}, {"expires", 1700000000.2},
            {"session", false}, {"secure", true}, {"httpOnly", false}, {"sameSite", "Lax"}},
       Json{{"name", "b"}, {"value", ""}, {"domain", "example.test"}, {"path", "/x"}, {"expires", -1},
            {"session", true}, {"secure", false}, {"httpOnly", true}}});
  EXPECT_EQ(CookieExportText(cookies),
            R"([{"domain":".example.test","expiration_time":"1700000001","http_only":"0","name":"a","path":"/",)"
            R"("same_site":"1","secure":"1","value":"1"},{"domain":"example.test","expiration_time":"0",)"
            R"("http_only":"1","name":"b","path":"/x","same_site":"-1","secure":"0","value":""}])");
}

}  // namespace
}  // namespace wrenmoor::standin
