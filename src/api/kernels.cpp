#include "api/kernels.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "api/body.h"
#include "api/errors.h"
#include "api/launch_check.h"
#include "api/lookups.h"
#include "api/request_log.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "i18n/translate.h"
#include "jsonutil/record.h"
#include "jsonutil/writer.h"

namespace wrenmoor::api {

namespace {

constexpr std::size_t kMaxConfirmations = 100'000;

base::Error NotCanonical() {
  return APIError{422, "invalid_input", "version must be a canonical positive integer string"}.AsError();
}

// The path's version, checked; the error is answered.
std::optional<std::string> PathVersion(Server& server, const Request& req, Response& res) {
  std::string version = req.Param("version");
  base::Error err =
      ValidKernelVersion(version) ? ValidateFamilyKernelSupport(req.Param("family"), version) : NotCanonical();
  if (err) {
    Answer(server, res, req, err);
    return std::nullopt;
  }
  return version;
}

// 36 characters, hyphens in the four places, hexadecimal digits of either
// case elsewhere; none for any other form.
std::optional<std::string> CanonicalJobID(std::string_view id) {
  if (id.size() != 36) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if (hyphen ? c != '-' : std::isxdigit(c) == 0) return std::nullopt;
    out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

// GET /kernel-families
void ListKernelFamilies(Server& server, Request& req, Response& res) {
  const auto& families = server.backend().KernelFamilies;
  if (!families) return Answer(server, res, req, ServiceNotReady());
  WriteJSON(res, 200, R"({"items":)" + jsonutil::Encode(families()) + "}");
}

// GET /kernel-families/{family}/kernels
void Kernels(Server& server, Request& req, Response& res) {
  const auto& kernels = server.backend().Kernels;
  if (!kernels) return Answer(server, res, req, ServiceNotReady());
  const std::string family = req.Param("family");
  auto installed = kernels(family);
  if (!installed) return Answer(server, res, req, installed.error());
  jsonutil::Writer w;
  w.BeginObject();
  w.Key("family");
  w.String(family);
  w.Key("items");
  w.Raw(jsonutil::Encode(*installed));
  w.EndObject();
  WriteJSON(res, 200, w.str());
}

// GET /kernel-families/{family}/kernels/available
void AvailableKernels(Server& server, Request& req, Response& res) {
  const auto& available = server.backend().AvailableKernels;
  if (!available) return Answer(server, res, req, ServiceNotReady());
  auto catalog = available(req.Param("family"));
  if (!catalog) return Answer(server, res, req, catalog.error());
  WriteJSON(res, 200, jsonutil::Encode(*catalog));
}

struct InstallBody {
  std::string version;
};
constexpr auto JsonFields(jsonutil::Tag<InstallBody>) {
  return std::tuple{jsonutil::Field("version", &InstallBody::version)};
}

// A failed job is reported inside the answer with its cause in the
// request's language; the log marks the request.
void MarkFailedJob(const Request& req, Response& res, KernelInstallJob& job) {
  if (job.status != "error") return;
  SetRequestError(req, "kernel_install_failed");
  if (job.cause.empty()) return;
  const std::string lang = LaunchCheckLanguage(res, req);
  job.error = base::Sprintf("%s. Cause: %s", job.error, i18n::Translate(job.cause, lang));
  if (lang == i18n::kChinese) job.error = i18n::Translate(job.error, lang);
}

// POST /kernel-families/{family}/kernels/install
void InstallKernel(Server& server, Request& req, Response& res) {
  InstallBody body;
  if (!Decode(res, req, body)) return;
  const std::string family = req.Param("family");
  if (!ValidKernelVersion(body.version)) return Answer(server, res, req, NotCanonical());
  if (auto err = ValidateFamilyKernelSupport(family, body.version)) return Answer(server, res, req, err);
  const auto& install = server.backend().InstallKernel;
  if (!install) return Answer(server, res, req, ServiceNotReady());
  auto job = install(family, body.version);
  if (!job) return Answer(server, res, req, job.error());
  MarkFailedJob(req, res, *job);
  SetLocation(res, "/api/v1/kernel-families/" + family + "/kernels/jobs/", job->job_id);
  WriteJSON(res, 202, jsonutil::Encode(*job));
}

// GET /kernel-families/{family}/kernels/jobs/{job_id}
void KernelInstallation(Server& server, Request& req, Response& res) {
  auto job_id = CanonicalJobID(req.Param("job_id"));
  if (!job_id) return Fail(res, req, 422, "invalid_input", "job_id must be a UUID");
  const auto& installation = server.backend().KernelInstallation;
  if (!installation) return Answer(server, res, req, ServiceNotReady());
  auto job = installation(req.Param("family"), *job_id);
  if (!job) return Answer(server, res, req, job.error());
  MarkFailedJob(req, res, *job);
  WriteJSON(res, 200, jsonutil::Encode(*job));
}

// GET /kernel-families/{family}/kernels/{version}/usage
void ShowKernelUsage(Server& server, Request& req, Response& res) {
  auto version = PathVersion(server, req, res);
  if (!version) return;
  const auto& usage_of = server.backend().KernelUsage;
  if (!usage_of) return Answer(server, res, req, ServiceNotReady());
  auto usage = usage_of(req.Param("family"), *version);
  if (!usage) return Answer(server, res, req, usage.error());
  WriteJSON(res, 200, jsonutil::Encode(*usage));
}

struct UninstallBody {
  std::vector<std::string> confirmed_profile_ids;
};
constexpr auto JsonFields(jsonutil::Tag<UninstallBody>) {
  return std::tuple{jsonutil::Field("confirmed_profile_ids", &UninstallBody::confirmed_profile_ids)};
}

// DELETE /kernel-families/{family}/kernels/{version}: removed only when the
// confirmed ids are exactly the profiles that use it.
void UninstallKernel(Server& server, Request& req, Response& res) {
  auto version = PathVersion(server, req, res);
  if (!version) return;
  UninstallBody body;
  if ((!req.content_length || *req.content_length != 0) && !Decode(res, req, body)) return;
  if (!body.confirmed_profile_ids.empty()) {
    if (auto err = ValidateIDs(body.confirmed_profile_ids, kMaxConfirmations)) return Answer(server, res, req, err);
  }
  const auto& uninstall = server.backend().UninstallKernel;
  if (!uninstall) return Answer(server, res, req, ServiceNotReady());
  auto result = uninstall(req.Param("family"), *version, body.confirmed_profile_ids);
  if (!result) return Answer(server, res, req, result.error());
  if (result->removed) return WriteJSON(res, 200, jsonutil::Encode(*result));
  SetRequestError(req, "kernel_confirmation_required");
  WriteJSON(
      res, 409,
      R"({"error":{"code":"kernel_confirmation_required","message":"Confirm the current kernel usage before removal"},"usage":)" +
          jsonutil::Encode(result->usage) + "}");
}

}  // namespace

bool ValidKernelVersion(std::string_view version) {
  auto n = base::ParseUint(version, 10, 64);
  return n && *n != 0 && base::FormatUint(*n) == version;
}

void AddKernelHandlers(Server& server, std::map<std::string, Handler>& handlers) {
  handlers[RouteKey("GET", "/kernel-families")] = Bind(server, ListKernelFamilies);
  handlers[RouteKey("GET", "/kernel-families/{family}/kernels")] = Bind(server, Kernels);
  handlers[RouteKey("GET", "/kernel-families/{family}/kernels/available")] = Bind(server, AvailableKernels);
  handlers[RouteKey("POST", "/kernel-families/{family}/kernels/install")] = Bind(server, InstallKernel);
  handlers[RouteKey("GET", "/kernel-families/{family}/kernels/jobs/{job_id}")] = Bind(server, KernelInstallation);
  handlers[RouteKey("GET", "/kernel-families/{family}/kernels/{version}/usage")] = Bind(server, ShowKernelUsage);
  handlers[RouteKey("DELETE", "/kernel-families/{family}/kernels/{version}")] = Bind(server, UninstallKernel);
}

}  // namespace wrenmoor::api
