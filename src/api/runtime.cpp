#include "api/runtime.h"

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/body.h"
#include "api/devtools_gateway.h"
#include "api/errors.h"
#include "api/launch_check.h"
#include "api/lookups.h"
#include "api/request_log.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/strings.h"
#include "chromium/fingerprint.h"
#include "i18n/translate.h"
#include "jsonutil/record.h"
#include "jsonutil/writer.h"

namespace wrenmoor::api {

namespace {

using jsonutil::Json;

constexpr std::size_t kMaxBatch = 20;

// The view an answer carries for this request: the gateway's addresses for
// a remote caller.
RuntimeInfo ViewFor(Server& server, const Request& req, RuntimeInfo info) {
  return RuntimeForRequest(server, req, info).value_or(std::move(info));
}

base::Result<RuntimeInfo> RuntimeOf(Server& server, const std::string& id) {
  const Backend& backend = server.backend();
  if (!backend.Runtime) {
    return base::Fail(APIError{503, "service_unavailable", "Browser runtime information is unavailable"}.AsError());
  }
  return backend.Runtime(id);
}

// The record of a stored profile.
base::Result<RuntimeInfo> Runtime(Server& server, const std::string& id) {
  if (auto profile = LookupProfile(server, id); !profile) return base::Fail(profile.error());
  return RuntimeOf(server, id);
}

enum class Action { kLaunch, kStop };

// The one road of a launch or a stop, for single profiles and batches.
base::Result<RuntimeInfo> Lifecycle(Server& server, const Request& req, const std::string& id, Action action,
                                    bool skip_check) {
  const auto ctx = RequestContext(req);
  if (auto err = ctx->Err()) return base::Fail(err);
  auto profile = LookupProfile(server, id);
  if (!profile) return base::Fail(profile.error());
  ProfileLauncher& runner = *server.runner();
  if (action == Action::kLaunch) {
    if (auto binding = LookupKernel(server, profile->kernel_family); !binding) return base::Fail(binding.error());
    auto fp = chromium::DecodeFingerprint(profile->fingerprint.json);
    const std::int64_t major = fp ? fp->kernel.major : 0;
    if (auto err = ValidateFamilyKernelSupport(profile->kernel_family, std::to_string(major))) return base::Fail(err);
    if (!runner.IsProfileRunning(id)) {
      base::Error err;
      if (skip_check) {
        err = runner.LaunchProfile(id);
      } else if (const auto& launch = server.backend().LaunchCheckedProfile) {
        err = launch(ctx, id);
      } else {
        err = APIError{503, "service_unavailable", "Launch checks are not available"}.AsError();
      }
      if (err) return base::Fail(err);
    }
  } else if (auto err = runner.StopProfile(id)) {
    return base::Fail(err);
  }
  auto info = RuntimeOf(server, id);
  if (!info) return info;
  if (action == Action::kLaunch && info->status != db::kProfileStatusRunning) {
    return base::Fail(
        APIError{503, "browser_not_ready", "The browser exited before its automation endpoint became ready"}.AsError());
  }
  if (action == Action::kStop && info->status != db::kProfileStatusStopped) {
    return base::Fail(
        APIError{409, "profile_running", "The browser is still running; query its status before retrying"}.AsError());
  }
  return info;
}

void WriteRuntime(Server& server, const Request& req, Response& res, RuntimeInfo info) {
  WriteJSON(res, 200, jsonutil::Encode(ViewFor(server, req, std::move(info))));
}

// GET /profiles/{id}/status
void ProfileStatus(Server& server, Request& req, Response& res) {
  auto info = Runtime(server, req.Param("id"));
  if (!info) return Answer(server, res, req, info.error());
  WriteRuntime(server, req, res, std::move(*info));
}

// POST /profiles/{id}/launch
void LaunchProfile(Server& server, Request& req, Response& res) {
  std::optional<Json> raw_skip;
  if (!req.content_length || *req.content_length != 0) {
    EmptyObject body;
    if (!DecodeTaking(res, req, body, "skip_check", raw_skip)) return;
  }
  auto skip = ParseSkipCheck(raw_skip);
  if (!skip) return Answer(server, res, req, skip.error());
  auto info = Lifecycle(server, req, req.Param("id"), Action::kLaunch, *skip);
  if (!info) return Answer(server, res, req, info.error());
  WriteRuntime(server, req, res, std::move(*info));
}

// POST /profiles/{id}/stop
void StopProfile(Server& server, Request& req, Response& res) {
  if (!EmptyAction(res, req)) return;
  auto info = Lifecycle(server, req, req.Param("id"), Action::kStop, false);
  if (!info) return Answer(server, res, req, info.error());
  WriteRuntime(server, req, res, std::move(*info));
}

// GET /profiles/running. A running profile whose automation endpoint
// cannot be read yet is left out; any other failure fails the list.
void RunningProfiles(Server& server, Request& req, Response& res) {
  // The running ones in list order, read as one page of them.
  const db::ProfilePageQuery query{.keep = StoredStatusIs(server, db::kProfileStatusRunning),
                                   .limit = std::numeric_limits<std::size_t>::max()};
  auto running = server.backend().Profiles->ListProfilePage(query);
  if (!running) return Answer(server, res, req, running.error());
  std::string out = R"({"items":[)";
  bool first = true;
  for (const auto& profile : running->items) {
    auto info = RuntimeOf(server, profile.id);
    if (!info) {
      if (ClassifyError(server.backend(), info.error()).Code == "browser_not_ready") continue;
      return Answer(server, res, req, info.error());
    }
    if (info->status != db::kProfileStatusRunning) continue;
    if (!first) out.push_back(',');
    first = false;
    out += jsonutil::Encode(ViewFor(server, req, std::move(*info)));
  }
  out += "]}";
  WriteJSON(res, 200, out);
}

struct BatchBody {
  std::string action;
  std::vector<std::string> ids;
};
constexpr auto JsonFields(jsonutil::Tag<BatchBody>) {
  return std::tuple{jsonutil::Field("action", &BatchBody::action), jsonutil::Field("ids", &BatchBody::ids)};
}

// POST /profiles/batch: the ids one after the other; an item's failure
// never changes the status of the answer, nor undoes the items before it.
void BatchProfiles(Server& server, Request& req, Response& res) {
  BatchBody body;
  std::optional<Json> raw_skip;
  if (!DecodeTaking(res, req, body, "skip_check", raw_skip)) return;
  if (body.action != "launch" && body.action != "stop") {
    return Fail(res, req, 422, "invalid_input", "action must be launch or stop");
  }
  if (auto err = ValidateIDs(body.ids, kMaxBatch)) return Answer(server, res, req, err);
  const Action action = body.action == "launch" ? Action::kLaunch : Action::kStop;
  if (action == Action::kStop && raw_skip) {
    return Fail(res, req, 422, "invalid_input", "skip_check is only supported for launch actions");
  }
  auto skip = ParseSkipCheck(raw_skip);
  if (!skip) return Answer(server, res, req, skip.error());
  if (req.log) req.log->batch_total = static_cast<int>(body.ids.size());
  const std::string language = LaunchCheckLanguage(res, req);

  jsonutil::Writer w;
  w.BeginObject();
  w.Key("items");
  w.BeginArray();
  int succeeded = 0;
  for (const auto& id : body.ids) {
    if (RequestContext(req)->Err()) {
      SetRequestError(req, "request_canceled");
      return;
    }
    auto info = Lifecycle(server, req, id, action, *skip);
    w.BeginObject();
    if (info) {
      w.Key("data");
      w.Raw(jsonutil::Encode(ViewFor(server, req, std::move(*info))));
    } else {
      if (auto refusal = FindProfileLaunchCheckError(info.error())) {
        w.Key("check");
        w.Raw(jsonutil::Encode(TranslateLaunchCheck(std::move(refusal->Check), language)));
      }
      const APIError e = ClassifyError(server.backend(), info.error());
      w.Key("error");
      w.BeginObject();
      w.Key("code");
      w.String(e.Code);
      w.Key("message");
      w.String(i18n::Translate(e.Message, language));
      w.EndObject();
      if (req.log) ++req.log->batch_failed;
    }
    w.Key("id");
    w.String(id);
    w.Key("success");
    w.Bool(info.has_value());
    w.EndObject();
    if (info) ++succeeded;
  }
  w.EndArray();
  w.Key("failed");
  w.Int(static_cast<std::int64_t>(body.ids.size()) - succeeded);
  w.Key("succeeded");
  w.Int(succeeded);
  w.EndObject();
  WriteJSON(res, 200, w.str());
}

struct CookieImport {
  std::string content;
  std::string format;
};
constexpr auto JsonFields(jsonutil::Tag<CookieImport>) {
  return std::tuple{jsonutil::Field("content", &CookieImport::content),
                    jsonutil::Field("format", &CookieImport::format)};
}

// POST /profiles/{id}/cookies: queued for the profile's next launch.
void ImportCookies(Server& server, Request& req, Response& res) {
  const std::string id = req.Param("id");
  if (auto profile = LookupProfile(server, id); !profile) return Answer(server, res, req, profile.error());
  CookieImport body;
  if (!Decode(res, req, body)) return;
  if (body.format.empty()) body.format = "auto";
  const std::string_view format = body.format;
  if (base::TrimSpace(body.content).empty() ||
      (format != "json" && format != "netscape" && format != "auto" && format != "header")) {
    return Fail(res, req, 422, "invalid_input", "Provide nonempty content and format auto, json, netscape or header");
  }
  const auto& import = server.backend().ImportCookies;
  if (!import) return Answer(server, res, req, ServiceNotReady());
  auto warnings = import(id, body.content, body.format);
  if (!warnings) return Answer(server, res, req, warnings.error());
  const std::string language = LaunchCheckLanguage(res, req);
  jsonutil::Writer w;
  w.BeginObject();
  w.Key("status");
  w.String("imported");
  w.Key("warnings");
  w.BeginArray();
  for (const std::string& warning : *warnings) w.String(i18n::Translate(warning, language));
  w.EndArray();
  w.EndObject();
  WriteJSON(res, 200, w.str());
}

// GET /profiles/{id}/cookies
void ExportCookies(Server& server, Request& req, Response& res) {
  const std::string id = req.Param("id");
  if (auto profile = LookupProfile(server, id); !profile) return Answer(server, res, req, profile.error());
  std::string format = QueryValue(req, "format");
  if (format.empty()) format = "json";
  if (format != "json" && format != "netscape") {
    return Fail(res, req, 422, "invalid_input", "format must be json or netscape");
  }
  const auto& exporter = server.backend().ExportCookies;
  if (!exporter) return Answer(server, res, req, ServiceNotReady());
  auto exported = exporter(id, format);
  if (!exported) return Answer(server, res, req, exported.error());
  WriteJSON(res, 200, jsonutil::Encode(*exported));
}

// DELETE /profiles/{id}/cache
void ClearCache(Server& server, Request& req, Response& res) {
  const std::string id = req.Param("id");
  if (auto profile = LookupProfile(server, id); !profile) return Answer(server, res, req, profile.error());
  const auto& clear = server.backend().ClearCache;
  if (!clear) return Answer(server, res, req, ServiceNotReady());
  auto report = clear(id);
  if (!report) return Answer(server, res, req, report.error());
  WriteJSON(res, 200, *report);
}

}  // namespace

void AddRuntimeHandlers(Server& server, std::map<std::string, Handler>& handlers) {
  handlers[RouteKey("GET", "/profiles/{id}/status")] = Bind(server, ProfileStatus);
  handlers[RouteKey("POST", "/profiles/{id}/launch")] = Bind(server, LaunchProfile);
  handlers[RouteKey("POST", "/profiles/{id}/stop")] = Bind(server, StopProfile);
  handlers[RouteKey("GET", "/profiles/running")] = Bind(server, RunningProfiles);
  handlers[RouteKey("POST", "/profiles/batch")] = Bind(server, BatchProfiles);
  handlers[RouteKey("POST", "/profiles/{id}/cookies")] = Bind(server, ImportCookies);
  handlers[RouteKey("GET", "/profiles/{id}/cookies")] = Bind(server, ExportCookies);
  handlers[RouteKey("DELETE", "/profiles/{id}/cache")] = Bind(server, ClearCache);
}

}  // namespace wrenmoor::api
