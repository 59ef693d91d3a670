#include "chromium/launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "chromium/codec.h"
#include "jsonutil/record.h"

namespace wrenmoor::chromium {
namespace {

namespace fs = std::filesystem;

TEST(MergeArgumentValueTest, Table) {
  struct Case {
    std::string_view name, existing, incoming, want;
  } cases[] = {
      {"enable-features", "A, B,,A", "B,C", "A,B,C"},
      {"load-extension", " /x ", "/y,/x", "/x,/y"},
      {"disable-blink-features", "", "", ""},
      {"Enable-Features", "A,B", "B,C", "B,C"},
      {"lang", "en", "", ""},
      {"lang", "en", "de, fr", "de, fr"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MergeArgumentValue(c.name, c.existing, c.incoming), c.want) << c.name << " " << c.existing;
  }
}

// A version left to chance is checked as the system the fingerprint was
// generated with; a chosen version, another system or none stays as saved.
TEST(SavedTargetTest, Table) {
  struct Case {
    std::optional<std::string> os, os_version, resolved;
    std::string want_os_version;
  } cases[] = {
      {"linux", "all", "Linux", ""},
      {"macos", "all", "Mac OS X 13", "13"},
      {"windows", "all", " Windows 11 ", "11"},
      {"macos", "all", "Mac OS X all", "all"},
      {"macos", "all", "Windows 11", "all"},
      {"windows", "all", "Windows11", "all"},
      {"windows", "all", std::nullopt, "all"},
      {"windows", "10", "Windows 11", "10"},
      {std::nullopt, std::nullopt, "Linux", ""},
  };
  for (const auto& c : cases) {
    Fingerprint fp;
    fp.identity.os = c.os;
    fp.identity.os_version = c.os_version;
    fp.identity.resolved_system_version = c.resolved;
    const Version kernel{.family = "larkspire", .major = 156};
    const Target target = SavedTarget(fp, kernel);
    EXPECT_EQ(target.os_version, c.want_os_version) << c.resolved.value_or("-");
    EXPECT_EQ(target.os, c.os.value_or(""));
    EXPECT_EQ(target.kernel, kernel);
  }
}

TEST(VirtualCameraEnabledTest, Table) {
  struct Case {
    std::string mode;
    Opt<bool> camera;
    bool want;
  } cases[] = {
      {"default", true, false},        {" Custom ", true, true}, {"", true, true},
      {"custom", std::nullopt, false}, {"custom", false, false}, {"other", true, false},
  };
  for (const auto& c : cases) {
    LaunchSettings s;
    s.browser_settings_mode = c.mode;
    s.virtual_camera = c.camera;
    EXPECT_EQ(VirtualCameraEnabled(s), c.want) << "'" << c.mode << "'";
  }
}

class FFmpegPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("wrenmoor-ffmpeg-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FFmpegPathTest, Table) {
  const fs::path plain = dir_ / "plain";
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0644);
  const fs::path link = dir_ / "ffmpeg";
  fs::create_symlink("/usr/bin/ffmpeg", link);
  const fs::path dangling = dir_ / "dangling";
  fs::create_symlink(dir_ / "nowhere", dangling);

  struct Case {
    std::string path;
    std::string want;  // empty: accepted
  } cases[] = {
      {"", ""},
      {"  \t ", ""},
      {"/usr/bin/ffmpeg", ""},
      {" " + link.string() + " ", ""},
      {"ffmpeg", "invalid local fingerprint request: ffmpeg 路径必须为绝对路径"},
      {"./bin/ffmpeg", "invalid local fingerprint request: ffmpeg 路径必须为绝对路径"},
      {(dir_ / "missing").string(), "invalid local fingerprint request: ffmpeg 路径不存在或无法读取: stat " +
                                        (dir_ / "missing").string() + ": no such file or directory"},
      {dangling.string(), "invalid local fingerprint request: ffmpeg 路径不存在或无法读取: stat " + dangling.string() +
                              ": no such file or directory"},
      {dir_.string(), "invalid local fingerprint request: ffmpeg 路径必须指向普通文件"},
      {plain.string(), "invalid local fingerprint request: ffmpeg 文件不可执行: permission denied"},
  };
  for (const auto& c : cases) {
    auto err = ValidateFFmpegPath(c.path);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << c.path << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want) << c.path;
      EXPECT_TRUE(err.Is(ErrInvalidFingerprintRequest)) << c.path;
    }
  }
}

ProxyEndpoint Named(std::string host, std::vector<ProxyEndpoint> upstreams = {}) {
  ProxyEndpoint e;
  e.scheme = "socks5";
  e.host = std::move(host);
  e.upstreams = std::move(upstreams);
  return e;
}

std::vector<std::string> Hosts(const std::vector<ProxyEndpoint>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    EXPECT_TRUE(e.upstreams.empty()) << e.host;
    out.push_back(e.host);
  }
  return out;
}

TEST(FlattenProxyEndpointsTest, Table) {
  EXPECT_FALSE(FlattenProxyEndpoints(std::nullopt).has_value());
  auto empty = FlattenProxyEndpoints(std::vector<ProxyEndpoint>{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto chain = FlattenProxyEndpoints(std::vector{Named("A", {Named("U1", {Named("V")}), Named("U2")}), Named("B")});
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ(Hosts(*chain), (std::vector<std::string>{"V", "U1", "U2", "A", "B"}));
  auto same = FlattenProxyEndpoints(std::vector{Named("A"), Named("A")});
  EXPECT_EQ(Hosts(*same), (std::vector<std::string>{"A", "A"}));
}

TEST(LaunchRecordsTest, AlwaysWrittenKeysAndOptionalStates) {
  EXPECT_EQ(jsonutil::Encode(Target{}), R"({"kernel":{"family":"","major":0},"os":""})");
  EXPECT_EQ(jsonutil::Encode(Capabilities{}), R"({"features":null,"random_kinds":null})");
  EXPECT_EQ(jsonutil::Encode(LaunchArtifacts{}),
            R"({"flags":null,"args":null,"env":null,"unset_env":null,"files":null})");
  LaunchArtifacts artifacts;
  artifacts.files = std::vector<WrittenArtifact>{{"a.json", {std::string("\x00\xff", 2)}}};
  artifacts.flags.emplace();
  const std::string text = jsonutil::Encode(artifacts);
  EXPECT_EQ(text, R"({"flags":[],"args":null,"env":null,"unset_env":null,"files":[{"name":"a.json","data":"AP8="}]})");
  EXPECT_EQ(jsonutil::Decode<LaunchArtifacts>(text).value(), artifacts);

  GenerateRequest absent;
  GenerateRequest empty;
  empty.seed = "";
  empty.fields.emplace();
  GenerateRequest zero;
  zero.seed = "0";
  EXPECT_EQ(jsonutil::Encode(absent), R"({"target":{"kernel":{"family":"","major":0},"os":""}})");
  EXPECT_EQ(jsonutil::Encode(empty), R"({"target":{"kernel":{"family":"","major":0},"os":""},"seed":"","fields":[]})");
  for (const auto& r : {absent, empty, zero})
    EXPECT_EQ(jsonutil::Decode<GenerateRequest>(jsonutil::Encode(r)).value(), r);

  LaunchSettings settings;
  settings.restore_tabs = false;
  settings.clear_storage = true;
  settings.proxy_chain = {Named("A", {Named("U")})};
  EXPECT_EQ(jsonutil::Encode(settings),
            R"({"openfb_tab":false,"del_slow_storage_switch":true,)"
            R"("proxy_chain":[{"scheme":"socks5","host":"A","upstreams":[{"scheme":"socks5","host":"U"}]}]})");

  LaunchInput input;
  input.id = "p1";
  input.profile_dir = "/profiles/p1";
  input.ffmpeg_path = "/usr/bin/ffmpeg";
  input.browser_icon_theme = "dark";
  EXPECT_EQ(jsonutil::Encode(input), R"({"id":"p1","profile_dir":"/profiles/p1","settings":{}})");

  RandomRequest request;
  request.kind = "field";
  EXPECT_EQ(
      jsonutil::Encode(request),
      R"({"base":{"target":{"kernel":{"family":"","major":0},"os":""}},"kind":"field","current_device_info":{}})");
}

}  // namespace
}  // namespace wrenmoor::chromium
