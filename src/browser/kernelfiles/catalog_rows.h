// Rows of the kernel catalog: what one installable kernel major is, the
// checks every row passes, the URL allow rule for every kernel request and
// redirect, both body shapes of a catalog document, and the catalog that is
// built into the program.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "jsonutil/fields.h"

namespace wrenmoor::browser::kernelfiles {

struct LarkspireReleaseNotes {
  std::string cn;
  std::string en;
  friend bool operator==(const LarkspireReleaseNotes&, const LarkspireReleaseNotes&) = default;
};

constexpr auto JsonFields(jsonutil::Tag<LarkspireReleaseNotes>) {
  return std::tuple{jsonutil::Field("cn", &LarkspireReleaseNotes::cn),
                    jsonutil::Field("en", &LarkspireReleaseNotes::en)};
}

// One catalog row: one kernel major for one platform and architecture.
struct LarkspireDownload {
  std::string version;   // the major, canonical decimal ("154")
  std::string platform;  // "mac", "windows" or "linux"
  std::string arch;      // "arm64", "x64" or "x86"
  std::string url;
  std::string md5;
  std::string sha256;     // empty when the row has none
  std::int64_t size = 0;  // exact archive size; 0 = not given
  std::string size_text;
  std::int64_t release_date = 0;  // YYYYMMDD
  bool installed = false;
  LarkspireReleaseNotes release_notes;
  bool from_remote = false;  // not serialised

  friend bool operator==(const LarkspireDownload&, const LarkspireDownload&) = default;
};

constexpr auto JsonFields(jsonutil::Tag<LarkspireDownload>) {
  using D = LarkspireDownload;
  return std::tuple{jsonutil::Field("version", &D::version),
                    jsonutil::Field("platform", &D::platform),
                    jsonutil::Field("arch", &D::arch),
                    jsonutil::Field("download_url", &D::url),
                    jsonutil::Field("md5", &D::md5),
                    jsonutil::Field("sha256", &D::sha256, jsonutil::kOmitEmpty),
                    jsonutil::Field("size", &D::size),
                    jsonutil::Field("size_text", &D::size_text),
                    jsonutil::Field("release_date", &D::release_date),
                    jsonutil::Field("installed", &D::installed),
                    jsonutil::Field("release_notes", &D::release_notes)};
}

inline constexpr std::int64_t kMaxArchiveSize = std::int64_t{2} << 30;  // 2 GiB
inline constexpr std::int64_t kMinSupportedMajor = 140;
inline constexpr std::string_view kCatalogPath = "/v1/kernels";
// The fixed desktop browser string of every catalog and archive request.
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/153.0.0.0 Safari/537.36";

// Where kernels come from: the distribution host (with its port when it has
// one) and the catalog built into the program. Tests point both elsewhere.
struct Distribution {
  std::string host;
  std::string embedded_catalog;  // a JSON array of LarkspireDownload rows
};
// The built-in host and the compiled-in catalog.
const Distribution& DefaultDistribution();
// The compiled-in catalog document.
std::string_view EmbeddedCatalogDocument();

using PathPredicate = std::function<bool(std::string_view path)>;
// Accepts exactly the catalog path.
bool IsCatalogPath(std::string_view path);
// Accepts archive paths: /v1/kernels/files/(version|download)/<8 digits>/<name>.zip
bool IsArchivePath(std::string_view path);

// The URL allow rule: https, exactly `host`, no user information, opaque
// part, fragment or escaping, a clean path accepted by `accept`, and a query
// only on the catalog path (one of the known system values).
bool AllowedLarkspireURL(std::string_view url, std::string_view host, const PathPredicate& accept);

// A batch date YYYYMMDD: a real calendar date in 2020 or later.
bool ValidLarkspireReleaseDate(std::int64_t date);

base::Error ValidateLarkspireArchiveDigests(const LarkspireDownload& row);
base::Error ValidateLarkspireDownload(const LarkspireDownload& row, std::string_view host);

// A catalog body in the service's shape or in the embedded shape, as
// validated rows (1 to 1000, unique platform/arch/version).
base::Result<std::vector<LarkspireDownload>> ParseLarkspireKernelCatalog(std::string_view body, std::string_view host);

// The operating system and processor names of this build ("linux",
// "amd64", ...), as the host table reads them.
std::string_view HostSystem();
std::string_view HostProcessor();

// What a host asks the catalog for and which rows it keeps.
struct HostPlatform {
  std::string query;  // the "system" query value
  std::string platform;
  std::string arch;
};
std::optional<HostPlatform> HostPlatformFor(std::string_view system, std::string_view processor);

// The rows of one platform and architecture with majors of 140 and above,
// newest first, `installed` set for the majors listed.
std::vector<LarkspireDownload> FilterLarkspireKernelCatalog(std::span<const LarkspireDownload> rows,
                                                            const HostPlatform& host,
                                                            std::span<const std::string> installed);

// The embedded catalog alone, filtered for the given system and processor.
base::Result<std::vector<LarkspireDownload>> NativeLarkspireKernelCatalog(const Distribution& distribution,
                                                                          std::span<const std::string> installed,
                                                                          std::string_view system,
                                                                          std::string_view processor);
// The embedded catalog's rows unfiltered (every platform), validated.
base::Result<std::vector<LarkspireDownload>> EmbeddedLarkspireKernelCatalog(const Distribution& distribution);

}  // namespace wrenmoor::browser::kernelfiles
