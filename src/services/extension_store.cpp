/*
 * Builds the JavaScript text that the store window runs: one script for the page and short calls
 * that answer its messages. The two normalizers reduce free-form settings to fixed values, and the
 * language value then picks the texts embedded in the script. Strings headed for the page go
 * through JSON encoding first. The functions share no state, so they can be called in any order.
 */
#include "services/extension_store.h"

#include "base/strings.h"
#include "jsonutil/record.h"
#include "services/store_page_script.h"

namespace wrenmoor::services {

namespace {

// A JSON string literal: quotes, backslashes, control characters, "<", ">",
// "&" and the two line separators escaped.
std::string Literal(std::string_view text) { return jsonutil::Encode(std::string(text)); }

// The && guard makes the call a no-op on a page that has not defined the function, instead of a
// TypeError. Arguments are pasted in as they are, so callers must pass finished JavaScript.
std::string CallIfPresent(std::string_view function, std::string_view arguments) {
  const std::string name = "window." + std::string(function);
  return name + " && " + name + "(" + std::string(arguments) + ");";
}

}  // namespace

std::string NormalizeExtensionStoreTheme(std::string_view theme) {
  return base::ToLower(base::TrimSpace(theme)) == "light" ? "light" : "dark";
}

// The whole tag is compared, so "en-US" or an empty string gives "zh-cn".
std::string NormalizeExtensionStoreLanguage(std::string_view language) {
  return base::ToLower(base::TrimSpace(language)) == "en" ? "en" : "zh-cn";
}

// The match is exact: "EN" gets the Chinese texts unless normalized first.
ExtensionStoreTexts ExtensionStoreTextsFor(std::string_view language) {
  if (language == "en") {
    return ExtensionStoreTexts{.install = "Install to Wrenmoor",
                               .installing = "Installing...",
                               .downloading = "Downloading...",
                               .checking = "Checking...",
                               .installed = "Already installed",
                               .failed = "Install failed",
                               .timeout = "Install timed out. Check your network and try again.",
                               .connectionFailed = "Unable to connect Wrenmoor install service"};
  }
  return ExtensionStoreTexts{.install = "安装到 Wrenmoor",
                             .installing = "安装中...",
                             .downloading = "正在下载...",
                             .checking = "检查中...",
                             .installed = "已安装",
                             .failed = "安装失败",
                             .timeout = "安装超时，请检查网络后重试",
                             .connectionFailed = "无法连接 Wrenmoor 安装服务"};
}

std::string ChromeStoreInstallButtonJS(std::string_view language) {
  std::string texts = jsonutil::Encode(ExtensionStoreTextsFor(language));
  // An empty value would leave "const texts = ;", a syntax error that stops the entire script.
  if (texts.empty()) texts = "{}";
  // The function opened here is left for the appended body to close.
  std::string script = "(function () {\n  \"use strict\";\n";
  script += "  const buttonId = " + Literal(kStoreInstallButtonID) + ";\n";
  script += "  const installPrefix = " + Literal(kStoreInstallMessagePrefix) + ";\n";
  script += "  const statePrefix = " + Literal(kStoreStateMessagePrefix) + ";\n";
  script += "  const texts = " + texts + ";\n";
  script += StorePageScriptBody();
  return script;
}

std::string StoreInstallStateAnswer(bool installed, std::string_view name) {
  return CallIfPresent("__wrenmoorExtensionInstallState",
                       std::string(installed ? "true" : "false") + ", " + Literal(name));
}

std::string StoreInstallResultAnswer(bool success, std::string_view message) {
  return CallIfPresent("__wrenmoorExtensionInstallResult",
                       std::string(success ? "true" : "false") + ", " + Literal(message));
}

// The key is sent without a lookup or check: "checking" ends the call with ("checking");.
std::string StoreInstallProgressAnswer(std::string_view text_key) {
  return CallIfPresent("__wrenmoorExtensionInstallProgress", Literal(text_key));
}

}  // namespace wrenmoor::services
