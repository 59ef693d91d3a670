// Browser kernels per kernel family: the registered families, installed
// and installable versions, installation jobs, which profiles use a
// version, and its removal once that usage is confirmed.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "api/http.h"

namespace wrenmoor::api {

class Server;

// A kernel major as a canonical positive decimal: no sign, no leading
// zero, not 0.
bool ValidKernelVersion(std::string_view version);

void AddKernelHandlers(Server& server, std::map<std::string, Handler>& handlers);

}  // namespace wrenmoor::api
