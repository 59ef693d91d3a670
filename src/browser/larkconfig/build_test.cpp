#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "browser/larkconfig/config.h"
#include "browser/larkconfig/internal.h"

namespace wrenmoor::browser::larkconfig {
namespace {

using ::testing::HasSubstr;

Input BaseInput() {
  Input in;
  in.id = "ab12";
  in.profile_dir = "/tmp/wrenmoor-larkconfig-test/profile";
  in.fingerprint = Json::object();
  in.now = [] { return base::Time::Unix(1700000000, 123000000); };
  return in;
}

std::string BuildError(const Input& in) {
  auto built = Build(in);
  return built ? std::string() : built.error().message();
}

const Json& CommandLine(const Config& c) { return c.static_config.at("command_line"); }

TEST(BuildTest, RefusesBadProfileInput) {
  struct Case {
    std::string id, dir, theme, want;
  } cases[] = {
      {" ", "/p", "", "环境 ID 不能为空"},
      {"a", "rel/p", "", "环境目录必须是绝对路径且不能是文件系统根目录"},
      {"a", "/", "", "环境目录必须是绝对路径且不能是文件系统根目录"},
      {"a", "//", "", "环境目录必须是绝对路径且不能是文件系统根目录"},
      {"a", "/p", "Teal", "请选择有效的浏览器图标配色"},
      {"a", "/p", " teal", "请选择有效的浏览器图标配色"},
  };
  for (const auto& c : cases) {
    Input in = BaseInput();
    in.id = c.id;
    in.profile_dir = c.dir;
    in.browser_icon_theme = c.theme;
    auto built = Build(in);
    ASSERT_FALSE(built) << c.dir;
    EXPECT_TRUE(built.error().Is(ErrInvalidConfiguration));
    EXPECT_EQ(built.error().message(), "invalid Larkspire configuration: " + c.want);
  }
  Input in = BaseInput();
  auto built = Build(in);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->icon_theme(), "teal");
}

TEST(BuildTest, DefaultsAliasesAndBasicKeys) {
  Input in = BaseInput();
  in.fingerprint = Json{{"platform", nullptr}};
  auto built = Build(in);
  ASSERT_TRUE(built) << built.error().message();
  for (const Json* map : {&built->static_config, &built->extended}) {
    EXPECT_EQ((*map)["Platform"], "MacIntel");
    EXPECT_EQ((*map)["DeviceMemory"], 8);
    EXPECT_EQ((*map)["Langs"], "en-US,en");
    EXPECT_EQ((*map)["AcceptLang"], "en-US,en;q=0.9");
    EXPECT_EQ((*map)["DisableBackgroundMode"], true);
    EXPECT_EQ((*map)["UserId"], "ab12");
    EXPECT_EQ((*map)["StartTime"], 1700000000);
  }
  EXPECT_EQ(built->static_config["AutomationControlled"], true);
  EXPECT_EQ(built->static_config["Cache_Equal_Profile_Dir"], true);
  EXPECT_EQ(built->static_config["SecurePreferenceSync"], true);
  EXPECT_EQ(built->static_config["MaxTouchPoints"], 0);
  EXPECT_EQ(built->static_config["CookiesExportPath"], "/tmp/wrenmoor-larkconfig-test/profile/lk_cookie.txt");
  EXPECT_EQ(built->dynamic["StrongBlockList"], (Json{{"Domains", Json::array()}, {"Version", "1700000000123"}}));
  EXPECT_EQ(built->static_config["PasswordExportPath"],
            "/tmp/wrenmoor-larkconfig-test/profile/password-list-export.csv");
  EXPECT_EQ(CommandLine(*built), (Json{{"do-not-de-elevate", ""}, {"restore-last-session", ""}}));
  EXPECT_TRUE(built->unset_env.empty());
  EXPECT_FALSE(built->static_config.contains("NetFilters"));

  for (auto [fp, want] : {std::pair{Json{{"audio_id", 7}}, 7}, std::pair{Json{{"audio_id", 7}, {"audio_fp", 3}}, 3}}) {
    in.fingerprint = fp;
    built = Build(in);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->static_config["AudioFp"], want);
  }

  Json langs = Json::array();
  for (const char* l : {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "b1", "b2", "b3"}) langs.push_back(l);
  in.fingerprint = Json{{"langs", langs}, {"accept_lang", " "}};
  built = Build(in);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->extended["AcceptLang"],
            "a1,a2;q=0.9,a3;q=0.8,a4;q=0.7,a5;q=0.6,a6;q=0.5,a7;q=0.4,a8;q=0.3,a9;q=0.2,b1;q=0.1,b2;q=0.1,b3;q=0.1");
}

TEST(BuildTest, KernelVersionAndMarks) {
  Input in = BaseInput();
  in.fingerprint = Json{{"kernel_version", "139.0.1.2"}};
  EXPECT_THAT(BuildError(in), HasSubstr("Chrome 139 内核已不再支持，请重新选择内核"));
  in.fingerprint = Json{{"kernel_version", "abc"}};
  EXPECT_THAT(BuildError(in), HasSubstr("请选择有效的 Larkspire 内核版本"));

  std::string first_mark;
  for (const Json& mark : {Json(0), Json(-3), Json("x"), Json()}) {
    in.fingerprint = Json{{"noise_canvas", true}, {"noise_webgl_image", 1}};
    if (!mark.is_null()) in.fingerprint["canvas_mark"] = mark;
    auto built = Build(in);
    ASSERT_TRUE(built) << built.error().message();
    const std::string got = built->extended["CanvasMark"].get<std::string>();
    if (first_mark.empty()) first_mark = got;
    EXPECT_EQ(got, first_mark);
    EXPECT_EQ(built->static_config["CanvasMarkEx"], got);
    EXPECT_TRUE(built->static_config["WebGLMarkEx"].is_number_integer());
    const auto n = std::stoll(got);
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 1000000);
  }
  in.fingerprint = Json{{"noise_canvas", true}, {"canvas_mark", 12.9}};
  auto built = Build(in);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->extended["CanvasMark"], "12");
}

TEST(SwitchesTest, ParsesUserLines) {
  struct Case {
    std::string line;
    bool ok;
    std::string error;
  } cases[] = {
      {"--Incognito", true, ""},
      {"-x", false, "启动参数必须每行一个 --flag[=value]"},
      {"x", false, "启动参数必须每行一个 --flag[=value]"},
      {"--", false, "启动参数名称无效"},
      {"--user-agent=Foo", false, "启动参数 --user-agent 由环境配置管理，不能覆盖"},
      {"--proxy-server=a", false, "启动参数 --proxy-server 由环境配置管理，不能覆盖"},
      {"--protected-mode", false, "启动参数 --protected-mode 由环境配置管理，不能覆盖"},
      {"--protected", true, ""},
  };
  for (const auto& c : cases) {
    const Json value(c.line);
    auto parsed = ParseCommandLine(&value);
    EXPECT_EQ(bool(parsed), c.ok) << c.line;
    if (!parsed) {
      EXPECT_EQ(parsed.error().message(), "invalid Larkspire configuration: " + c.error);
    }
  }
  const Json lines("--enable-features=A,B\n--enable-features=B, C\n\n--lang=de\n--lang=fr");
  auto parsed = ParseCommandLine(&lines);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("enable-features"), "A,B,C");
  EXPECT_EQ(parsed->at("lang"), "fr");
  const Json map{{"disable-gpu", true}, {"scale", 1.50}};
  parsed = ParseCommandLine(&map);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("disable-gpu"), "");
  EXPECT_EQ(parsed->at("scale"), "1.5");
}

TEST(SwitchesTest, BuildsSortedArguments) {
  Input in = BaseInput();
  in.launch_args = {"--enable-features=A,B", "--enable-features=B, C", "--password-store=gnome"};
  auto built = Build(in);
  ASSERT_TRUE(built) << built.error().message();
  const auto& args = built->args;
  EXPECT_TRUE(std::is_sorted(args.begin(), args.end()));
  EXPECT_THAT(args,
              ::testing::Contains("--enable-features=NetworkService,NetworkServiceInProcess,LoadCryptoTokenExtension,"
                                  "PermuteTLSExtensions,A,B,C"));
  EXPECT_THAT(args, ::testing::Contains("--password-store=gnome"));
  EXPECT_THAT(args, ::testing::Contains("--enable-blink-features=IdleDetection,Fledge"));
  EXPECT_THAT(args, ::testing::Not(::testing::Contains(::testing::StartsWith("--user-agent"))));
  auto pos = [&](std::string_view s) {
    return std::find_if(args.begin(), args.end(), [&](auto& a) { return a.starts_with(s); });
  };
  EXPECT_LT(pos("--component-updater"), pos("--disable-background-mode"));
  EXPECT_EQ(args.back(), "--use-mock-keychain");

  in.launch_args = {};
  in.fingerprint = Json{{"disable_tls_features", "on"}, {"tls_ciphers", "0xc02c, C02C, 1305"},
                        {"ui_lang", "custom"},          {"ui_lang_value", "zh-Hans-CN"},
                        {"platform", "iPhone"},         {"resolution_value", "390x844"}};
  built = Build(in);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_THAT(built->args, ::testing::Contains("--cipher-suite-blacklist=0xC02C,0x1305"));
  EXPECT_THAT(built->args, ::testing::Contains("--lang=zh-Hans-CN"));
  EXPECT_THAT(built->args, ::testing::Contains("--enable-blink-features=IdleDetection"));
  EXPECT_EQ(built->env, std::vector<std::string>{"LANGUAGE=zh-Hans-CN"});

  in.fingerprint = Json{{"disable_tls_features", true}, {"tls_ciphers", "0000"}};
  EXPECT_THAT(BuildError(in), HasSubstr("不支持的 TLS 密文套件"));
  in.fingerprint = Json{{"disable_tls_features", "off"}, {"tls_ciphers", "0000"}};
  EXPECT_EQ(BuildError(in), "");
  in.fingerprint = Json{{"ui_lang", "en_US"}};
  EXPECT_THAT(BuildError(in), HasSubstr("界面语言代码无效"));
  in.fingerprint = Json{{"ui_lang", "LANGS"}, {"langs", " de-DE ,en"}};
  built = Build(in);
  ASSERT_TRUE(built);
  EXPECT_THAT(built->args, ::testing::Contains("--lang=de-DE"));
}

TEST(AdvancedTest, SettingsFiltersAndEnvironment) {
  Input in = BaseInput();
  in.advanced = Json{{"browser_settings_mode", "default"}, {"disable_image", true}, {"automation_controlled", false}};
  auto built = Build(in);
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->static_config.contains("NetFilters"));
  EXPECT_EQ(built->static_config["AutomationControlled"], false);

  in.advanced = Json{{"browser_settings_mode", "custom"}};
  built = Build(in);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->unset_env,
            (std::vector<std::string>{"GOOGLE_API_KEY", "GOOGLE_DEFAULT_CLIENT_ID", "GOOGLE_DEFAULT_CLIENT_SECRET"}));
  in.advanced = Json{{"browser_settings_mode", ""}};
  built = Build(in);
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->unset_env.empty());

  struct ImageCase {
    double size;
    bool ok;
    std::int64_t max;
    bool unknown;
  } images[] = {{0, true, 0, true}, {2048.5, false, 0, false}, {1.5, true, 1536, false}};
  for (const auto& c : images) {
    in.advanced = Json{{"disable_image", true}, {"image_size", c.size}, {"disable_video", true}};
    built = Build(in);
    ASSERT_EQ(bool(built), c.ok) << c.size;
    if (!c.ok) {
      EXPECT_THAT(built.error().message(), HasSubstr("图片大小阈值必须是 0 到 2048 KB"));
      continue;
    }
    const Json& filters = built->static_config["NetFilters"];
    ASSERT_EQ(filters.size(), 4u);
    EXPECT_EQ(filters[0]["maxSize"], c.max);
    EXPECT_EQ(filters[0]["unknownSizeBlock"], c.unknown);
    EXPECT_EQ(filters[3]["mimeType"], "application/vnd.apple.mpegurl");
  }
  for (auto [version, ok] :
       {std::pair{"1700000000000", true}, std::pair{"170000000000", false}, std::pair{"17000000000x", false}}) {
    in.advanced = Json{{"strong_block_version", version}, {"strong_block_domains", "a.com, b.com"}};
    built = Build(in);
    ASSERT_EQ(bool(built), ok) << version;
    if (ok) {
      EXPECT_EQ(built->dynamic["StrongBlockList"]["Version"], version);
      EXPECT_EQ(built->dynamic["StrongBlockList"]["Domains"], (Json{"a.com", "b.com"}));
    }
  }
  in.advanced = Json{{"browser_settings_mode", "odd"}};
  EXPECT_THAT(BuildError(in), HasSubstr("不支持的浏览器设置模式"));
}

TEST(AdvancedTest, PasswordImportAndComponents) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("larkconfig-paths-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "profile");
  fs::create_directories(root / "kernels" / "chrome_150" / "components");
  Input in = BaseInput();
  in.profile_dir = (root / "profile").string();
  const fs::path import = root / "profile" / "password-list-import.csv";
  { std::ofstream(import).flush(); }
  auto built = Build(in);
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->static_config.contains("PasswordImportPath"));
  { std::ofstream(import) << "a"; }
  built = Build(in);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->static_config["PasswordImportPath"], import.string());
  fs::remove(import);
  { std::ofstream(root / "real.csv") << "a"; }
  fs::create_symlink(root / "real.csv", import);
  EXPECT_THAT(BuildError(in), HasSubstr("密码导入文件必须是环境目录内的普通文件"));
  fs::remove(import);

  in.kernel_version = "150";
  in.kernel_executable = (root / "kernels" / "chrome_150" / "bin" / "larkspire").string();
  built = Build(in);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->static_config["ComponentPreinstallPath"], (root / "kernels" / "chrome_150" / "components").string());
  in.kernel_executable = "relative/larkspire";
  EXPECT_THAT(BuildError(in), HasSubstr("内核程序路径必须是绝对路径"));
  fs::remove_all(root);
}

TEST(ProxyTest, ChainEntries) {
  Input in = BaseInput();
  in.proxy = Json{{"proxy_type", "SOCKS5H"}, {"host", "1.2.3.4"}, {"port", 1080}, {"username", 5}, {"account", "x"}};
  auto built = Build(in);
  ASSERT_TRUE(built) << built.error().message();
  const Json& chain = built->static_config["ProxyChain"];
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0]["scheme"], "socks5");
  EXPECT_EQ(chain[0]["port"], "1080");
  EXPECT_EQ(chain[0]["account"], "");

  for (const Json& port : {Json(0), Json(65536), Json(80.5)}) {
    in.proxy = Json{{"proxy_type", "http"}, {"host", "h"}, {"port", port}};
    EXPECT_THAT(BuildError(in), HasSubstr("代理主机和端口不完整或无效"));
  }
  in.proxy = Json{{"proxy_type", "http"}, {"host", "a b"}, {"port", 80}};
  EXPECT_THAT(BuildError(in), HasSubstr("代理主机和端口不完整或无效"));
  in.proxy = Json{{"proxy_type", "gopher"}, {"host", "h"}, {"port", 80}};
  EXPECT_THAT(BuildError(in), HasSubstr("不支持的代理协议"));

  const Json advanced_chain{{"proxy_chain", {{{"scheme", "http"}, {"host", "adv"}, {"port", 1}}}}};
  auto chain2 = EffectiveProxyChain(Json{{"proxy_type", "direct"}}, advanced_chain);
  ASSERT_TRUE(chain2);
  EXPECT_TRUE(chain2->empty());
  chain2 = EffectiveProxyChain(Json(), advanced_chain);
  ASSERT_TRUE(chain2);
  ASSERT_EQ(chain2->size(), 1u);

  in.proxy = Json{{"proxy_type", "http"},
                  {"host", "p"},
                  {"port", "8080"},
                  {"config_json", "{}"},
                  {"proxy_chain",
                   {{{"scheme", "socks5"}, {"host", "u1"}, {"port", 1}, {"username", "user1"}, {"password", "pw1"}},
                    {{"type", "SOCKS5H"}, {"host", "u2"}, {"port", 2}, {"config_json", "{\"a\":1}"}}}}};
  built = Build(in);
  ASSERT_TRUE(built) << built.error().message();
  const Json& three = built->static_config["ProxyChain"];
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0]["host"], "u1");
  EXPECT_EQ(three[1]["type"], "socks5");
  EXPECT_EQ(three[1]["config_json"], "{\"a\":1}");
  EXPECT_FALSE(three[2].contains("config_json"));
  EXPECT_EQ(built->static_config["ProxyUser"], "user1");
  EXPECT_EQ(built->extended["ProxyPassword"], "pw1");
}

TEST(CookieImportTest, DomainsAndExpiry) {
  Input in = BaseInput();
  in.cookies = "a=1; b=2";
  EXPECT_THAT(BuildError(in), HasSubstr("Cookie 缺少域名"));
  in.open_urls = {"example.org", "https://shop.example.com:8443/cart"};
  auto built = Build(in);
  ASSERT_TRUE(built) << built.error().message();
  const Json& list = built->artifacts["CookiesFile"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["domain"], "shop.example.com");
  EXPECT_EQ(list[0]["sameSite"], "Unspecified");
  EXPECT_EQ(list[0]["expires"], 1700000000 + 2592000);
  EXPECT_EQ(list[0]["storeId"], "0");

  in.advanced = Json{{"del_slow_storage_switch", true}};
  built = Build(in);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->artifacts["CookiesFile"], Json::array());
  in.advanced =
      Json{{"del_slow_storage_switch", true}, {"clear_cache_mode", "custom"}, {"clear_cache_types", {"cache"}}};
  built = Build(in);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->artifacts["CookiesFile"].size(), 2u);
  in.cookies = " ";
  in.advanced = Json();
  built = Build(in);
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->artifacts.contains("CookiesFile"));
}

}  // namespace
}  // namespace wrenmoor::browser::larkconfig
