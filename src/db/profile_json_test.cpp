#include "db/profile_json.h"

#include <gtest/gtest.h>

#include "jsonutil/clone.h"

namespace wrenmoor::db {
namespace {

Profile Sample() {
  Profile p;
  p.id = "3f0c2a3e-1b7d-4c55-9a8e-2f5d6c7b8a90";
  p.display_id = 7;
  p.name = "A <b>";
  p.kernel_family = "larkspire";
  p.group_id = "g";
  p.extension_ids = std::vector<std::string>{};
  p.fingerprint.json = R"({"z": 1, "a": "x"})";
  p.launch_args = std::vector<std::string>{"--x"};
  p.status = "stopped";
  p.created_at = base::Time::Date(2024, 5, 1, 10, 20, 30);
  p.updated_at = base::Time::Date(2024, 5, 1, 10, 20, 30, 500000000);
  return p;
}

TEST(ProfileJSON, KeysInOrderAbsentValuesLeftOutOrNull) {
  EXPECT_EQ(jsonutil::Encode(Sample()),
            R"({"id":"3f0c2a3e-1b7d-4c55-9a8e-2f5d6c7b8a90","display_id":7,"name":"A \u003cb\u003e",)"
            R"("kernel_family":"larkspire","group_id":"g","proxy_id":null,"extension_group_id":null,)"
            R"("extension_ids":[],"fingerprint":{"z":1,"a":"x"},"kernel_settings":{},"cookies":"",)"
            R"("open_urls":null,"tags":null,"platform":"","launch_args":["--x"],"notes":"","status":"stopped",)"
            R"("created_at":"2024-05-01T10:20:30Z","updated_at":"2024-05-01T10:20:30.5Z"})");

  Profile with = Sample();
  with.device_details = DeviceDetails{{R"({"model":"m"})"}};
  with.proxy = ProxyEndpoint{{R"({"host":"h"})"}};
  std::string text = jsonutil::Encode(with);
  EXPECT_NE(text.find(R"("display_id":7,"device_details":{"model":"m"},"name")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("platform":"","proxy":{"host":"h"},"launch_args")"), std::string::npos) << text;
}

TEST(ProfileJSON, DecodesWhatItEncodes) {
  Profile p = Sample();
  p.proxy = ProxyEndpoint{{R"({"host":"h","port":1})"}};
  p.tags = std::vector<std::string>{"a"};
  auto back = jsonutil::Decode<Profile>(jsonutil::Encode(p));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->fingerprint.json, R"({"a":"x","z":1})");
  p.fingerprint = back->fingerprint;
  EXPECT_EQ(*back, p);

  auto bad = jsonutil::Decode<Profile>(R"({"fingerprint":[1]})");
  EXPECT_FALSE(bad.has_value());
}

TEST(ProfileJSON, CloneIsDeep) {
  Profile p = Sample();
  p.tags = std::vector<std::string>{"a"};
  p.proxy = ProxyEndpoint{{R"({"host":"h"})"}};
  Profile copy = jsonutil::Clone(p);
  copy.tags->push_back("b");
  EXPECT_EQ(p.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(copy.proxy, p.proxy);
  EXPECT_EQ(copy.launch_args, p.launch_args);
  EXPECT_EQ(copy.created_at, p.created_at);
}

TEST(ProfileJSON, ExtensionGroupCarriesItsExtensions) {
  ExtensionGroup g;
  g.id = "g";
  g.name = "n";
  g.browser_type = "larkspire";
  Extension e;
  e.id = "e";
  e.manifest_version = 3;
  g.extensions = {e};
  EXPECT_EQ(jsonutil::Encode(g),
            R"({"id":"g","name":"n","browser_type":"larkspire","extensions":[{"id":"e","name":"","version":"",)"
            R"("description":"","author":"","homepage_url":"","path":"","icon_path":"","browser_type":"",)"
            R"("manifest_version":3,"install_source":"","source_id":"","created_at":"0001-01-01T00:00:00Z"}],)"
            R"("created_at":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace wrenmoor::db
