// What the REST API sends of stored secrets: nothing. Every proxy record
// and every profile leaves the server as a redacted copy: passwords and the
// UUID of vless and vmess emptied, secret options removed, upstream chains
// cleaned to a bounded depth, cookies emptied and the password members of
// vendor values blanked.
#pragma once

#include "chromium/fingerprint.h"
#include "chromium/launch.h"
#include "db/profile.h"
#include "db/proxy.h"

namespace wrenmoor::api {

// The depth a proxy record's own options count as: at most seven nested
// levels of upstream nodes come out.
inline constexpr int kRedactionDepth = 8;

db::Proxy RedactProxy(db::Proxy proxy, int depth = kRedactionDepth);
chromium::ProxyEndpoint RedactEndpoint(chromium::ProxyEndpoint endpoint);
chromium::JSONValue RedactVendorValue(chromium::JSONValue value);
db::Profile RedactProfile(db::Profile profile);

}  // namespace wrenmoor::api
