#include "proxy/adblock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/testing/command.h"
#include "base/testing/temp_dir.h"
#include "base/testing/test_ca.h"
#include "proxy/runtime.h"
#include "proxy/testing/http_server.h"
#include "proxy/testing/peers.h"

namespace wrenmoor::proxy {
namespace {

namespace fs = std::filesystem;
using testing::Reply;
using testing::Request;
using testing::TestHttpServer;

constexpr std::string_view kList =
    "! Title: Test DNS filter\n"
    "||ads.example^\n"
    "@@||good.ads.example^\n"
    "/^metrics[0-9]+\\.example$/\n"
    "||third.example^$third-party\n"
    "example.org##.banner\n"
    "0.0.0.0 hosts.example\n";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> RuleSetFiles(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".srs") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class AdBlockCache : public ::testing::Test {
 protected:
  AdBlockCache() {
    server_.Handle("/list", [this](const Request& request) {
      std::lock_guard lock(mutex_);
      user_agents_.push_back(request.Header("User-Agent"));
      return Reply{status_, {}, body_};
    });
  }
  void Serve(std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
    status_ = status;
  }
  base::Result<AdBlockStatus> Update() { return UpdateAdBlockFilter(base::Context::Background(), data_.path(), url_); }
  fs::path Dir() const { return AdBlockDir(data_.path(), url_); }

  base::testing::TempDir data_;
  TestHttpServer server_;
  std::string url_ = server_.Url("/list");
  std::mutex mutex_;
  std::string body_{kList};
  int status_ = 200;
  std::vector<std::string> user_agents_;
};

TEST_F(AdBlockCache, UpdateWritesTheRuleSetAndManifest) {
  auto none = CachedAdBlockFilter(data_.path(), url_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->status.Ready);
  EXPECT_TRUE(none->rule_set_path.empty());

  auto updated = Update();
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_TRUE(updated->Ready);
  EXPECT_EQ(updated->RuleCount, 4);  // suffix, exception, expression, hosts name
  EXPECT_EQ(user_agents_, std::vector<std::string>{"Wrenmoor/AdGuard-DNS-Filter"});

  struct stat st {};
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto files = RuleSetFiles(Dir());
  ASSERT_EQ(files.size(), 1u);
  std::string manifest = ReadText(Dir() / "manifest.json");
  std::string time = base::FormatRFC3339Nano(updated->UpdatedAt);
  EXPECT_TRUE(time.ends_with("Z"));
  EXPECT_EQ(manifest,
            "{\"ready\":true,\"rule_count\":4,\"updated_at\":\"" + time + "\",\"file\":\"" + files[0] + "\"}");

  auto cached = CachedAdBlockFilter(data_.path(), url_);
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_TRUE(cached->status.Ready);
  EXPECT_EQ(cached->status.RuleCount, 4);
  EXPECT_EQ(cached->status.UpdatedAt, updated->UpdatedAt);
  EXPECT_EQ(cached->rule_set_path, Dir() / files[0]);

  // Another spelling of the URL is another cache.
  auto other = CachedAdBlockFilter(data_.path(), url_ + "/");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->status.Ready);
  EXPECT_NE(AdBlockDir(data_.path(), url_), AdBlockDir(data_.path(), url_ + "/"));
}

TEST_F(AdBlockCache, CachedFilterChecksTheManifestAndItsFile) {
  ASSERT_TRUE(Update());
  auto file = RuleSetFiles(Dir()).at(0);
  const std::string manifest = ReadText(Dir() / "manifest.json");
  auto write_manifest = [&](const std::string& text) { std::ofstream(Dir() / "manifest.json") << text; };
  auto with_file = [&](const std::string& name) {
    std::string text = manifest;
    text.replace(text.find(file), file.size(), name);
    return text;
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;  // empty: not ready without error
  } cases[] = {
      {"deleted file", [&] { fs::rename(Dir() / file, Dir() / "moved"); }, ""},
      {"short name", [&] { write_manifest(with_file("x.srs")); }, "广告规则缓存文件名无效，请重新更新规则"},
      {"no suffix", [&] { write_manifest(with_file(file.substr(0, 64))); }, "广告规则缓存文件名无效，请重新更新规则"},
      {"damaged", [&] { write_manifest("{\"ready\":tr"); }, "广告规则缓存已损坏，请重新更新规则"},
      {"empty file", [&] { std::ofstream(Dir() / file, std::ios::trunc); }, "广告规则缓存文件无效，请重新更新规则"},
      {"symbolic link",
       [&] {
         fs::rename(Dir() / file, Dir() / "moved");
         fs::create_symlink(Dir() / "moved", Dir() / file);
       },
       "广告规则缓存文件无效，请重新更新规则"},
      {"upper-case digits",
       [&] {
         std::string upper = file;
         for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         upper.replace(64, 4, ".srs");
         fs::rename(Dir() / file, Dir() / upper);
         write_manifest(with_file(upper));
       },
       "ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Update());
    file = RuleSetFiles(Dir()).at(0);
    c.arrange();
    auto cached = CachedAdBlockFilter(data_.path(), url_);
    if (c.error == "ready") {
      ASSERT_TRUE(cached);
      EXPECT_TRUE(cached->status.Ready);
    } else if (c.error.empty()) {
      ASSERT_TRUE(cached) << cached.error().message();
      EXPECT_FALSE(cached->status.Ready);
      EXPECT_TRUE(cached->rule_set_path.empty());
    } else {
      ASSERT_FALSE(cached);
      EXPECT_EQ(cached.error().message(), c.error);
    }
    fs::remove_all(Dir());
  }
}

TEST_F(AdBlockCache, DownloadLimitsAndFailures) {
  std::string exact = "||ads.example^\n";
  exact += std::string(kAdBlockMaxBytes - exact.size() - 1, '!') + "\n";
  ASSERT_EQ(exact.size(), kAdBlockMaxBytes);
  Serve(exact);
  auto accepted = Update();
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->RuleCount, 1);

  Serve(exact + "!");
  auto too_long = Update();
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "广告规则下载不完整或超过 16 MB");

  Serve("example.org##.banner\n##.ad\n");
  auto cosmetic = Update();
  ASSERT_FALSE(cosmetic);
  EXPECT_EQ(cosmetic.error().message(), "规则内容为空或不是受支持的 AdGuard DNS Filter");
  auto kept = CachedAdBlockFilter(data_.path(), url_);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->status.Ready);
  EXPECT_EQ(kept->status.RuleCount, 1);

  Serve("", 404);
  auto missing = Update();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "广告规则下载失败：HTTP 404");

  testing::SilentListener silent;
  auto unreachable =
      UpdateAdBlockFilter(base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200)),
                          data_.path(), "http://127.0.0.1:" + std::to_string(silent.port()) + "/");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "广告规则下载失败，请检查网络或规则地址");

  for (std::string bad : {"ftp://example.org/list", "http://user@example.org/list", "/list"}) {
    auto refused = UpdateAdBlockFilter(base::Context::Background(), data_.path(), bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), ValidateFilterURL(bad).message());
  }
}

TEST_F(AdBlockCache, UpdatesKeepTheCurrentAndThePreviousRuleSet) {
  auto first = Update();
  ASSERT_TRUE(first);
  auto first_files = RuleSetFiles(Dir());
  auto again = Update();
  ASSERT_TRUE(again);
  EXPECT_EQ(RuleSetFiles(Dir()), first_files);  // an unchanged list gives the same file
  EXPECT_GE(again->UpdatedAt, first->UpdatedAt);

  Serve(std::string(kList) + "||second.example^\n");
  ASSERT_TRUE(Update());
  Serve(std::string(kList) + "||third.example^\n");
  ASSERT_TRUE(Update());
  auto files = RuleSetFiles(Dir());
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(std::count(files.begin(), files.end(), first_files[0]), 0);
  for (const auto& entry : fs::directory_iterator(Dir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".filter-")) << entry.path();
  }
}

TEST_F(AdBlockCache, FailureBetweenTheRenamesLeavesTheLastStateUsable) {
  ASSERT_TRUE(Update());
  auto before = CachedAdBlockFilter(data_.path(), url_);
  ASSERT_TRUE(before);
  Serve(std::string(kList) + "||second.example^\n");
  detail::before_manifest_write = [] { return base::Error::New("interrupted"); };
  auto failed = Update();
  detail::before_manifest_write = nullptr;
  ASSERT_FALSE(failed);
  auto after = CachedAdBlockFilter(data_.path(), url_);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(after->status.Ready);
  EXPECT_EQ(after->rule_set_path, before->rule_set_path);
  EXPECT_EQ(after->status.UpdatedAt, before->status.UpdatedAt);
  EXPECT_EQ(RuleSetFiles(Dir()).size(), 2u);  // the new one, named by no manifest yet
}

// curl's exit code and output through the SOCKS5 endpoint.
std::pair<int, std::string> Curl(const std::string& arguments) {
  auto out = base::testing::RunCommand("curl -s -S --max-time 10 " + arguments + " 2>&1");
  return {out.exit_code(), std::move(out.text)};
}

TEST_F(AdBlockCache, TheEngineRefusesListedDomainsByNameSniAndHost) {
  ASSERT_TRUE(Update());
  auto cached = CachedAdBlockFilter(data_.path(), url_);
  ASSERT_TRUE(cached);

  auto certificates = base::testing::MakeTestCertificates(data_.path());
  TestHttpServer web;
  TestHttpServer plain80({nullptr, 0, "127.0.0.80", 80});
  TestHttpServer tls443({&certificates, 0, "127.0.0.81", 443});
  for (auto* server : {&web, &plain80, &tls443}) {
    server->Handle("/ok", [](const Request&) { return Reply{200, {}, "passed"}; });
  }
  engine::testing::Dnsmasq dns;
  std::string error;
  ASSERT_TRUE(dns.Start({{"ads.example", "127.0.0.1"}}, {"nx.example"}, &error)) << error;

  NetworkPolicy policy;
  policy.Settings.DNSMode = "udp";
  policy.Settings.DNSAddress = dns.address();
  policy.Settings.DNSStrategy = "ipv4_only";
  policy.Settings.AdBlockEnabled = true;
  policy.Settings.AdBlockURL = url_;
  policy.RuleSetPath = cached->rule_set_path.string();
  const NetworkPolicy* policies[] = {&policy};
  auto runtime = Runtime::New({}, "127.0.0.1:0", policies);
  ASSERT_TRUE(runtime) << runtime.error().message();
  std::string socks = (*runtime)->Address();
  std::string port = std::to_string(web.port());

  struct Case {
    std::string name;
    std::string arguments;
    bool passes;
  } cases[] = {
      {"listed name", "--socks5-hostname " + socks + " http://ads.example:" + port + "/ok", false},
      {"listed subdomain", "--socks5-hostname " + socks + " http://x.ads.example:" + port + "/ok", false},
      {"excepted name", "--socks5-hostname " + socks + " http://good.ads.example:" + port + "/ok", true},
      {"listed Host", "--socks5 " + socks + " -H 'Host: ads.example' http://127.0.0.80/ok", false},
      {"excepted Host", "--socks5 " + socks + " -H 'Host: good.ads.example' http://127.0.0.80/ok", true},
      {"listed SNI", "-k --socks5 " + socks + " --resolve ads.example:443:127.0.0.81 https://ads.example/ok", false},
      {"excepted SNI",
       "-k --socks5 " + socks + " --resolve good.ads.example:443:127.0.0.81 https://good.ads.example/ok", true},
  };
  for (const auto& c : cases) {
    auto [code, output] = Curl(c.arguments);
    if (c.passes) {
      EXPECT_EQ(code, 0) << c.name << ": " << output;
      EXPECT_EQ(output, "passed") << c.name;
    } else {
      EXPECT_NE(code, 0) << c.name << ": " << output;
      EXPECT_EQ(output.find("passed"), std::string::npos) << c.name;
    }
  }
  EXPECT_EQ(plain80.Requests().size(), 1u);
  EXPECT_EQ(tls443.Requests().size(), 1u);
}

}  // namespace
}  // namespace wrenmoor::proxy
