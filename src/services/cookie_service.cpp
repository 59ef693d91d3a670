#include "services/cookie_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/files.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "cookie/browser_limits.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/profiles.h"
#include "proxy/url.h"
#include "services/browser_service.h"
#include "services/config_write_guards.h"
#include "services/pending_markers.h"

namespace wrenmoor::services {

namespace fs = std::filesystem;
using cookie::ErrInvalidCookieInput;

const base::Error ErrCookieExportProfileRunning = base::Error::New("请先正常关闭环境再导出 Cookie");
const base::Error ErrCookieExportMissing = base::Error::New("Cookie 导出文件不存在，请正常关闭环境后重试");

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string FormatName(std::string_view format) { return base::ToLower(base::TrimSpace(format)); }

// More lines or pairs than an import may hold, counted before parsing.
bool TooManyCookieSeparators(std::string_view text) {
  const auto line_feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (line_feeds > kCookieImportMaxLineFeeds) return true;
  if (text.find('\t') != std::string_view::npos) return false;
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), ';')) > kCookieImportMaxSemicolons;
}

// The host of the profile's first open URL; empty when there is none or it
// does not parse.
std::string DefaultCookieDomain(const db::Profile& profile) {
  if (!profile.open_urls || profile.open_urls->empty()) return {};
  auto host = CookieDomainFromURL(profile.open_urls->front());
  return host.has_value() ? std::move(*host) : std::string();
}

}  // namespace

base::Result<ParsedCookieImport> ParseCookieImportText(std::string_view text, std::string_view format,
                                                       std::string_view default_domain) {
  if (text.size() > kCookieInputLimit) {
    return base::Fail(base::Errorf("%w: cookie input exceeds 10 MiB", ErrInvalidCookieInput));
  }
  std::string kind = FormatName(format);
  if (kind.empty() || kind == "auto") {
    std::string_view probe = text;
    if (probe.size() > 2 && probe.starts_with(kByteOrderMark)) probe.remove_prefix(kByteOrderMark.size());
    probe = base::TrimSpace(probe);
    if (probe.starts_with('[') || probe.starts_with('{')) kind = "json";
  }
  ParsedCookieImport parsed;
  if (kind == "json") {
    WRENMOOR_ASSIGN_OR_RETURN(auto normalized, cookie::NormalizeJSONText(text, default_domain));
    parsed.stored_text = std::move(normalized.text);
    parsed.cookies = std::move(normalized.cookies);
  } else {
    if (TooManyCookieSeparators(text)) return base::Fail(base::Errorf("%w: too many cookies", ErrInvalidCookieInput));
    WRENMOOR_ASSIGN_OR_RETURN(parsed.cookies, cookie::ParseText(text, format, default_domain));
    parsed.stored_text = std::string(text);
  }
  if (base::TrimSpace(parsed.stored_text).empty()) {
    return base::Fail(base::Errorf("%w: empty input", ErrInvalidCookieInput));
  }
  if (parsed.cookies.size() > cookie::kMaxImportCookies) {
    return base::Fail(base::Errorf("%w: too many cookies", ErrInvalidCookieInput));
  }
  return parsed;
}

base::Error ValidateImportedCookies(const std::vector<cookie::Cookie>& cookies) {
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    if (cookies[i].domain.empty()) return base::Errorf("%w: item %d has no domain", ErrInvalidCookieInput, i + 1);
    if (cookies[i].same_site == "None" && !cookies[i].secure) {
      return base::Errorf("%w: item %d needs Secure with SameSite=None", ErrInvalidCookieInput, i + 1);
    }
  }
  return {};
}

base::Result<std::string> CookieDomainFromURL(std::string_view url) {
  std::string text(base::TrimSpace(url));
  if (text.find("://") == std::string::npos) text = "https://" + text;
  WRENMOOR_ASSIGN_OR_RETURN(auto parsed, proxy::ParseURL(text));
  return parsed.Hostname();
}

base::Result<std::string> ReadCookieImportFile(const fs::path& path) {
  struct stat examined {};
  if (::lstat(path.c_str(), &examined) != 0) return base::Fail(base::PathError("lstat", path, errno));
  if (!S_ISREG(examined.st_mode)) {
    return base::Fail(base::Error::New("cookie import source must be a regular file without symlinks"));
  }
  // Not blocking: a pipe put in its place after the examination is refused
  // below instead of stalling the open.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(opened.st_mode) || opened.st_dev != examined.st_dev || opened.st_ino != examined.st_ino) {
    return base::Fail(base::Error::New("cookie import source changed during validation"));
  }
  const auto too_large = [] {
    return base::Fail(base::Errorf("%w: cookie import file exceeds 10 MiB", ErrInvalidCookieInput));
  };
  if (opened.st_size > static_cast<off_t>(kCookieInputLimit)) return too_large();
  WRENMOOR_ASSIGN_OR_RETURN(
      auto bytes, base::ReadAtMost(fd.get(), kCookieInputLimit, static_cast<std::size_t>(opened.st_size), path));
  if (bytes.size() > kCookieInputLimit) return too_large();
  return bytes;
}

base::Result<std::vector<cookie::Cookie>> ConfiguredLarkspireCookies(const db::Profile& profile) {
  if (base::TrimSpace(profile.cookies).empty()) return std::vector<cookie::Cookie>{};
  WRENMOOR_ASSIGN_OR_RETURN(auto cookies, cookie::ParseText(profile.cookies, "auto", DefaultCookieDomain(profile)));
  if (auto err = ValidateImportedCookies(cookies)) return base::Fail(err);
  return cookies;
}

CookieService::CookieService(db::DB& database, std::string data_dir, BrowserService* browser)
    : database_(database), data_dir_(std::move(data_dir)), browser_(browser) {}

base::Result<db::Profile> CookieService::LarkspireProfile(std::string_view profile_id) {
  auto profile = db::Profiles(database_).GetProfile(profile_id);
  if (!profile.has_value()) return base::Fail(base::Errorf("read cookie profile: %w", profile.error()));
  if (!*profile) return base::Fail(db::ErrNotFound);
  if ((*profile)->kernel_family != chromium::kKernelLarkspire) {
    return base::Fail(base::Error::New("仅支持 Larkspire 环境"));
  }
  return std::move(**profile);
}

base::Error CookieService::ImportCookiesText(std::string_view profile_id, std::string_view text,
                                             std::string_view format, std::vector<std::string>* warnings) {
  if (!ValidLarkspireProfileID(profile_id)) return base::Error::New("invalid profile ID");
  if (text.size() > kCookieInputLimit) {
    return base::Errorf("import cookies: %w: cookie input exceeds 10 MiB", ErrInvalidCookieInput);
  }
  WRENMOOR_ASSIGN_OR_RETURN(auto profile, LarkspireProfile(profile_id));
  return ImportLarkspireCookieText(profile, text, format, warnings);
}

base::Error CookieService::ImportCookies(std::string_view profile_id, const fs::path& path, std::string_view format,
                                         std::vector<std::string>* warnings) {
  if (!ValidLarkspireProfileID(profile_id)) return base::Error::New("invalid profile ID");
  WRENMOOR_ASSIGN_OR_RETURN(auto profile, LarkspireProfile(profile_id));
  auto bytes = ReadCookieImportFile(path);
  if (!bytes.has_value()) return base::Errorf("read cookie file: %w", bytes.error());
  return ImportLarkspireCookieText(profile, *bytes, format, warnings);
}

base::Error CookieService::ImportLarkspireCookieText(const db::Profile& profile, std::string_view text,
                                                     std::string_view format, std::vector<std::string>* warnings) {
  auto parsed = ParseCookieImportText(text, format, DefaultCookieDomain(profile));
  if (!parsed.has_value()) return base::Errorf("import cookies: %w", parsed.error());
  if (auto err = ValidateImportedCookies(parsed->cookies)) return base::Errorf("import cookies: %w", err);
  const std::string stored = std::move(parsed->stored_text);
  WRENMOOR_RETURN_IF_ERROR(WithLarkspireConfigWrite(
      browser_, data_dir_, profile.id, [&] { return StoreLarkspireCookieImport(database_, profile.id, stored); }));
  if (warnings != nullptr) *warnings = cookie::BrowserLimitWarnings(parsed->cookies);
  return {};
}

base::Result<std::string> CookieService::ParseCookiesText(std::string_view text, std::string_view format,
                                                          std::string_view url) {
  std::string domain;
  if (auto host = CookieDomainFromURL(url); host.has_value()) domain = std::move(*host);
  auto parsed = ParseCookieImportText(text, format, domain);
  if (!parsed.has_value()) return base::Fail(base::Errorf("parse cookies: %w", parsed.error()));
  if (auto err = ValidateImportedCookies(parsed->cookies)) return base::Fail(base::Errorf("parse cookies: %w", err));
  return std::move(parsed->stored_text);
}

base::Result<std::string> CookieService::ReadCookieFile(const fs::path& path, std::string_view format,
                                                        std::string_view url) {
  auto bytes = ReadCookieImportFile(path);
  if (!bytes.has_value()) return base::Fail(base::Errorf("read cookie file: %w", bytes.error()));
  return ParseCookiesText(*bytes, format, url);
}

}  // namespace wrenmoor::services
