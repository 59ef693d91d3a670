#include "api/handlers.h"

#include "api/fingerprints.h"
#include "api/groups.h"
#include "api/kernels.h"
#include "api/launch_check.h"
#include "api/profiles.h"
#include "api/proxies.h"
#include "api/runtime.h"

namespace wrenmoor::api {

std::map<std::string, Handler> ResourceHandlers(Server& server) {
  std::map<std::string, Handler> handlers;
  AddProfileHandlers(server, handlers);
  AddProxyHandlers(server, handlers);
  AddGroupHandlers(server, handlers);
  AddRuntimeHandlers(server, handlers);
  AddLaunchCheckHandlers(server, handlers);
  AddFingerprintHandlers(server, handlers);
  AddKernelHandlers(server, handlers);
  return handlers;
}

}  // namespace wrenmoor::api
