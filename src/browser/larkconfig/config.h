// The Larkspire kernel's launch configuration: from a profile's flat
// fingerprint, settings, proxy and cookies to the kernel's configuration
// maps, switches and environment (Build), and those maps written into the
// profile directory as the files the kernel reads at start (Write).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "chromium/launch.h"
#include "jsonutil/json.h"

namespace wrenmoor::browser::larkconfig {

using Json = jsonutil::Json;

// "invalid Larkspire configuration": every refusal of Build and Write made
// for a bad setting wraps it.
extern const base::Error ErrInvalidConfiguration;

// What one launch configuration is built from.
struct Input {
  std::string id;
  std::string user_id;      // shown to the kernel as UserId; empty means id
  std::string profile_dir;  // absolute, not the root
  Json fingerprint;         // the flat fingerprint (an object; null reads as empty)
  Json proxy;               // the profile's own proxy, or null
  Json advanced;            // the profile's launch settings as a JSON object, or null
  std::string cookies;      // cookie text in any supported format
  std::vector<std::string> open_urls;
  std::vector<std::string> launch_args;  // "--name[=value]" each
  std::string kernel_version;            // replaces the fingerprint's kernel_version when set
  std::int64_t kernel_release_date = 0;  // yyyymmdd
  std::string kernel_executable;
  std::string ffmpeg_path;
  std::string browser_icon_theme;
  chromium::Clock now;  // the system clock when empty
};

// A built configuration. Only Build makes one.
class Config {
 public:
  Json extended = Json::object();
  Json static_config = Json::object();  // holds the switch map "command_line"
  Json dynamic = Json::object();
  Json artifacts = Json::object();  // "WebGLFP" and "CookiesFile" only
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<std::string> unset_env;

  const std::string& profile_dir() const { return profile_dir_; }
  const std::string& icon_theme() const { return icon_theme_; }
  base::Time Now() const { return clock_ ? clock_() : base::Time::Now(); }

 private:
  friend base::Result<Config> Build(const Input& input);
  Config() = default;

  std::string profile_dir_;
  chromium::Clock clock_;
  std::string icon_theme_;
};

base::Result<Config> Build(const Input& input);

// Writes the configuration files into `dir`, which must be the directory
// the configuration was built for, privately and atomically, and returns
// the encoded extended parameters for the kernel's command line. On success
// the paths of the written files are added to `config.extended`.
base::Result<std::string> Write(std::string_view dir, Config& config);

// The compact JSON of a value as Base64 text in the kernel's alphabet.
base::Result<std::string> Encode(const Json& value);
// The reverse of Encode's Base64 step: the bytes, or nothing for text that
// is not in the kernel's alphabet.
std::optional<std::string> DecodeKernelBase64(std::string_view text);

// The proxies the kernel is told about, first hop first: the profile's own
// proxy behind its upstreams, else (when the profile has no proxy setting at
// all) the chain of the launch settings.
base::Result<std::vector<Json>> EffectiveProxyChain(const Json& proxy, const Json& advanced);

struct PrimaryProxy {
  std::optional<Json> entry;  // none for "no proxy" or nothing configured
  bool configured = false;
};
base::Result<PrimaryProxy> ParsePrimaryProxy(const Json& proxy);

// The fingerprint's WebRTC mode as the configuration reads it: trimmed,
// lower-cased, with the aliases "replace" (proxy), "real" (local) and
// "proxy_udp" (disable_udp) resolved.
std::string WebRTCMode(const Json& fingerprint);

// The custom browser icon themes.
std::vector<std::string> CustomIconThemes();
bool ValidCustomIconTheme(std::string_view theme);
std::string NormalizeCustomIconTheme(std::string_view theme);
// A 256x256 PNG of the theme with the identifier "15".
base::Result<std::string> RenderCustomIconPreview(std::string_view theme);

}  // namespace wrenmoor::browser::larkconfig
