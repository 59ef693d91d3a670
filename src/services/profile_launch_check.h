// The pre-launch check of a profile as callers see it: the job view with its
// six stage items, the refusals callers test by identity, the launch
// snapshot a ready job binds the launch to, the working state the stages
// share, what a check runs (the stage bodies, the snapshot and its digest,
// the fingerprint restore offer) and the hiding of proxy addresses and
// credentials in every text a job shows.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "chromium/fingerprint.h"
#include "chromium/launch.h"
#include "db/extension.h"
#include "db/profile.h"
#include "db/proxy.h"
#include "i18n/message.h"
#include "jsonutil/fields.h"
#include "services/browser_service.h"
#include "services/launch_fingerprint.h"

namespace wrenmoor::services {

inline constexpr std::string_view kLaunchCheckPending = "pending";
inline constexpr std::string_view kLaunchCheckChecking = "checking";
inline constexpr std::string_view kLaunchCheckPassed = "passed";
inline constexpr std::string_view kLaunchCheckWarning = "warning";
inline constexpr std::string_view kLaunchCheckError = "error";
inline constexpr std::string_view kLaunchCheckSkipped = "skipped";

// Job statuses besides "checking" and "error".
inline constexpr std::string_view kLaunchJobReady = "ready";
inline constexpr std::string_view kLaunchJobBlocked = "blocked";
inline constexpr std::string_view kLaunchJobCancelled = "cancelled";
inline constexpr std::string_view kLaunchJobLaunching = "launching";
inline constexpr std::string_view kLaunchJobLaunched = "launched";
inline constexpr std::string_view kLaunchJobRestoring = "restoring";
inline constexpr std::string_view kLaunchJobRestored = "restored";

struct LaunchCheckStageName {
  std::string_view id;
  std::string_view title;
};
inline constexpr std::size_t kLaunchCheckStageCount = 6;
// The stages in running order.
extern const std::array<LaunchCheckStageName, kLaunchCheckStageCount> kLaunchCheckStages;

struct ProfileLaunchCheckItem {
  std::string id{};
  std::string title{};
  std::string status{};
  std::string message{};
  std::optional<i18n::Message> message_i18n{};
};

struct ProfileLaunchCheck {
  std::string id{};
  std::string profile_id{};
  std::string profile_name{};
  std::int64_t display_id = 0;
  std::string status{};
  int completed = 0;
  int total = 0;
  std::vector<ProfileLaunchCheckItem> checks{};
  int warning_count = 0;
  int error_count = 0;
  std::string error{};
  bool can_restore_fingerprint = false;
  std::string restore_fingerprint_reason{};
  std::optional<i18n::Message> error_i18n{};
  std::optional<i18n::Message> restore_fingerprint_reason_i18n{};
};

constexpr auto JsonFields(jsonutil::Tag<ProfileLaunchCheckItem>) {
  using R = ProfileLaunchCheckItem;
  return std::tuple{jsonutil::Field("id", &R::id), jsonutil::Field("title", &R::title),
                    jsonutil::Field("status", &R::status), jsonutil::Field("message", &R::message),
                    jsonutil::Field("message_i18n", &R::message_i18n, jsonutil::kOmitEmpty)};
}

constexpr auto JsonFields(jsonutil::Tag<ProfileLaunchCheck>) {
  using R = ProfileLaunchCheck;
  constexpr auto o = jsonutil::kOmitEmpty;
  return std::tuple{jsonutil::Field("id", &R::id),
                    jsonutil::Field("profile_id", &R::profile_id),
                    jsonutil::Field("profile_name", &R::profile_name),
                    jsonutil::Field("display_id", &R::display_id),
                    jsonutil::Field("status", &R::status),
                    jsonutil::Field("completed", &R::completed),
                    jsonutil::Field("total", &R::total),
                    jsonutil::Field("checks", &R::checks),
                    jsonutil::Field("warning_count", &R::warning_count),
                    jsonutil::Field("error_count", &R::error_count),
                    jsonutil::Field("error", &R::error),
                    jsonutil::Field("can_restore_fingerprint", &R::can_restore_fingerprint),
                    jsonutil::Field("restore_fingerprint_reason", &R::restore_fingerprint_reason),
                    jsonutil::Field("error_i18n", &R::error_i18n, o),
                    jsonutil::Field("restore_fingerprint_reason_i18n", &R::restore_fingerprint_reason_i18n, o)};
}

// A job's view and its error value, copied together.
struct LaunchCheckPoll {
  ProfileLaunchCheck view{};
  base::Error err{};
};

// Launch inputs changed since the check, the ready job expired, or the job
// is unknown.
extern const base::Error ErrLaunchCheckChanged;
// Another job of the profile is launching or restoring.
extern const base::Error ErrLaunchCheckBusy;
// The job table is full.
extern const base::Error ErrLaunchCheckLimit;
// The job ran past its deadline.
extern const base::Error ErrLaunchCheckTimeout;

// An error that reads as `message` alone and keeps `cause` for identity
// tests.
base::Error ProfileLaunchCheckError(std::string message, base::Error cause);

// Everything a launch depends on, frozen when a check begins and taken again
// by the gate; equal digests mean nothing the launch reads has changed.
struct ProfileLaunchSnapshot {
  db::Profile Profile{};
  std::optional<db::Proxy> Proxy{};
  std::optional<chromium::ProxyEndpoint> ProxyEndpoint{};
  std::vector<db::Extension> Extensions{};
  std::string Runtime{};
  std::string LaunchIdentity{};
  std::string ProxyLastIP{};
  std::string KernelFullVersion{};
  CameraRuntimeSettings CameraRuntime{};
  std::string ResolvedFFmpegPath{};
  std::string FFmpegRuntimeError{};
  std::string BrowserIconTheme{};
};

using LaunchSnapshotDigest = std::array<std::uint8_t, 32>;

// The values the six stages of one check share; private to the job's task.
struct LaunchCheckRun {
  std::string profile_id{};
  std::shared_ptr<const ProfileLaunchSnapshot> snapshot{};  // set by the first stage
  chromium::Fingerprint fingerprint{};
  chromium::LaunchSettings settings{};
  std::optional<chromium::ProxyEndpoint> endpoint{};
  std::string kernel_path{};
  std::optional<db::ProxyGeo> geo{};
  bool blocked = false;  // an earlier stage ended in "error"
};

// One stage: a status and a message, never a failure of the job. The
// context is the job's: a body that waits obeys it.
using LaunchCheckStageBody = std::function<LaunchCheckStatus(const base::Context::Ptr& ctx, LaunchCheckRun& run)>;

struct LaunchRestoreOffer {
  bool available = false;
  std::string reason{};
};

// What a check runs and what the gate compares.
class LaunchCheckSource {
 public:
  virtual ~LaunchCheckSource() = default;
  // The bodies in the order of kLaunchCheckStages.
  virtual std::array<LaunchCheckStageBody, kLaunchCheckStageCount> Stages() = 0;
  virtual base::Result<ProfileLaunchSnapshot> Snapshot(std::string_view profile_id) = 0;
  virtual base::Result<LaunchSnapshotDigest> Digest(const ProfileLaunchSnapshot& snapshot) = 0;
  // Whether the check offers restoring the fingerprint of the last
  // successful launch; asked only of a check without errors.
  virtual LaunchRestoreOffer RestoreAvailability(const ProfileLaunchSnapshot& snapshot,
                                                 const std::optional<db::ProxyGeo>& location) = 0;
  // Writes back the fingerprint of the last successful launch, built
  // afresh from `current`, a snapshot taken under the profile's
  // configuration write guard; `location` is the exit the check found.
  virtual base::Error RestoreFingerprint(const ProfileLaunchSnapshot& current,
                                         const std::optional<db::ProxyGeo>& location) = 0;
};

// `text` with the user information of http(s) and socks proxy URLs shown as
// "[代理地址已隐藏]@", internal node URLs and, with a snapshot, every user
// name, password and secret engine option of the endpoints the launch may
// use and of the saved proxy shown as "[已隐藏]".
std::string SafeProfileLaunchError(std::string_view text, const ProfileLaunchSnapshot* snapshot);

}  // namespace wrenmoor::services
