#include "browser/kernelfiles/catalog_rows.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "browser/kernelfiles/kernel_dirs.h"
#include "jsonutil/record.h"
#include "kernelversion/major.h"

namespace wrenmoor::browser::kernelfiles {

namespace {

constexpr std::string_view kDefaultHost = "dist.wrenmoor.app";
constexpr std::size_t kMaxCatalogRows = 1000;

// One row of the distribution service's list.
struct KernelAPIRow {
  std::string kernel;
  std::string version;
  std::string system;
  std::string type;
  std::string url;
  std::string md5;
  jsonutil::Json size;
  LarkspireReleaseNotes release;
};

constexpr auto JsonFields(jsonutil::Tag<KernelAPIRow>) {
  using R = KernelAPIRow;
  return std::tuple{jsonutil::Field("kernel", &R::kernel),    jsonutil::Field("version", &R::version),
                    jsonutil::Field("system", &R::system),    jsonutil::Field("type", &R::type),
                    jsonutil::Field("download_url", &R::url), jsonutil::Field("file_md5", &R::md5),
                    jsonutil::Field("size", &R::size),        jsonutil::Field("release", &R::release)};
}

const jsonutil::DecodeOptions& CatalogDecodeOptions() {
  static const jsonutil::DecodeOptions options{.case_insensitive = true};
  return options;
}

struct SystemMapping {
  std::string_view system;
  std::string_view platform;
  std::string_view arch;
};
constexpr SystemMapping kSystems[] = {
    {"arm64", "mac", "arm64"}, {"mac", "mac", "x64"},         {"x64", "windows", "x64"},
    {"x86", "windows", "x86"}, {"linux-x64", "linux", "x64"}, {"linux-arm64", "linux", "arm64"},
};

// Characters a URL path carries unescaped.
bool PathCharNeedsNoEscape(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool DecodeHex(std::string_view text, std::size_t want_bytes) {
  if (text.size() != want_bytes * 2) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

base::Result<LarkspireDownload> FromAPIRow(const KernelAPIRow& api) {
  const SystemMapping* mapping = nullptr;
  for (const auto& m : kSystems) {
    if (m.system == api.system) mapping = &m;
  }
  if (!mapping) return base::Fail(base::Errorf("内核下载的系统无效 %q", api.system));
  auto date = base::ParseInt(api.version, 10, 64);
  if (!date || std::to_string(*date) != api.version || !ValidLarkspireReleaseDate(*date)) {
    return base::Fail(base::Error::New("内核下载的发布批次日期无效"));
  }
  LarkspireDownload row;
  if (!api.size.is_null()) {
    if (!api.size.is_string()) return base::Fail(base::Error::New("内核下载的展示大小无效"));
    row.size_text = api.size.get<std::string>();
  }
  row.version = api.kernel;
  row.platform = mapping->platform;
  row.arch = mapping->arch;
  row.url = api.url;
  row.md5 = api.md5;
  row.release_date = *date;
  row.release_notes = api.release;
  return row;
}

}  // namespace

const Distribution& DefaultDistribution() {
  static const Distribution distribution{std::string(kDefaultHost), std::string(EmbeddedCatalogDocument())};
  return distribution;
}

bool IsCatalogPath(std::string_view path) { return path == kCatalogPath; }

bool IsArchivePath(std::string_view path) {
  static const RE2 pattern(R"(^/v1/kernels/files/(version|download)/[0-9]{8}/[A-Za-z0-9._-]+\.zip$)");
  return RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), pattern);
}

bool AllowedLarkspireURL(std::string_view url, std::string_view host, const PathPredicate& accept) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  std::string_view rest = url;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (hash + 1 != rest.size()) return false;  // a fragment
    rest = rest.substr(0, hash);
  }
  auto colon = rest.find(':');
  if (colon == std::string_view::npos || !ValidScheme(rest.substr(0, colon))) return false;
  if (base::ToLower(rest.substr(0, colon)) != "https") return false;
  rest = rest.substr(colon + 1);
  std::string_view query;
  bool has_query = false;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    has_query = true;
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (has_query && query.empty()) return false;  // a trailing "?"
  if (!rest.starts_with("//")) return false;     // opaque or no authority
  rest = rest.substr(2);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return false;
  if (authority != host) return false;
  if (path.empty()) return false;
  for (char c : path) {
    if (!PathCharNeedsNoEscape(c)) return false;
  }
  if (CleanSlashPath(path) != path) return false;
  if (path == kCatalogPath) {
    bool known = false;
    for (const auto& m : kSystems) known = known || query == "system=" + std::string(m.system);
    if (!known) return false;
  } else if (has_query) {
    return false;
  }
  return accept && accept(path);
}

bool ValidLarkspireReleaseDate(std::int64_t date) {
  const std::string text = std::to_string(date);
  if (text.size() != 8 || text[0] == '-') return false;
  const int year = std::stoi(text.substr(0, 4));
  const unsigned month = static_cast<unsigned>(std::stoi(text.substr(4, 2)));
  const unsigned day = static_cast<unsigned>(std::stoi(text.substr(6, 2)));
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  return year >= 2020 && ymd.ok();
}

base::Error ValidateLarkspireArchiveDigests(const LarkspireDownload& row) {
  if (!DecodeHex(row.md5, 16)) return base::Error::New("内核下载缺少有效的 MD5 校验值");
  if (!row.sha256.empty() && !DecodeHex(row.sha256, 32)) return base::Error::New("内核下载的 SHA256 校验值无效");
  return {};
}

base::Error ValidateLarkspireDownload(const LarkspireDownload& row, std::string_view host) {
  if (!LarkspireKernelDirectoryVersion("chrome_" + row.version)) return base::Errorf("无效的内核版本 %q", row.version);
  bool platform_ok = false;
  for (const auto& m : kSystems) platform_ok = platform_ok || (m.platform == row.platform && m.arch == row.arch);
  if (!platform_ok) return base::Error::New("内核下载的平台或架构无效");
  if (!AllowedLarkspireURL(row.url, host, IsArchivePath)) {
    return base::Error::New("内核下载地址不属于 Wrenmoor 内核代理目录");
  }
  if (static_cast<std::uint64_t>(row.size) > static_cast<std::uint64_t>(kMaxArchiveSize)) {
    return base::Error::New("内核下载的精确大小无效");
  }
  if (!ValidLarkspireReleaseDate(row.release_date)) return base::Error::New("内核下载的发布批次日期无效");
  return ValidateLarkspireArchiveDigests(row);
}

base::Result<std::vector<LarkspireDownload>> ParseLarkspireKernelCatalog(std::string_view body, std::string_view host) {
  WRENMOOR_ASSIGN_OR_RETURN(auto api_rows, jsonutil::Decode<std::vector<KernelAPIRow>>(body, CatalogDecodeOptions()));
  std::vector<LarkspireDownload> rows;
  if (!api_rows.empty() && !api_rows.front().kernel.empty()) {
    for (const auto& api : api_rows) {
      if (api.type != "chrome") continue;
      WRENMOOR_ASSIGN_OR_RETURN(auto row, FromAPIRow(api));
      rows.push_back(std::move(row));
    }
  } else {
    WRENMOOR_ASSIGN_OR_RETURN(auto embedded,
                              jsonutil::Decode<std::vector<LarkspireDownload>>(body, CatalogDecodeOptions()));
    rows = std::move(embedded);
  }
  if (rows.empty() || rows.size() > kMaxCatalogRows) return base::Fail(base::Error::New("下载目录的条目数量无效"));
  std::set<std::string> keys;
  for (const auto& row : rows) {
    if (auto err = ValidateLarkspireDownload(row, host)) return base::Fail(err);
    std::string key = row.platform + "/" + row.arch + "/" + row.version;
    if (!keys.insert(key).second) return base::Fail(base::Errorf("下载目录包含重复内核 %q", key));
  }
  return rows;
}

std::string_view HostSystem() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view HostProcessor() {
#if defined(__aarch64__) || defined(__arm64__)
  return "arm64";
#elif defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

std::optional<HostPlatform> HostPlatformFor(std::string_view system, std::string_view processor) {
  auto make = [](std::string_view query) -> std::optional<HostPlatform> {
    for (const auto& m : kSystems) {
      if (m.system == query) return HostPlatform{std::string(m.system), std::string(m.platform), std::string(m.arch)};
    }
    return std::nullopt;
  };
  if (system == "darwin" && processor == "arm64") return make("arm64");
  if (system == "darwin" && processor == "amd64") return make("mac");
  if (system == "windows" && processor == "amd64") return make("x64");
  if (system == "windows" && processor == "386") return make("x86");
  if (system == "linux" && processor == "amd64") return make("linux-x64");
  if (system == "linux" && processor == "arm64") return make("linux-arm64");
  return std::nullopt;
}

std::vector<LarkspireDownload> FilterLarkspireKernelCatalog(std::span<const LarkspireDownload> rows,
                                                            const HostPlatform& host,
                                                            std::span<const std::string> installed) {
  std::vector<LarkspireDownload> out;
  for (const auto& row : rows) {
    if (row.platform != host.platform || row.arch != host.arch) continue;
    if (kernelversion::Major(row.version) < kMinSupportedMajor) continue;
    LarkspireDownload copy = row;
    copy.installed = std::find(installed.begin(), installed.end(), row.version) != installed.end();
    out.push_back(std::move(copy));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return kernelversion::Major(a.version) > kernelversion::Major(b.version);
  });
  return out;
}

base::Result<std::vector<LarkspireDownload>> EmbeddedLarkspireKernelCatalog(const Distribution& distribution) {
  auto rows = ParseLarkspireKernelCatalog(distribution.embedded_catalog, distribution.host);
  if (!rows) return base::Fail(base::Errorf("读取内置 Larkspire 下载目录：%w", rows.error()));
  return rows;
}

base::Result<std::vector<LarkspireDownload>> NativeLarkspireKernelCatalog(const Distribution& distribution,
                                                                          std::span<const std::string> installed,
                                                                          std::string_view system,
                                                                          std::string_view processor) {
  auto host = HostPlatformFor(system, processor);
  if (!host) return std::vector<LarkspireDownload>{};
  WRENMOOR_ASSIGN_OR_RETURN(auto rows, EmbeddedLarkspireKernelCatalog(distribution));
  return FilterLarkspireKernelCatalog(rows, *host, installed);
}

}  // namespace wrenmoor::browser::kernelfiles
