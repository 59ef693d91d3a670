// The profile resource: list with filters, sort and paging, read, create,
// change by merging the request into the stored record, delete and
// duplicate. Every profile sent out is redacted and carries its live
// status; every written profile passes the same validation.
#pragma once

#include <map>
#include <string>

#include "api/body.h"
#include "api/http.h"
#include "base/error.h"
#include "db/profile.h"

namespace wrenmoor::api {

class Server;

// The members a request may set, and the four that may be null.
inline constexpr std::string_view kProfileFields =
    "name kernel_family group_id proxy_id extension_group_id extension_ids fingerprint kernel_settings cookies "
    "open_urls tags platform proxy launch_args notes";
inline constexpr std::string_view kProfileNullable = "group_id proxy_id extension_group_id proxy";

// The stored record with the request merged in: a top-level null clears
// the member, an object is merged into the stored object (a nested null
// removes the key), anything else replaces the value; the result is read
// strictly (422 "invalid_input" for an unknown key or a wrong type).
base::Result<db::Profile> MergeProfile(const db::Profile& stored, const RawMembers& request);

// The checks every written profile passes, in order; the first failure.
base::Error ValidateProfile(Server& server, const db::Profile& profile);

void AddProfileHandlers(Server& server, std::map<std::string, Handler>& handlers);

}  // namespace wrenmoor::api
