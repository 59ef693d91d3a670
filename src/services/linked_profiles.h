// The linked-profile transaction: a write that changes the launch
// configuration of several stored profiles at once (through a proxy they
// reach, a group, an extension group, an extension) runs with every one of
// those profiles closed and locked, inside one immediate transaction that
// proves the set of affected profiles did not move between the first look
// and the write.
//
// One attempt: read the affected ids on a pooled connection; under the
// multi-profile write guard (kernel lock, then each profile's locks in
// ascending id order) begin an immediate transaction on one connection,
// read the ids again and compare; run the change, commit and run the
// after-commit step while every lock is still held. Any other way out rolls
// back. A moved set repeats the attempt with the new set, 3 attempts in all.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "db/db.h"
#include "db/sqlite.h"

namespace wrenmoor::services {

class BrowserService;

// The ids of the profiles a change affects, in a stable order; run once on
// a pooled connection and once on the transaction's own.
using AffectedProfileQuery =
    std::function<base::Result<std::vector<std::string>>(const base::Context::Ptr& ctx, db::Conn& conn)>;
// The writes, on the connection that holds the transaction.
using LinkedChange = std::function<base::Error(const base::Context::Ptr& ctx, db::Conn& conn)>;

// What a caller reports in its own words.
struct LinkedProfileTexts {
  base::Error no_browser;        // no browser service to lock profiles with
  std::string_view read_failed;  // format with one "%w" for a failed first read
  base::Error changed;           // internal: the set moved during one attempt
  base::Error persistent;        // the set moved on every attempt
};

struct LinkedProfileWrite {
  AffectedProfileQuery affected;
  LinkedChange change;
  // Runs after a successful commit, before any lock is released; may be empty.
  std::function<void()> after_commit;
  // For tests: runs after each attempt's first read, before any lock is
  // taken, with the attempt's number from 1.
  std::function<void(int attempt)> before_lock;
};

inline constexpr int kLinkedProfileAttempts = 3;

base::Error WithAffectedProfilesLocked(BrowserService* browser, db::DB& database, const LinkedProfileTexts& texts,
                                       const LinkedProfileWrite& write);

// The profiles that use the proxy itself or any proxy whose upstream chain
// passes through it, at any depth, ordered by id. A cyclic table still ends.
base::Result<std::vector<std::string>> ProxyLinkedProfileIDs(db::Conn& conn, std::string_view proxy_id);

// The texts of the writes to a saved proxy.
extern const LinkedProfileTexts kProxyLinkedTexts;

// The transaction for every change of a saved proxy.
base::Error WithProxyLinkedProfilesLocked(BrowserService* browser, db::DB& database, std::string_view proxy_id,
                                          LinkedChange change, std::function<void(int attempt)> before_lock = {});

}  // namespace wrenmoor::services
