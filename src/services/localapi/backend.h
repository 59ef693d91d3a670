// The REST API's service table filled from the services: every slot of
// api::Backend, the error mapping of the services' own refusals, the
// kernel management slots and the pre-launch check run to its end within
// one request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/backend.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace wrenmoor::services {
class BrowserService;
class CookieService;
class ExtensionService;
class GroupService;
class ProfileService;
class ProxyService;
struct ProfileLaunchCheck;
}  // namespace wrenmoor::services

namespace wrenmoor::services::localapi {

// How the REST pre-launch check waits for its job.
struct LaunchCheckWaitOptions {
  std::chrono::milliseconds interval{20};
  std::chrono::steady_clock::duration limit = std::chrono::seconds(30);
  // The clock of the limit; none: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now{};
};

struct BackendOptions {
  LaunchCheckWaitOptions launch_check{};
};

api::Backend NewLocalAPIBackend(ProfileService& profiles, ProxyService& proxies, GroupService& groups,
                                BrowserService& browser, CookieService& cookies, BackendOptions options = {});

// The browser service as the server's direct launcher.
std::shared_ptr<api::ProfileLauncher> NewLocalAPILauncher(BrowserService& browser);

// The server's check that an extension group named by a written profile
// exists.
std::function<base::Result<bool>(const std::string& id)> NewLocalAPIExtensionGroupCheck(ExtensionService& extensions);

// The API error for a refusal of the services; none for any other error.
std::optional<api::APIError> ClassifyLocalAPIError(const base::Error& err);
// The API error for a failure of the kernel catalog, install, usage and
// uninstall operations.
api::APIError KernelAPIError(const base::Error& err);

// The job view as the REST report.
api::ProfileLaunchCheck LaunchCheckReport(const ProfileLaunchCheck& view);
// A launch-check failure as the API answers it; with a view the answer
// carries the report.
base::Error LocalAPILaunchCheckError(const base::Error& err, const ProfileLaunchCheck* view);

// The two pre-launch check slots; every job they start is gone from the
// service's table when they return.
base::Result<api::ProfileLaunchCheck> LocalAPICheckProfileLaunch(BrowserService& browser,
                                                                 const LaunchCheckWaitOptions& options,
                                                                 const base::Context::Ptr& ctx,
                                                                 const std::string& profile_id);
base::Error LocalAPILaunchCheckedProfile(BrowserService& browser, const LaunchCheckWaitOptions& options,
                                         const base::Context::Ptr& ctx, const std::string& profile_id);

}  // namespace wrenmoor::services::localapi
