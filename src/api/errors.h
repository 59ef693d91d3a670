// Error answers of the REST API: the error envelope
// {"error":{"code":...,"message":...}} with the message in the caller's
// language, and the one table that maps error identities to HTTP answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/backend.h"
#include "api/http.h"
#include "base/error.h"

namespace wrenmoor::api {

// The APIError inside err, if any.
std::optional<APIError> FindAPIError(const base::Error& err);

// Sets "Content-Type: application/json" and writes the compact JSON text
// followed by a line feed.
void WriteJSON(Response& res, int status, std::string_view json);

// Records the code for the request log, then writes the envelope with the
// message translated for the request's Accept-Language, "Content-Language"
// set and "Accept-Language" added to "Vary".
void Fail(Response& res, const Request& req, int status, std::string_view code, std::string_view message);
void Fail(Response& res, const Request& req, const APIError& e);

// The answer for a service error; its own text never reaches the client.
// ServiceError answers a refusal that carries a launch-check report with it.
APIError ClassifyError(const Backend& backend, const base::Error& err);
void ServiceError(Response& res, const Request& req, const Backend& backend, const base::Error& err);

// Context ends of a request, recognised by classification (as are
// base::ErrCanceled and base::ErrDeadlineExceeded).
extern const base::Error ErrRequestCanceled;
extern const base::Error ErrRequestDeadline;

}  // namespace wrenmoor::api
