#include "api/fingerprints.h"

#include <optional>

#include "api/body.h"
#include "api/errors.h"
#include "api/lookups.h"
#include "api/routes.h"
#include "api/server.h"
#include "jsonutil/record.h"

namespace wrenmoor::api {

namespace {

using jsonutil::Json;

// The body: `kernel_family` beside the members of the generator's request.
template <class T>
bool DecodeFamilyRequest(Response& res, const Request& req, std::string& family, T& request) {
  std::optional<Json> raw_family;
  if (!DecodeTaking(res, req, request, "kernel_family", raw_family)) return false;
  if (raw_family && !raw_family->is_null()) {
    if (!raw_family->is_string()) {
      FailInvalidJSON(res, req);
      return false;
    }
    family = raw_family->get<std::string>();
  }
  return true;
}

// POST /fingerprints/generate: nothing is saved.
void GenerateFingerprint(Server& server, Request& req, Response& res) {
  std::string family;
  chromium::GenerateRequest request;
  if (!DecodeFamilyRequest(res, req, family, request)) return;
  if (auto err = ValidateGeneration(server, family, request)) return Answer(server, res, req, err);
  const auto& generate = server.backend().GenerateFingerprint;
  if (!generate) return Answer(server, res, req, ServiceNotReady());
  auto fp = generate(family, request);
  if (!fp) return Answer(server, res, req, fp.error());
  WriteJSON(res, 200, jsonutil::Encode(*fp));
}

// POST /fingerprints/random: nothing is saved.
void RandomFingerprint(Server& server, Request& req, Response& res) {
  std::string family;
  chromium::RandomRequest request;
  if (!DecodeFamilyRequest(res, req, family, request)) return;
  if (auto err = ValidateGeneration(server, family, request.base)) return Answer(server, res, req, err);
  const std::string_view kind = request.kind;
  if (kind != "field" && kind != "webgl" && kind != "webgl_metadata" && kind != "device_info") {
    return Fail(res, req, 422, "invalid_input", "kind must identify a supported partial fingerprint operation");
  }
  const auto& random = server.backend().RandomFingerprint;
  if (!random) return Answer(server, res, req, ServiceNotReady());
  auto result = random(family, request);
  if (!result) return Answer(server, res, req, result.error());
  WriteJSON(res, 200, jsonutil::Encode(*result));
}

}  // namespace

base::Error ValidateGeneration(Server& server, const std::string& family, const chromium::GenerateRequest& request) {
  auto binding = LookupKernel(server, family);
  if (!binding) return binding.error();
  const chromium::Version& kernel = request.target.kernel;
  if (kernel.family != family) {
    return APIError{422, "invalid_configuration", "target.kernel.family must match kernel_family"}.AsError();
  }
  std::string version = kernel.selected_version;
  if (version.empty() && kernel.major > 0) version = std::to_string(kernel.major);
  if (auto err = ValidateFamilyKernelSupport(family, version)) return err;
  if (!binding->validator || !binding->validator->ValidateSystem(request.target)) return {};
  // The member at fault: the kernel version, an operating system the model
  // does not know, else the system version that does not fit them.
  const std::string_view os = request.target.os;
  const bool known_os = os == chromium::kOSWindows || os == chromium::kOSMacOS || os == chromium::kOSLinux ||
                        os == chromium::kOSAndroid || os == chromium::kOSIOS;
  std::string_view member = "target.os_version";
  if (binding->kernel && !binding->kernel->Supports(kernel)) {
    member = "target.kernel";
  } else if (!known_os) {
    member = "target.os";
  }
  return APIError{422, "invalid_configuration", "Invalid generation target: " + std::string(member)}.AsError();
}

void AddFingerprintHandlers(Server& server, std::map<std::string, Handler>& handlers) {
  handlers[RouteKey("POST", "/fingerprints/generate")] = Bind(server, GenerateFingerprint);
  handlers[RouteKey("POST", "/fingerprints/random")] = Bind(server, RandomFingerprint);
}

}  // namespace wrenmoor::api
