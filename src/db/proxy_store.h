// Pieces shared by the proxy and subscription repositories (internal).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "db/proxy.h"
#include "db/sqlite.h"

namespace wrenmoor::db::proxystore {

// Fills a Proxy from a row of the proxy SELECT (28 columns).
base::Result<Proxy> ScanProxy(Stmt& st);

// The body of both proxy updates. Connection fields, name and (unless kept)
// the upstream are written; unless kept, the test metadata is cleared
// exactly when an identity field changes. The statement of
// UpdateProxyConfigSQL can be prepared once and passed in for many updates.
std::string UpdateProxyConfigSQL(bool keep_metadata, bool keep_upstream);
base::Error UpdateProxyConfig(Stmt& st, Conn& conn, const Proxy& p, bool keep_metadata, bool keep_upstream);
base::Error UpdateProxyConfig(Conn& conn, const Proxy& p, bool keep_metadata, bool keep_upstream);

// "{}" for an empty config text: the stored form of "no options".
inline std::string ConfigOrEmptyObject(const std::string& config) { return config.empty() ? "{}" : config; }

// Steps through every row of `st`, turning each into a value with
// `scan(st)` (which returns base::Result<T>); the first failure ends it.
template <class Scan>
auto CollectRows(Stmt& st, Scan&& scan)
    -> base::Result<std::vector<typename std::invoke_result_t<Scan, Stmt&>::value_type>> {
  std::vector<typename std::invoke_result_t<Scan, Stmt&>::value_type> out;
  for (;;) {
    auto row = st.Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return out;
    WRENMOOR_ASSIGN_OR_RETURN(auto value, scan(st));
    out.push_back(std::move(value));
  }
}

// The current time in UTC, whole seconds.
base::Time NowUTC();

}  // namespace wrenmoor::db::proxystore
