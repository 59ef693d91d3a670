#include "api/errors.h"

#include <memory>

#include "api/launch_check.h"
#include "api/request_log.h"
#include "base/cancel.h"
#include "base/context.h"
#include "chromium/launch.h"
#include "db/errors.h"
#include "i18n/translate.h"
#include "jsonutil/writer.h"

namespace wrenmoor::api {

const base::Error ErrRequestCanceled = base::Error::New("context canceled");
const base::Error ErrRequestDeadline = base::Error::New("context deadline exceeded");

namespace {

struct APIErrorDetail : base::ErrorDetail {
  APIError error;
};

}  // namespace

base::Error APIError::AsError() const {
  auto detail = std::make_shared<APIErrorDetail>();
  detail->error = *this;
  return base::Error::WithDetail(Message, std::move(detail));
}

std::optional<APIError> FindAPIError(const base::Error& err) {
  if (const auto* d = err.As<APIErrorDetail>()) return d->error;
  return std::nullopt;
}

void WriteJSON(Response& res, int status, std::string_view json) {
  res.headers().Set("Content-Type", "application/json");
  res.WriteHeader(status);
  res.Write(json);
  res.Write("\n");
}

void Fail(Response& res, const Request& req, int status, std::string_view code, std::string_view message) {
  SetRequestError(req, code);
  const std::string accept = req.headers.Get("Accept-Language");
  const std::string lang = i18n::Language(accept);
  res.headers().Set("Content-Language", lang);
  res.headers().Add("Vary", "Accept-Language");
  jsonutil::Writer w;
  w.BeginObject();
  w.Key("error");
  w.BeginObject();
  w.Key("code");
  w.String(code);
  w.Key("message");
  w.String(i18n::Translate(message, lang));
  w.EndObject();
  w.EndObject();
  WriteJSON(res, status, w.str());
}

void Fail(Response& res, const Request& req, const APIError& e) { Fail(res, req, e.Status, e.Code, e.Message); }

APIError ClassifyError(const Backend& backend, const base::Error& err) {
  if (auto e = FindAPIError(err)) return *e;
  if (err.Is(ErrRequestCanceled) || err.Is(base::ErrCanceled)) return {408, "request_canceled", "Request canceled"};
  if (err.Is(ErrRequestDeadline) || err.Is(base::ErrDeadlineExceeded))
    return {504, "request_timeout", "Request timed out"};
  if (err.Is(db::ErrNotFound)) return {404, "not_found", "Resource not found"};
  if (err.Is(chromium::ErrUnknownKernel)) {
    return {422, "unknown_kernel_family", "kernel_family must identify a registered kernel family"};
  }
  if (err.Is(chromium::ErrInvalidFingerprintRequest)) {
    return {422, "invalid_configuration", "Invalid browser configuration"};
  }
  if (backend.ClassifyError) {
    if (auto e = backend.ClassifyError(err)) return *e;
  }
  return {500, "internal_error", "Operation failed"};
}

void ServiceError(Response& res, const Request& req, const Backend& backend, const base::Error& err) {
  if (WriteLaunchCheckError(res, req, err)) return;
  Fail(res, req, ClassifyError(backend, err));
}

}  // namespace wrenmoor::api
