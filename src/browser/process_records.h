// The kernel process records in the data directory's private "processes"
// directory, the confinement of profile directories to the data directory,
// the profile-directory lock, and the state of a recorded process: whether
// the pid still runs the kernel that was started for the profile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/result.h"
#include "base/time.h"
#include "browser/native.h"
#include "jsonutil/fields.h"

namespace wrenmoor::browser {

// "Larkspire 环境已启动": the profile directory's lock is held elsewhere.
extern const base::Error ErrLarkspireProfileRunning;

inline constexpr std::string_view kProcessesDirName = "processes";

// The relay child of a launch, as the process record keeps it.
struct LarkspireRelayRecord {
  std::int64_t pid = 0;
  std::string identity;
  std::string executable;
  std::int64_t proxy_port = 0;
  std::int64_t control_port = 0;
  std::string token;  // 64 lower-case hexadecimal digits
  std::string config_path;
  std::string stats_path;

  friend bool operator==(const LarkspireRelayRecord&, const LarkspireRelayRecord&) = default;
};

constexpr auto JsonFields(jsonutil::Tag<LarkspireRelayRecord>) {
  using R = LarkspireRelayRecord;
  return std::tuple{jsonutil::Field("pid", &R::pid),
                    jsonutil::Field("identity", &R::identity),
                    jsonutil::Field("executable", &R::executable),
                    jsonutil::Field("proxy_port", &R::proxy_port),
                    jsonutil::Field("control_port", &R::control_port),
                    jsonutil::Field("token", &R::token),
                    jsonutil::Field("config_path", &R::config_path),
                    jsonutil::Field("stats_path", &R::stats_path, jsonutil::kOmitEmpty)};
}

struct LarkspireProcessRecord {
  std::string profile_id;
  std::string profile_dir;  // as prepared: absolute, links resolved
  std::string executable;
  std::int64_t pid = 0;  // also the kernel's process-group id
  std::string identity;
  base::Time started_at;
  std::string session_id;
  std::string proxy_id;
  std::string proxy_key;
  std::string proxy_label;
  std::optional<LarkspireRelayRecord> relay;

  friend bool operator==(const LarkspireProcessRecord&, const LarkspireProcessRecord&) = default;
};

constexpr auto JsonFields(jsonutil::Tag<LarkspireProcessRecord>) {
  using R = LarkspireProcessRecord;
  return std::tuple{jsonutil::Field("profile_id", &R::profile_id),
                    jsonutil::Field("profile_dir", &R::profile_dir),
                    jsonutil::Field("executable", &R::executable),
                    jsonutil::Field("pid", &R::pid),
                    jsonutil::Field("identity", &R::identity),
                    jsonutil::Field("started_at", &R::started_at),
                    jsonutil::Field("session_id", &R::session_id, jsonutil::kOmitEmpty),
                    jsonutil::Field("proxy_id", &R::proxy_id, jsonutil::kOmitEmpty),
                    jsonutil::Field("proxy_key", &R::proxy_key, jsonutil::kOmitEmpty),
                    jsonutil::Field("proxy_label", &R::proxy_label, jsonutil::kOmitEmpty),
                    jsonutil::Field("relay", &R::relay, jsonutil::kOmitEmpty)};
}

// Absolute, then links resolved; a step that fails leaves its input.
std::filesystem::path NormalizeLarkspireDataDirectory(const std::filesystem::path& path);

// The checked "processes" directory of a data directory: a real directory
// (not a link) is accepted, absent is reported as ErrNotExist.
base::Error CheckedProcessDirectory(const std::filesystem::path& dir);
// Creates the process-record directory when missing and makes it 0700.
base::Error PrepareLarkspireProcessDirectory(const std::filesystem::path& data_dir);

// Confines `profile_dir` to the data directory and creates it (0700); the
// prepared path every later step uses.
base::Result<std::filesystem::path> PrepareLarkspireProfileDirectory(const std::filesystem::path& data_dir,
                                                                     std::string_view profile_dir);

// The open lock file of a prepared profile directory, locked exclusively;
// ErrLarkspireProfileRunning when another holder has it. Close-on-exec.
base::Result<base::UniqueFd> AcquireLarkspireProfileLock(const std::filesystem::path& data_dir,
                                                         const std::filesystem::path& prepared_dir);

// The same lock for callers outside a launch; the release function closes
// the lock file once, however often it is called.
base::Result<std::function<void()>> AcquireLarkspireProfileDataLock(const std::filesystem::path& data_dir,
                                                                    const std::filesystem::path& profile_dir);

// "<hex of profile id>.json" in the process-record directory.
std::filesystem::path LarkspireRecordPath(const std::filesystem::path& data_dir, std::string_view profile_id);
// ".pending-" + hex SHA-256 of the profile id, one NUL byte and the
// session id, + ".json".
std::filesystem::path LarkspirePendingTrafficRecordPath(const std::filesystem::path& data_dir,
                                                        const LarkspireProcessRecord& record);

// Compact JSON through a ".process-*" temporary renamed over the record of
// its profile id (`path`); no sync.
base::Error WriteLarkspireProcessRecord(const std::filesystem::path& path, const LarkspireProcessRecord& record);
// A missing file gives an error that Is(base::ErrNotExist).
base::Result<LarkspireProcessRecord> ReadLarkspireProcessRecord(const std::filesystem::path& path);

enum class LarkspireProcessState : std::uint8_t { kUnknown = 0, kRunning = 1, kGone = 2 };

// Equal after lexical cleaning.
bool SameLarkspireProcessPath(std::string_view a, std::string_view b);

// Whether a kernel's arguments name `profile_dir` as its user data
// directory: as one argument, or as a word of a title the kernel made by
// joining its arguments with spaces.
bool LarkspireArgumentsNameProfile(const std::vector<std::string>& arguments, std::string_view profile_dir);

LarkspireProcessState ClassifyLarkspireProcessState(const NativeIdentity& inspected, const base::Error& error,
                                                    const LarkspireProcessRecord& record);
// Inspects the record's pid and classifies it.
LarkspireProcessState ObserveLarkspireProcess(const LarkspireProcessRecord& record);

// SIGKILL (force) or SIGTERM to the whole group the recorded kernel leads,
// only while the record classifies as running; success otherwise.
base::Error TerminateLarkspireNativeProcess(bool force, const LarkspireProcessRecord& record);
// SIGKILL to each remembered member that still has its identity.
void TerminateLarkspireNativeMembers(const std::vector<NativeIdentity>& members);

// The decimal major of the last "chrome_<major>" component of the path;
// empty when there is none.
std::string LarkspireNativeKernelVersion(std::string_view executable);

}  // namespace wrenmoor::browser
