// The profile group resource: list, read, create, change, delete and the
// assignment of profiles to a group.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "api/http.h"
#include "base/error.h"
#include "db/group.h"

namespace wrenmoor::api {

class Server;

// Trims the name and normalises the icon. `kept_color` passes unchanged
// even when it is not a #RRGGBB colour (a stored colour stays valid).
base::Error ValidateGroup(db::Group& group, std::string_view kept_color);

void AddGroupHandlers(Server& server, std::map<std::string, Handler>& handlers);

}  // namespace wrenmoor::api
