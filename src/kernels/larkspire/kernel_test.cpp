#include "kernels/larkspire/kernel.h"

#include <gtest/gtest.h>

#include "chromium/registry.h"

namespace wrenmoor::kernels::larkspire {
namespace {

namespace c = chromium;

c::Version V(std::int64_t major, std::string selected = "", std::string full = "", std::string family = "larkspire") {
  c::Version v;
  v.family = std::move(family);
  v.major = major;
  v.selected_version = std::move(selected);
  v.full_version = std::move(full);
  return v;
}

c::Target T(std::string os, std::int64_t major, std::int64_t date = 0, std::string os_version = "") {
  c::Target t;
  t.kernel = V(major);
  t.kernel.release_date = date;
  t.os = std::move(os);
  if (os_version.empty()) {
    os_version = t.os == "windows"   ? "11"
                 : t.os == "macos"   ? "15"
                 : t.os == "android" ? "14"
                 : t.os == "ios"     ? "18"
                                     : "";
  }
  t.os_version = std::move(os_version);
  return t;
}

std::string Text(const base::Error& err) { return err ? err.message() : "<ok>"; }

TEST(SupportsTest, Rules) {
  struct Case {
    c::Version version;
    bool want;
  } cases[] = {
      {V(146), true},
      {V(139), false},
      {V(140), true},
      {V(146, "", "", "Larkspire"), false},
      {V(146, "146.0.0.0"), false},
      {V(146, "146", "146.0.7680.80"), true},
      {V(146, "147"), false},
      {V(146, "", "146.0.7680"), false},
      {V(146, "146.0.7680.80", "146.0.7680.81"), false},
      {V(146, "146.0.7680.80", "146.0.7680.80"), true},
      {V(146, "", "146.0.0.0"), false},
      {V(146, "", "147.0.1.2"), false},
      {V(4294967296), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Supports(c.version), c.want)
        << c.version.major << " " << c.version.selected_version << " " << c.version.full_version;
  }
  Kernel kernel;
  EXPECT_EQ(kernel.ID(), "larkspire");
  EXPECT_EQ(kernel.DisplayName(), "Larkspire");
}

TEST(TargetTest, SystemTextAndValidation) {
  EXPECT_EQ(*TargetSystem(T("windows", 146)), "Windows 11");
  EXPECT_EQ(*TargetSystem(T("linux", 146)), "Linux");
  EXPECT_EQ(*TargetSystem(T("macos", 146, 0, "all")), "Mac OS X all");
  EXPECT_EQ(Text(TargetSystem(T("Windows", 146)).error()),
            "invalid local fingerprint request: unknown emulated OS \"Windows\"");
  EXPECT_EQ(Text(ValidateTarget(T("macos", 150, 0, "all"))),
            "invalid local fingerprint request: 必须提供明确的操作系统版本");
  EXPECT_EQ(Text(ValidateTarget(T("windows", 139))),
            "invalid local fingerprint request: unsupported Larkspire version or family");
  EXPECT_TRUE(ValidateTarget(T("windows", 139)).Is(c::ErrInvalidFingerprintRequest));
  EXPECT_EQ(Text(ValidateTarget(T("ios", 149, 0, "17"))),
            "invalid local fingerprint request: Larkspire 149 不支持 iOS 17.0.0");
  EXPECT_EQ(Text(ValidateTarget(T("linux", 146))), "<ok>");
  EXPECT_EQ(Text(ValidateTarget(T("ios", 148, 0, "17"))), "<ok>");
  EXPECT_EQ(Text(ValidateTarget(T("macos", 150, 0, "12"))), "<ok>");
  EXPECT_EQ(Text(ValidateTarget(T("macos", 151, 0, "12"))),
            "invalid local fingerprint request: Larkspire 151 不支持 Mac OS X 12.6.0");
  EXPECT_EQ(Text(ValidateTarget(T("windows", 140))), "<ok>");
}

TEST(CapabilitiesTest, FeatureGates) {
  auto offered = [](const c::Target& t, const std::string& feature) {
    auto caps = TargetCapabilities(t);
    EXPECT_TRUE(caps.has_value()) << caps.error().message();
    return caps && caps->features->at(feature).support == "override";
  };
  auto ceiling = [](const c::Target& t) { return TargetCapabilities(t)->max_device_memory_gb; };

  // Release dates 20260421/20260422 and majors 144/145 for the WebRTC proxy.
  EXPECT_FALSE(offered(T("windows", 150, 20260421), "webrtc_proxy_udp"));
  EXPECT_TRUE(offered(T("windows", 150, 20260422), "webrtc_proxy_udp"));
  EXPECT_FALSE(offered(T("windows", 144, 20260422), "webrtc_proxy_udp"));
  EXPECT_TRUE(offered(T("windows", 145, 20260422), "webrtc_proxy_udp"));
  EXPECT_FALSE(offered(T("windows", 150, 0), "webrtc_proxy_udp"));
  EXPECT_EQ(TargetCapabilities(T("windows", 150, 20260422))->features->at("webrtc_proxy_udp").reason,
            "requires a resolved SOCKS5 proxy endpoint");
  EXPECT_EQ(TargetCapabilities(T("windows", 150, 0))->features->at("webrtc_proxy_udp").reason,
            "requires M145 and vendor release 20260422 or later");
  // Mobile APIs: majors 147/148 and dates 20260701/20260702.
  EXPECT_FALSE(offered(T("android", 148, 20260701), "mobile_apis"));
  EXPECT_TRUE(offered(T("android", 148, 20260702), "mobile_apis"));
  EXPECT_FALSE(offered(T("android", 147, 20260702), "mobile_apis"));
  EXPECT_FALSE(offered(T("windows", 150, 20260702), "mobile_apis"));
  EXPECT_TRUE(offered(T("android", 148, 20260701), "mobile"));
  EXPECT_TRUE(offered(T("android", 148, 20260701), "gyroscope"));
  EXPECT_TRUE(offered(T("android", 148, 20260701), "network_information"));
  EXPECT_FALSE(offered(T("android", 148, 20260701), "media_device_counts"));
  EXPECT_TRUE(offered(T("linux", 148), "media_device_counts"));
  EXPECT_FALSE(offered(T("macos", 150), "mobile"));
  EXPECT_EQ(TargetCapabilities(T("macos", 150))->features->at("mobile").reason, "the target uses a desktop identity");
  // Memory ceilings at majors 149/150 and on mobile.
  EXPECT_EQ(ceiling(T("windows", 149)), 8);
  EXPECT_EQ(ceiling(T("windows", 150)), 32);
  EXPECT_EQ(ceiling(T("android", 150)), 8);
  EXPECT_EQ(ceiling(T("ios", 150)), 0);
  auto ios = TargetCapabilities(T("ios", 150));
  EXPECT_EQ(ios->features->at("client_hints").support, "unsupported");
  EXPECT_EQ(ios->features->at("client_hints").reason,
            "the emulated iOS runtime does not expose navigator.userAgentData");
  EXPECT_EQ(ios->features->at("device_memory").reason,
            "the emulated iOS runtime does not expose navigator.deviceMemory");
  EXPECT_EQ(*ios->random_kinds, (std::vector<std::string>{"field", "webgl", "webgl_metadata", "device_info"}));
  EXPECT_EQ(ios->features->size(), 11u);
  EXPECT_FALSE(TargetCapabilities(T("macos", 151, 0, "12")).has_value());
}

TEST(BindingTest, RegistersTheFiveServices) {
  const c::Binding binding = NewBinding();
  ASSERT_NE(binding.kernel, nullptr);
  ASSERT_NE(binding.generator, nullptr);
  ASSERT_NE(binding.validator, nullptr);
  ASSERT_NE(binding.applier, nullptr);
  ASSERT_NE(binding.runtime, nullptr);
  c::Registry registry;
  EXPECT_TRUE(registry.Register(binding).ok());
  // Without installation roots the runtime finds nothing.
  const c::Discovery found = binding.runtime->Discover(std::stop_token());
  EXPECT_TRUE(found.installations.empty());
  EXPECT_TRUE(found.error.ok());
  EXPECT_EQ(binding.kernel->ID(), "larkspire");
  EXPECT_EQ(binding.generator->UAChoices().front(), 153);
  EXPECT_EQ(binding.generator->UAChoices().size(), 14u);
}

}  // namespace
}  // namespace wrenmoor::kernels::larkspire
