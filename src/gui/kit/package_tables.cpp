#include "gui/kit/package_tables.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include "browser/larkconfig/embedded.h"
#include "gui/apipage/llms.h"
#include "jsonutil/record.h"
#include "locales/catalog.h"

namespace wrenmoor::gui {
namespace {

std::shared_ptr<const re2::RE2> Compile(std::string_view pattern) {
  auto re = std::make_shared<re2::RE2>(pattern);
  if (!re->ok()) {
    std::fprintf(stderr, "%s\n", re->error().c_str());
    std::abort();
  }
  return re;
}

[[noreturn]] void Stop(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

std::string_view FontDocument() {
  for (const auto& f : browser::larkconfig::EmbeddedDocuments()) {
    if (f.name == "fonts.json") return f.data;
  }
  return {};
}

// The public resolver behind every DNS default, as the proxy service's
// own defaults use it.
constexpr std::string_view kResolver = "1.1.1.1";

// A label written as a catalog key takes its Simplified Chinese text.
std::string Chinese(std::string_view key) { return locales::Registered().Format("zh-Hans", key); }

}  // namespace

PackageTables BuildPackageTables() {
  PackageTables t;
  GuiPatterns& p = t.patterns;
  // In the order the pages expect them to be ready.
  p.heading = Compile("(?m)^## ");
  p.code_block = Compile("```[^\n]*\n[\\s\\S]*?\n```");
  p.base_url_export = Compile("(?m)^export WRENMOOR_BASE_URL=.*$");
  p.path_placeholder = Compile("(?i)%7B([^%]+)%7D");
  t.guide_snippets = &apipage::LlmsTexts();
  const auto token_line = t.guide_snippets->find("tokenLine");
  if (token_line == t.guide_snippets->end()) Stop("invalid LLMs.txt text");
  p.token_line = Compile(TokenLinePattern(token_line->second));
  p.apple_platform = Compile("^(?:iPhone|iPad|iPod)$");
  t.navigator_platforms = {{"windows", "Win32"},
                           {"macos", "MacIntel"},
                           {"linux", "Linux x86_64"},
                           {"android", "Linux armv81"},
                           {"ios", "iPhone"}};
  t.system_names = {
      {"windows", "Windows"}, {"macos", "Mac OS X"}, {"linux", "Linux"}, {"android", "Android"}, {"ios", "iOS"}};
  p.dimensions_loose = Compile("^\\s*(\\d+)\\s*[xX×*,_]\\s*(\\d+)\\s*$");
  t.presets = &locales::EmbeddedFingerprintPresets();
  auto fonts = DecodeFontCatalog(FontDocument());
  if (!fonts) Stop("invalid font catalog");
  t.fonts = std::move(*fonts);
  p.decimal = Compile("^-?(?:\\d+(?:\\.\\d{0,6})?|\\.\\d{1,6})$");
  p.unsigned_integer = Compile("^\\d+$");
  p.mac_address = Compile("(?i)^([0-9a-f]{2}[:-]){5}[0-9a-f]{2}$");
  p.dimensions = Compile("^(\\d+)\\s*[xX×*,_]\\s*(\\d+)$");
  p.dimension_separator = Compile("(?i)[x_×]");
  p.image_data_url = Compile("^data:image/(?:png|jpeg|webp);base64,[A-Za-z0-9+/]+={0,2}$");
  p.kernel_version = Compile("^[1-9][0-9]*(?:\\.[0-9]+){3}$");
  p.list_item_prefix = Compile("^(?:[-*•]|[0-9]+[.、])\\s*");
  t.change_groups = {
      {"identity",
       {Chinese("launchCheckCheckKernel"), "User-Agent / Client Hints", Chinese("profilesColSystem"),
        Chinese("profilesColDevice")}},
      {"hardware", {"CPU", "RAM", Chinese("profilesResolution"), "WebGL / WebGPU"}},
      {"noise",
       {"Canvas", Chinese("fpdataWebGLImage"), "AudioContext", "ClientRects", Chinese("fpdataMediaDevices"),
        "SpeechVoices"}},
      {"device",
       {Chinese("fpdataDeviceName"), Chinese("launchcheckMACAddress"), Chinese("launchcheckMobileDeviceFeatures")}},
      {"preferences",
       {Chinese("fpdataFonts"), Chinese("sidebarTimezone"), Chinese("appearanceLanguage"), Chinese("fpdataUILanguage"),
        Chinese("fpdataGeolocation"), "WebRTC", Chinese("fpdataBrowserFeatures")}},
  };
  p.mobile_platform = Compile("(?i)iPhone|iPad|iPod|Android");
  p.apple_mobile = Compile("(?i)iPhone|iPad|iPod");
  p.web_address = Compile("^https?://\\S+$");
  t.dns_defaults = {{"https", "https://" + std::string(kResolver) + "/dns-query"},
                    {"tls", "tls://" + std::string(kResolver)},
                    {"tcp", std::string(kResolver)},
                    {"udp", std::string(kResolver)}};
  p.country_code = Compile("^[a-zA-Z]{2}$");
  t.latency_fast = Hex("#247d58");
  t.latency_medium = Hex("#927122");
  t.latency_slow = Hex("#b83d47");
  return t;
}

const PackageTables& InitPackageTables() {
  static const PackageTables* tables = new PackageTables(BuildPackageTables());
  return *tables;
}

std::optional<std::map<std::string, std::vector<std::string>>> DecodeFontCatalog(std::string_view text) {
  auto decoded = jsonutil::Decode<std::map<std::string, std::vector<std::string>>>(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::string ChangeGroupOf(std::string_view label) {
  for (const ChangeGroup& group : Tables().change_groups) {
    for (const std::string& l : group.labels) {
      if (l == label) return group.code;
    }
  }
  return "other";
}

std::optional<std::string> RegionNameOverride(std::string_view region, bool english) {
  struct Entry {
    std::string_view region, en, zh;
  };
  static constexpr Entry kEntries[] = {
      {"HK", "Hong Kong", "香港"},      // i18n-exempt: region names are data
      {"MO", "Macao", "澳门"},          // i18n-exempt
      {"PS", "Palestine", "巴勒斯坦"},  // i18n-exempt
  };
  for (const Entry& e : kEntries) {
    if (e.region == region) return std::string(english ? e.en : e.zh);
  }
  return std::nullopt;
}

std::string TokenLinePattern(std::string_view token_line) {
  return "(?m)^" + re2::RE2::QuoteMeta(token_line) + "[^\n]+";
}

}  // namespace wrenmoor::gui
