// The saved proxy resource: list, read, create, change, delete and the
// connectivity test. Every proxy sent out is redacted.
#pragma once

#include <map>
#include <string>

#include "api/http.h"
#include "base/error.h"
#include "db/proxy.h"

namespace wrenmoor::api {

class Server;

// Trims the name and host and lower-cases the protocol, then checks the
// proxy as a node with its whole upstream chain.
base::Error ValidateProxy(db::Proxy& proxy);

void AddProxyHandlers(Server& server, std::map<std::string, Handler>& handlers);

}  // namespace wrenmoor::api
