// Fingerprints generated for a kernel family without saving a profile: a
// whole new one, or a partial re-roll of a base request.
#pragma once

#include <map>
#include <string>

#include "api/http.h"
#include "base/error.h"
#include "chromium/launch.h"

namespace wrenmoor::api {

class Server;

// The family is registered, the target names it, its kernel version is one
// the family accepts and the family's validator accepts the target.
base::Error ValidateGeneration(Server& server, const std::string& family, const chromium::GenerateRequest& request);

void AddFingerprintHandlers(Server& server, std::map<std::string, Handler>& handlers);

}  // namespace wrenmoor::api
