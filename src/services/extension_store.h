// The in-app Chrome Web Store window as the extension service describes it
// to the desktop shell: the window, the script injected into every store
// page (a floating install button on each extension's detail page that talks
// to the application over Qt's web channel), its texts, and the answers the
// shell evaluates in the page. Every text placed in an answer is a JSON
// string literal, so no extension name or error text can become script.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "jsonutil/fields.h"

namespace wrenmoor::services {

inline constexpr std::string_view kChromeStoreWindowName = "extension-store-chrome";
inline constexpr std::string_view kChromeStoreWindowTitle = "Chrome Web Store";
inline constexpr std::string_view kStoreInstallButtonID = "wrenmoor-chrome-extension-install";
inline constexpr std::string_view kStoreInstallMessagePrefix = "wrenmoor:install-chrome-extension:";
inline constexpr std::string_view kStoreStateMessagePrefix = "wrenmoor:chrome-extension-state:";
inline constexpr std::string_view kStoreBridgeMethod = "ExtensionStore.Message";

// What the opener receives.
struct ExtensionStoreWindow {
  std::string Name;
  std::string Title;
  std::string URL;    // the store's front page
  std::string Theme;  // "light" or "dark"
  std::string Script;
};

using ExtensionStoreOpener = std::function<base::Error(const ExtensionStoreWindow&)>;

// "light" for "light" in any case and spacing, else "dark".
std::string NormalizeExtensionStoreTheme(std::string_view theme);
// "en" for "en" in any case and spacing, else "zh-cn".
std::string NormalizeExtensionStoreLanguage(std::string_view language);

struct ExtensionStoreTexts {
  std::string install;
  std::string installing;
  std::string downloading;
  std::string checking;
  std::string installed;
  std::string failed;
  std::string timeout;
  std::string connectionFailed;
};

constexpr auto JsonFields(jsonutil::Tag<ExtensionStoreTexts>) {
  using jsonutil::Field;
  using T = ExtensionStoreTexts;
  return std::tuple{Field("install", &T::install),         Field("installing", &T::installing),
                    Field("downloading", &T::downloading), Field("checking", &T::checking),
                    Field("installed", &T::installed),     Field("failed", &T::failed),
                    Field("timeout", &T::timeout),         Field("connectionFailed", &T::connectionFailed)};
}

// The texts of a language ("en"; any other gets "zh-cn").
ExtensionStoreTexts ExtensionStoreTextsFor(std::string_view language);

// The page script with the texts of the language.
std::string ChromeStoreInstallButtonJS(std::string_view language);

// The answers to the page's messages, as script for the page.
std::string StoreInstallStateAnswer(bool installed, std::string_view name);
std::string StoreInstallResultAnswer(bool success, std::string_view message);
std::string StoreInstallProgressAnswer(std::string_view text_key);

}  // namespace wrenmoor::services
