// The service table through which the REST handlers reach the back end,
// the records its slots return, and the profile launcher of the server.
// Every slot may be absent; a route whose slot is absent answers 503
// "service_unavailable".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "chromium/fingerprint.h"
#include "chromium/launch.h"
#include "chromium/registry.h"
#include "db/group.h"
#include "db/profile.h"
#include "db/profile_page.h"
#include "db/proxy.h"
#include "jsonutil/fields.h"

namespace wrenmoor::api {

// An error that chooses its own answer. Its text is the message.
struct APIError {
  int Status = 500;
  std::string Code{};
  std::string Message{};

  // As an error value that classification finds through any wrapping.
  base::Error AsError() const;
};

// The live state of a profile's kernel; the last four members are left out
// when empty or zero.
struct RuntimeInfo {
  std::string profile_id{};
  std::string status{};  // "running" or "stopped"
  std::int64_t pid = 0;
  int debug_port = 0;
  std::string cdp_url{};      // "http://host:port" of the DevTools endpoint
  std::string ws_endpoint{};  // the browser's DevTools WebSocket URL
};

constexpr auto JsonFields(jsonutil::Tag<RuntimeInfo>) {
  using R = RuntimeInfo;
  constexpr auto o = jsonutil::kOmitEmpty;
  return std::tuple{jsonutil::Field("profile_id", &R::profile_id),
                    jsonutil::Field("status", &R::status),
                    jsonutil::Field("pid", &R::pid, o),
                    jsonutil::Field("debug_port", &R::debug_port, o),
                    jsonutil::Field("cdp_url", &R::cdp_url, o),
                    jsonutil::Field("ws_endpoint", &R::ws_endpoint, o)};
}

// One stage of a pre-launch check report.
struct ProfileLaunchCheckItem {
  std::string id{};
  std::string title{};
  std::string status{};
  std::string message{};
};

constexpr auto JsonFields(jsonutil::Tag<ProfileLaunchCheckItem>) {
  using R = ProfileLaunchCheckItem;
  return std::tuple{jsonutil::Field("id", &R::id), jsonutil::Field("title", &R::title),
                    jsonutil::Field("status", &R::status), jsonutil::Field("message", &R::message)};
}

// A pre-launch check report; titles and messages untranslated.
struct ProfileLaunchCheck {
  std::string profile_id{};
  std::string status{};  // "ready", "blocked", "error" or "cancelled"
  int completed = 0;
  int total = 0;
  std::vector<ProfileLaunchCheckItem> checks{};
  int warning_count = 0;
  int error_count = 0;
  bool can_launch = false;
  std::string message{};  // left out when empty
};

constexpr auto JsonFields(jsonutil::Tag<ProfileLaunchCheck>) {
  using R = ProfileLaunchCheck;
  return std::tuple{jsonutil::Field("profile_id", &R::profile_id),
                    jsonutil::Field("status", &R::status),
                    jsonutil::Field("completed", &R::completed),
                    jsonutil::Field("total", &R::total),
                    jsonutil::Field("checks", &R::checks),
                    jsonutil::Field("warning_count", &R::warning_count),
                    jsonutil::Field("error_count", &R::error_count),
                    jsonutil::Field("can_launch", &R::can_launch),
                    jsonutil::Field("message", &R::message, jsonutil::kOmitEmpty)};
}

// A refused launch or check that carries its report. As an error its text
// is the failure's message and it wraps the failure, so classification
// reads the failure like any other APIError.
struct ProfileLaunchCheckError {
  APIError Failure{};
  ProfileLaunchCheck Check{};

  base::Error AsError() const;
};

// The ProfileLaunchCheckError inside err, if any.
std::optional<ProfileLaunchCheckError> FindProfileLaunchCheckError(const base::Error& err);

struct KernelFamily {
  std::string family{};
  std::string display_name{};
};

constexpr auto JsonFields(jsonutil::Tag<KernelFamily>) {
  return std::tuple{jsonutil::Field("family", &KernelFamily::family),
                    jsonutil::Field("display_name", &KernelFamily::display_name)};
}

struct KernelVersion {
  std::string family{};
  std::string version{};
  bool installed = false;
  std::int64_t size = 0;
  std::string size_text{};
};

constexpr auto JsonFields(jsonutil::Tag<KernelVersion>) {
  using R = KernelVersion;
  return std::tuple{jsonutil::Field("family", &R::family), jsonutil::Field("version", &R::version),
                    jsonutil::Field("installed", &R::installed), jsonutil::Field("size", &R::size),
                    jsonutil::Field("size_text", &R::size_text)};
}

struct KernelCatalog {
  std::string family{};
  std::vector<std::string> platform{};  // the host's system and architecture
  std::vector<std::string> installed{};
  std::vector<KernelVersion> versions{};
};

constexpr auto JsonFields(jsonutil::Tag<KernelCatalog>) {
  using R = KernelCatalog;
  return std::tuple{jsonutil::Field("family", &R::family), jsonutil::Field("platform", &R::platform),
                    jsonutil::Field("installed", &R::installed), jsonutil::Field("versions", &R::versions)};
}

// An install job; `error` and `error_code` are empty unless it failed.
struct KernelInstallJob {
  std::string family{};
  std::string job_id{};
  std::string version{};
  std::string status{};  // "running", "done" or "error"
  std::string phase{};
  std::int64_t received = 0;
  std::int64_t total = 0;
  std::int64_t extract_received = 0;
  std::int64_t extract_total = 0;
  std::string error{};
  std::string error_code{};
  // A failed job's cause in the installer's own words; the answer adds it
  // to `error` in the request's language.
  std::string cause{};
};

constexpr auto JsonFields(jsonutil::Tag<KernelInstallJob>) {
  using R = KernelInstallJob;
  return std::tuple{jsonutil::Field("family", &R::family),
                    jsonutil::Field("job_id", &R::job_id),
                    jsonutil::Field("version", &R::version),
                    jsonutil::Field("status", &R::status),
                    jsonutil::Field("phase", &R::phase),
                    jsonutil::Field("received", &R::received),
                    jsonutil::Field("total", &R::total),
                    jsonutil::Field("extract_received", &R::extract_received),
                    jsonutil::Field("extract_total", &R::extract_total),
                    jsonutil::Field("error", &R::error),
                    jsonutil::Field("error_code", &R::error_code)};
}

struct KernelProfile {
  std::string id{};
  std::int64_t display_id = 0;
  std::string name{};
  bool running = false;
};

constexpr auto JsonFields(jsonutil::Tag<KernelProfile>) {
  using R = KernelProfile;
  return std::tuple{jsonutil::Field("id", &R::id), jsonutil::Field("display_id", &R::display_id),
                    jsonutil::Field("name", &R::name), jsonutil::Field("running", &R::running)};
}

struct KernelUsage {
  std::string family{};
  std::string version{};
  std::vector<KernelProfile> profiles{};
};

constexpr auto JsonFields(jsonutil::Tag<KernelUsage>) {
  using R = KernelUsage;
  return std::tuple{jsonutil::Field("family", &R::family), jsonutil::Field("version", &R::version),
                    jsonutil::Field("profiles", &R::profiles)};
}

struct KernelUninstallResult {
  std::string family{};
  bool removed = false;
  KernelUsage usage{};
};

constexpr auto JsonFields(jsonutil::Tag<KernelUninstallResult>) {
  using R = KernelUninstallResult;
  return std::tuple{jsonutil::Field("family", &R::family), jsonutil::Field("removed", &R::removed),
                    jsonutil::Field("usage", &R::usage)};
}

struct CookieExportResult {
  std::string format{};
  std::string source{};  // "pending_import" or "browser_snapshot"
  std::string content{};
};

constexpr auto JsonFields(jsonutil::Tag<CookieExportResult>) {
  using R = CookieExportResult;
  return std::tuple{jsonutil::Field("format", &R::format), jsonutil::Field("source", &R::source),
                    jsonutil::Field("content", &R::content)};
}

// One JSON value as compact text, written into the answer as it is.
using JSONText = std::string;

class ProfileManager {
 public:
  virtual ~ProfileManager() = default;
  virtual base::Result<db::Profile> CreateProfile(const db::Profile& profile) = 0;
  virtual base::Error DeleteProfile(const std::string& id) = 0;
  virtual base::Result<db::Profile> DuplicateProfile(const std::string& id, const std::string& name) = 0;
  // None (and no error) for an absent profile.
  virtual base::Result<std::optional<db::Profile>> GetProfile(const std::string& id) = 0;
  virtual base::Result<std::vector<db::Profile>> ListProfiles() = 0;
  // One page of the list; unless a manager reads only the page, the page
  // cut from ListProfiles.
  virtual base::Result<db::ProfilePage> ListProfilePage(const db::ProfilePageQuery& query);
  virtual base::Error UpdateProfile(const db::Profile& profile) = 0;
};

class ProxyManager {
 public:
  virtual ~ProxyManager() = default;
  virtual base::Result<db::Proxy> CreateProxy(const db::Proxy& proxy) = 0;
  virtual base::Error DeleteProxy(const std::string& id) = 0;
  virtual base::Result<std::optional<db::Proxy>> GetProxy(const std::string& id) = 0;
  virtual base::Result<std::vector<db::Proxy>> ListProxies() = 0;
  virtual base::Error UpdateProxy(const db::Proxy& proxy) = 0;
};

class GroupManager {
 public:
  virtual ~GroupManager() = default;
  // An empty group id takes the profiles out of their group.
  virtual base::Error AssignProfilesToGroup(const std::string& group_id, const std::vector<std::string>& ids) = 0;
  virtual base::Result<db::Group> CreateGroup(const db::Group& group) = 0;
  virtual base::Error DeleteGroup(const std::string& id) = 0;
  virtual base::Result<std::optional<db::Group>> GetGroup(const std::string& id) = 0;
  virtual base::Result<std::vector<db::Group>> ListGroups() = 0;
  virtual base::Error UpdateGroup(const db::Group& group) = 0;
};

// Direct launch, stop and running test of profiles (the browser service).
class ProfileLauncher {
 public:
  virtual ~ProfileLauncher() = default;
  virtual bool IsProfileRunning(const std::string& id) = 0;
  // The same test for a profile that the caller has just read from the
  // store: only the runtime is asked.
  virtual bool IsStoredProfileRunning(const std::string& id) { return IsProfileRunning(id); }
  // Every profile whose kernel runs now, when the launcher can tell them
  // at once; otherwise none, and IsStoredProfileRunning answers for each.
  virtual std::optional<std::vector<std::string>> RunningProfileIDs() { return std::nullopt; }
  // Without a pre-launch check.
  virtual base::Error LaunchProfile(const std::string& id) = 0;
  virtual base::Error StopProfile(const std::string& id) = 0;
};

// Changes the stored record in place; an error writes nothing.
using ProfileMutation = std::function<base::Error(db::Profile&)>;

struct Backend {
  std::shared_ptr<ProfileManager> Profiles;
  // Applies the mutation to the stored profile and stores the result; the
  // updated profile.
  std::function<base::Result<db::Profile>(const std::string& id, const ProfileMutation& mutate)> PatchProfile;
  std::shared_ptr<ProxyManager> Proxies;
  std::shared_ptr<GroupManager> Groups;
  std::function<base::Result<::wrenmoor::api::RuntimeInfo>(const std::string& profile_id)> Runtime;
  // Runs the pre-launch check to its end; the report whatever it found.
  std::function<base::Result<::wrenmoor::api::ProfileLaunchCheck>(const base::Context::Ptr& ctx,
                                                                  const std::string& profile_id)>
      CheckProfileLaunch;
  // The pre-launch check, then the launch when it is ready without warnings;
  // a refusal carries its report (ProfileLaunchCheckError).
  std::function<base::Error(const base::Context::Ptr& ctx, const std::string& profile_id)> LaunchCheckedProfile;
  // The family's binding, or an error wrapping chromium::ErrUnknownKernel
  // for an unregistered family.
  std::function<base::Result<chromium::Binding>(const std::string& family)> LookupKernel;
  std::function<std::vector<::wrenmoor::api::KernelFamily>()> KernelFamilies;
  std::function<base::Result<chromium::Fingerprint>(const std::string& family, const chromium::GenerateRequest&)>
      GenerateFingerprint;
  std::function<base::Result<chromium::RandomResult>(const std::string& family, const chromium::RandomRequest&)>
      RandomFingerprint;
  // The installed version texts.
  std::function<base::Result<std::vector<std::string>>(const std::string& family)> Kernels;
  std::function<base::Result<::wrenmoor::api::KernelCatalog>(const std::string& family)> AvailableKernels;
  std::function<base::Result<::wrenmoor::api::KernelInstallJob>(const std::string& family, const std::string& version)>
      InstallKernel;
  std::function<base::Result<::wrenmoor::api::KernelInstallJob>(const std::string& family, const std::string& job_id)>
      KernelInstallation;
  std::function<base::Result<::wrenmoor::api::KernelUsage>(const std::string& family, const std::string& version)>
      KernelUsage;
  // Removes the kernel only when the confirmed ids are exactly its users;
  // otherwise `removed` is false with the current usage.
  std::function<base::Result<::wrenmoor::api::KernelUninstallResult>(
      const std::string& family, const std::string& version, const std::vector<std::string>& confirmed_profile_ids)>
      UninstallKernel;
  // What the browser will not keep of the stored cookies.
  std::function<base::Result<std::vector<std::string>>(const std::string& profile_id, const std::string& content,
                                                       const std::string& format)>
      ImportCookies;
  std::function<base::Result<::wrenmoor::api::CookieExportResult>(const std::string& profile_id,
                                                                  const std::string& format)>
      ExportCookies;
  // The test result as JSON.
  std::function<base::Result<JSONText>(const std::string& proxy_id)> TestProxy;
  // The profile data report after clearing, as JSON.
  std::function<base::Result<JSONText>(const std::string& profile_id)> ClearCache;
  // Maps the services' own errors; none leaves the error to the default.
  std::function<std::optional<APIError>(const base::Error&)> ClassifyError;
};

}  // namespace wrenmoor::api
