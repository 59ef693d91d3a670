#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "base/strings.h"
#include "browser/larkconfig/internal.h"

namespace wrenmoor::browser::larkconfig {

namespace {

constexpr std::array<std::string_view, 14> kProtectedSwitches{"user-data-dir",
                                                              "profile-directory",
                                                              "extended-parameters",
                                                              "remote-debugging-port",
                                                              "remote-debugging-address",
                                                              "remote-debugging-pipe",
                                                              "user-agent",
                                                              "proxy-server",
                                                              "proxy-pac-url",
                                                              "proxy-bypass-list",
                                                              "no-proxy-server",
                                                              "browser-subprocess-path",
                                                              "renderer-cmd-prefix",
                                                              "utility-cmd-prefix"};

constexpr std::array<std::string_view, 28> kCipherSuites{
    "C02C", "C030", "C02B", "C02F", "CCA9", "CCA8", "009F", "009E", "C024", "C028", "C00A", "C014", "006B", "0039",
    "C023", "C027", "C009", "C013", "0067", "0033", "009D", "009C", "003D", "003C", "0035", "002F", "1305", "1304"};

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool ValidSwitchName(std::string_view name) {
  if (name.empty() || !IsAlnum(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return IsAlnum(c) || c == '_' || c == '-'; });
}

// "^[A-Za-z]{2,8}(?:-[A-Za-z0-9]{1,8})*$"
bool ValidUILanguage(std::string_view lang) {
  const auto parts = base::Split(lang, "-");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (i == 0) {
      if (p.size() < 2 || p.size() > 8 || !std::all_of(p.begin(), p.end(), IsAlpha)) return false;
    } else if (p.empty() || p.size() > 8 || !std::all_of(p.begin(), p.end(), IsAlnum)) {
      return false;
    }
  }
  return true;
}

void MergeSwitch(std::map<std::string, std::string>& switches, const std::string& name, std::string_view value) {
  auto it = switches.find(name);
  const std::string existing = it == switches.end() ? std::string() : it->second;
  switches[name] = chromium::MergeArgumentValue(name, existing, value);
}

base::Error ParseLines(const std::vector<std::string>& lines, std::map<std::string, std::string>& out) {
  for (const auto& raw : lines) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    if (!line.starts_with("--")) return Invalid("启动参数必须每行一个 --flag[=value]");
    std::string_view rest = line.substr(2);
    std::string_view name = rest;
    std::string_view value;
    if (auto eq = rest.find('='); eq != std::string_view::npos) {
      name = rest.substr(0, eq);
      value = rest.substr(eq + 1);
    }
    WRENMOOR_RETURN_IF_ERROR(ValidateFlag(name));
    MergeSwitch(out, std::string(name), value);
  }
  return {};
}

}  // namespace

base::Error ValidateFlag(std::string_view name) {
  if (!ValidSwitchName(name)) return Invalid("启动参数名称无效");
  if (std::find(kProtectedSwitches.begin(), kProtectedSwitches.end(), name) != kProtectedSwitches.end() ||
      name.starts_with("protected-")) {
    return Invalid("启动参数 --%s 由环境配置管理，不能覆盖", std::string(name));
  }
  return {};
}

base::Result<std::map<std::string, std::string>> ParseCommandLine(const Json* value) {
  std::map<std::string, std::string> out;
  if (value == nullptr) return out;
  if (value->is_object()) {
    for (const auto& [name, v] : value->items()) {
      WRENMOOR_RETURN_IF_ERROR(ValidateFlag(name));
      MergeSwitch(out, name, ScalarText(&v));
    }
    return out;
  }
  std::vector<std::string> lines;
  if (value->is_string()) {
    lines = base::Split(value->get_ref<const std::string&>(), "\n");
  } else if (value->is_array()) {
    for (const auto& item : *value) {
      if (item.is_string()) lines.push_back(item.get<std::string>());
    }
  }
  WRENMOOR_RETURN_IF_ERROR(ParseLines(lines, out));
  return out;
}

base::Error BuildArgs(Config& config, const StepInput& in) {
  const Json& fp = in.fingerprint;
  std::map<std::string, std::string> switches{
      {"force-color-profile", "srgb"},
      {"metrics-recording-only", ""},
      {"no-first-run", ""},
      {"password-store", "basic"},
      {"export-tagged-pdf", ""},
      {"no-default-browser-check", ""},
      {"fake-variations-channel", "stable"},
      {"component-updater", "initial-delay=6e5"},
      {"enable-features", "NetworkService,NetworkServiceInProcess,LoadCryptoTokenExtension,PermuteTLSExtensions"},
      {"disable-features", "FlashDeprecationWarning,EnablePasswordsAccountStorage"},
      {"enable-blink-features", PlatformKind(fp) == "desktop" ? "IdleDetection,Fledge" : "IdleDetection"},
      {"use-mock-keychain", ""},
  };
  if (Enabled(Lookup(fp, "disable_background_mode"))) switches["disable-background-mode"] = "";

  if (const Json* cl = Lookup(config.static_config, "command_line"); cl != nullptr && cl->is_object()) {
    for (const auto& [name, value] : cl->items()) MergeSwitch(switches, name, ScalarText(&value));
  }

  if (std::string ua = TrimmedText(fp, "user_agent"); !ua.empty()) {
    switches["user-agent"] = ua;
  } else {
    switches.erase("user-agent");
  }

  if (EffectiveWebGPUOf(fp).mode == "disabled") MergeSwitch(switches, "disable-features", "WebGPU,WebGPUService");

  if (Enabled(Lookup(fp, "disable_tls_features")) || Mode(fp, "disable_tls_features") == "on") {
    std::vector<std::string> codes;
    for (const auto& item : StringsOf(Lookup(fp, "tls_ciphers"))) {
      std::string code = base::ToLower(item);
      if (code.starts_with("0x")) code.erase(0, 2);
      code = base::ToUpper(code);
      if (std::find(kCipherSuites.begin(), kCipherSuites.end(), code) == kCipherSuites.end()) {
        return Invalid("不支持的 TLS 密文套件");
      }
      std::string written = "0x" + code;
      if (std::find(codes.begin(), codes.end(), written) == codes.end()) codes.push_back(std::move(written));
    }
    if (!codes.empty()) switches["cipher-suite-blacklist"] = base::Join(codes, ",");
  }

  std::string language;
  const std::string ui_lang = TrimmedText(fp, "ui_lang");
  const std::string ui_mode = base::ToLower(ui_lang);
  if (ui_mode == "real") {
  } else if (ui_mode == "langs") {
    if (const Json* langs = Lookup(fp, "langs"); langs != nullptr && langs->is_string()) {
      const std::string& text = langs->get_ref<const std::string&>();
      language = std::string(base::TrimSpace(std::string_view(text).substr(0, text.find(','))));
    }
  } else if (ui_mode == "custom") {
    language = TrimmedText(fp, "ui_lang_value");
  } else {
    language = ui_lang;
  }
  if (!language.empty()) {
    if (!ValidUILanguage(language)) return Invalid("界面语言代码无效");
    switches["lang"] = language;
  }

  for (const auto& [name, value] : switches) {
    config.args.push_back(value.empty() ? "--" + name : "--" + name + "=" + value);
  }
  // The kernel takes its interface language from the environment on this
  // platform; the switch above names it too.
  if (!language.empty()) config.env.push_back("LANGUAGE=" + language);
  return {};
}

}  // namespace wrenmoor::browser::larkconfig
