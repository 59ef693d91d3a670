#include "api/launch_check.h"

#include "api/body.h"
#include "api/errors.h"
#include "api/lookups.h"
#include "api/request_log.h"
#include "api/routes.h"
#include "api/server.h"
#include "i18n/translate.h"
#include "jsonutil/record.h"
#include "jsonutil/writer.h"

namespace wrenmoor::api {

namespace {

// POST /profiles/{id}/launch-check: the report, whatever it found, with 200.
void CheckProfileLaunch(Server& server, Request& req, Response& res) {
  const std::string id = req.Param("id");
  if (auto profile = LookupProfile(server, id); !profile) return Answer(server, res, req, profile.error());
  if (!req.content_length || *req.content_length != 0) {
    EmptyObject body;
    if (!Decode(res, req, body)) return;
  }
  const Backend& backend = server.backend();
  if (!backend.CheckProfileLaunch) return Answer(server, res, req, ServiceNotReady());
  auto check = backend.CheckProfileLaunch(RequestContext(req), id);
  if (!check) return Answer(server, res, req, check.error());
  if (check->warning_count > 0 && check->error_count == 0 && check->status == "ready") {
    SetRequestError(req, "launch_check_warning");
  } else if (!check->can_launch) {
    SetRequestError(req, "launch_check_failed");
  }
  const std::string language = LaunchCheckLanguage(res, req);
  WriteJSON(res, 200, jsonutil::Encode(TranslateLaunchCheck(std::move(*check), language)));
}

}  // namespace

base::Result<bool> ParseSkipCheck(const std::optional<jsonutil::Json>& value) {
  if (!value) return false;
  if (!value->is_boolean()) {
    return base::Fail(APIError{422, "invalid_input", "skip_check must be a boolean"}.AsError());
  }
  return value->get<bool>();
}

std::string LaunchCheckLanguage(Response& res, const Request& req) {
  std::string language = i18n::Language(req.headers.Get("Accept-Language"));
  res.headers().Set("Content-Language", language);
  res.headers().Add("Vary", "Accept-Language");
  return language;
}

ProfileLaunchCheck TranslateLaunchCheck(ProfileLaunchCheck check, std::string_view language) {
  for (auto& item : check.checks) {
    item.title = i18n::Translate(item.title, language);
    item.message = i18n::Translate(item.message, language);
  }
  check.message = i18n::Translate(check.message, language);
  return check;
}

bool WriteLaunchCheckError(Response& res, const Request& req, const base::Error& err) {
  auto refusal = FindProfileLaunchCheckError(err);
  if (!refusal) return false;
  SetRequestError(req, refusal->Failure.Code);
  const std::string language = LaunchCheckLanguage(res, req);
  jsonutil::Writer w;
  w.BeginObject();
  w.Key("check");
  w.Raw(jsonutil::Encode(TranslateLaunchCheck(std::move(refusal->Check), language)));
  w.Key("error");
  w.BeginObject();
  w.Key("code");
  w.String(refusal->Failure.Code);
  w.Key("message");
  w.String(i18n::Translate(refusal->Failure.Message, language));
  w.EndObject();
  w.EndObject();
  WriteJSON(res, refusal->Failure.Status, w.str());
  return true;
}

base::Context::Ptr RequestContext(const Request& req) {
  return req.context ? req.context : base::Context::Background();
}

void AddLaunchCheckHandlers(Server& server, std::map<std::string, Handler>& handlers) {
  handlers[RouteKey("POST", "/profiles/{id}/launch-check")] = Bind(server, CheckProfileLaunch);
}

}  // namespace wrenmoor::api
