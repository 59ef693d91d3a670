#include "api/handlers.h"

#include "api/groups.h"
#include "api/profiles.h"
#include "api/proxies.h"

namespace wrenmoor::api {

std::map<std::string, Handler> ResourceHandlers(Server& server) {
  std::map<std::string, Handler> handlers;
  AddProfileHandlers(server, handlers);
  AddProxyHandlers(server, handlers);
  AddGroupHandlers(server, handlers);
  return handlers;
}

}  // namespace wrenmoor::api
