#include <re2/re2.h>

#include "base/strconv.h"
#include "base/strings.h"
#include "browser/larkconfig/internal.h"

namespace wrenmoor::browser::larkconfig {

namespace {

struct Patterns {
  RE2 chrome{R"((?i)(?:^|[\s;(])(?:Chrome|CriOS)/([^\s;)]*))"};
  RE2 version{R"(^\d+(?:\.\d+)*$)"};
  RE2 ios_device{R"((?i)\b(?:iPhone|iPad|iPod)\b)"};
  RE2 webkit{R"((?i)\bAppleWebKit/\d)"};
  RE2 safari_version{R"((?i)\bVersion/\d)"};
  RE2 safari{R"((?i)\bSafari/\d)"};
  RE2 other_browser{R"((?i)\b(?:Chrome|CriOS|Firefox|FxiOS|Edg|EdgA|EdgiOS|OPR)/)"};
  RE2 windows{R"(Windows NT (\d+\.\d+))"};
  RE2 iphone{R"(iPhone OS (\d+(?:_\d+)*))"};
  RE2 ipad{R"(iPad; CPU OS (\d+(?:_\d+)*))"};
  RE2 android{R"(Android (\d+(?:\.\d+)*))"};
  RE2 mac{R"(Mac OS X (\d+(?:_\d+)*))"};
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

std::string LowerTrimmed(const Json& fp, std::string_view key) { return Mode(fp, key); }

bool IsIOSSafari(const Json& fp, std::string_view user_agent) {
  const std::string platform = LowerTrimmed(fp, "platform");
  const std::string os = LowerTrimmed(fp, "os");
  auto ios_system = [&](std::string_view key) {
    const std::string v = LowerTrimmed(fp, key);
    return v == "ios" || v.starts_with("ios ");
  };
  const bool ios = platform == "iphone" || platform == "ipad" || platform == "ipod" || os == "ios" ||
                   os.starts_with("ios:") || ios_system("system_version") || ios_system("resolved_system_version");
  if (!ios) return false;
  const std::string ua = base::ToLower(base::TrimSpace(user_agent));
  const Patterns& p = P();
  return !RE2::PartialMatch(ua, p.other_browser) && RE2::PartialMatch(ua, p.ios_device) &&
         RE2::PartialMatch(ua, p.webkit) && RE2::PartialMatch(ua, p.safari_version) && RE2::PartialMatch(ua, p.safari);
}

// "10_15_7" -> "10.15.7", "17_4" -> "17.4.0", "14" -> "14.0.0".
std::string ThreePartVersion(std::string version) {
  for (char& c : version) {
    if (c == '_') c = '.';
  }
  auto parts = base::Split(version, ".");
  while (parts.size() < 3) parts.emplace_back("0");
  parts.resize(3);
  return base::Join(parts, ".");
}

}  // namespace

base::Error ApplyUserAgent(Config& config, const StepInput& in) {
  const Json& fp = in.fingerprint;
  const std::string ua = TrimmedText(fp, "user_agent");
  if (ua.empty()) {
    config.static_config.erase("UserAgentMetadata");
    return {};
  }
  const std::string kernel = TrimmedText(fp, "kernel_version");
  {
    auto n = base::ParseInt(kernel, 10, 64);
    if (!n || *n <= 0 || std::to_string(*n) != kernel) return Invalid("请选择有效的 Larkspire 内核版本");
  }
  const Patterns& p = P();
  const bool ios_safari = IsIOSSafari(fp, ua);
  {
    re2::StringPiece rest(ua);
    std::string token;
    bool found = false;
    while (RE2::FindAndConsume(&rest, p.chrome, &token)) {
      found = true;
      if (!RE2::FullMatch(token, p.version) || token.substr(0, token.find('.')) != kernel) {
        return Invalid("User-Agent 的 Chrome/CriOS 主版本必须与内核版本一致");
      }
    }
    if (!found && !ios_safari) return Invalid("User-Agent 缺少 Chrome/CriOS 版本且不是有效的 iOS Safari UA");
  }

  Json meta{{"platform", ""},
            {"platformVersion", ""},
            {"architecture", ""},
            {"model", ""},
            {"mobile", PlatformKind(fp) != "desktop"}};
  struct Row {
    std::string_view marker;
    std::string_view platform;
    const RE2* version;
  };
  const Row rows[] = {{"Windows NT ", "Windows", &p.windows}, {"iPhone OS ", "iPhone", &p.iphone},
                      {"iPad; CPU OS ", "iPad", &p.ipad},     {"Android ", "Android", &p.android},
                      {"Mac OS X ", "macOS", &p.mac},         {"Linux", "Linux", nullptr}};
  for (const Row& row : rows) {
    if (ua.find(row.marker) == std::string::npos) continue;
    meta["platform"] = row.platform;
    std::string captured;
    if (row.version != nullptr && RE2::PartialMatch(ua, *row.version, &captured)) {
      meta["platformVersion"] = ThreePartVersion(captured);
    }
    if (row.platform == "Windows") meta["platformVersion"] = "";
    break;
  }

  Json hints = Json::object();
  if (const Json* given = Lookup(fp, "client_hints")) {
    if (given->is_object()) {
      hints = *given;
    } else if (given->is_string() && !given->get_ref<const std::string&>().empty()) {
      auto parsed = jsonutil::Parse(given->get_ref<const std::string&>());
      if (!parsed || !parsed->is_object()) return Invalid("Client Hints 不是有效 JSON 对象");
      hints = std::move(*parsed);
    }
  }

  const std::string ua_platform = meta["platform"].get<std::string>();
  if (!ua_platform.empty()) {
    const std::string family = PlatformFamily(ua_platform);
    if (std::string platform = TrimmedText(fp, "platform"); !platform.empty() && PlatformFamily(platform) != family) {
      return Invalid("操作系统选择与 User-Agent 不一致，请重新生成指纹");
    }
    if (std::string hint = TrimmedText(hints, "platform"); !hint.empty() && PlatformFamily(hint) != family) {
      return Invalid("Client Hints 平台与 User-Agent 不一致，请重新生成指纹");
    }
    if (const Json* mobile = Lookup(hints, "mobile");
        mobile != nullptr && Enabled(mobile) != (family == "android" || family == "ios")) {
      return Invalid("Client Hints 移动设备标记与 User-Agent 不一致，请重新生成指纹");
    }
  }

  static constexpr std::pair<std::string_view, std::string_view> kTextHints[] = {
      {"platform", "platform"}, {"platform_version", "platformVersion"}, {"architecture", "architecture"},
      {"model", "model"},       {"ua_full_version", "uaFullVersion"},    {"bitness", "bitness"}};
  for (const auto& [from, to] : kTextHints) {
    if (const Json* v = Lookup(hints, from); v != nullptr && v->is_string()) meta[std::string(to)] = *v;
  }
  if (const Json* v = Lookup(hints, "mobile")) meta["mobile"] = Enabled(v);
  if (const Json* v = Lookup(hints, "wow64")) meta["wow64"] = Enabled(v);

  if (ios_safari) {
    meta.erase("uaFullVersion");
  } else if (std::string full = TrimmedText(hints, "ua_full_version");
             !full.empty() && full.substr(0, full.find('.')) != kernel) {
    return Invalid("Client Hints 版本与内核不一致");
  }
  config.static_config["UserAgentMetadata"] = std::move(meta);
  return {};
}

std::string SpeechVoiceLanguage(const Json& fingerprint) {
  if (Mode(fingerprint, "langs_mode") == "real") return {};
  const auto langs = StringsOf(Lookup(fingerprint, "langs"));
  if (langs.empty()) return {};
  return std::string(base::TrimSpace(langs.front()));
}

std::optional<Json> SelectSpeechVoices(std::string_view language) {
  auto parsed = jsonutil::Parse(SpeechVoicesDocument());
  if (!parsed || !parsed->is_array()) return std::nullopt;
  Json voices = std::move(*parsed);
  for (auto& voice : voices) {
    if (!voice.is_object()) return std::nullopt;
    voice["default"] = false;
    voice["localService"] = false;
  }
  const std::string lang(base::TrimSpace(language));
  if (lang.empty()) return voices;
  auto primary = [](std::string_view tag) { return tag.substr(0, tag.find('-')); };
  Json* chosen = nullptr;
  for (auto& voice : voices) {
    if (base::EqualFold(TrimmedText(voice, "lang"), lang)) {
      chosen = &voice;
      break;
    }
  }
  if (chosen == nullptr) {
    for (auto& voice : voices) {
      const std::string tag = TrimmedText(voice, "lang");
      if (base::EqualFold(primary(tag), primary(lang))) {
        chosen = &voice;
        break;
      }
    }
  }
  if (chosen != nullptr) {
    (*chosen)["default"] = true;
    (*chosen)["localService"] = true;
  }
  return voices;
}

void ApplySpeechVoices(const Json& fingerprint, std::string_view language, Config& config) {
  if (!Enabled(Lookup(fingerprint, "noise_speech_voices"))) return;
  if (auto voices = SelectSpeechVoices(language)) config.static_config["TTSEngines"] = std::move(*voices);
}

}  // namespace wrenmoor::browser::larkconfig
