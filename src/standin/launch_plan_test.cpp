#include "standin/launch_plan.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "browser/larkconfig/config.h"
#include "standin/identity_script.h"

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
  const Json relay{{"scheme", "socks5"}, {"host", "127.0.0.1"}, {"port", "40001"},
                   {"username", ""},     {"account", ""},       {"password", ""}};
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
  auto plan = ReadLaunchPlan(Args(relay, {"--proxy-server=direct://", "--no-proxy-server", "--proxy-bypass-list=*",
                                          "--no-sandbox", "--lang=de-DE", "https://example.test/"}),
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

TEST_F(LaunchPlanTest, AutomationIsHiddenAndChromiumAsksNoServiceOfItsOwn) {
  Json statics = Chain({{"scheme", "socks5"}, {"host", "127.0.0.1"}, {"port", 40001}});
  statics["AutomationControlled"] = true;
  auto plan = ReadLaunchPlan(Args(statics, {"--disable-features=Foo"}), false);
  ASSERT_TRUE(plan) << plan.error().message();
  auto has = [&](std::string_view wanted) {
    return std::find(plan->switches.begin(), plan->switches.end(), wanted) != plan->switches.end();
  };
  EXPECT_TRUE(has("--disable-blink-features=AutomationControlled"));
  for (const char* quiet : {"--disable-background-networking", "--disable-component-update", "--disable-sync",
                            "--disable-client-side-phishing-detection", "--disable-domain-reliability",
                            "--disable-field-trial-config", "--no-pings"}) {
    EXPECT_TRUE(has(quiet)) << quiet;
  }
  const auto features = std::find_if(plan->switches.begin(), plan->switches.end(),
                                     [](const std::string& s) { return s.starts_with("--disable-features="); });
  ASSERT_NE(features, plan->switches.end());
  EXPECT_TRUE(features->starts_with("--disable-features=Foo,OptimizationHints,")) << *features;
  EXPECT_NE(features->find("MediaRouter"), std::string::npos);
  EXPECT_EQ(plan->preferences["safebrowsing"]["enabled"], false);
  EXPECT_EQ(plan->preferences["search"]["suggest_enabled"], false);

  statics["AutomationControlled"] = false;
  plan = ReadLaunchPlan(Args(statics), false);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->overrides.hide_automation);
  EXPECT_FALSE(has("--disable-blink-features=AutomationControlled"));
}

TEST_F(LaunchPlanTest, TheIdentityComesFromTheConfiguration) {
  Json statics = Chain({{"scheme", "socks5"}, {"host", "127.0.0.1"}, {"port", 40001}});
  statics["Platform"] = "Win32";
  statics["Langs"] = "de-DE,de";
  statics["AcceptLang"] = "de-DE,de;q=0.9";
  statics["DeviceMemory"] = "8";
  statics["HardwareConcurrency"] = 12;
  statics["CanvasMarkEx"] = "4242";
  statics["WebGLMarkEx"] = 77;
  statics["AudioFp"] = "-12";
  statics["ClientRectFp"] = 300;
  statics["MediaDevices"] = Json::array({{{"kind", "audioinput"}, {"label", ""}}});
  statics["TTSEngines"] = Json::array({{{"name", "Anna"}, {"lang", "de-DE"}, {"default", true}}});
  statics["DisabledFonts"] = Json::array({"Arial"});
  const fs::path webgl = fs::path(tmp_.path()) / "webglfp.json";
  std::ofstream(webgl)
      << R"json({"UNMASKED_VENDOR_WEBGL":"Google Inc. (NVIDIA)","UNMASKED_RENDERER_WEBGL":"ANGLE (NVIDIA)",)json"
      << R"json("SUPPORTED_EXTENSIONS":[],"GPUAdapterInfo":{"vendor":"nvidia","architecture":"turing"}})json";
  const fs::path dir = fs::path(tmp_.path()) / "profile";
  fs::create_directories(dir);
  std::ofstream(dir / "staticconfig.encoded") << *browser::larkconfig::Encode(statics);
  const Json extended{{"StaticConfig", (dir / "staticconfig.encoded").string()}, {"WebGLFP", webgl.string()}};
  const std::vector<std::string> args{"--user-data-dir=" + dir.string(), "--force-device-scale-factor=2",
                                      "--extended-parameters=" + *browser::larkconfig::Encode(extended)};
  auto plan = ReadLaunchPlan(args, false);
  ASSERT_TRUE(plan) << plan.error().message();
  const PageOverrides& o = plan->overrides;
  EXPECT_EQ(o.platform, "Win32");
  EXPECT_EQ(o.languages, (std::vector<std::string>{"de-DE", "de"}));
  EXPECT_EQ(o.accept_language, "de-DE,de;q=0.9");
  EXPECT_EQ(o.device_memory, 8);
  EXPECT_EQ(o.hardware_concurrency, 12);
  EXPECT_EQ(o.device_pixel_ratio, 2);
  EXPECT_EQ(o.canvas_seed, 4242);
  EXPECT_EQ(o.webgl_image_seed, 77);
  EXPECT_EQ(o.audio_seed, -12);
  EXPECT_EQ(o.client_rect_seed, 300);
  EXPECT_EQ(o.webgl_vendor, "Google Inc. (NVIDIA)");
  EXPECT_EQ(o.webgl_renderer, "ANGLE (NVIDIA)");
  EXPECT_TRUE(o.webgl_parameters.empty()) << o.webgl_parameters.dump();
  EXPECT_EQ(o.gpu_adapter["architecture"], "turing");
  EXPECT_EQ(o.media_devices.size(), 1u);
  EXPECT_EQ(o.voices.size(), 1u);
  EXPECT_FALSE(o.fonts.empty());
  EXPECT_EQ(std::find(o.fonts.begin(), o.fonts.end(), "Arial"), o.fonts.end());
  EXPECT_NE(std::find(o.fonts.begin(), o.fonts.end(), "Calibri"), o.fonts.end());
  EXPECT_EQ(plan->preferences["intl"]["accept_languages"], "de-DE,de");
}

TEST(ClientHintsTest, TheBrandsAreTheOnesChromiumGivesForItsVersion) {
  PageOverrides o;
  o.user_agent =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/156.0.0.0 Safari/537.36";
  o.user_agent_metadata = Json{{"platform", "Windows"}, {"platformVersion", "15.0.0"}, {"architecture", "x86"}};
  const Json meta = ClientHintsMetadata(o, "156.0.8078.159");
  EXPECT_EQ(meta["brands"],
            Json::parse(R"([{"brand":"Not:A-Brand","version":"8"},{"brand":"Chromium","version":"156"}])"));
  EXPECT_EQ(meta["fullVersionList"], Json::parse(R"([{"brand":"Not:A-Brand","version":"8.0.0.0"},)"
                                                 R"({"brand":"Chromium","version":"156.0.8078.159"}])"));
  EXPECT_EQ(meta["fullVersion"], "156.0.8078.159");
  EXPECT_EQ(meta["platform"], "Windows");
  EXPECT_EQ(meta["mobile"], false);
  // Other versions grease as Chromium does: the order, the characters and the version turn with the major.
  o.user_agent_metadata["uaFullVersion"] = "145.0.7632.6";
  EXPECT_EQ(ClientHintsMetadata(o, "")["brands"],
            Json::parse(R"([{"brand":"Chromium","version":"145"},{"brand":"Not:A-Brand","version":"99"}])"));
  EXPECT_EQ(ProductVersion("HeadlessChrome/156.0.8078.159"), "156.0.8078.159");
}

TEST(CookieExportTextTest, DevToolsCookiesBecomeTheKernelsExportItems) {
  const Json cookies = Json::array({Json{{"name", "a"},
                                         {"value", "1"},
                                         {"domain", ".example.test"},
                                         {"path", "/"},
                                         {"expires", 1700000000.2},
                                         {"session", false},
                                         {"secure", true},
                                         {"httpOnly", false},
                                         {"sameSite", "Lax"}},
                                    Json{{"name", "b"},
                                         {"value", ""},
                                         {"domain", "example.test"},
                                         {"path", "/x"},
                                         {"expires", -1},
                                         {"session", true},
                                         {"secure", false},
                                         {"httpOnly", true}}});
  EXPECT_EQ(CookieExportText(cookies),
            R"([{"domain":".example.test","expiration_time":"1700000001","http_only":"0","name":"a","path":"/",)"
            R"("same_site":"1","secure":"1","value":"1"},{"domain":"example.test","expiration_time":"0",)"
            R"("http_only":"1","name":"b","path":"/x","same_site":"-1","secure":"0","value":""}])");
}

}  // namespace
}  // namespace wrenmoor::standin
