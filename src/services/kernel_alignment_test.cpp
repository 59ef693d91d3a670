#include "services/kernel_alignment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/testing/temp_dir.h"
#include "chromium/registry.h"
#include "db/db.h"
#include "kernels/larkspire/validator.h"
#include "locales/messages.h"
#include "services/browser_service.h"
#include "services/launch_fingerprint.h"

namespace wrenmoor::services {
namespace {

namespace c = chromium;
namespace fs = std::filesystem;

constexpr std::string_view kInstalled = "150.0.7000.12";

TEST(RetiredKernelTest, VersionTable) {
  struct Case {
    std::string version;
    enum { kPasses, kRetired, kInvalid } want;
  };
  const Case cases[] = {{"139", Case::kRetired},     {"139.0.1.2", Case::kRetired}, {"140", Case::kPasses},
                        {"0140", Case::kInvalid},    {"abc", Case::kInvalid},       {"", Case::kPasses},
                        {"140.0.1.2", Case::kPasses}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const base::Error err = ValidateRetiredKernel(c.version);
    switch (c.want) {
      case Case::kPasses:
        EXPECT_TRUE(err.ok()) << err.message();
        break;
      case Case::kRetired: {
        const auto* retired = err.As<RetiredKernel>();
        ASSERT_NE(retired, nullptr);
        EXPECT_EQ(err.message(), locales::KernelVersionUnsupported(139));
        EXPECT_EQ(retired->message, err.message());
        EXPECT_TRUE(err.Is(ErrKernelVersionNotInCatalog));
        EXPECT_FALSE(err.Is(ErrKernelVersionNotCanonical));
        break;
      }
      case Case::kInvalid:
        EXPECT_EQ(err.message(), "Larkspire UA 配置无效: Larkspire 内核版本必须为规范的正整数");
        EXPECT_TRUE(err.Is(kernels::larkspire::ErrLarkspireUA));
        EXPECT_TRUE(err.Is(ErrKernelVersionNotCanonical));
        EXPECT_EQ(err.As<RetiredKernel>(), nullptr);
        break;
    }
  }
}

void WriteText(const fs::path& path, const std::string& text, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

// Installed kernels: 150 reports its full version, 152 reports none.
class AlignmentTest : public ::testing::Test {
 protected:
  AlignmentTest() {
    const fs::path root = fs::path(dir_.path()) / "browsers" / "larkspire";
    for (const char* major : {"150", "152"}) {
      WriteText(root / (std::string("chrome_") + major) / "larkspire", "#!/bin/true\n", fs::perms::owner_all);
    }
    WriteText(root / "chrome_150" / "larkspire.version", std::string(kInstalled) + "\n",
              fs::perms::owner_read | fs::perms::owner_write);
    auto opened = db::DB::Open(dir_.path());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    service_ = std::make_unique<BrowserService>(*db_, dir_.path(), BrowserService::Options{});
  }
  ~AlignmentTest() override {
    service_.reset();
    (void)db_->Close();
  }

  c::Fingerprint Generated(std::string os) {
    c::GenerateRequest request;
    request.target.kernel.family = "larkspire";
    request.target.kernel.major = 150;
    request.target.kernel.selected_version = "150";
    request.target.os = std::move(os);
    request.seed = "alignment";
    auto fp = service_->GenerateFingerprint("larkspire", request);
    EXPECT_TRUE(fp.has_value()) << fp.error().message();
    return fp.has_value() ? *fp : c::Fingerprint{};
  }

  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<BrowserService> service_;
};

TEST_F(AlignmentTest, InstalledFullVersion) {
  EXPECT_EQ(*service_->InstalledKernelFullVersion("larkspire", "150.0.1.2"), kInstalled);
  EXPECT_EQ(*service_->InstalledKernelFullVersion("larkspire", "150"), kInstalled);
  EXPECT_EQ(*service_->InstalledKernelFullVersion("larkspire", "152"), "");
  EXPECT_EQ(*service_->InstalledKernelFullVersion("larkspire", "151"), "");
  EXPECT_TRUE(service_->InstalledKernelFullVersion("other", "150").error().Is(c::ErrUnknownKernel));
}

TEST_F(AlignmentTest, LocalFingerprints) {
  const c::Fingerprint linux = Generated("linux");
  ASSERT_EQ(linux.generation.source.value_or(""), "local");
  ASSERT_TRUE(linux.identity.client_hints);
  ASSERT_EQ(linux.identity.client_hints->ua_full_version.value_or(""), kInstalled);
  const std::string crios_ua =
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/";

  struct Case {
    std::string name;
    std::function<void(c::Fingerprint&)> edit;
    std::string error;                     // a prefix; empty: no error
    bool unchanged = false;                // the refusal or no-op leaves the fingerprint as it was
    std::string full_version{kInstalled};  // the kernel's full version afterwards
  };
  const Case cases[] = {
      {"matching", [](c::Fingerprint&) {}, ""},
      {"blank saved version", [](c::Fingerprint& fp) { fp.identity.client_hints->ua_full_version = ""; }, ""},
      {"saved version differs", [](c::Fingerprint& fp) { fp.identity.client_hints->ua_full_version = "150.0.6000.1"; },
       "已保存 UA 完整版本 150.0.6000.1 与内核实际版本 150.0.7000.12 不一致，请重新生成指纹", true},
      {"no client hints", [](c::Fingerprint& fp) { fp.identity.client_hints.reset(); }, "本地生成指纹缺少 Client Hints",
       true},
      {"iOS with a three-part CriOS",
       [&](c::Fingerprint& fp) {
         fp.identity.os = "ios";
         fp.identity.user_agent = crios_ua + "150.0.7000 Mobile/15E148 Safari/604.1";
       },
       "iOS User-Agent 中的 CriOS 版本与内核实际版本 150.0.7000.12 不一致，请重新生成指纹", true},
      {"iOS without a user agent",
       [](c::Fingerprint& fp) {
         fp.identity.resolved_system_version = "iOS 17.4";
         fp.identity.user_agent.reset();
       },
       "iOS User-Agent 中的 CriOS 版本与内核实际版本 150.0.7000.12 不一致，请重新生成指纹", true},
      {"no kernel of its major",
       [](c::Fingerprint& fp) {
         fp.kernel.major = 151;
         fp.kernel.selected_version = "151";
       },
       "", true, ""},
      {"retired kernel", [](c::Fingerprint& fp) { fp.kernel.selected_version = "139"; },
       locales::KernelVersionUnsupported(139), true},
      {"malformed selected version", [](c::Fingerprint& fp) { fp.kernel.selected_version = "0150"; },
       "Larkspire UA 配置无效: Larkspire 内核版本必须为规范的正整数", true},
      {"unknown family", [](c::Fingerprint& fp) { fp.kernel.family = "other"; }, "unknown Chromium kernel", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c::Fingerprint fp = linux;
    fp.kernel.full_version.clear();
    fp.kernel.release_date = 0;
    tc.edit(fp);
    const c::Fingerprint before = fp;
    const base::Error err = service_->AlignLocalFingerprintKernelVersion(fp);
    if (tc.error.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_TRUE(err.message().starts_with(tc.error)) << err.message();
    }
    if (tc.unchanged) {
      EXPECT_EQ(fp, before);
      continue;
    }
    EXPECT_EQ(fp.kernel.full_version, tc.full_version);
    EXPECT_EQ(fp.identity.client_hints->ua_full_version.value_or(""), kInstalled);
  }
  EXPECT_TRUE(ValidateRetiredKernel("139").As<RetiredKernel>());
}

TEST_F(AlignmentTest, OnlyLocalFingerprintsAreCompared) {
  // Generated elsewhere: takes the kernel's facts, its own full version
  // is not compared.
  c::Fingerprint imported = Generated("linux");
  imported.generation.source = "imported";
  imported.identity.client_hints->ua_full_version = "150.0.6000.1";
  imported.kernel.full_version.clear();
  const base::Error err = service_->AlignLocalFingerprintKernelVersion(imported);
  EXPECT_EQ(err.message().find("已保存 UA 完整版本"), std::string::npos) << err.message();
  EXPECT_EQ(imported.kernel.full_version, kInstalled);
  EXPECT_EQ(imported.identity.client_hints->ua_full_version, "150.0.6000.1");

  // A kernel that reports no full version keeps the saved one and compares
  // nothing.
  c::Fingerprint quiet = Generated("linux");
  quiet.kernel.major = 152;
  quiet.kernel.selected_version = "152";
  quiet.kernel.full_version = "152.0.1.1";
  quiet.identity.client_hints->ua_full_version = "152.0.9.9";
  (void)service_->AlignLocalFingerprintKernelVersion(quiet);
  EXPECT_EQ(quiet.kernel.full_version, "152.0.1.1");
  EXPECT_EQ(quiet.kernel.major, 152);
  EXPECT_EQ(quiet.identity.client_hints->ua_full_version, "152.0.9.9");
}

TEST(IOSWebAPIsTest, ResolvedSystemVersionAlone) {
  c::Fingerprint fp;
  fp.identity.resolved_system_version = "iOS 17.4";
  fp.identity.client_hints = c::ClientHints{.ua_full_version = "150.0.7000.12"};
  fp.hardware.memory_gb = 8;
  fp.hardware.memory_mode = "custom";
  c::Fingerprint other = fp;
  other.identity.resolved_system_version = "Mac OS X 15";
  NormalizeIOSWebAPIs(fp);
  EXPECT_FALSE(fp.identity.client_hints);
  EXPECT_FALSE(fp.hardware.memory_gb);
  EXPECT_EQ(fp.hardware.memory_mode, "real");
  const c::Fingerprint untouched = other;
  NormalizeIOSWebAPIs(other);
  EXPECT_EQ(other, untouched);
}

}  // namespace
}  // namespace wrenmoor::services
