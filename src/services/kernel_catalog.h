// What the kernel pages receive about downloadable Larkspire kernels: the
// catalog with one version record per catalog row, the update rule that
// tells a newer release batch of an installed major, the install and update
// jobs that callers poll as copies, the kernel version text rule, and the
// refusals the kernel operations share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "browser/kernelfiles/catalog_rows.h"
#include "browser/kernelfiles/revision.h"
#include "i18n/message.h"
#include "jsonutil/fields.h"

namespace wrenmoor::services {

// "内核安装任务不存在"
extern const base::Error ErrKernelInstallJobNotFound;
// "Larkspire 内核已存在，不覆盖"
extern const base::Error ErrKernelAlreadyInstalled;
// "Larkspire 内核正在安装"
extern const base::Error ErrKernelInstalling;
// "内核未安装或已卸载，请刷新内核列表"
extern const base::Error ErrKernelNotInstalled;
// "该内核仍被运行中的 Profiles 使用，请先关闭这些浏览器后再卸载"
extern const base::Error ErrKernelInUse;
// "该内核仍被运行中的环境使用，请先关闭这些浏览器后再更新"
extern const base::Error ErrKernelInUseForUpdate;
// "item was not moved to the system trash"
extern const base::Error ErrItemNotTrashed;

struct LarkspireKernelVersion {
  std::string version;
  bool installed = false;
  std::int64_t size = 0;
  std::string size_text;
  std::int64_t release_date = 0;
  std::int64_t installed_release_date = 0;
  std::string current_version;
  std::string latest_version;
  std::string installed_chromium_version;
  bool revision_known = false;
  bool update_available = false;
  browser::kernelfiles::LarkspireReleaseNotes release_notes;
  friend bool operator==(const LarkspireKernelVersion&, const LarkspireKernelVersion&) = default;
};

constexpr auto JsonFields(jsonutil::Tag<LarkspireKernelVersion>) {
  using V = LarkspireKernelVersion;
  return std::tuple{jsonutil::Field("version", &V::version),
                    jsonutil::Field("installed", &V::installed),
                    jsonutil::Field("size", &V::size),
                    jsonutil::Field("size_text", &V::size_text),
                    jsonutil::Field("release_date", &V::release_date),
                    jsonutil::Field("installed_release_date", &V::installed_release_date),
                    jsonutil::Field("current_version", &V::current_version),
                    jsonutil::Field("latest_version", &V::latest_version),
                    jsonutil::Field("installed_chromium_version", &V::installed_chromium_version),
                    jsonutil::Field("revision_known", &V::revision_known),
                    jsonutil::Field("update_available", &V::update_available),
                    jsonutil::Field("release_notes", &V::release_notes)};
}

struct LarkspireKernelCatalog {
  std::vector<std::string> platform;   // this host's system and processor
  std::vector<std::string> installed;  // majors, ascending
  std::vector<LarkspireKernelVersion> versions;
};

constexpr auto JsonFields(jsonutil::Tag<LarkspireKernelCatalog>) {
  using C = LarkspireKernelCatalog;
  return std::tuple{jsonutil::Field("platform", &C::platform), jsonutil::Field("installed", &C::installed),
                    jsonutil::Field("versions", &C::versions)};
}

// One install or update job. Status "running", then "done" or "error"
// once; phase "downloading" until the installer's first report.
struct LarkspireInstallJob {
  std::string id;
  std::string job_id;
  std::string version;
  std::string status;
  std::string phase;
  std::int64_t received = 0;
  std::int64_t total = 0;
  std::int64_t extract_received = 0;
  std::int64_t extract_total = 0;
  std::string error;
  std::optional<i18n::Message> error_i18n;  // only in the copies handed out
  std::optional<std::map<std::string, std::string>> result;
};

constexpr auto JsonFields(jsonutil::Tag<LarkspireInstallJob>) {
  using J = LarkspireInstallJob;
  return std::tuple{jsonutil::Field("id", &J::id),
                    jsonutil::Field("job_id", &J::job_id),
                    jsonutil::Field("version", &J::version),
                    jsonutil::Field("status", &J::status),
                    jsonutil::Field("phase", &J::phase),
                    jsonutil::Field("received", &J::received),
                    jsonutil::Field("total", &J::total),
                    jsonutil::Field("extract_received", &J::extract_received),
                    jsonutil::Field("extract_total", &J::extract_total),
                    jsonutil::Field("error", &J::error),
                    jsonutil::Field("error_i18n", &J::error_i18n, jsonutil::kOmitEmpty),
                    jsonutil::Field("result", &J::result)};
}

// The installed majors (ascending) and the kernel root when it exists.
struct LarkspireKernels {
  std::vector<std::string> kernels;
  std::vector<std::string> roots;
};

constexpr auto JsonFields(jsonutil::Tag<LarkspireKernels>) {
  return std::tuple{jsonutil::Field("kernels", &LarkspireKernels::kernels),
                    jsonutil::Field("roots", &LarkspireKernels::roots)};
}

// A profile that uses a kernel version.
struct LarkspireKernelProfile {
  std::string id{};
  std::int64_t display_id = 0;
  std::string name{};
  bool running = false;
  friend bool operator==(const LarkspireKernelProfile&, const LarkspireKernelProfile&) = default;
};

constexpr auto JsonFields(jsonutil::Tag<LarkspireKernelProfile>) {
  using P = LarkspireKernelProfile;
  return std::tuple{jsonutil::Field("id", &P::id), jsonutil::Field("display_id", &P::display_id),
                    jsonutil::Field("name", &P::name), jsonutil::Field("running", &P::running)};
}

// The users of a version, by display number, then id.
struct LarkspireKernelUsage {
  std::string version;
  std::vector<LarkspireKernelProfile> profiles;
};

constexpr auto JsonFields(jsonutil::Tag<LarkspireKernelUsage>) {
  return std::tuple{jsonutil::Field("version", &LarkspireKernelUsage::version),
                    jsonutil::Field("profiles", &LarkspireKernelUsage::profiles)};
}

struct LarkspireKernelUninstallResult {
  bool removed = false;  // the directory went to the trash
  LarkspireKernelUsage usage{};
};

constexpr auto JsonFields(jsonutil::Tag<LarkspireKernelUninstallResult>) {
  return std::tuple{jsonutil::Field("removed", &LarkspireKernelUninstallResult::removed),
                    jsonutil::Field("usage", &LarkspireKernelUninstallResult::usage)};
}

// One profile probed for a kernel-wide operation; `release` (may be empty)
// gives back the locks taken.
struct KernelProfileLock {
  bool running = false;
  std::function<void()> release{};
  base::Error error{};
};

// The usage with one release for every lock taken (always callable, also
// after an error).
struct KernelUsageLocks {
  LarkspireKernelUsage usage;
  std::function<void()> release;
  base::Error error;
};

inline constexpr std::string_view kInstallRunning = "running";
inline constexpr std::string_view kInstallDone = "done";
inline constexpr std::string_view kInstallError = "error";

// Nil for a canonical positive decimal (an unsigned 64-bit value above 0
// that prints back as the same text), else ErrKernelVersionNotCanonical.
base::Error ValidateKernelVersionText(std::string_view version);

// Whether `row` is a newer release batch of the installed major that
// `record` describes.
bool LarkspireKernelUpdateAvailable(const browser::kernelfiles::LarkspireKernelRevision* record,
                                    const browser::kernelfiles::LarkspireDownload& row);

// The version record of a row; "known" facts come from `record` when the
// row is installed.
LarkspireKernelVersion LarkspireKernelVersionOf(const browser::kernelfiles::LarkspireKernelRevision* record,
                                                const browser::kernelfiles::LarkspireDownload& row);

// The copy a caller receives: `error_i18n` describes `error`.
LarkspireInstallJob CloneLarkspireInstallJob(const LarkspireInstallJob& job);

}  // namespace wrenmoor::services
