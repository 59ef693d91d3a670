// The tabs and cookies a closed profile will start with, as the profile
// editor shows them: values edited in the application and not yet handed to
// the kernel win; otherwise the exchange files the kernel wrote into the
// profile directory when it exited ("lk_tabs.txt", "lk_cookie.txt").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "jsonutil/fields.h"

namespace wrenmoor::services {

inline constexpr std::string_view kLarkspireTabsFileName = "lk_tabs.txt";
inline constexpr std::string_view kLarkspireCookieFileName = "lk_cookie.txt";
inline constexpr std::size_t kLarkspireTabsFileLimit = std::size_t{8} << 20;
inline constexpr std::size_t kLarkspireCookieFileLimit = std::size_t{64} << 20;
inline constexpr std::size_t kLarkspireSavedTabsLimit = 10000;

// "导出文件必须是普通文件", "导出文件在核验期间发生变化", "导出文件超过大小上限"
extern const base::Error ErrExportFileNotRegular;
extern const base::Error ErrExportFileChanged;
extern const base::Error ErrExportFileTooLarge;

struct LarkspireNativeSnapshot {
  std::vector<std::string> tabs;  // never null
  std::string cookies;
  bool tabs_available = false;
  bool cookies_available = false;
  bool running = false;
  friend bool operator==(const LarkspireNativeSnapshot&, const LarkspireNativeSnapshot&) = default;
};

constexpr auto JsonFields(jsonutil::Tag<LarkspireNativeSnapshot>) {
  using S = LarkspireNativeSnapshot;
  return std::tuple{jsonutil::Field("tabs", &S::tabs), jsonutil::Field("cookies", &S::cookies),
                    jsonutil::Field("tabs_available", &S::tabs_available),
                    jsonutil::Field("cookies_available", &S::cookies_available),
                    jsonutil::Field("running", &S::running)};
}

struct NativeFile {
  std::string bytes;
  bool exists = false;
};

// What each step of reading a native file reports when it fails: a format
// around the step's error ("%w"), or an error of its own.
struct NativeFileErrors {
  std::string_view inspect = "%w";
  base::Error not_regular;
  std::string_view open = "%w";
  // Empty: a failed status of the opened file counts as `changed`.
  std::string_view inspect_opened{};
  base::Error changed;
  std::string_view protect;
  std::string_view read = "%w";
  base::Error too_large;
};
// The snapshot's own: ErrExportFileNotRegular, ErrExportFileChanged and
// ErrExportFileTooLarge.
const NativeFileErrors& SnapshotFileErrors();

// Reads the regular file `name` of the open profile directory `dir_fd`
// (absent: exists false, no error). The file opened must be the one
// examined; it is made 0600; more than `limit` bytes are refused.
base::Result<NativeFile> ReadLarkspireNativeFile(int dir_fd, std::string_view name, std::size_t limit,
                                                 const NativeFileErrors& errors = SnapshotFileErrors());

// The addresses of the kernel's tab file: a JSON array of objects whose
// member "url" holds one address.
base::Result<std::vector<std::string>> ParseLarkspireSavedTabs(std::string_view bytes);

}  // namespace wrenmoor::services
