/*
 * Creates, reads, updates and deletes saved proxies, and turns a proxy with its upstreams into
 * engine nodes. Records to be created or updated are normalised and validated before they reach
 * the database layer. Updates and deletions then run inside a linked-profile write, on the
 * connection it hands to the callback. A successful create, update or delete emits kProxiesChanged
 * once the write has returned; a refused one emits nothing.
 */
#include "services/proxy_service.h"

#include <utility>

#include "appevents/events.h"
#include "base/log.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/proxies.h"
#include "db/proxy_chain.h"
#include "db/proxy_store.h"
#include "proxy/links.h"
#include "proxy/runtime.h"
#include "services/browser_service.h"

namespace wrenmoor::services {

const base::Error ErrSubscriptionProxyManaged = base::Error::New("订阅代理由订阅同步更新，请到订阅页管理");

namespace {

// Has to run before validation and the source check, which both work on the cleaned values: "
// SOCKS5 " becomes "socks5", while the host keeps its case. An upstream id of blanks becomes
// empty, which means no upstream.
void NormalizeProxy(db::Proxy& p) {
  p.Protocol = base::ToLower(base::TrimSpace(p.Protocol));
  p.Host = std::string(base::TrimSpace(p.Host));
  p.UpstreamProxyID = std::string(base::TrimSpace(p.UpstreamProxyID));
}

// A subscription proxy keeps its name and connection identity.
base::Error CheckSourceRule(const db::Proxy& stored, const db::Proxy& updated) {
  if (stored.Source != "subscription") return {};
  // Comparing keys instead of fields lets the same connection pass when it is only written
  // differently. The nodes carry no upstream id, so a subscription proxy may still be given
  // another upstream.
  if (updated.Name != stored.Name || proxy::Key(NodeOfProxy(updated)) != proxy::Key(NodeOfProxy(stored))) {
    return ErrSubscriptionProxyManaged;
  }
  return {};
}

// The name, connection fields and source of a stored row, on the
// transaction's connection; ErrNotFound without a row.
base::Result<db::Proxy> ReadConnectionFields(db::Conn& conn, const std::string& id) {
  // The column order must match the indexes read below. Only what CheckSourceRule compares is
  // fetched, so the returned record has no id or upstream.
  auto row = conn.Query(R"sql(SELECT name, protocol, host, port, username, password, config_json, source
FROM proxies WHERE id = ?)sql",
                        id);
  if (!row) return base::Fail(row.error());
  auto found = row->Step();
  if (!found) return base::Fail(found.error());
  if (!*found) return base::Fail(db::ErrNotFound);
  db::Proxy p;
  p.Name = row->Text(0);
  p.Protocol = row->Text(1);
  p.Host = row->Text(2);
  p.Port = row->Int64(3);
  p.Username = row->Text(4);
  p.Password = row->Text(5);
  p.ConfigJSON = row->Text(6);
  p.Source = row->Text(7);
  return p;
}

}  // namespace

// Leaves out the id, upstream and source, so records that differ only in those give equal nodes.
proxy::Node NodeOfProxy(const db::Proxy& p) {
  proxy::Node node;
  node.Name = p.Name;
  node.Protocol = p.Protocol;
  node.Host = p.Host;
  node.Port = p.Port;
  node.Username = p.Username;
  node.Password = p.Password;
  node.ConfigJSON = p.ConfigJSON;
  return node;
}

base::Result<std::vector<db::Proxy>> ResolveProxyChain(db::DB& database, const db::Proxy& proxy) {
  // A set id wins: the stored row is resolved, and unsaved edits in the passed record are ignored.
  if (!proxy.ID.empty()) return db::Proxies(database).ResolveProxyChain(proxy.ID);
  if (proxy.UpstreamProxyID.empty()) return std::vector<db::Proxy>{proxy};
  auto chain = db::Proxies(database).ResolveProxyChain(proxy.UpstreamProxyID);
  if (!chain) return chain;
  // Hops run from first to last, so the unsaved record goes at the end: stored ports 1001 and 1002
  // with a record on 1003 give 1001, 1002, 1003.
  chain->push_back(proxy);
  return chain;
}

base::Result<std::vector<proxy::Node>> ResolveProxyNodes(db::DB& database, const db::Proxy& proxy) {
  auto chain = ResolveProxyChain(database, proxy);
  if (!chain) return base::Fail(chain.error());
  std::vector<proxy::Node> nodes;
  nodes.reserve(chain->size());
  for (const auto& element : *chain) nodes.push_back(NodeOfProxy(element));
  return nodes;
}

ProxyService::ProxyService(db::DB& database, std::string data_dir, BrowserService* browser)
    : ProxyService(database, std::move(data_dir), browser, Options{}) {}

ProxyService::ProxyService(db::DB& database, std::string data_dir, BrowserService* browser, Options options)
    : db_(database), data_dir_(std::move(data_dir)), browser_(browser), options_(std::move(options)) {}

base::Result<std::vector<db::Proxy>> ProxyService::ListProxies() { return db::Proxies(db_).ListProxies(); }

base::Result<std::optional<db::Proxy>> ProxyService::GetProxy(std::string_view id) {
  return db::Proxies(db_).GetProxy(id);
}

base::Result<std::string> ProxyService::GetProxyURI(std::string_view id) {
  auto stored = GetProxy(id);
  if (!stored) return base::Fail(stored.error());
  // The outer result reports a failed read and the inner optional a missing row; both must be
  // checked before the double dereference.
  if (!*stored) return base::Fail(db::ErrNotFound);
  return proxy::ShareURI(NodeOfProxy(**stored));
}

base::Result<db::Proxy> ProxyService::CreateProxy(db::Proxy p) {
  NormalizeProxy(p);
  if (auto err = proxy::ValidateConfiguration(NodeOfProxy(p))) return base::Fail(err);
  // Overwrites what the caller sent, so a new record cannot claim a subscription and fall under
  // CheckSourceRule later.
  p.Source = "manual";
  p.SubscriptionID.clear();
  p.SubscriptionNodeID.clear();
  p.SubscriptionMissing = false;
  if (auto err = db::Proxies(db_).CreateProxy(p)) return base::Fail(err);
  appevents::Emit(appevents::kProxiesChanged);
  // Reads the row back so that the caller gets the stored form, such as config "{}" for a record
  // sent without one.
  auto stored = GetProxy(p.ID);
  if (!stored) return base::Fail(stored.error());
  if (!*stored) return base::Fail(db::ErrNotFound);
  return std::move(**stored);
}

base::Error ProxyService::WithLinkedProfilesLocked(std::string_view proxy_id, LinkedChange change) {
  return WithProxyLinkedProfilesLocked(browser_, db_, proxy_id, std::move(change), options_.before_linked_lock);
}

base::Error ProxyService::UpdateProxy(db::Proxy p) {
  NormalizeProxy(p);
  if (auto err = proxy::ValidateConfiguration(NodeOfProxy(p))) return err;
  auto stored = GetProxy(p.ID);
  if (!stored) return stored.error();
  if (!*stored) return db::ErrNotFound;
  // This early check refuses a managed proxy before any linked profile is closed or locked.
  if (auto err = CheckSourceRule(**stored, p)) return err;
  auto err = WithLinkedProfilesLocked(p.ID, [&](const base::Context::Ptr&, db::Conn& conn) -> base::Error {
    // The row may have changed since the first read, so the source rule is checked again on the
    // connection that does the update.
    auto current = ReadConnectionFields(conn, p.ID);
    if (!current) return current.error();
    if (auto refused = CheckSourceRule(*current, p)) return refused;
    return db::Proxies(db_).UpdateProxyWithConnection(conn, p);
  });
  if (err) return err;
  appevents::Emit(appevents::kProxiesChanged);
  return {};
}

base::Error ProxyService::DeleteProxy(std::string_view id) {
  const std::string proxy_id(id);
  auto err = WithLinkedProfilesLocked(proxy_id, [&](const base::Context::Ptr&, db::Conn& conn) -> base::Error {
    // Counts direct dependents only. Proxies in a chain therefore have to be deleted from the last
    // hop back to the first.
    auto users = conn.QueryInt64(R"sql(SELECT COUNT(*) FROM proxies WHERE upstream_proxy_id = ?)sql", proxy_id);
    if (!users) return users.error();
    if (users->value_or(0) > 0) return db::ErrProxyUpstreamInUse;
    // An unknown id matches no row, which is no error, so deleting it succeeds and still emits the
    // event.
    return db::ProxyUpstreamError(conn.Exec(R"sql(DELETE FROM proxies WHERE id = ?)sql", proxy_id));
  });
  if (err) return err;
  appevents::Emit(appevents::kProxiesChanged);
  return {};
}

base::Error ProxyService::ResetProxyTraffic(std::string_view id) { return db::Proxies(db_).ResetProxyTraffic(id); }

base::Result<std::map<std::string, std::int64_t>> ProxyService::GetProxyProfileCounts() {
  return db::Proxies(db_).ProxyProfileCounts();
}

base::Error ProxyService::ServiceStartup(const base::Context::Ptr& startup) {
  // A failed restore is only logged: the updater starts regardless and startup reports success.
  if (auto restored = RestoreSubscriptionProxyHistory(); !restored) {
    base::log::Warn(base::Sprintf("恢复订阅代理检测历史失败：%v", restored.error()));
  }
  StartAdBlockUpdater(startup);
  return {};
}

}  // namespace wrenmoor::services
