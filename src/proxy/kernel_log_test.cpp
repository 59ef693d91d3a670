#include "proxy/kernel_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy {
namespace {

using engine::LogLevel;

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(KernelLog, RedactsLevelsAndCaps) {
  engine::testing::TempDir dir;
  Node node{"",
            "ssh",
            "h",
            22,
            "admin",
            "ab",
            R"({"private_key":["-----BEGIN KEY-----","c2VjcmV0a2V5"],"tls":{"uuid":"uuid-value-1"}})"};
  auto writer = KernelLogWriter::New(dir.path() / "logs" / "kernel.log", "warn", std::span(&node, 1));
  ASSERT_TRUE(writer) << writer.error().message();
  struct Case {
    std::string in, out;
  };
  for (const auto& c :
       std::vector<Case>{{"user admin and adminx", "user [REDACTED_SECRET] and [REDACTED_SECRET]x"},
                         {"pw ab, cab, ab", "pw [REDACTED_SECRET], cab, [REDACTED_SECRET]"},
                         {"key c2VjcmV0a2V5 line -----BEGIN KEY-----", "key [REDACTED_SECRET] line [REDACTED_SECRET]"},
                         {"id uuid-value-1", "id [REDACTED_SECRET]"},
                         {R"(config password:  "x y")", "config password=[REDACTED_SECRET]"},
                         {"via socks5://u:p@1.2.3.4:1080 ok", "via socks5://[REDACTED_SECRET]@1.2.3.4:1080 ok"}}) {
    EXPECT_EQ((*writer)->Redact(c.in), c.out) << c.in;
  }
  EXPECT_EQ((*writer)->Redact(std::string(20000, 'z')), std::string(16384, 'z') + " [truncated]");
  for (int level = 0; level <= 6; ++level) (*writer)->WriteMessage(static_cast<LogLevel>(level), "line");
  EXPECT_EQ(Slurp(dir.path() / "logs" / "kernel.log"), "line\nline\nline\nline\n");
  ASSERT_FALSE((*writer)->Close());
  (*writer)->WriteMessage(LogLevel::kError, "dropped");
  EXPECT_EQ(Slurp(dir.path() / "logs" / "kernel.log"), "line\nline\nline\nline\n");
}

TEST(KernelLog, RedactsEveryCredentialFormWithoutKnowingTheNodes) {
  engine::testing::TempDir dir;
  auto writer = KernelLogWriter::New(dir.path() / "kernel.log", "warn", {});
  ASSERT_TRUE(writer) << writer.error().message();
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"http: Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig", "http: Authorization=[REDACTED_SECRET]"},
           {"Proxy-Authorization: Basic dXNlcjpwYXNz\r\n", "Proxy-Authorization=[REDACTED_SECRET]\r\n"},
           {"sent bearer abc123 to upstream", "sent bearer [REDACTED_SECRET] to upstream"},
           {"header Basic dXNlcjpwYXNz=", "header Basic [REDACTED_SECRET]"},
           {"basic auth failed", "basic auth failed"},
           {"passwd=hunter2; retry", "passwd=[REDACTED_SECRET]; retry"},
           {R"(outbound {"type":"trojan","password":"p4ss","server":"h"})",
            R"(outbound {"type":"trojan","password"=[REDACTED_SECRET],"server":"h"})"},
           {R"(wireguard {'private_key': 'aGVsbG8=', "pre_shared_key":"cHNr"})",
            R"(wireguard {'private_key'=[REDACTED_SECRET], "pre_shared_key"=[REDACTED_SECRET]})"},
           {"hysteria2 auth_str=s3 obfs-password=x",
            "hysteria2 auth_str=[REDACTED_SECRET] obfs-password=[REDACTED_SECRET]"},
           {"vless user 0b8f2d2e-8f39-4c2b-9a53-3d3c8E1F2A10 rejected", "vless user [REDACTED_SECRET] rejected"},
           {"fetch https://h/sub?key=abc123&x=1#f", "fetch https://h/sub?key=[REDACTED_SECRET]&x=1#f"},
           {"fetch https://h/s?x=1&token=abc&y=2", "fetch https://h/s?x=1&token=[REDACTED_SECRET]"},
           {"dial wss://user:pw@h:443/ws?auth=t0k", "dial wss://[REDACTED_SECRET]@h:443/ws?auth=[REDACTED_SECRET]"},
           {"connection to 10.0.0.1:443 closed", "connection to 10.0.0.1:443 closed"},
       }) {
    EXPECT_EQ((*writer)->Redact(c.in), c.out) << c.in;
  }
}

TEST(KernelLog, RotatesAtFiveMebibytes) {
  engine::testing::TempDir dir;
  auto path = dir.path() / "kernel.log";
  std::ofstream(path) << std::string(5242800, 'a');
  std::ofstream(path.string() + ".1") << "one";
  std::ofstream(path.string() + ".2") << "two";
  std::ofstream(path.string() + ".3") << "three";
  auto writer = KernelLogWriter::New(path, "warn", {});
  ASSERT_TRUE(writer);
  (*writer)->WriteMessage(LogLevel::kWarn, std::string(99, 'b'));
  EXPECT_EQ(Slurp(path), std::string(99, 'b') + "\n");
  EXPECT_EQ(Slurp(path.string() + ".1").size(), 5242800u);
  EXPECT_EQ(Slurp(path.string() + ".2"), "one");
  EXPECT_EQ(Slurp(path.string() + ".3"), "two");
}

TEST(KernelLog, RefusesLinksAndBadArguments) {
  engine::testing::TempDir dir;
  auto target = dir.path() / "target";
  std::ofstream(target) << "";
  ASSERT_EQ(::symlink(target.c_str(), (dir.path() / "kernel.log").c_str()), 0);
  auto linked = KernelLogWriter::New(dir.path() / "kernel.log", "warn", {});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "内核日志路径不是普通文件");
  EXPECT_EQ(KernelLogWriter::New("relative.log", "warn", {}).error().message(), "内核日志保存路径无效");
  EXPECT_EQ(KernelLogWriter::New(dir.path() / "k.log", "WARN", {}).error().message(), "内核日志级别无效");
}

TEST(KernelLog, LinesFromManyThreadsNeverInterleave) {
  engine::testing::TempDir dir;
  auto path = dir.path() / "kernel.log";
  auto writer = KernelLogWriter::New(path, "warn", {});
  ASSERT_TRUE(writer);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        (*writer)->WriteMessage(LogLevel::kWarn, std::string(500, static_cast<char>('a' + t)));
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(Slurp(path));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line, std::string(500, line[0]));
    ++count;
  }
  EXPECT_EQ(count, 1600);
}

}  // namespace
}  // namespace wrenmoor::proxy
