#include "kernels/larkspire/applier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/testing/temp_dir.h"
#include "jsonutil/json.h"
#include "kernels/larkspire/generator.h"

namespace wrenmoor::kernels::larkspire {
namespace {

namespace c = chromium;
namespace fs = std::filesystem;
using browser::larkconfig::Json;
using ::testing::HasSubstr;

c::Clock FixedClock() {
  return [] { return base::Time::Unix(1767225600); };
}

c::Fingerprint Generated(const std::string& os, const std::string& os_version, std::int64_t major,
                         const std::string& seed) {
  c::GenerateRequest r;
  r.target.kernel.family = "larkspire";
  r.target.kernel.major = major;
  r.target.os = os;
  r.target.os_version = os_version;
  r.seed = seed;
  auto fp = Generator().Generate(r);
  EXPECT_TRUE(fp) << fp.error().message();
  return fp ? *fp : c::Fingerprint{};
}

c::LaunchInput LaunchIn(const std::string& dir) {
  c::LaunchInput l;
  l.id = "3fa85f64-5717-4562-b3fc-2c963f66afa6";
  l.user_id = "15";
  l.profile_dir = dir;
  return l;
}

PreparedLaunch& Editable(const std::shared_ptr<c::PreparedLaunch>& p) { return dynamic_cast<PreparedLaunch&>(*p); }

TEST(ApplierTest, RefusesOtherFamiliesAndOwners) {
  Applier applier(FixedClock());
  c::Fingerprint fp;
  auto built = applier.Build(fp, LaunchIn("/tmp/x"));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "Larkspire cannot apply kernel family \"\"");

  fp = Generated("linux", "", 150, "owner");
  built = applier.Build(fp, LaunchIn("/tmp/wrenmoor-never-written"));
  ASSERT_TRUE(built) << built.error().message();
  Applier other(FixedClock());
  EXPECT_TRUE(other.Write(**built).error().Is(ErrInvalidPreparedLaunch));
  struct Foreign : c::PreparedLaunch {
    base::Error UseProxy(const c::ProxyEndpoint&) override { return {}; }
  } foreign;
  EXPECT_EQ(applier.Write(foreign).error().message(), "invalid Larkspire prepared launch");
  EXPECT_FALSE(fs::exists("/tmp/wrenmoor-never-written"));
}

TEST(ApplierTest, ProxyMapsAndSettings) {
  c::ProxyEndpoint none;
  EXPECT_FALSE(ProxyMap(none, true).contains("port"));
  c::ProxyEndpoint zero{.scheme = "", .host = "h"};
  EXPECT_EQ(ProxyMap(zero, true)["port"], 0);
  c::ProxyEndpoint chained{.scheme = "http", .host = "p", .port = 80};
  c::ProxyEndpoint up{.scheme = "socks5", .host = "u", .port = 1};
  up.upstreams.push_back(c::ProxyEndpoint{.scheme = "http", .host = "uu", .port = 2});
  chained.upstreams.push_back(up);
  const Json m = ProxyMap(chained, true);
  EXPECT_EQ(m["proxy_type"], "http");
  ASSERT_EQ(m["proxy_chain"].size(), 2u);
  EXPECT_EQ(m["proxy_chain"][0]["host"], "uu");
  EXPECT_EQ(m["proxy_chain"][1]["scheme"], "socks5");
  EXPECT_FALSE(m["proxy_chain"][1].contains("proxy_chain"));

  c::LaunchSettings s;
  s.image_size = 2;
  s.media_devices = c::JSONValue{.kind = "string", .string = "x"};
  auto settings = SettingsMap(s);
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_TRUE((*settings)["image_size"].is_number_float());
  EXPECT_FALSE(settings->contains("disable_image"));
}

TEST(ApplierTest, ArgumentsRestoreAndFlags) {
  Applier applier(FixedClock());
  c::Fingerprint fp = Generated("linux", "", 150, "flags");
  auto built = applier.Build(fp, LaunchIn("/tmp/wrenmoor-args"));
  ASSERT_TRUE(built);
  PreparedLaunch& p = Editable(*built);
  ASSERT_TRUE(p.config().static_config["command_line"].contains("restore-last-session"));
  p.SetArguments({"--restore-last-session=1"}, {"https://a.example"});
  EXPECT_TRUE(p.config().static_config["command_line"].contains("restore-last-session"));
  p.SetArguments({"--restore-last-session-x"}, {});
  EXPECT_FALSE(p.config().static_config["command_line"].contains("restore-last-session"));

  // The WebRTC policy switch goes where the sorted switches keep their order.
  p.SetArguments({"--a", "--z", "https://start"}, {});
  c::ProxyEndpoint relay{.scheme = "http", .host = "127.0.0.1", .port = 9};
  const_cast<Json&>(p.input().fingerprint)["webrtc"] = "disable_udp";
  ASSERT_TRUE(p.UseProxy(relay).ok());
  EXPECT_EQ(p.Arguments(), (std::vector<std::string>{"--a", "--webrtc-ip-handling-policy=disable_non_proxied_udp",
                                                     "--z", "https://start"}));
  ASSERT_TRUE(p.UseProxy(relay).ok());
  EXPECT_EQ(p.Arguments().size(), 4u);
}

TEST(ApplierTest, UseProxyWebRTCPaths) {
  struct Case {
    std::string webrtc;
    std::int64_t release;
    std::string scheme;
    bool socks_udp;
  } cases[] = {{"disable_udp", 20260422, "socks5", true},
               {"disable_udp", 20260422, "socks5h", false},
               {"disable_udp", 20260421, "socks5", false},
               {"proxy_udp", 20260422, "socks5", true},
               {" Disable_UDP ", 20260422, "socks5", true}};
  for (const auto& c : cases) {
    Applier applier(FixedClock());
    c::Fingerprint fp = Generated("windows", "11", 146, "webrtc");
    fp.webrtc.mode = c.webrtc;
    fp.kernel.release_date = c.release;
    auto built = applier.Build(fp, LaunchIn("/tmp/wrenmoor-webrtc"));
    ASSERT_TRUE(built) << built.error().message();
    PreparedLaunch& p = Editable(*built);
    c::ProxyEndpoint relay{.scheme = c.scheme, .host = "127.0.0.1", .port = 40001, .username = "r", .password = "t"};
    ASSERT_TRUE(p.UseProxy(relay).ok());
    const Json& statics = p.config().static_config;
    EXPECT_EQ(statics.contains("WebRTCSocks5UdpProxy"), c.socks_udp) << c.webrtc << c.release << c.scheme;
    const std::vector<std::string> args = p.Arguments();
    const bool policy =
        std::count(args.begin(), args.end(), "--webrtc-ip-handling-policy=disable_non_proxied_udp") == 1;
    EXPECT_EQ(policy, !c.socks_udp);
    EXPECT_EQ(statics["command_line"].contains("webrtc-ip-handling-policy"), !c.socks_udp);
    if (c.socks_udp) {
      EXPECT_EQ(statics["WebRTCSocks5UdpProxy"],
                (Json{{"host", "127.0.0.1"}, {"port", "40001"}, {"account", "r"}, {"password", "t"}}));
    }
    EXPECT_EQ(statics["ProxyUser"], "r");
    EXPECT_EQ(p.config().extended["ProxyPassword"], "t");
  }

  Applier applier(FixedClock());
  c::Fingerprint fp = Generated("linux", "", 150, "empty-chain");
  auto built = applier.Build(fp, LaunchIn("/tmp/wrenmoor-empty-chain"));
  ASSERT_TRUE(built);
  PreparedLaunch& p = Editable(*built);
  ASSERT_TRUE(p.UseProxy(c::ProxyEndpoint{}).ok());
  EXPECT_FALSE(p.config().static_config.contains("ProxyChain"));
  EXPECT_EQ(p.config().static_config["ProxyUser"], "");
  EXPECT_EQ(p.config().extended["ProxyPassword"], "");
}

// A profile proxied through SOCKS5 whose WebRTC mode is written "proxy_udp"
// (or in capitals): once the launch points at the local relay, nothing of
// the real upstream may stay in the written configuration.
TEST(ApplierTest, UpstreamCredentialsNeverReachTheFiles) {
  for (const std::string mode : {"proxy_udp", "DISABLE_UDP", "disable_udp"}) {
    for (const std::int64_t release : {20260501, 20260101}) {
      base::testing::TempDir dir;
      Applier applier(FixedClock());
      c::Fingerprint fp = Generated("windows", "11", 146, "leak");
      fp.webrtc.mode = mode;
      fp.kernel.release_date = release;
      c::LaunchInput l = LaunchIn(dir.path() + "/profile");
      l.proxy = c::ProxyEndpoint{.scheme = "socks5",
                                 .host = "upstream.example",
                                 .port = 1080,
                                 .username = "upstream-user",
                                 .password = "upstream-secret"};
      auto built = applier.Build(fp, l);
      ASSERT_TRUE(built) << built.error().message();
      ASSERT_TRUE((*built)->UseProxy(c::ProxyEndpoint{.scheme = "socks5", .host = "127.0.0.1", .port = 40002}).ok());
      auto written = applier.Write(**built);
      ASSERT_TRUE(written) << written.error().message();
      for (const auto& file : *written->files) {
        for (const char* secret : {"upstream.example", "upstream-user", "upstream-secret"}) {
          EXPECT_EQ(file.data.data.find(secret), std::string::npos) << mode << " " << file.name << " " << secret;
        }
      }
    }
  }
}

TEST(ApplierTest, WriteGivesTheArgumentListAndFiles) {
  base::testing::TempDir dir;
  Applier applier(FixedClock());
  c::Fingerprint fp = Generated("macos", "15", 150, "write");
  c::LaunchInput l = LaunchIn(dir.path() + "/profile");
  l.cookies = "[{\"domain\":\".a.com\",\"name\":\"n\",\"value\":\"v\",\"path\":\"/\"}]";
  l.open_urls = {"https://a.com/"};
  auto built = applier.Build(fp, l);
  ASSERT_TRUE(built) << built.error().message();
  auto written = applier.Write(**built);
  ASSERT_TRUE(written) << written.error().message();
  const auto& args = *written->args;
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ(args[0], "--user-data-dir=" + dir.path() + "/profile");
  EXPECT_EQ(args[1], "--remote-debugging-address=127.0.0.1");
  EXPECT_EQ(args[2], "--remote-debugging-port=0");
  EXPECT_TRUE(args[3].starts_with("--extended-parameters="));
  EXPECT_EQ(args.back(), "https://a.com/");
  EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.end() - 1), *written->flags);
  std::vector<std::string> names;
  for (const auto& f : *written->files) names.push_back(f.name);
  std::vector<std::string> want{"cookies-import.json",  "custom-icon.png",          "dynamicconfig.encoded",
                                "dynamicconfig.json",   "extended-parameters.json", "extended_parameters.json",
                                "staticconfig.encoded", "staticconfig.json"};
  if (Editable(*built).config().artifacts.contains("WebGLFP")) want.push_back("webglfp.json");
  EXPECT_EQ(names, want);
  EXPECT_TRUE((*written->files)[1].data.data.starts_with("\x89PNG"));
}

// Golden configuration maps and argument lists: one identity per system, a
// phone, and one with every mode switched. WRENMOOR_UPDATE_GOLDEN=1 rewrites
// the files.
TEST(ApplierTest, GoldenConfigurations) {
  struct Case {
    std::string name, os, os_version;
    std::int64_t major;
    std::function<void(c::Fingerprint&, c::LaunchInput&)> edit;
  };
  const std::vector<Case> cases{
      {"windows", "windows", "11", 150, nullptr},
      {"macos", "macos", "15", 150, nullptr},
      {"linux", "linux", "", 150, nullptr},
      {"android", "android", "14", 150, nullptr},
      {"ios", "ios", "18", 150, nullptr},
      {"every-mode", "windows", "10", 146,
       [](c::Fingerprint& fp, c::LaunchInput& l) {
         fp.kernel.release_date = 20260801;
         fp.webrtc.mode = "disable_udp";
         fp.timezone.mode = "custom";
         fp.timezone.value = "Europe/Berlin";
         fp.geo.mode = "custom";
         fp.geo.position = c::Coordinates{52.52, 13.4, 50};
         fp.screen.mode = "custom";
         fp.screen.value = c::Dimensions{1600, 900};
         fp.fonts.mode = "custom";
         fp.fonts.allowed = c::Texts{"Arial", "Calibri"};
         fp.features.do_not_track = "on";
         fp.features.hardware_acceleration = "off";
         fp.features.port_scan_protection = "off";
         fp.features.disable_tls_features = true;
         fp.features.tls_ciphers = c::Texts{"C02C", "0x1305"};
         fp.locale.ui_language = "custom";
         fp.locale.ui_language_value = "de-DE";
         l.proxy =
             c::ProxyEndpoint{.scheme = "socks5", .host = "10.0.0.1", .port = 1080, .username = "u", .password = "p"};
         l.settings.browser_settings_mode = "custom";
         l.settings.disable_image = true;
         l.settings.image_size = 64;
         l.settings.disable_video = true;
         l.settings.strong_block_domains = {"ads.example"};
         l.settings.command_line = {{"disable-features", "Translate"}};
         l.args = {"--enable-features=Foo"};
       }},
  };
  const bool update = std::getenv("WRENMOOR_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : cases) {
    Applier applier(FixedClock());
    c::Fingerprint fp = Generated(c.os, c.os_version, c.major, "golden-" + c.name);
    c::LaunchInput l = LaunchIn("/wrenmoor/profiles/golden");
    if (c.edit) c.edit(fp, l);
    auto built = applier.Build(fp, l);
    ASSERT_TRUE(built) << c.name << ": " << built.error().message();
    const auto& config = Editable(*built).config();
    const Json got{{"extended", config.extended},  {"static", config.static_config},
                   {"dynamic", config.dynamic},    {"artifacts", config.artifacts},
                   {"args", config.args},          {"env", config.env},
                   {"unset_env", config.unset_env}};
    const fs::path golden = fs::path(WRENMOOR_TEST_SOURCE_DIR) / "testdata" / "launch" / (c.name + ".json");
    if (update) {
      std::ofstream(golden) << jsonutil::Indent(got);
      continue;
    }
    std::ifstream in(golden);
    ASSERT_TRUE(in) << golden;
    auto want = jsonutil::Parse(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_TRUE(want);
    EXPECT_EQ(jsonutil::Indent(got), jsonutil::Indent(*want)) << c.name;
  }
}

}  // namespace
}  // namespace wrenmoor::kernels::larkspire
