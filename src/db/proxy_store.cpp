#include "db/proxy_store.h"

namespace wrenmoor::db::proxystore {

base::Time NowUTC() { return base::Time::Unix(base::Time::Now().unix_seconds()); }

}  // namespace wrenmoor::db::proxystore
