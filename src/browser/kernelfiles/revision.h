// The revision record ".wrenmoor-kernel.json" of an installed kernel: which
// release batch of its major is on disk. Written once, with the kernel
// directory, and read through directory handles whose identity is checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/result.h"
#include "browser/kernelfiles/catalog_rows.h"
#include "jsonutil/fields.h"

namespace wrenmoor::browser::kernelfiles {

inline constexpr std::string_view kRevisionFileName = ".wrenmoor-kernel.json";
inline constexpr std::size_t kMaxRevisionBytes = 65536;

struct LarkspireKernelRevision {
  std::string version;
  std::int64_t release_date = 0;
  std::string md5;
  std::string sha256;
  friend bool operator==(const LarkspireKernelRevision&, const LarkspireKernelRevision&) = default;
};

constexpr auto JsonFields(jsonutil::Tag<LarkspireKernelRevision>) {
  using R = LarkspireKernelRevision;
  return std::tuple{jsonutil::Field("version", &R::version), jsonutil::Field("release_date", &R::release_date),
                    jsonutil::Field("md5", &R::md5), jsonutil::Field("sha256", &R::sha256, jsonutil::kOmitEmpty)};
}

// The record of a row (digests in lower case).
LarkspireKernelRevision RevisionOf(const LarkspireDownload& row);
// The file form: indented JSON and one line feed.
std::string EncodeRevision(const LarkspireKernelRevision& record);

// Creates the record exclusively (mode 0600) in the kernel directory `dir`.
base::Error WriteLarkspireKernelRevision(const std::filesystem::path& dir, const LarkspireDownload& row);

// The record of chrome_<version> under `root`; nothing (and no error) when
// the root, the kernel directory or the record does not exist.
base::Result<std::optional<LarkspireKernelRevision>> ReadLarkspireKernelRevision(const std::filesystem::path& root,
                                                                                 std::string_view version);

// The record's release date, else the embedded macOS arm64 row's, else 0.
base::Result<std::int64_t> LarkspireKernelCompatibilityReleaseDate(const Distribution& distribution,
                                                                   const std::filesystem::path& root,
                                                                   std::string_view version);

// Checks a version text as a kernel directory suffix of a supported major:
// "无效的内核版本" or the unsupported-version text.
base::Result<std::int64_t> SupportedKernelMajor(std::string_view version);

}  // namespace wrenmoor::browser::kernelfiles
