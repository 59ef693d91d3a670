#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "db/profiles.h"
#include "db/proxies.h"
#include "services/browser_service.h"
#include "services/services_testutil.h"

namespace wrenmoor::services {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProfileConfigExportTest : public testing::ServiceTest {
 protected:
  ProfileConfigExportTest() {
    db::Proxy first{.Name = "first", .Protocol = "socks5", .Host = "10.0.0.1", .Port = 1080};
    EXPECT_TRUE(db::Proxies(*db_).CreateProxy(first).ok());
    db::Proxy saved{.Name = "exit",
                    .Protocol = "http",
                    .Host = "10.0.0.2",
                    .Port = 3128,
                    .Username = "u",
                    .Password = "p<&>",
                    .UpstreamProxyID = first.ID};
    EXPECT_TRUE(db::Proxies(*db_).CreateProxy(saved).ok());
    profile_ = db::Profile{.name = "shop",
                           .kernel_family = "larkspire",
                           .proxy_id = saved.ID,
                           .cookies = "a=b",
                           .open_urls = std::vector<std::string>{"https://shop.example/"},
                           .proxy = db::ProxyEndpoint{{R"({"ip_channel":"geolite2","scheme":"direct"})"}},
                           .notes = "z"};
    EXPECT_TRUE(db::Profiles(*db_).CreateProfile(profile_).ok());
  }

  db::Profile profile_;
};

TEST_F(ProfileConfigExportTest, Text) {
  auto text = service_->GetProfileConfigurationExport(profile_.id);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // The saved proxy with its chain inline, members in key order, no status,
  // times or device details.
  EXPECT_EQ(*text, R"({
  "cookies": "a=b",
  "display_id": 1,
  "extension_group_id": null,
  "extension_ids": [],
  "fingerprint": {},
  "group_id": null,
  "id": ")" + profile_.id +
                       R"(",
  "kernel_family": "larkspire",
  "kernel_settings": {},
  "launch_args": [],
  "name": "shop",
  "notes": "z",
  "open_urls": [
    "https://shop.example/"
  ],
  "platform": "",
  "proxy": {
    "scheme": "http",
    "host": "10.0.0.2",
    "port": 3128,
    "username": "u",
    "password": "p\u003c\u0026\u003e",
    "ip_channel": "geolite2",
    "upstreams": [
      {
        "scheme": "socks5",
        "host": "10.0.0.1",
        "port": 1080
      }
    ]
  },
  "proxy_id": null,
  "tags": null
}
)");
  EXPECT_EQ(service_->GetProfileConfigurationExport("absent").error().message(), "not found");
}

TEST_F(ProfileConfigExportTest, Destinations) {
  const fs::path out = root_ / "out";
  fs::create_directories(out / "taken");
  fs::create_symlink(out / "elsewhere", out / "link.json");
  fs::create_directory_symlink(data_, root_ / "data-link");
  ASSERT_EQ(::mkfifo((out / "fifo").c_str(), 0600), 0);
  const std::string kNotRegular = "配置目标必须是普通文件，不能是目录或符号链接";
  const std::string kInsideData = "配置不能保存到应用数据目录内，请选择其他位置";
  struct Case {
    fs::path destination;
    std::string message;
  } cases[] = {
      {" ", "请选择配置保存位置"},
      {data_ / "p.json", kInsideData},
      {data_ / "profiles", kInsideData},
      {root_ / "data-link" / "p.json", kInsideData},
      {out / "taken", kNotRegular},
      {out / "link.json", kNotRegular},
      {out / "fifo", kNotRegular},
      {out / "missing" / "p.json",
       "配置保存目录不可用：realpath " + (out / "missing").string() + ": no such file or directory"},
      {"/", "配置保存文件名无效"},
      {"absent", "not found"},
  };
  const auto before = testing::TreeSnapshot(out);
  for (const auto& c : cases) {
    const std::string id = c.destination == "absent" ? "absent" : profile_.id;
    const fs::path destination = c.destination == "absent" ? out / "p.json" : c.destination;
    EXPECT_EQ(service_->ExportProfileConfiguration(id, destination.string()).error().message(), c.message)
        << c.destination;
  }
  EXPECT_EQ(testing::TreeSnapshot(out), before);

  // A second export replaces the first whole; nothing else is left beside it.
  const fs::path file = out / "p.json";
  std::ofstream(file) << "old content that is longer than nothing";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  for (int round = 0; round < 2; ++round) {
    auto written = service_->ExportProfileConfiguration(profile_.id, (root_ / "out/./p.json").string());
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(*written, file.string());
    EXPECT_EQ(ReadAll(file), service_->GetProfileConfigurationExport(profile_.id).value());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  fs::remove(file);
  EXPECT_EQ(testing::TreeSnapshot(out), before);
}

}  // namespace
}  // namespace wrenmoor::services
