#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chromium/launch.h"
#include "fingerprint/larkspire/generator.h"
#include "fingerprint/larkspire/generator_state.h"
#include "fingerprint/larkspire/generator_testutil.h"

namespace wrenmoor::fingerprint::larkspire {
namespace {

using testing::Message;
using testing::Refusal;
using testing::Req;
using testing::With;

constexpr std::string_view kWindows11 = R"({"kernel_version":"146","system_version":"Windows 11","seed":"r"})";
constexpr std::string_view kMacPinned =
    R"({"kernel_version":"151","system_version":"Mac OS X 15","seed":"r","generation_profile":"mac-mini-m2-modern"})";

TEST(RandomFieldTest, ValueEqualsGenerated) {
  auto field = RandomField(With(kWindows11, R"({"field":" audio_id "})"));
  ASSERT_TRUE(field.has_value()) << field.error().message();
  auto generated = Generate(Req(kWindows11));
  EXPECT_EQ((*field)["field"], "audio_id");
  EXPECT_EQ((*field)["value"], (*generated)["fingerprint"]["audio_id"]);
  EXPECT_EQ((*field)["generation_profile"], (*generated)["generation_profile"]);
  EXPECT_EQ(Refusal(RandomField(With(kWindows11, R"({"field":"screen"})"))), "不支持的指纹字段 \"screen\"");
  EXPECT_EQ(Refusal(RandomField(Req(kWindows11))), "field 必填");
  EXPECT_EQ(Refusal(RandomField(
                Req(R"({"kernel_version":"146","system_version":"iOS 18","seed":"r","field":"device_memory"})"))),
            "iOS 不提供 navigator.deviceMemory，不能生成 device_memory");
}

TEST(RandomWebGLTest, VendorsAndPins) {
  auto generated = Generate(Req(kWindows11));
  const std::string vendor = (*generated)["fingerprint"]["webgl"]["unmasked_vendor"];
  auto free = RandomWebGL(With(kWindows11, R"({"system":"Windows","unmasked_vendor":")" + vendor + R"("})"));
  ASSERT_TRUE(free.has_value()) << free.error().message();
  EXPECT_EQ((*free)["generation_profile"], "explicit-webgl");
  EXPECT_EQ((*free)["webgl"]["unmasked_vendor"], vendor);

  const std::string pinned_request = R"j({"system":"Mac OS X","unmasked_vendor":"Google Inc. (Apple)"})j";
  auto pinned = RandomWebGL(With(kMacPinned, pinned_request));
  ASSERT_TRUE(pinned.has_value()) << pinned.error().message();
  EXPECT_EQ((*pinned)["generation_profile"], "mac-mini-m2-modern");
  EXPECT_EQ((*pinned)["webgl"]["unmasked_renderer"],
            GPUOf(*TheCatalog().FindHardware("mac-mini-m2-modern")).unmasked_renderer);
  const std::string own = (*pinned)["webgl"]["unmasked_renderer"];
  EXPECT_EQ(Refusal(RandomWebGL(With(
                kMacPinned, R"j({"system":"Mac OS X","unmasked_vendor":"Google Inc. (Apple)","exclude_renderer":")j" +
                                own + R"("})"))),
            "该 WebGL 厂商没有其他可用的渲染器预设");

  EXPECT_EQ(Refusal(RandomWebGL(With(kMacPinned, R"({"system":"Windows","unmasked_vendor":"x"})"))),
            "WebGL 系统 Windows 必须与操作系统 Mac OS X 一致");
  EXPECT_EQ(Refusal(RandomWebGL(With(kWindows11, R"({"system":"Windows","unmasked_vendor":"Apple Inc."})"))),
            "没有支持的 WebGL 厂商组合：Windows / Apple Inc.");
}

TEST(RandomWebGLMetadataTest, NeedsAPinnedTemplate) {
  EXPECT_EQ(Refusal(RandomWebGLMetadata(With(kWindows11, R"({"availability_only":true})"))),
            "单独更换 WebGL 前需要已保存的硬件模板");
  EXPECT_EQ(Refusal(RandomWebGLMetadata(With(kMacPinned, R"({"availability_only":"yes"})"))),
            "availability_only 必须为布尔值");
  const std::string own = GPUOf(*TheCatalog().FindHardware("mac-mini-m2-modern")).unmasked_renderer;
  auto availability =
      RandomWebGLMetadata(With(kMacPinned, R"({"availability_only":true,"exclude_renderer":")" + own + R"("})"));
  ASSERT_TRUE(availability.has_value()) << availability.error().message();
  EXPECT_EQ((*availability)["available"], (*availability)["alternative_count"].get<int>() > 0);
  EXPECT_TRUE(availability->contains("device_details"));
  EXPECT_FALSE(availability->contains("generation_seed"));
  auto same = RandomWebGLMetadata(Req(kMacPinned));
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_EQ((*same)["webgl"]["unmasked_renderer"], own);
  EXPECT_TRUE(same->contains("generation_webgl_override"));
}

TEST(RandomDeviceInfoTest, RetryRefusalAndIOS) {
  EXPECT_EQ(Refusal(RandomDeviceInfo(Req(kWindows11))), "单独更换设备信息前需要已保存的硬件模板");
  const std::string windows_pinned =
      R"({"kernel_version":"150","system_version":"Windows 11","seed":"r","generation_profile":"windows-gtx1650"})";
  auto first = RandomDeviceInfo(Req(windows_pinned));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_FALSE(first->contains("generation_gpu_source"));
  const FlatMap& info = (*first)["device_info"];
  EXPECT_EQ(info["device_memory"], (*first)["generation_device_override"]["device_memory"]);
  EXPECT_EQ(info["device_memory"], "16");
  // A different current capacity is always left.
  FlatMap current = {{"hardware_concurrency", info["hardware_concurrency"]},
                     {"device_memory", info["device_memory"]},
                     {"device_name", info["device_name"]},
                     {"mac_address", info["mac_address"]}};
  auto second = RandomDeviceInfo(With(windows_pinned, FlatMap{{"current_device_info", current}}.dump()));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_NE((*second)["device_info"]["device_memory"], info["device_memory"]);

  // The only capacity of a template: the same seed gives the same name and
  // address, so the answer would change nothing.
  const std::string single_capacity(kMacPinned);
  auto only = RandomDeviceInfo(Req(single_capacity));
  ASSERT_TRUE(only.has_value()) << only.error().message();
  FlatMap unchanged = {{"current_device_info", (*only)["device_info"]}};
  EXPECT_EQ(Refusal(RandomDeviceInfo(With(single_capacity, unchanged.dump()))), "此次设备信息与当前配置相同，请重试");
  FlatMap fresh = unchanged;
  fresh["seed"] = "another";
  EXPECT_TRUE(RandomDeviceInfo(With(single_capacity, fresh.dump())).has_value());

  auto ios = RandomDeviceInfo(
      Req(R"({"kernel_version":"146","system_version":"iOS 18","seed":"r","generation_profile":"iphone-15-pro"})"));
  ASSERT_TRUE(ios.has_value()) << ios.error().message();
  EXPECT_EQ(ios->dump().find("device_memory"), std::string::npos) << ios->dump();

  for (std::string_view bad : {"0", "-4", "2.5", "\"x\""}) {
    const std::string extra = R"({"current_device_info":{"hardware_concurrency":)" + std::string(bad) + "}}";
    EXPECT_EQ(Refusal(RandomDeviceInfo(With(kMacPinned, extra))),
              "current_device_info.hardware_concurrency 必须为正整数")
        << bad;
  }
  EXPECT_TRUE(RandomDeviceInfo(With(kMacPinned, R"({"current_device_info":{"hardware_concurrency":"8"}})")));
  EXPECT_EQ(Refusal(RandomDeviceInfo(With(kMacPinned, R"({"current_device_info":[]})"))),
            "current_device_info 必须为设备信息对象");
  EXPECT_EQ(Refusal(RandomDeviceInfo(With(kMacPinned, R"({"current_device_info":{"device_name":1}})"))),
            "current_device_info.device_name 必须为字符串");
}

TEST(QueriesTest, VersionsAndVendors) {
  const auto versions = UAVersions();
  ASSERT_EQ(versions.size(), 14u);
  EXPECT_EQ(versions.front(), "153");
  EXPECT_EQ(versions.back(), "140");
  const auto& vendors = WebGLVendors();
  ASSERT_FALSE(vendors.empty());
  EXPECT_EQ(&vendors, &WebGLVendors());
  bool mac = false;
  for (std::size_t i = 0; i < vendors.size(); ++i) {
    mac = mac || vendors[i]["system"] == "Mac OS X";
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(vendors[i], vendors[j]);
  }
  EXPECT_TRUE(mac);
}

}  // namespace
}  // namespace wrenmoor::fingerprint::larkspire
