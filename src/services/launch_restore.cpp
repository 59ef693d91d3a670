#include "services/launch_restore.h"

#include <string>
#include <utility>

#include "base/sprintf.h"
#include "db/profiles.h"
#include "jsonutil/clone.h"
#include "jsonutil/record.h"
#include "services/browser_service.h"
#include "services/launch_check_helpers.h"
#include "services/launch_fingerprint.h"
#include "services/launch_identity.h"
#include "services/network_probe.h"

namespace wrenmoor::services {

namespace {

bool SameGroups(const ProfileLaunchFingerprint& a, const ProfileLaunchFingerprint& b) {
  return ChangedLaunchFingerprintLabels(a, b).empty();
}

bool Is(const std::optional<chromium::Mode>& mode, std::string_view value) { return mode.value_or("") == value; }

}  // namespace

void RestoreSavedIPDerivedInputs(chromium::Fingerprint& fp, const chromium::Fingerprint& saved) {
  if (Is(saved.timezone.mode, "ip")) fp.timezone.value = saved.timezone.value;
  if (Is(saved.locale.mode, "ip")) {
    fp.locale.languages = saved.locale.languages;
    fp.locale.accept_language = saved.locale.accept_language;
  }
  if (Is(saved.geo.mode, "ip")) fp.geo.position = saved.geo.position;
  if (Is(saved.webrtc.mode, "proxy") || Is(saved.webrtc.mode, "forward")) fp.webrtc.address = saved.webrtc.address;
}

base::Result<db::Profile> ProfileFingerprintRestoreCandidate(const ProfileLaunchSnapshot& snapshot) {
  const db::Profile& current = snapshot.Profile;
  std::optional<ProfileLaunchIdentity> identity;
  if (!snapshot.LaunchIdentity.empty()) {
    if (auto decoded = DecodeProfileLaunchIdentity(snapshot.LaunchIdentity); decoded.has_value()) {
      identity = std::move(*decoded);
    }
  }
  if (!identity || !identity->restore) {
    return base::Fail(base::Error::New("缺少可完整恢复的历史指纹快照；下次成功启动后才能恢复"));
  }
  const ProfileLaunchRestoreSnapshot& restore = *identity->restore;
  if (restore.version != 1 || restore.profile_id != current.id || restore.kernel_family != current.kernel_family ||
      restore.fingerprint.kernel.major == 0 || !identity->fingerprint || !identity->fingerprint->Usable()) {
    return base::Fail(base::Error::New("历史指纹快照不完整或不属于当前环境；下次成功启动后才能恢复"));
  }
  const LaunchProfile saved{restore.profile_id, restore.kernel_family, restore.fingerprint, restore.settings};
  if (!SameGroups(*identity->fingerprint, SavedLaunchFingerprint(saved))) {
    return base::Fail(base::Error::New("历史完整快照与已记录的指纹不一致，无法安全恢复"));
  }

  auto typed = TypedLaunchProfile(current);
  if (!typed.has_value()) return base::Fail(typed.error());
  chromium::Fingerprint fp = jsonutil::Clone(restore.fingerprint);
  if (restore.startup_random) {
    if (!restore.runtime_fingerprint || !identity->effective_fingerprint ||
        !identity->effective_fingerprint->Usable()) {
      return base::Fail(base::Error::New("上次启动启用了随机指纹，但未保存实际运行值；下次成功启动后才能恢复"));
    }
    const LaunchProfile ran{current.id, current.kernel_family, *restore.runtime_fingerprint, typed->settings};
    if (!SameGroups(*identity->effective_fingerprint, SavedLaunchFingerprint(ran))) {
      return base::Fail(base::Error::New("上次随机启动的实际指纹记录不一致，无法安全恢复"));
    }
    fp = jsonutil::Clone(*restore.runtime_fingerprint);
    RestoreSavedIPDerivedInputs(fp, restore.fingerprint);
  }
  fp.features.launch_args = typed->fingerprint.features.launch_args;
  if (fp.generation.randomize_on_launch) fp.generation.randomize_on_launch = false;

  chromium::LaunchSettings settings = std::move(typed->settings);
  settings.automation_controlled = restore.settings.automation_controlled;
  settings.media_devices = restore.settings.media_devices;
  settings.tts_engines = restore.settings.tts_engines;
  settings.allow_scan_ports = restore.settings.allow_scan_ports;

  db::Profile candidate = current;
  auto encoded_fp = chromium::EncodeFingerprint(fp);
  if (!encoded_fp.has_value()) return base::Fail(encoded_fp.error());
  candidate.fingerprint.json = std::move(*encoded_fp);
  auto encoded_settings = jsonutil::EncodeChecked(settings);
  if (!encoded_settings.has_value()) return base::Fail(encoded_settings.error());
  candidate.kernel_settings.json = std::move(*encoded_settings);
  return candidate;
}

base::Error ValidateProfileFingerprintRestore(const FingerprintRestorer& restorer,
                                              const ProfileLaunchSnapshot& snapshot, const db::Profile& candidate,
                                              const std::optional<db::ProxyGeo>& location) {
  BrowserService& service = restorer.service;
  ProfileLaunchSnapshot changed = snapshot;
  changed.Profile = candidate;
  auto inputs = LaunchCheckInputsOf(changed);
  if (!inputs.has_value()) return inputs.error();
  chromium::Fingerprint& fp = inputs->fingerprint;
  auto checked = ProfileWithFingerprint(candidate, fp);
  if (!checked.has_value()) return checked.error();
  if (auto err = service.ValidateProfileFingerprint(*checked)) return err;
  if (auto err = service.AlignLocalFingerprintKernelVersion(fp)) return err;
  auto executable = service.ResolveFingerprintRuntime(candidate.kernel_family, fp);
  if (!executable.has_value()) return executable.error();
  if (LaunchCheckNeedsIP(fp)) {
    if (auto err = restorer.apply_exit_location(fp, location)) return err;
  }
  return ValidateLaunchCheckConfiguration(service, changed, inputs->endpoint, *executable, service.data_dir(), fp,
                                          inputs->settings);
}

LaunchRestoreOffer ProfileFingerprintRestoreAvailability(const FingerprintRestorer& restorer,
                                                         const ProfileLaunchSnapshot& snapshot,
                                                         const std::optional<db::ProxyGeo>& location) {
  auto candidate = ProfileFingerprintRestoreCandidate(snapshot);
  if (!candidate.has_value()) return {false, candidate.error().message()};
  auto current = TypedLaunchProfile(snapshot.Profile);
  if (!current.has_value()) return {false, current.error().message()};
  auto restored = TypedLaunchProfile(*candidate);
  if (!restored.has_value()) return {false, restored.error().message()};
  if (SameGroups(SavedLaunchFingerprint(*current), SavedLaunchFingerprint(*restored)) &&
      !current->fingerprint.generation.randomize_on_launch.value_or(false)) {
    return {false, "当前指纹已与上次成功启动一致；恢复指纹不会恢复出口 IP"};
  }
  if (auto err = ValidateProfileFingerprintRestore(restorer, snapshot, *candidate, location)) {
    return {false, "暂时无法恢复指纹：" + SafeProfileLaunchError(err.message(), &snapshot)};
  }
  return {true, "恢复上次成功启动的指纹并关闭每次启动随机；网络与代理设置保持当前选择"};
}

base::Error WriteProfileFingerprintRestore(const FingerprintRestorer& restorer, const ProfileLaunchSnapshot& current,
                                           const std::optional<db::ProxyGeo>& location) {
  auto candidate = ProfileFingerprintRestoreCandidate(current);
  if (!candidate.has_value()) return candidate.error();
  if (auto err = ValidateProfileFingerprintRestore(restorer, current, *candidate, location)) {
    return base::Errorf("暂时无法恢复指纹：%w", err);
  }
  return db::Profiles(restorer.service.database()).UpdateProfile(*candidate);
}

}  // namespace wrenmoor::services
