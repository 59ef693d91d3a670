// The service table through which the REST handlers reach the back end,
// and the profile launcher of the server. Every slot may be absent; a route
// whose slot is absent answers 503 "service_unavailable".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "chromium/registry.h"
#include "db/group.h"
#include "db/profile.h"
#include "db/proxy.h"

namespace wrenmoor::api {

struct APIError;

class ProfileManager {
 public:
  virtual ~ProfileManager() = default;
  virtual base::Result<db::Profile> CreateProfile(const db::Profile& profile) = 0;
  virtual base::Error DeleteProfile(const std::string& id) = 0;
  virtual base::Result<db::Profile> DuplicateProfile(const std::string& id, const std::string& name) = 0;
  // None (and no error) for an absent profile.
  virtual base::Result<std::optional<db::Profile>> GetProfile(const std::string& id) = 0;
  virtual base::Result<std::vector<db::Profile>> ListProfiles() = 0;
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
  virtual base::Error LaunchProfile(const std::string& id) = 0;
  virtual base::Error StopProfile(const std::string& id) = 0;
};

struct Backend {
  std::shared_ptr<ProfileManager> Profiles;
  std::shared_ptr<ProxyManager> Proxies;
  std::shared_ptr<GroupManager> Groups;
  // The family's binding, or an error wrapping chromium::ErrUnknownKernel
  // for an unregistered family.
  std::function<base::Result<chromium::Binding>(const std::string& family)> LookupKernel;
  // The fingerprint generator's refusal of an invalid local request,
  // recognised through any wrapping.
  base::Error InvalidFingerprintRequest;
  // Maps the services' own errors; none leaves the error to the default.
  std::function<std::optional<APIError>(const base::Error&)> ClassifyError;
};

}  // namespace wrenmoor::api
