// The traffic repository: finished sessions and their history pages.
#pragma once

#include <string_view>

#include "base/result.h"
#include "db/db.h"
#include "db/traffic.h"

namespace wrenmoor::db {

class TrafficSessions {
 public:
  explicit TrafficSessions(DB& db) : db_(db) {}

  // Stores a finished session and adds its bytes to the saved proxy it used,
  // together. False (and nothing changed) when the session ID is already
  // stored, so a repeated report counts once.
  base::Result<bool> FinalizeTrafficSession(const TrafficSession& session);
  // One page of a profile's (a saved proxy's) sessions, newest first. Page
  // numbers are clamped to 1..last page; sizes to 1..100 (20 for 0 or less).
  base::Result<TrafficHistoryPage> ListProfileTrafficPage(std::string_view profile_id, int page, int page_size);
  base::Result<TrafficHistoryPage> ListProxyTrafficPage(std::string_view proxy_id, int page, int page_size);
  // Bytes of the profile's sessions with that proxy key (0 when none).
  base::Result<TrafficTotals> ProfileProxyTrafficTotals(std::string_view profile_id, std::string_view proxy_key);

 private:
  DB& db_;
};

}  // namespace wrenmoor::db
