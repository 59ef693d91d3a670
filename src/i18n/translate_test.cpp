#include "i18n/translate.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "i18n/translate_internal.h"
#include "jsonutil/record.h"

namespace wrenmoor::i18n {
namespace {

TEST(LanguageTest, PicksTheHighestWeightedEnglishOrChineseTag) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "en"},
      {"zh-CN,zh;q=0.9,en;q=0.8", "zh-cn"},
      {"en;q=0.5, zh;q=0.5", "en"},
      {"en-GB;q=0.7, zh;q=0.8", "zh-cn"},
      {"zh;q=0", "en"},
      {"zh;q=1.5", "en"},
      {"zh;q=x", "en"},
      {"fr, zh-TW;q=0.3", "zh-cn"},
      {"ZH-Hans", "zh-cn"},
      {"zh;0.9", "zh-cn"},
      {"zh-Hans", "zh-cn"},
      {"en", "en"},
      {"fr-FR, de", "en"},
      {"zhx, zh-", "zh-cn"},  // "zhx" does not count, "zh-" does
      {" zh ; q=0.2 ; level=1 , en ; q=0.1", "zh-cn"},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(Language(value), want) << "value \"" << value << "\"";
  }
}

struct TranslateCase {
  const char* text;
  const char* value;
  const char* want;
};

TEST(TranslateTest, AppliesTheRulesInOrder) {
  const TranslateCase cases[] = {
      // Whole texts.
      {"复制", "en", "Copy"},
      {"Copy", "zh-cn", "复制"},
      {"复制", "zh-cn", "复制"},  // a known Chinese text stays
      {"Copy", "en", "Copy"},     // a known English text stays
      {"关闭", "en", "Off"},      // the English dictionary does not override
      {"Close", "zh-cn", "关闭"},
      {"Select", "zh-cn", "请选择"},  // the longest Chinese wins
      {"WebGL image", "zh-cn", "WebGL 图像"},
      {"MAC address", "zh-cn", "MAC 地址"},
      {"打开 Larkspire 环境目录: %w", "en", "Could not open the Larkspire profile folder: %w"},
      // Leading phrases.
      {"代理检测失败：代理协议：socks5", "en", "Proxy test failed: Proxy protocol: socks5"},
      {"暂时无法恢复指纹：代理检测失败：超时", "en", "Fingerprint cannot be restored yet: Proxy test failed: timeout"},
      {"Proxy test failed: timeout", "zh-cn", "代理检测失败：超时"},
      // Lists of labels.
      {"WebGL 图像、字体、MAC 地址", "en", "WebGL image, Fonts, MAC address"},
      {"WebGL 图像、字体、MAC 地址", "zh-cn", "WebGL 图像、字体、MAC 地址"},
      {"CPU、字体", "en", "CPU, Fonts"},
      {"字体、未知的标签", "en", "字体、未知的标签"},
      // Sentences.
      {"复制；已安装", "en", "Copy; Installed"},
      {"复制\n已安装", "en", "Copy\nInstalled"},
      {"Copy；Installed", "zh-cn", "复制；已安装"},
      // Patterns: printf verbs by position, "%w" translated again.
      {"format foo: write configuration file: disk full", "zh-cn", "格式化foo失败：写入配置文件失败：disk full"},
      {"打开 Larkspire 环境目录: 超时", "en", "Could not open the Larkspire profile folder: timeout"},
      {"指纹配置与上次成功启动不同：WebGL 图像、字体；确认后使用新指纹", "en",
       "Fingerprint differs from the last successful launch: WebGL image, Fonts; Use the new fingerprint after "
       "confirmation"},
      {"已开启每次启动随机指纹，本次启动将重新生成：字体、时区；请确认后启动", "en",
       "A random fingerprint at every launch is on; this launch regenerates: Fonts, Time zone; Confirm before "
       "launching"},
      // Mixed languages: a pattern whose source is in the other language
      // translates its frame and, through "%w", what it wraps; a frame that no
      // pattern of the other language covers leaves the text as it was.
      {"仅支持空数据库或完整的 Chromium schema 27 数据库: version 30", "en",
       "仅支持空数据库或完整的 Chromium schema 27 数据库: version 30"},
      {"删除标签：超时", "en", "Delete tag: timeout"},
      {"删除标签：write configuration file: disk full", "en", "Delete tag: write configuration file: disk full"},
      {"删除标签：write configuration file: disk full", "zh-cn", "删除标签：write configuration file: disk full"},
      {"read schema version: 超时", "zh-cn", "读取架构版本失败：超时"},
      {"read schema version: 超时", "en", "read schema version: 超时"},
      {"format foo: 超时", "en", "format foo: 超时"},
      // Nothing applies.
      {"", "en", ""},
      {"an unknown English text", "zh-cn", "an unknown English text"},
      {"未知的中文消息", "en", "未知的中文消息"},
      {"write configuration file", "zh-cn", "write configuration file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Translate(c.text, c.value), c.want) << c.text << " -> " << c.value;
  }
}

// The texts of a launch-check report as its stages write them: in English
// each is English throughout, with one blank where a leading phrase meets
// its reason.
TEST(TranslateTest, LaunchCheckReportTextsAreEnglishThroughout) {
  const std::pair<const char*, const char*> rows[] = {
      {"Chromium 156.0.8078.149 已安装且可用", "Chromium 156.0.8078.149 is installed and usable"},
      {"Chromium 156 已安装且可用", "Chromium 156 is installed and usable"},
      {"未能验证网络出口，请检查连接后决定是否继续：代理检测失败：connection refused",
       "Could not verify the network exit. Check the connection before continuing: Proxy test failed: connection "
       "refused"},
      {"无法解析出口 IP，当前基于 IP 的设置无法启动：context deadline exceeded",
       "Could not resolve the exit IP; the current IP-based settings cannot launch: context deadline exceeded"},
      {"暂时无法恢复指纹：x", "Fingerprint cannot be restored yet: x"},
      {"代理连接可用，出口 IP 127.0.0.12，与上次代理检测 IP一致",
       "The proxy connection is available, exit IP 127.0.0.12, the same as the IP of the last proxy test"},
      {"直连网络可用，出口 IP 203.0.113.7，与上次成功启动的出口 IP一致",
       "The direct network is available, exit IP 203.0.113.7, the same as the exit IP of the last successful launch"},
      {"代理连接可用，首次检查出口 IP 127.0.0.12；启动成功后建立记录",
       "The proxy connection is available, first check of exit IP 127.0.0.12; a record is made after a successful "
       "launch"},
      {"出口 IP 已变化（上次代理检测 IP）：127.0.0.1 → 127.0.0.12",
       "The exit IP changed (the IP of the last proxy test): 127.0.0.1 → 127.0.0.12"},
      {"出口 IP 已变化（上次成功启动的出口 IP）：127.0.0.1 → 127.0.0.12；继续启动将按新 IP 重新匹配：时区、语言",
       "The exit IP changed (the exit IP of the last successful launch): 127.0.0.1 → 127.0.0.12; Continuing will match "
       "settings to the new IP: Time zone, Language"},
      {"代理连接可用，出口 IP 127.0.0.12，与上次成功启动的出口 IP一致；出口 GEO 信息与上次成功启动不同：国家",
       "The proxy connection is available, exit IP 127.0.0.12, the same as the exit IP of the last successful launch; "
       "Exit GEO differs from the last successful launch: Country"},
      {"上次启动的出口 IP 记录无效，无法确认是否发生变化；本次出口 127.0.0.12，确认启动后重新记录",
       "The exit IP record of the last launch is invalid, so a change cannot be confirmed; this exit is 127.0.0.12; it "
       "is recorded again after you confirm the launch"},
  };
  for (const auto& [zh, en] : rows) EXPECT_EQ(Translate(zh, "en"), en) << zh;
  const char* fixed[] = {
      "环境与数据目录正常",
      "请先修复环境配置",
      "请先修复前面的异常",
      "代理链暂不支持基于出口 IP 的地区解析，请改用自定义地区设置",
      "代理链连接暂未检测，请确认链路配置后继续",
      "没有获得有效出口 IP，当前基于 IP 的设置无法启动",
      "未获得有效出口 IP，无法核对地区匹配",
      "地区设置可用，未发现出口匹配异常",
      "未获取出口信息，地区匹配未检测",
      "启动参数、扩展与 Cookie 配置检查通过",
  };
  for (const char* zh : fixed) {
    const std::string en = Translate(zh, "en");
    EXPECT_TRUE(std::all_of(en.begin(), en.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
        << zh << " -> " << en;
    EXPECT_EQ(en.find("  "), std::string::npos) << en;
  }
}

// A refused fingerprint, generator or launch request is its sentinel's
// English, a colon and the reason, Chinese or English: in either interface
// language the whole text reads in that language.
TEST(TranslateTest, RefusedFingerprintRequestsReadWhollyInOneLanguage) {
  struct Row {
    const char* refusal;
    const char* en;
    const char* zh;
  };
  const Row rows[] = {
      {"invalid local fingerprint request: 必须提供明确的操作系统版本",
       "invalid local fingerprint request: An explicit operating system version is required",
       "本地指纹请求无效：必须提供明确的操作系统版本"},
      {"invalid local fingerprint request: Larkspire 149 不支持 iOS 17.0.0",
       "invalid local fingerprint request: Larkspire 149 does not support iOS 17.0.0",
       "本地指纹请求无效：Larkspire 149 不支持 iOS 17.0.0"},
      {"invalid local fingerprint request: 平台 \"MacIntel\" 与硬件模板 mac-1 不一致",
       "invalid local fingerprint request: Platform \"MacIntel\" does not match hardware template mac-1",
       "本地指纹请求无效：平台 \"MacIntel\" 与硬件模板 mac-1 不一致"},
      {"invalid local fingerprint request: ffmpeg 路径必须为绝对路径",
       "invalid local fingerprint request: the ffmpeg path must be absolute",
       "本地指纹请求无效：ffmpeg 路径必须为绝对路径"},
      {"invalid local fingerprint request: ffmpeg 路径不存在或无法读取: stat /opt/ff: no such file or directory",
       "invalid local fingerprint request: the ffmpeg path does not exist or cannot be read: stat /opt/ff: no such file "
       "or directory",
       "本地指纹请求无效：ffmpeg 路径不存在或无法读取: stat /opt/ff: no such file or directory"},
      {"invalid local fingerprint request: unsupported Larkspire version or family",
       "invalid local fingerprint request: unsupported Larkspire version or family",
       "本地指纹请求无效：不支持的 Larkspire 版本或内核族"},
      {"invalid local fingerprint request: unknown emulated OS \"beos\"",
       "invalid local fingerprint request: unknown emulated OS \"beos\"",
       "本地指纹请求无效：未知的模拟操作系统 \"beos\""},
      {"invalid local fingerprint request: unknown random kind \"screen\"",
       "invalid local fingerprint request: unknown random kind \"screen\"",
       "本地指纹请求无效：未知的随机类型 \"screen\""},
      {"invalid local fingerprint request: fingerprint and target kernels differ",
       "invalid local fingerprint request: fingerprint and target kernels differ",
       "本地指纹请求无效：指纹与目标内核不一致"},
      {"invalid local fingerprint request: fingerprint and target full versions differ",
       "invalid local fingerprint request: fingerprint and target full versions differ",
       "本地指纹请求无效：指纹与目标完整版本不一致"},
      {"invalid local fingerprint request: fingerprint and target operating systems differ",
       "invalid local fingerprint request: fingerprint and target operating systems differ",
       "本地指纹请求无效：指纹与目标操作系统不一致"},
      {"invalid local fingerprint request: fingerprint and target OS versions differ",
       "invalid local fingerprint request: fingerprint and target OS versions differ",
       "本地指纹请求无效：指纹与目标操作系统版本不一致"},
      {"invalid local fingerprint request: CriOS version differs from the observed kernel",
       "invalid local fingerprint request: CriOS version differs from the observed kernel",
       "本地指纹请求无效：CriOS 版本与实际内核不一致"},
      {"invalid local fingerprint request: client hints full version differs from the observed kernel",
       "invalid local fingerprint request: client hints full version differs from the observed kernel",
       "本地指纹请求无效：Client Hints 完整版本与实际内核不一致"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Translate(row.refusal, "en"), row.en) << row.refusal;
    EXPECT_EQ(Translate(row.refusal, "zh-Hans"), row.zh) << row.refusal;
    // Shown again, a translated text stays as it is.
    EXPECT_EQ(Translate(row.en, "en"), row.en);
    EXPECT_EQ(Translate(row.zh, "zh-Hans"), row.zh);
    EXPECT_EQ(Translate(row.zh, "en"), row.en);
  }
}

// The store's repair sentinel reads as one phrase, alone and inside the
// start-up's refusal, not as a field that "is required".
TEST(TranslateTest, TheRepairSentinelTranslatesWhole) {
  EXPECT_EQ(Translate("database repair is required", "zh-CN"), "数据库需要修复");
  const std::string refusal = Translate(
      "open database: open schema: database repair is required: 仅支持空数据库或完整的 Chromium schema 27 数据库: 2 "
      "profiles lack valid display IDs: missing profile display IDs",
      "zh-CN");
  EXPECT_EQ(refusal.find("必填"), std::string::npos) << refusal;
}

TEST(TranslateTest, LimitsKeepPathologicalInputCheap) {
  std::string long_text = "复制" + std::string(32769 - 6, 'a');
  ASSERT_EQ(long_text.size(), 32769u);
  EXPECT_EQ(Translate(long_text, "en"), long_text);
  std::string limit_text = "代理检测失败：" + std::string(32768 - 21, 'x');
  ASSERT_EQ(limit_text.size(), 32768u);
  EXPECT_EQ(Translate(limit_text, "en"), "Proxy test failed: " + std::string(32768 - 21, 'x'));
  // Each leading phrase costs one level; past five levels the rest stays.
  std::string deep;
  for (int i = 0; i < 8; ++i) deep += "代理协议：";
  deep += "超时";
  std::string want;
  for (int i = 0; i < 6; ++i) want += "Proxy protocol: ";
  want += "代理协议：代理协议：超时";
  EXPECT_EQ(Translate(deep, "en"), want);
  // Invalid UTF-8 is carried through a pattern capture unchanged.
  EXPECT_EQ(Translate("format \xff\xfe: write configuration file: x", "zh-cn"),
            "格式化\xff\xfe失败：写入配置文件失败：x");
}

TEST(DescribeTest, CarriesBothTranslations) {
  EXPECT_FALSE(Describe("").has_value());
  auto m = Describe("复制");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Text, "复制");
  EXPECT_EQ(m->Translations, (std::map<std::string, std::string>{{"en", "Copy"}, {"zh-cn", "复制"}}));
  auto unknown = Describe("disk full");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->Translations.at("en"), "disk full");
  EXPECT_EQ(unknown->Translations.at("zh-cn"), "disk full");
  EXPECT_EQ(jsonutil::Encode(*m), R"({"text":"复制","translations":{"en":"Copy","zh-cn":"复制"}})");
}

TEST(CompilePatternTest, BuildsAnchoredLazyCaptures) {
  struct Case {
    const char* source;
    bool has_pattern;
    std::vector<std::string> tokens;
    std::vector<bool> recursive;
  };
  const Case cases[] = {
      {"format %s: %w", true, {"%s", "%w"}, {false, true}},
      {"{0} 和 {1}", true, {"{0}", "{1}"}, {false, false}},
      {"%-8.2f%% done %v", true, {"%-8.2f", "%v"}, {false, true}},
      {"no placeholders", false, {}, {}},
      {"%s: %w", false, {}, {}},      // nothing left but one byte
      {"100%% sure", false, {}, {}},  // only "%%"
  };
  for (const auto& c : cases) {
    auto p = detail::CompilePattern(c.source, "x");
    ASSERT_EQ(p.has_value(), c.has_pattern) << c.source;
    if (!p) continue;
    EXPECT_EQ(p->tokens, c.tokens) << c.source;
    EXPECT_EQ(p->recursive, c.recursive) << c.source;
  }
  // Indexed placeholders follow identity, so a translation may reorder them;
  // a placeholder with no capture stays as it is.
  auto reorder = detail::CompilePattern("{0} 和 {1}", "{1} and {0}, {2}");
  ASSERT_TRUE(reorder.has_value());
  EXPECT_TRUE(reorder->Possible("甲 和 乙"));
  EXPECT_FALSE(reorder->Possible("甲 与 乙"));
}

TEST(LoadCatalogTest, OrdersPatternsLongestFirst) {
  const auto& s = detail::GetState();
  ASSERT_FALSE(s.to_english.empty());
  for (std::size_t i = 1; i < s.to_english.size(); ++i) {
    EXPECT_GE(s.to_english[i - 1].source.size(), s.to_english[i].source.size()) << s.to_english[i].source;
  }
  EXPECT_EQ(s.zh_en.at("打开 Larkspire 环境目录: %w"), "Could not open the Larkspire profile folder: %w");
  EXPECT_EQ(s.en_zh.at("Select"), "请选择");
}

}  // namespace
}  // namespace wrenmoor::i18n
