// The relay's files and path rules, without processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "browser/relay.h"
#include "jsonutil/record.h"

namespace wrenmoor::browser {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

struct RelayDirs {
  TempDir temp;
  fs::path root = temp.path();
  fs::path processes = root / "processes";
  fs::path profile = root / "profile";
  std::string record = (processes / "abc.json").string();
  RelayDirs() {
    fs::create_directories(processes);
    ::chmod(processes.c_str(), 0700);
    fs::create_directories(profile);
  }
};

std::string Message(const base::Error& err) { return err ? err.message() : "ok"; }

TEST(RelayPaths, ConfigurationPathRule) {
  const std::pair<const char*, bool> cases[] = {
      {"/p/.relay-1.json", true},
      {"/p/relay-1.json", false},
      {"/p/.relay-1.json.tmp", false},
      {"p/.relay-1.json", false},
      {"", false},
      {"/.relay-.json", true},
  };
  for (auto [path, ok] : cases) {
    EXPECT_EQ(Message(CheckLarkspireRelayConfigPath(path)), ok ? "ok" : "Larkspire 代理转发配置路径无效") << path;
  }
}

TEST(RelayPaths, ProfileAndRecordRules) {
  RelayDirs d;
  fs::create_directories(d.root / "open");
  ::chmod((d.root / "open").c_str(), 0750);
  fs::create_directory_symlink(d.processes, d.root / "linked");
  std::ofstream(d.root / "file") << "x";
  const std::string profile = d.profile.string();
  struct Case {
    std::string profile, record, want;
  };
  const Case cases[] = {
      {profile, d.record, "ok"},
      {"", d.record, "Larkspire 代理转发路径必须为绝对路径"},
      {profile, "abc.json", "Larkspire 代理转发路径必须为绝对路径"},
      {(d.root / "file").string(), d.record, "Larkspire 代理转发环境目录必须是普通目录"},
      {(d.root / "missing").string(), d.record, "Larkspire 代理转发环境目录必须是普通目录"},
      {profile, (d.root / "linked" / "abc.json").string(), "Larkspire 代理转发进程记录目录必须是普通目录"},
      {profile, (d.root / "nodir" / "abc.json").string(), "Larkspire 代理转发进程记录目录必须是普通目录"},
      {profile, (d.root / "open" / "abc.json").string(), "Larkspire 代理转发进程记录目录权限必须为私有"},
      {profile, (d.processes / "abc.txt").string(), "Larkspire 代理转发进程记录路径无效"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Message(ValidateLarkspireRelayPaths(c.profile, c.record)), c.want) << c.profile << " " << c.record;
  }
}

TEST(RelayPaths, SnapshotPathRule) {
  RelayDirs d;
  const std::string dir = d.processes.string();
  fs::create_directories(d.root / "open");
  ::chmod((d.root / "open").c_str(), 0750);
  const std::string bad = "Larkspire 代理流量快照路径无效";
  struct Case {
    std::string path, dir, want;
  };
  const Case cases[] = {
      {dir + "/.relay-1.json.stats", dir, "ok"},
      {dir + "/.relay-1.json.stats", d.root.string(), bad},
      {dir + "//.relay-1.json.stats", dir, bad},
      {dir + "/./.relay-1.json.stats", dir, bad},
      {dir + "/relay-1.json.stats", dir, bad},
      {dir + "/.relay-1.stats", dir, bad},
      {".relay-1.json.stats", ".", bad},
      {(d.root / "open" / ".relay-1.json.stats").string(), (d.root / "open").string(),
       "Larkspire 代理流量快照目录必须为私有普通目录"},
      {(d.root / "gone" / ".relay-1.json.stats").string(), (d.root / "gone").string(),
       "Larkspire 代理流量快照目录必须为私有普通目录"},
  };
  for (const auto& c : cases) EXPECT_EQ(Message(ValidateLarkspireRelayStatsPath(c.path, c.dir)), c.want) << c.path;
}

TEST(RelayFiles, ConfigurationWrittenPrivateAndReadWithItsLimits) {
  RelayDirs d;
  LarkspireRelayConfig config;
  config.profile_dir = d.profile.string();
  config.process_record_path = d.record;
  config.token = std::string(64, 'f');
  auto path = WriteLarkspireRelayConfig(d.processes, config);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(fs::path(*path).filename().string().starts_with(".relay-"));
  EXPECT_EQ(base::ReadFile(*path).value(), R"({"profile_dir":")" + config.profile_dir + R"(","process_record_path":")" +
                                               d.record + R"(","upstreams":null,"proxy_port":0,"token":")" +
                                               config.token + "\"}");
  struct stat st {};
  ::stat(path->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = ReadLarkspireRelayConfig(*path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->token, config.token);
  EXPECT_FALSE(back->upstreams);

  config.upstreams = std::vector<std::string>{"socks5://127.0.0.1:1"};
  config.stats_path = "/x/.relay-1.json.stats";
  config.base_rx = 1000;
  config.base_tx = 50;
  config.network_policy = proxy::NetworkPolicy{proxy::DefaultNetworkSettings(), "", ""};
  const std::string full = jsonutil::Encode(config);
  EXPECT_NE(full.find(R"("upstreams":["socks5://127.0.0.1:1"],"proxy_port":0,"token":")"), std::string::npos);
  EXPECT_NE(full.find(R"("stats_path":"/x/.relay-1.json.stats","base_rx":1000,"base_tx":50,"network_policy":{)"),
            std::string::npos);

  // 65,536 bytes are read (unknown keys ignored), 65,537 refused.
  const fs::path sized = d.processes / ".relay-sized.json";
  auto write_sized = [&](std::size_t size) {
    std::string text = R"({"token":"t","pad":")";
    text += std::string(size - text.size() - 2, 'x') + "\"}";
    std::ofstream(sized, std::ios::trunc) << text;
    ::chmod(sized.c_str(), 0600);
  };
  write_sized(65536);
  EXPECT_TRUE(ReadLarkspireRelayConfig(sized));
  write_sized(65537);
  EXPECT_EQ(ReadLarkspireRelayConfig(sized).error().message(), "Larkspire 代理转发配置过大");
  write_sized(100);
  ::chmod(sized.c_str(), 0640);
  EXPECT_EQ(ReadLarkspireRelayConfig(sized).error().message(), "Larkspire 代理转发配置权限必须为私有");
  ::chmod(sized.c_str(), 0600);
  fs::create_symlink(sized, d.processes / ".relay-link.json");
  EXPECT_EQ(ReadLarkspireRelayConfig(d.processes / ".relay-link.json").error().message(),
            "Larkspire 代理转发配置必须是普通文件");
  EXPECT_EQ(ReadLarkspireRelayConfig(d.processes / ".relay-missing.json").error().message(),
            "Larkspire 代理转发配置必须是普通文件");
  EXPECT_EQ(ReadLarkspireRelayConfig(d.processes / "relay.json").error().message(), "Larkspire 代理转发配置路径无效");
}

TEST(RelayFiles, SnapshotAndReadyFiles) {
  RelayDirs d;
  const std::string config = (d.processes / ".relay-1.json").string();
  const std::string snapshot = config + ".stats";
  ASSERT_FALSE(WriteLarkspireRelayTrafficSnapshot(snapshot, 1000, 50));
  EXPECT_EQ(base::ReadFile(snapshot).value(), "{\"total_rx\":1000,\"total_tx\":50}\n");
  EXPECT_EQ(WriteLarkspireRelayTrafficSnapshot(snapshot, -1, 0).message(), "Larkspire 代理流量快照包含无效计数");
  LarkspireRelayRecord record;
  record.config_path = config;
  auto read = ReadLarkspireRelayTrafficSnapshot(record);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->TotalRx, 1000);
  EXPECT_EQ(read->TotalTx, 50);

  std::ofstream(snapshot, std::ios::trunc) << "{\"total_rx\":-5,\"total_tx\":0}";
  EXPECT_EQ(ReadLarkspireRelayTrafficSnapshot(record).error().message(), "Larkspire 代理流量快照包含无效计数");
  std::ofstream(snapshot, std::ios::trunc) << "nope";
  EXPECT_TRUE(ReadLarkspireRelayTrafficSnapshot(record).error().message().starts_with("读取 Larkspire 代理流量快照: "));
  ::chmod(snapshot.c_str(), 0644);
  EXPECT_EQ(ReadLarkspireRelayTrafficSnapshot(record).error().message(), "Larkspire 代理流量快照必须是私有普通文件");
  ASSERT_FALSE(RemoveLarkspireRelayTrafficSnapshot(record));
  EXPECT_TRUE(ReadLarkspireRelayTrafficSnapshot(record).error().Is(base::ErrNotExist));
  EXPECT_FALSE(RemoveLarkspireRelayTrafficSnapshot(record));

  // The ready file is published once and never replaced.
  const std::string ready = config + ".ready";
  ASSERT_FALSE(WriteLarkspireRelayReady(ready, {7, "7:1:2", "/bin/w", 1080, 2000}));
  EXPECT_EQ(base::ReadFile(ready).value(),
            R"({"pid":7,"identity":"7:1:2","executable":"/bin/w","proxy_port":1080,"control_port":2000})");
  base::Error again = WriteLarkspireRelayReady(ready, {8, "8:1:2", "/bin/w", 1, 2});
  EXPECT_TRUE(again.message().starts_with("link ")) << again.message();
  EXPECT_TRUE(again.Is(base::ErrExist));
  EXPECT_NE(base::ReadFile(ready).value().find("\"pid\":7"), std::string::npos);
  for (const auto& entry : fs::directory_iterator(d.processes)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".relay-ready-"));
    EXPECT_FALSE(entry.path().filename().string().starts_with(".relay-stats-"));
  }

  // Removal: the ready file and the configuration, never the snapshot.
  std::ofstream(config) << "{}";
  ASSERT_FALSE(WriteLarkspireRelayTrafficSnapshot(snapshot, 1, 1));
  EXPECT_FALSE(RemoveLarkspireRelayConfig(""));
  EXPECT_FALSE(RemoveLarkspireRelayConfig(config));
  EXPECT_FALSE(fs::exists(config));
  EXPECT_FALSE(fs::exists(ready));
  EXPECT_TRUE(fs::exists(snapshot));
  EXPECT_FALSE(RemoveLarkspireRelayConfig(config));
  fs::create_directory(ready);
  EXPECT_EQ(RemoveLarkspireRelayConfig(config).message(), "Larkspire 代理转发配置包含非普通文件");
  EXPECT_EQ(RemoveLarkspireRelayConfig("/p/config.json").message(), "Larkspire 代理转发配置路径无效");
}

TEST(RelayFiles, FinalTrafficRule) {
  using S = proxy::TrafficStats;
  struct Case {
    std::optional<S> live, snapshot;
    S want;
  };
  const Case cases[] = {
      {S{100, 100, 5, 5}, S{120, 90}, S{100, 100, 5, 5}},  {S{100, 100, 5, 5}, S{120, 100}, S{120, 100, 0, 0}},
      {S{100, 100, 5, 5}, S{100, 100}, S{100, 100, 0, 0}}, {std::nullopt, S{3, 4}, S{3, 4, 0, 0}},
      {S{1, 2, 3, 4}, std::nullopt, S{1, 2, 3, 4}},        {std::nullopt, std::nullopt, S{}},
  };
  for (const auto& c : cases) {
    S got = LarkspireFinalTraffic(c.live, c.snapshot);
    EXPECT_EQ(std::tie(got.TotalRx, got.TotalTx, got.RateRx, got.RateTx),
              std::tie(c.want.TotalRx, c.want.TotalTx, c.want.RateRx, c.want.RateTx));
  }
  EXPECT_EQ(LarkspireRelayStatsJSON(S{1, 2, 3, 4}), "{\"TotalRx\":1,\"TotalTx\":2,\"RateRx\":3,\"RateTx\":4}\n");
}

}  // namespace
}  // namespace wrenmoor::browser
