#include "kernels/larkspire/validator.h"

#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "chromium/launch.h"
#include "fingerprint/larkspire/generator.h"
#include "kernels/larkspire/fields.h"
#include "kernels/larkspire/generator.h"
#include "kernels/larkspire/kernel.h"
#include "locales/current_locale.h"
#include "locales/messages.h"

namespace wrenmoor::kernels::larkspire {
namespace {

namespace c = chromium;

constexpr std::string_view kInvalid = "invalid local fingerprint request: ";
constexpr std::string_view kUA = "Larkspire UA 配置无效：";

c::Target T(std::string os, std::string os_version, std::int64_t major = 146) {
  c::Target t;
  t.kernel.family = "larkspire";
  t.kernel.major = major;
  t.os = std::move(os);
  t.os_version = std::move(os_version);
  return t;
}

c::Fingerprint Generated(const c::Target& target, std::string seed = "v") {
  c::GenerateRequest request;
  request.target = target;
  request.seed = std::move(seed);
  auto fp = Generator().Generate(request);
  EXPECT_TRUE(fp.has_value()) << fp.error().message();
  return fp ? *fp : c::Fingerprint{};
}

// The target an identity was made for, with its resolved version.
c::Target Resolved(const c::Fingerprint& fp) {
  c::Target t;
  t.kernel = fp.kernel;
  t.os = fp.identity.os.value_or("");
  t.os_version = fp.identity.os_version.value_or("");
  return t;
}

std::string Text(const base::Error& err) { return err ? err.message() : "<ok>"; }

// Sets every field the re-roll set.
void Overlay(c::Fingerprint& base, const c::Fingerprint& top) {
  auto into = MapFields(base);
  auto from = MapFields(const_cast<c::Fingerprint&>(top));
  for (std::size_t i = 0; i < into.size(); ++i) {
    std::visit(
        [&](auto* dst) {
          auto* src = std::get<std::remove_reference_t<decltype(dst)>>(from[i].field);
          if (src->has_value()) *dst = *src;
        },
        into[i].field);
  }
}

TEST(SweepTest, GeneratedIdentitiesAndTheirRerollsPass) {
  Generator generator;
  Validator validator;
  int generated = 0, refused = 0;
  for (const std::string os : {"windows", "macos", "linux", "android", "ios"}) {
    for (std::int64_t major = 140; major <= 156; ++major) {
      for (int seed = 0; seed < 6; ++seed) {
        c::GenerateRequest request;
        request.target = T(os, os == "linux" ? "" : "all", major);
        request.seed = base::Sprintf("sweep-%s-%d-%d", os, major, seed);
        auto fp = generator.Generate(request);
        if (!fp) {
          // Only a system version chosen without any template for the kernel.
          EXPECT_NE(fp.error().message().find("没有符合 model/architecture 约束的本地硬件模板"), std::string::npos)
              << fp.error().message();
          ++refused;
          continue;
        }
        ++generated;
        const std::string where = *request.seed;
        const c::Target target = Resolved(*fp);
        ASSERT_EQ(Text(validator.ValidateSaved(*fp)), "<ok>") << where;
        ASSERT_EQ(Text(validator.ValidateUA(target, *fp)), "<ok>") << where;
        auto flat = ApplicationFields(*fp);
        ASSERT_TRUE(flat.has_value());
        ASSERT_EQ(Text(fingerprint::larkspire::ValidateGeneratedFingerprint(*flat)), "<ok>") << where;
        EXPECT_EQ(fp->kernel.major, major);

        c::RandomRequest reroll;
        reroll.base.target = target;
        reroll.base.seed = where + "-reroll";
        reroll.base.template_id = *fp->generation.profile_id;
        reroll.vendor = *fp->gpu.vendor;
        reroll.field = seed % 2 ? "device_name" : "canvas_id";
        for (const std::string kind : {"field", "webgl", "webgl_metadata", "device_info"}) {
          reroll.kind = kind;
          auto rolled = generator.Random(reroll);
          if (!rolled) {
            ASSERT_TRUE(kind == "webgl_metadata" || kind == "device_info")
                << where << " " << kind << ": " << rolled.error().message();
            EXPECT_TRUE(rolled.error().Is(c::ErrInvalidFingerprintRequest));
            continue;
          }
          c::Fingerprint merged = *fp;
          Overlay(merged, rolled->fingerprint);
          ASSERT_EQ(Text(validator.ValidateSaved(merged)), "<ok>") << where << " " << kind;
          ASSERT_EQ(Text(validator.ValidateUA(target, merged)), "<ok>") << where << " " << kind;
          auto merged_flat = ApplicationFields(merged);
          ASSERT_EQ(Text(fingerprint::larkspire::ValidateGeneratedFingerprint(*merged_flat)), "<ok>")
              << where << " " << kind;
          if (os == "ios") {
            EXPECT_FALSE(merged.hardware.memory_gb.has_value()) << where << " " << kind;
          }
        }
      }
    }
  }
  EXPECT_GT(generated, 400);
  EXPECT_LT(refused, generated);
}

TEST(ValidateSavedTest, KernelRules) {
  Validator validator;
  c::Fingerprint old = Generated(T("windows", "11"));
  old.kernel.major = 120;
  old.kernel.selected_version.clear();
  const base::Error err = validator.ValidateSaved(old);
  EXPECT_TRUE(err.Is(c::ErrInvalidFingerprintRequest));
  ASSERT_NE(err.As<UnsupportedKernel>(), nullptr);
  EXPECT_EQ(err.As<UnsupportedKernel>()->major, 120);
  EXPECT_EQ(err.message(), locales::KernelVersionUnsupported(120));
  old.kernel.major = 0;
  EXPECT_EQ(Text(validator.ValidateSaved(old)), std::string(kInvalid) + "unsupported Larkspire version or family");

  for (const std::string locale : {"en", "zh-Hans"}) {
    locales::SetLocale(locale);
    EXPECT_EQ(UnsupportedKernelError(139).message(), locales::Messages(locale).KernelVersionUnsupported(139));
  }
  locales::SetLocale("");
}

TEST(ValidateSavedTest, UserAgentRules) {
  Validator validator;
  c::Fingerprint base = Generated(T("windows", "11"));
  base.generation = {};  // not generated locally: only the User-Agent rules apply
  const std::string ua = *base.identity.user_agent;
  struct Case {
    std::string user_agent;
    std::optional<std::string> os;
    std::optional<std::string> platform;
    std::optional<std::string> hints_platform;
    std::string want;
  } cases[] = {
      {ua, "windows", "Win32", "Windows", "<ok>"},
      {ua + " Chrome/147.0.0.0",
       "windows",
       {},
       {},
       std::string(kUA) + "UA 主版本 147 与所选内核 146 不一致，请在编辑页按当前内核重新生成 User-Agent"},
      {"Mozilla/5.0 (Windows NT 10.0) Chrome/146.x",
       "windows",
       {},
       {},
       std::string(kUA) + "Chrome/CriOS 版本格式无效，请在编辑页按当前内核重新生成 User-Agent"},
      {"Mozilla/5.0 (Windows NT 10.0) Chrome/0",
       "windows",
       {},
       {},
       std::string(kUA) + "Chrome/CriOS 版本格式无效，请在编辑页按当前内核重新生成 User-Agent"},
      {"Mozilla/5.0 (Windows NT 10.0) Gecko",
       "windows",
       {},
       {},
       std::string(kUA) + "无法识别 Chrome/CriOS 主版本，请在编辑页按当前内核重新生成 User-Agent"},
      {"Mozilla/5.0 (Linux; Android 14) Chrome/146.0.0.0 Mobile",
       "windows",
       {},
       {},
       std::string(kUA) + locales::LarkfpTheSelectedOperatingSystemDoesNotMatchUserAgent()},
      {"Mozilla/5.0 (Linux; Android 14) Chrome/146.0.0.0 Mobile", {}, "Linux armv81", {}, "<ok>"},
      {"Mozilla/5.0 (Linux; Android 14) Chrome/146.0.0.0 Mobile",
       {},
       "Win32",
       {},
       std::string(kUA) + locales::LarkfpTheSelectedOperatingSystemDoesNotMatchUserAgent()},
      {ua, "windows", {}, "macOS", std::string(kUA) + locales::LarkfpTheClientHintsPlatformDoesNotMatchUserAgent()},
      {ua, "windows", {}, "Chrome OS", "<ok>"},
  };
  for (const auto& c : cases) {
    c::Fingerprint fp = base;
    fp.identity.user_agent = c.user_agent;
    fp.identity.os = c.os;
    if (!c.os) fp.identity.os_version.reset();
    fp.identity.platform = c.platform;
    if (c.hints_platform) {
      fp.identity.client_hints->platform = c.hints_platform;
    } else {
      fp.identity.client_hints.reset();
    }
    if (!c.os) fp.identity.system_version.reset();
    const base::Error err = validator.ValidateSaved(fp);
    EXPECT_EQ(Text(err), c.want) << c.user_agent;
    if (err && c.want.starts_with(kUA)) {
      EXPECT_TRUE(err.Is(ErrLarkspireUA));
    }
  }

  // The catalog texts follow the interface language.
  for (const std::string locale : {"en", "zh-Hans"}) {
    locales::SetLocale(locale);
    c::Fingerprint fp = base;
    fp.identity.user_agent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) Chrome/146.0.0.0 Safari/537.36";
    EXPECT_EQ(Text(validator.ValidateSaved(fp)),
              std::string(kUA) + locales::Messages(locale).LarkfpTheSelectedOperatingSystemDoesNotMatchUserAgent());
    fp.identity.user_agent = ua;
    fp.identity.client_hints->platform = "Android";
    EXPECT_EQ(Text(validator.ValidateSaved(fp)),
              std::string(kUA) + locales::Messages(locale).LarkfpTheClientHintsPlatformDoesNotMatchUserAgent());
  }
  locales::SetLocale("");
  EXPECT_NE(locales::Messages("en").LarkfpTheClientHintsPlatformDoesNotMatchUserAgent(),
            locales::Messages("zh-Hans").LarkfpTheClientHintsPlatformDoesNotMatchUserAgent());

  // A plain Safari User-Agent of an iOS identity passes; another browser's does not.
  c::Fingerprint ios = Generated(T("ios", "18"));
  ios.generation = {};
  ios.identity.user_agent =
      "Mozilla/5.0 (iPhone; CPU iPhone OS 18_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 "
      "Mobile/15E148 Safari/604.1";
  EXPECT_EQ(Text(validator.ValidateSaved(ios)), "<ok>");
  ios.identity.user_agent = *ios.identity.user_agent + " FxiOS/128.0";
  EXPECT_EQ(Text(validator.ValidateSaved(ios)),
            std::string(kUA) + "无法识别 Chrome/CriOS 主版本，请在编辑页按当前内核重新生成 User-Agent");
}

TEST(ValidateSavedTest, GeneratedAndFullVersionRules) {
  Validator validator;
  c::Target target = T("ios", "18");
  target.kernel.full_version = "146.0.7680.165";
  c::Fingerprint ios = Generated(target);
  EXPECT_EQ(Text(validator.ValidateSaved(ios)), "<ok>");
  c::Fingerprint observed = ios;
  observed.kernel.full_version = "146.0.7680.1";
  EXPECT_EQ(Text(validator.ValidateSaved(observed)),
            std::string(kInvalid) + "CriOS version differs from the observed kernel");
  c::Fingerprint crios = ios;
  crios.kernel.selected_version = "146.0.7680.165";
  crios.identity.user_agent =
      "Mozilla/5.0 (iPhone; CPU iPhone OS 18_0_0 like Mac OS X) CriOS/146.0.7680.1 Safari/604.1";
  EXPECT_EQ(Text(validator.ValidateSaved(crios)),
            std::string(kUA) + "invalid local fingerprint request: iOS User-Agent 中的 CriOS 版本与内核不一致");

  c::Target windows_target = T("windows", "10");
  windows_target.kernel.full_version = "146.0.7680.165";
  c::Fingerprint windows = Generated(windows_target);
  EXPECT_EQ(Text(validator.ValidateSaved(windows)), "<ok>");
  windows.identity.client_hints->ua_full_version.reset();
  windows.generation = {};
  EXPECT_EQ(Text(validator.ValidateSaved(windows)),
            std::string(kInvalid) + "client hints full version differs from the observed kernel");

  c::Fingerprint platform = Generated(T("windows", "11"));
  platform.identity.platform = "MacIntel";
  EXPECT_EQ(Text(validator.ValidateSaved(platform)),
            std::string(kUA) + "invalid local fingerprint request: 平台 \"MacIntel\" 与硬件模板 " +
                *platform.generation.profile_id + " 不一致");

  c::Fingerprint missing = Generated(T("windows", "11"));
  missing.identity.system_version.reset();
  missing.identity.os.reset();
  missing.identity.os_version.reset();
  EXPECT_EQ(Text(validator.ValidateSaved(missing)), std::string(kUA) + "本地生成的指纹缺少已解析的操作系统版本");
}

TEST(ValidateUATest, TargetRules) {
  Validator validator;
  c::Fingerprint fp = Generated(T("windows", "11"));
  EXPECT_EQ(Text(validator.ValidateUA(T("windows", "11"), fp)), "<ok>");
  EXPECT_EQ(Text(validator.ValidateUA(T("windows", "all"), fp)), std::string(kInvalid) + "必须提供明确的操作系统版本");
  EXPECT_EQ(Text(validator.ValidateUA(T("windows", "11", 147), fp)),
            std::string(kInvalid) + "fingerprint and target kernels differ");
  c::Target full = T("windows", "11");
  full.kernel.full_version = "146.0.7680.165";
  c::Fingerprint observed = fp;
  observed.kernel.full_version = "146.0.7680.1";
  EXPECT_EQ(Text(validator.ValidateUA(full, observed)),
            std::string(kInvalid) + "fingerprint and target full versions differ");
  EXPECT_EQ(Text(validator.ValidateUA(T("windows", "10"), fp)),
            std::string(kInvalid) + "fingerprint and target OS versions differ");
  EXPECT_EQ(Text(validator.ValidateUA(T("macos", "15"), fp)),
            std::string(kInvalid) + "fingerprint and target operating systems differ");

  c::Fingerprint mac = Generated(T("macos", "15", 150));
  mac.identity.resolved_system_version = "Mac OS X 140.1";
  mac.generation = {};
  EXPECT_EQ(Text(validator.ValidateUA(T("macos", "14", 150), mac)),
            std::string(kInvalid) + "fingerprint and target OS versions differ");

  // A kernel mismatch shows even when the User-Agent says the target's major.
  c::Fingerprint relabelled = fp;
  relabelled.identity.user_agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/147.0.0.0 Safari/537.36";
  EXPECT_EQ(Text(validator.ValidateUA(T("windows", "11", 147), relabelled)),
            std::string(kInvalid) + "fingerprint and target kernels differ");

  // The generated system selection against the generated version.
  c::Fingerprint selection = fp;
  selection.identity.os_version = "11.5";
  EXPECT_EQ(Text(validator.ValidateUA(T("windows", "11"), selection)),
            std::string(kUA) + "系统选择与已生成的操作系统版本不一致");
  EXPECT_TRUE(validator.ValidateUA(T("windows", "11"), selection).Is(ErrLarkspireUA));
}

}  // namespace
}  // namespace wrenmoor::kernels::larkspire
