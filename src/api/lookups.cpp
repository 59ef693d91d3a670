#include "api/lookups.h"

#include <memory>
#include <unordered_set>

#include "api/errors.h"
#include "api/query.h"
#include "api/server.h"
#include "db/errors.h"
#include "kernelversion/major.h"
#include "locales/messages.h"
#include "services/kernel_alignment.h"

namespace wrenmoor::api {

namespace {

template <class T>
base::Result<T> Found(base::Result<std::optional<T>> got) {
  if (!got) return base::Fail(got.error());
  if (!*got) return base::Fail(db::ErrNotFound);
  return std::move(**got);
}

}  // namespace

base::Result<db::Profile> LookupProfile(Server& server, const std::string& id) {
  return Found(server.backend().Profiles->GetProfile(id));
}

base::Result<db::Proxy> LookupProxy(Server& server, const std::string& id) {
  return Found(server.backend().Proxies->GetProxy(id));
}

base::Result<db::Group> LookupGroup(Server& server, const std::string& id) {
  return Found(server.backend().Groups->GetGroup(id));
}

base::Result<chromium::Binding> LookupKernel(Server& server, const std::string& family) {
  const Backend& backend = server.backend();
  if (!backend.LookupKernel) {
    return base::Fail(APIError{503, "service_unavailable", "Kernel registry is not ready"}.AsError());
  }
  return backend.LookupKernel(family);
}

base::Error ValidateFamilyKernelSupport(std::string_view family, std::string_view version) {
  if (family != chromium::kKernelLarkspire || version.empty()) return {};
  const std::int64_t major = kernelversion::Major(version);
  if (major == 0) {
    return APIError{422, "invalid_input", locales::ProfileFormSelectAValidLarkspireKernelVersion()}.AsError();
  }
  if (major < services::kLowestSupportedKernelMajor) {
    return APIError{422, "kernel_version_unsupported", locales::KernelVersionUnsupported(major)}.AsError();
  }
  return {};
}

std::string LiveStatus(Server& server, const std::string& profile_id) {
  return server.runner()->IsProfileRunning(profile_id) ? db::kProfileStatusRunning : db::kProfileStatusStopped;
}

std::string StoredStatus(Server& server, const std::string& profile_id) {
  return server.runner()->IsStoredProfileRunning(profile_id) ? db::kProfileStatusRunning : db::kProfileStatusStopped;
}

std::function<bool(const std::string& profile_id)> StoredStatusIs(Server& server, const std::string& status) {
  const bool running = status == db::kProfileStatusRunning;
  if (auto ids = server.runner()->RunningProfileIDs()) {
    auto set = std::make_shared<const std::unordered_set<std::string>>(ids->begin(), ids->end());
    return [set, running](const std::string& id) { return set->contains(id) == running; };
  }
  return [&server, running](const std::string& id) { return server.runner()->IsStoredProfileRunning(id) == running; };
}

base::Error ServiceNotReady() {
  return APIError{503, "service_unavailable", "This API service is not ready"}.AsError();
}

Handler Bind(Server& server, ResourceHandler handler) {
  return [&server, handler](Request& req, Response& res) { handler(server, req, res); };
}

void Answer(Server& server, Response& res, const Request& req, const base::Error& err) {
  ServiceError(res, req, server.backend(), err);
}

void SetLocation(Response& res, std::string_view prefix, std::string_view id) {
  res.headers().Set("Location", std::string(prefix) + std::string(id));
}

std::string QueryValue(const Request& req, std::string_view name) {
  const auto query = ParseQuery(req.raw_query);
  auto it = query.values.find(std::string(name));
  return it == query.values.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace wrenmoor::api
