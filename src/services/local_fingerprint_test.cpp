#include "services/local_fingerprint.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <random>

#include "jsonutil/record.h"
#include "kernels/larkspire/generator.h"
#include "kernels/larkspire/kernel.h"

namespace wrenmoor::services {
namespace {

namespace c = chromium;

// The family's generator, remembering what it was asked.
class RecordingGenerator final : public c::Generator {
 public:
  base::Result<std::optional<c::DeviceDetails>> DeviceDetails(const c::Fingerprint& fp) const override {
    return real_.DeviceDetails(fp);
  }
  base::Result<c::Fingerprint> Generate(const c::GenerateRequest& request) const override {
    requests.push_back(request);
    return real_.Generate(request);
  }
  base::Result<c::RandomResult> Random(const c::RandomRequest& request) const override { return real_.Random(request); }
  std::vector<std::int64_t> UAChoices() const override { return real_.UAChoices(); }
  std::vector<c::WebGLVendor> WebGLVendors() const override { return real_.WebGLVendors(); }
  mutable std::vector<c::GenerateRequest> requests;

 private:
  kernels::larkspire::Generator real_;
};

class RefreshTest : public ::testing::Test {
 protected:
  RefreshTest() : binding_(kernels::larkspire::NewBinding()) { binding_.generator = generator_; }

  c::Fingerprint Generated(const std::string& os, const std::string& version, const std::string& seed,
                           const std::string& template_id = "", std::int64_t major = 146) {
    c::GenerateRequest request;
    request.template_id = template_id;
    request.target.kernel = {.family = "larkspire", .major = major};
    request.target.os = os;
    request.target.os_version = version;
    request.seed = seed;
    auto fp = generator_->Generate(request);
    EXPECT_TRUE(fp.has_value()) << fp.error().message();
    generator_->requests.clear();
    return fp.has_value() ? *fp : c::Fingerprint{};
  }

  // A seeded source: the same picks on every run.
  RandomIndex Seeded(unsigned seed) {
    auto engine = std::make_shared<std::mt19937>(seed);
    return [engine](std::size_t n) -> base::Result<std::size_t> {
      return std::uniform_int_distribution<std::size_t>(0, n - 1)(*engine);
    };
  }

  std::shared_ptr<RecordingGenerator> generator_ = std::make_shared<RecordingGenerator>();
  c::Binding binding_;
};

TEST_F(RefreshTest, OnlyCanvasNoise) {
  c::Fingerprint saved = Generated("windows", "11", "canvas");
  saved.noise.canvas = {true, 1};
  saved.noise.webgl_image.enabled = false;
  saved.noise.audio.enabled = false;
  saved.noise.client_rects.enabled = false;
  saved.hardware.device_name_mode = "real";
  saved.hardware.mac_address_mode = "real";
  saved.hardware.cpu_cores_mode = "real";
  saved.hardware.memory_mode = "real";
  saved.fonts.mode = "default";
  saved.gpu.mode = "real";
  auto fresh = RefreshLocalFingerprint(binding_, saved, Seeded(1));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  ASSERT_EQ(generator_->requests.size(), 1u);
  EXPECT_EQ(generator_->requests[0].fields, (std::vector<std::string>{"kernel_version", "canvas_id"}));
  EXPECT_FALSE(generator_->requests[0].seed);
  EXPECT_EQ(generator_->requests[0].target.os, "windows");
  EXPECT_NE(fresh->noise.canvas.seed, saved.noise.canvas.seed);
  c::Fingerprint expected = saved;
  expected.noise.canvas.seed = fresh->noise.canvas.seed;
  expected.hardware.device_details = fresh->hardware.device_details;
  expected.generation = fresh->generation;
  EXPECT_EQ(*fresh, expected);
  EXPECT_FALSE(fresh->generation.seed);
}

TEST_F(RefreshTest, CustomGPUAndOverride) {
  c::Fingerprint saved = Generated("windows", "11", "gpu");
  saved.gpu.mode = "custom";
  saved.gpu.vendor = "Saved Vendor";
  saved.gpu.renderer = "Saved Renderer";
  saved.generation.webgl_override = "explicit";
  auto kept = RefreshLocalFingerprint(binding_, saved, Seeded(2));
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(kept->gpu.vendor, "Saved Vendor");
  EXPECT_EQ(kept->generation.gpu_source, saved.generation.gpu_source);
  saved.generation.webgl_override.reset();
  auto replaced = RefreshLocalFingerprint(binding_, saved, Seeded(2));
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
  EXPECT_NE(replaced->gpu.vendor, "Saved Vendor");
  EXPECT_EQ(replaced->gpu.mode, "custom");
  EXPECT_EQ(generator_->requests.back().fields->back(), "webgl");
}

TEST_F(RefreshTest, Refusals) {
  c::Fingerprint saved = Generated("windows", "11", "refuse");
  saved.hardware.device_name_mode = "custom";
  for (const std::string id : {"", "preserved-identity", "explicit-webgl"}) {
    saved.generation.profile_id = id;
    auto fresh = RefreshLocalFingerprint(binding_, saved, Seeded(3));
    ASSERT_FALSE(fresh.has_value()) << id;
    EXPECT_EQ(fresh.error().message(), "启动时随机硬件指纹需要先完整生成并保存同一硬件模板");
  }
  saved.identity.user_agent = "  ";
  EXPECT_EQ(RefreshLocalFingerprint(binding_, saved, Seeded(3)).error().message(),
            "启动时随机指纹需要先生成并保存 User-Agent");
  EXPECT_TRUE(generator_->requests.empty());

  // A kernel the generator refuses names the step.
  saved = Generated("windows", "11", "refuse");
  saved.kernel.major = 139;
  saved.kernel.selected_version = "139";
  auto refused = RefreshLocalFingerprint(binding_, saved, Seeded(3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("本地启动指纹生成失败：")) << refused.error().message();
}

TEST_F(RefreshTest, SystemText) {
  c::Fingerprint fp;
  fp.identity.os = "windows";
  fp.identity.os_version = "all";
  EXPECT_EQ(LocalFingerprintSystem(fp), "Windows 11");
  fp.identity.os = "linux";
  EXPECT_EQ(LocalFingerprintSystem(fp), "Linux");
  fp.identity.os = "beos";
  EXPECT_EQ(LocalFingerprintSystem(fp), "");
  fp.identity.system_version = "Android 13";
  EXPECT_EQ(LocalFingerprintSystem(fp), "Android 13");
  fp.identity.resolved_system_version = "iOS 18.2";
  EXPECT_EQ(LocalFingerprintSystem(fp), "iOS 18.2");

  c::Fingerprint linux_fp = Generated("linux", "", "linux");
  linux_fp.identity.resolved_system_version = "Linux";
  ASSERT_TRUE(RefreshLocalFingerprint(binding_, linux_fp, Seeded(4)).has_value());
  EXPECT_EQ(generator_->requests[0].target.os, "linux");
  EXPECT_EQ(generator_->requests[0].target.os_version, "");
}

c::Fingerprint MacSaved() {
  c::Fingerprint fp;
  fp.identity = {.os = "macos", .resolved_system_version = "Mac OS X 15.3", .user_agent = "Mac UA"};
  fp.generation = {.source = "local", .profile_id = "mbp-14-m3"};
  return fp;
}

c::Fingerprint MacGenerated() {
  c::Fingerprint fp;
  fp.generation.profile_id = "mbp-14-m3";
  fp.hardware.device_details =
      c::DeviceDetails{.cpu_cores = 8,
                       .physical_memory_gb = 16,
                       .hardware_options = std::vector<c::HardwareOption>{
                           {.profile_id = "mbp-14-m3", .cpu_cores = 8, .physical_memory_gb = 16},
                           {.profile_id = "mbp-14-m3-pro", .cpu_cores = 10, .physical_memory_gb = 24},
                           {.profile_id = "", .cpu_cores = 12, .physical_memory_gb = 32},
                           {.profile_id = "mbp-16-m3-pro", .cpu_cores = 10, .physical_memory_gb = 24},
                           {.profile_id = "mbp-14-m3-max", .cpu_cores = 14, .physical_memory_gb = 36}}};
  return fp;
}

TEST_F(RefreshTest, MacCapacityAlternative) {
  c::Fingerprint saved = MacSaved();
  const c::Fingerprint generated = MacGenerated();
  EXPECT_EQ(StartupMacCapacityAlternative(saved, generated, Seeded(0))->use, true);
  EXPECT_EQ(StartupMacCapacityAlternative(saved, generated, Seeded(0))->template_id, "");

  saved.gpu.mode = "custom";
  // Capacities in first-seen order: (10, 24) with two ids, then (14, 36).
  std::vector<std::size_t> asked;
  RandomIndex scripted = [&](std::size_t n) -> base::Result<std::size_t> {
    asked.push_back(n);
    return n - 1;
  };
  EXPECT_EQ(StartupMacCapacityAlternative(saved, generated, scripted)->template_id, "mbp-14-m3-max");
  EXPECT_EQ(asked, (std::vector<std::size_t>{2, 1}));
  asked.clear();
  RandomIndex first_then_last = [&](std::size_t n) -> base::Result<std::size_t> {
    asked.push_back(n);
    return asked.size() == 1 ? 0 : n - 1;
  };
  EXPECT_EQ(StartupMacCapacityAlternative(saved, generated, first_then_last)->template_id, "mbp-16-m3-pro");
  EXPECT_EQ(asked, (std::vector<std::size_t>{2, 2}));
  RandomIndex broken = [](std::size_t) -> base::Result<std::size_t> {
    return base::Fail(base::Error::New("no entropy"));
  };
  EXPECT_EQ(StartupMacCapacityAlternative(saved, generated, broken).error().message(), "no entropy");

  // Each condition that rules the alternative out.
  auto without = [&](auto edit) {
    c::Fingerprint s = saved, g = generated;
    edit(s, g);
    return StartupMacCapacityAlternative(s, g, broken)->use;
  };
  EXPECT_FALSE(without([](c::Fingerprint& s, c::Fingerprint&) { s.generation.source = "api"; }));
  EXPECT_FALSE(without([](c::Fingerprint& s, c::Fingerprint& g) {
    s.generation.profile_id = g.generation.profile_id = "preserved-identity";
  }));
  EXPECT_FALSE(without([](c::Fingerprint&, c::Fingerprint& g) { g.generation.profile_id = "other"; }));
  EXPECT_FALSE(without([](c::Fingerprint& s, c::Fingerprint&) { s.identity.resolved_system_version = "Mac OS X"; }));
  EXPECT_FALSE(without([](c::Fingerprint& s, c::Fingerprint&) { s.identity.resolved_system_version = "Windows 11"; }));
  EXPECT_FALSE(
      without([](c::Fingerprint&, c::Fingerprint& g) { g.hardware.device_details->hardware_options->clear(); }));
  // Only the current capacity: re-roll within the template.
  c::Fingerprint lone = generated;
  lone.hardware.device_details->hardware_options->resize(1);
  EXPECT_EQ(StartupMacCapacityAlternative(saved, lone, broken)->template_id, "");
}

TEST_F(RefreshTest, MacLaunchOnTheRealGenerator) {
  c::Fingerprint saved = Generated("macos", "15", "mac-capacity", "mac-mini-m2-modern", 150);
  ASSERT_EQ(saved.generation.source, "local");
  ASSERT_EQ(saved.generation.profile_id, "mac-mini-m2-modern");
  saved.gpu.mode = "custom";
  saved.generation.device_override = c::DeviceOverride{.cpu_cores = 8};
  saved.screen.mode = "random";
  auto fresh = RefreshLocalFingerprint(binding_, saved, Seeded(7));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  // Another capacity of the family: its own template, user agent and hints.
  ASSERT_EQ(generator_->requests.size(), 2u);
  const auto& second = generator_->requests[1];
  EXPECT_EQ(second.fields->back(), "webgl");
  EXPECT_NE(second.template_id, "mac-mini-m2-modern");
  EXPECT_EQ(fresh->generation.profile_id, second.template_id);
  EXPECT_EQ(fresh->hardware.cpu_cores_mode, "custom");
  EXPECT_EQ(fresh->hardware.memory_mode, "custom");
  EXPECT_FALSE(fresh->generation.device_override);
  EXPECT_FALSE(fresh->screen.value);
  EXPECT_EQ(fresh->screen.mode, fresh->screen.display_kind == "external" ? "real" : "preset");
  EXPECT_EQ(fresh->identity.os, "macos");
  EXPECT_TRUE(fresh->hardware.cpu_cores != saved.hardware.cpu_cores ||
              fresh->hardware.memory_gb != saved.hardware.memory_gb);

  // With the GPU left to the template the capacity is re-rolled inside it.
  saved.gpu.mode = "real";
  generator_->requests.clear();
  fresh = RefreshLocalFingerprint(binding_, saved, Seeded(7));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  ASSERT_EQ(generator_->requests.size(), 2u);
  EXPECT_EQ(generator_->requests[1].template_id, "mac-mini-m2-modern");
  EXPECT_EQ(fresh->identity.user_agent, saved.identity.user_agent);
}

}  // namespace
}  // namespace wrenmoor::services
