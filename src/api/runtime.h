// The runtime resource: a profile's live status, launch (with the
// pre-launch check unless skipped), stop, the running list, batch launch
// and stop, cookie import and export, and clearing the browser cache.
#pragma once

#include <map>
#include <string>

#include "api/http.h"

namespace wrenmoor::api {

class Server;

void AddRuntimeHandlers(Server& server, std::map<std::string, Handler>& handlers);

}  // namespace wrenmoor::api
