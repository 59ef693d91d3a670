// The resource handlers of the version 1 routes, by route key
// ("GET /profiles/{id}"), each bound to its server.
#pragma once

#include <map>
#include <string>

#include "api/http.h"

namespace wrenmoor::api {

class Server;

std::map<std::string, Handler> ResourceHandlers(Server& server);

}  // namespace wrenmoor::api
