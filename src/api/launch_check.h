// The pre-launch check over REST: the check endpoint, the reading of the
// `skip_check` switch, the report in the caller's language, and the answer
// for a refusal that carries a report.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/backend.h"
#include "api/http.h"
#include "base/error.h"
#include "base/result.h"
#include "jsonutil/json.h"

namespace wrenmoor::api {

class Server;

// Absent is false; a JSON boolean is itself; anything else (null too) is
// refused with 422 "invalid_input".
base::Result<bool> ParseSkipCheck(const std::optional<jsonutil::Json>& value);

// "en" or "zh-cn" from the request's Accept-Language, also set as the
// answer's Content-Language with "Accept-Language" added to Vary.
std::string LaunchCheckLanguage(Response& res, const Request& req);

// A copy with the titles and messages in `language`.
ProfileLaunchCheck TranslateLaunchCheck(ProfileLaunchCheck check, std::string_view language);

// Answers an error that carries a check report, with the report; false
// (nothing written) for any other error.
bool WriteLaunchCheckError(Response& res, const Request& req, const base::Error& err);

// The context a handler hands to the services: cancelled when the server
// shuts the request down.
base::Context::Ptr RequestContext(const Request& req);

void AddLaunchCheckHandlers(Server& server, std::map<std::string, Handler>& handlers);

}  // namespace wrenmoor::api
