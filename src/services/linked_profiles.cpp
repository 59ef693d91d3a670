#include "services/linked_profiles.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/sprintf.h"
#include "db/deadline.h"
#include "services/browser_service.h"
#include "services/config_write_guards.h"

namespace wrenmoor::services {

namespace {

// Bounds the first read and, separately, the whole transaction.
constexpr std::chrono::seconds kLinkedStepTimeout{8};

base::Result<std::vector<std::string>> ReadAffected(const AffectedProfileQuery& query, db::DB& database) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), kLinkedStepTimeout);
  auto lease = database.Connection();
  if (!lease) return base::Fail(lease.error());
  db::ConnDeadline deadline(lease->conn(), ctx);
  auto ids = query(ctx, lease->conn());
  if (!ids) return base::Fail(deadline.Check(ids.error()));
  return ids;
}

// The locked part of one attempt; every way out but a commit rolls the
// transaction back (Tx does it when it goes away).
base::Error RunLockedAttempt(db::DB& database, const LinkedProfileTexts& texts, const LinkedProfileWrite& write,
                             const std::vector<std::string>& expected) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), kLinkedStepTimeout);
  auto tx = database.BeginImmediate();
  if (!tx) return tx.error();
  {
    // Gone before the connection is: the rollback of ~Tx and the commit,
    // which hands the connection back, run without it.
    db::ConnDeadline deadline(tx->conn(), ctx);
    auto again = write.affected(ctx, tx->conn());
    if (!again) return deadline.Check(again.error());
    if (*again != expected) return texts.changed;
    if (auto err = write.change(ctx, tx->conn())) return deadline.Check(err);
  }
  if (auto err = ctx->Err()) return err;
  if (auto err = tx->Commit()) return err;
  if (write.after_commit) write.after_commit();
  return {};
}

}  // namespace

base::Error WithAffectedProfilesLocked(BrowserService* browser, db::DB& database, const LinkedProfileTexts& texts,
                                       const LinkedProfileWrite& write) {
  if (browser == nullptr) return texts.no_browser;
  for (int attempt = 1; attempt <= kLinkedProfileAttempts; ++attempt) {
    auto ids = ReadAffected(write.affected, database);
    if (!ids) return base::Errorf(texts.read_failed, ids.error());
    if (write.before_lock) write.before_lock(attempt);
    auto err = WithProfileConfigWrites(browser, *ids, [&] { return RunLockedAttempt(database, texts, write, *ids); });
    if (err != texts.changed) return err;
  }
  return texts.persistent;
}

base::Result<std::vector<std::string>> ProxyLinkedProfileIDs(db::Conn& conn, std::string_view proxy_id) {
  auto st = conn.Query(R"sql(
WITH RECURSIVE linked(id) AS (
  SELECT ?
  UNION
  SELECT p.id FROM proxies p JOIN linked l ON p.upstream_proxy_id = l.id
)
SELECT id FROM profiles WHERE proxy_id IN (SELECT id FROM linked) ORDER BY id)sql",
                       proxy_id);
  if (!st) return base::Fail(st.error());
  std::vector<std::string> ids;
  for (;;) {
    auto row = st->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return ids;
    ids.push_back(st->Text(0));
  }
}

const LinkedProfileTexts kProxyLinkedTexts{
    .no_browser = base::Error::New("浏览器服务未初始化，无法修改代理"),
    .read_failed = "读取代理关联环境：%w",
    .changed = base::Error::New("代理关联的环境发生变化"),
    .persistent = base::Error::New("代理关联的环境持续变化，请稍后重试"),
};

base::Error WithProxyLinkedProfilesLocked(BrowserService* browser, db::DB& database, std::string_view proxy_id,
                                          LinkedChange change, std::function<void(int attempt)> before_lock) {
  const std::string id(proxy_id);
  return WithAffectedProfilesLocked(
      browser, database, kProxyLinkedTexts,
      {.affected = [&id](const base::Context::Ptr&, db::Conn& conn) { return ProxyLinkedProfileIDs(conn, id); },
       .change = std::move(change),
       .after_commit = {},
       .before_lock = std::move(before_lock)});
}

}  // namespace wrenmoor::services
