// Cookies of larkspire profiles: importing a cookie file or text into a
// profile (stored and marked pending, so that the next launch hands exactly
// those cookies to the kernel and replaces its cookie store), parsing cookie
// text for the profile editor without storing it, and exporting the cookies
// of a closed profile: the pending import while there is one, else the
// kernel's own export "lk_cookie.txt".
//
// Parsing and validation run before any lock is taken, so a bad input never
// blocks a launch; the import's write runs under the profile's
// configuration write guard.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "cookie/cookie.h"
#include "db/profile.h"

namespace wrenmoor::db {
class DB;
}

namespace wrenmoor::services {

class BrowserService;

inline constexpr std::size_t kCookieInputLimit = std::size_t{10} << 20;
inline constexpr std::size_t kCookieImportMaxLineFeeds = 20000;
inline constexpr std::size_t kCookieImportMaxSemicolons = 10000;

// "请先正常关闭环境再导出 Cookie": the profile runs or a browser holds its data.
extern const base::Error ErrCookieExportProfileRunning;
// "Cookie 导出文件不存在，请正常关闭环境后重试": no kernel export and nothing pending.
extern const base::Error ErrCookieExportMissing;

inline constexpr std::string_view kCookieSourcePendingImport = "pending_import";
inline constexpr std::string_view kCookieSourceBrowserSnapshot = "browser_snapshot";

struct CookieExport {
  std::string content;
  db::Profile profile;
  std::string source;
};

struct ParsedCookieImport {
  std::string stored_text;  // what the profile keeps: the normalised JSON text, else the input
  std::vector<cookie::Cookie> cookies;
};

// The input limits, format detection and parsing of an import (every
// refusal wraps cookie::ErrInvalidCookieInput).
base::Result<ParsedCookieImport> ParseCookieImportText(std::string_view text, std::string_view format,
                                                       std::string_view default_domain);
// The first cookie without a domain, or with SameSite=None and not Secure,
// refuses the list.
base::Error ValidateImportedCookies(const std::vector<cookie::Cookie>& cookies);
// The host of a URL (https:// assumed without a scheme), without port and
// brackets.
base::Result<std::string> CookieDomainFromURL(std::string_view url);
// The bytes of a regular file (no link) of at most 10 MiB.
base::Result<std::string> ReadCookieImportFile(const std::filesystem::path& path);
// The cookies stored for the profile, checked as an import is; empty for a
// blank text.
base::Result<std::vector<cookie::Cookie>> ConfiguredLarkspireCookies(const db::Profile& profile);

// ".json" for blank or "json", ".txt" for "txt" or "netscape".
base::Result<std::string> CookieExportExtension(std::string_view format);
base::Result<std::string> EncodeCookieExport(const std::vector<cookie::Cookie>& cookies, std::string_view format);
// Publishes `content` at `destination` by a private temporary file renamed
// over it: the directory and each of its parents a real directory, the
// destination absent or a regular file.
base::Error WritePrivateCookieExport(const std::filesystem::path& destination, std::string_view content);

class CookieService {
 public:
  // `browser` may be null (no kernel lock, the stored status tells whether
  // a profile runs).
  CookieService(db::DB& database, std::string data_dir, BrowserService* browser);

  // An import stores every cookie, also those the browser will not keep
  // (cookie/browser_limits.h); `warnings`, when given, receives what it will
  // not keep (none when it keeps them all).
  base::Error ImportCookies(std::string_view profile_id, const std::filesystem::path& path, std::string_view format,
                            std::vector<std::string>* warnings = nullptr);
  base::Error ImportCookiesText(std::string_view profile_id, std::string_view text, std::string_view format,
                                std::vector<std::string>* warnings = nullptr);
  // The text an import would store; nothing is stored.
  base::Result<std::string> ParseCookiesText(std::string_view text, std::string_view format, std::string_view url);
  base::Result<std::string> ReadCookieFile(const std::filesystem::path& path, std::string_view format,
                                           std::string_view url);

  base::Result<CookieExport> ExportCookieData(std::string_view profile_id, std::string_view format);
  base::Error ExportCookiesToFile(std::string_view profile_id, const std::filesystem::path& destination,
                                  std::string_view format);

 private:
  struct ProfileCookies {
    std::vector<cookie::Cookie> cookies;
    std::string_view source;
  };

  base::Result<db::Profile> LarkspireProfile(std::string_view profile_id);
  base::Error ImportLarkspireCookieText(const db::Profile& profile, std::string_view text, std::string_view format,
                                        std::vector<std::string>* warnings);
  base::Result<ProfileCookies> ReadLarkspireCookies(const db::Profile& profile);
  base::Result<ProfileCookies> ReadKernelCookieExport(const std::filesystem::path& profile_dir);

  db::DB& database_;
  std::string data_dir_;
  BrowserService* browser_;
};

}  // namespace wrenmoor::services
