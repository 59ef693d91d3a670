// The one database handle of the application.
//
// DB owns a pool of at most 4 SQLite connections to wrenmoor.db in the data
// directory; every connection has the store's pragmas before first use. The
// repositories are methods of DB; they run their statements on a pooled
// connection (WithConn) or inside a transaction (InTx / InImmediateTx).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "db/errors.h"
#include "db/extension.h"
#include "db/group.h"
#include "db/profile.h"
#include "db/proxy.h"
#include "db/sqlite.h"
#include "db/subscription.h"
#include "db/traffic.h"

namespace wrenmoor::db {

// File name of the database inside the data directory.
inline constexpr std::string_view kDatabaseFileName = "wrenmoor.db";

// Waiting rules of the handle. The defaults are the store's; tests shorten
// them.
struct Options {
  // How long a connection waits for a lock held by another connection.
  std::chrono::milliseconds busy_timeout{5000};
  // How long Open waits for the database to report WAL mode while it is busy.
  std::chrono::milliseconds wal_wait{5000};
};

class Pool;

// A connection borrowed from the pool; it goes back when this is destroyed
// (an open transaction left on it is rolled back first).
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(PooledConn&&) noexcept;
  PooledConn& operator=(PooledConn&&) noexcept;
  ~PooledConn();

  explicit operator bool() const { return conn_ != nullptr; }
  Conn& conn() { return *conn_; }
  Conn* operator->() { return conn_.get(); }
  Conn& operator*() { return *conn_; }
  void Release();

 private:
  friend class Pool;
  PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

class WriteGate;

// A handle's turn at taking the database write lock with BEGIN IMMEDIATE:
// one caller at a time holds it, so callers waiting for the write lock wait
// here without holding a pooled connection. Released when destroyed.
class WriteTurn {
 public:
  WriteTurn() = default;
  WriteTurn(WriteTurn&& other) noexcept : gate_(std::move(other.gate_)) {}
  WriteTurn& operator=(WriteTurn&& other) noexcept;
  ~WriteTurn() { Release(); }
  void Release();

 private:
  friend class DB;
  explicit WriteTurn(std::shared_ptr<WriteGate> gate) : gate_(std::move(gate)) {}
  std::shared_ptr<WriteGate> gate_;
};

// A transaction on one pooled connection; rolled back when destroyed
// without Commit.
class Tx {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept = default;
  ~Tx();

  Conn& conn() { return lease_.conn(); }
  Conn* operator->() { return &lease_.conn(); }

  base::Error Commit();
  base::Error Rollback();

 private:
  friend class DB;
  explicit Tx(PooledConn lease, WriteTurn turn = {}) : turn_(std::move(turn)), lease_(std::move(lease)) {}
  WriteTurn turn_;  // destroyed after the connection went back
  PooledConn lease_;
  bool done_ = false;
};

struct PoolStats {
  int max_open = 0;
  int open = 0;
  int in_use = 0;
  int idle = 0;
  std::int64_t wait_count = 0;
};


class DB {
 public:
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // Opens or creates wrenmoor.db in dataDir at schema version 27, verifies
  // it and resets stale profile states. An existing non-empty file that is
  // not a complete schema 27 is refused untouched.
  static base::Result<std::unique_ptr<DB>> Open(const std::string& dataDir, const Options& options = {});

  // Everything of Open up to the configured pool: schema guard, data
  // directory, file modes, pool, WAL. For Open and the repair.
  static base::Result<std::unique_ptr<DB>> OpenConnection(const std::string& dataDir, const Options& options = {});

  // The schema step: builds a new file, or verifies an existing one. With
  // repair on and display numbers missing, `recover` runs after every other
  // check has passed and its result is returned.
  base::Error Migrate(bool repair, const std::function<base::Error()>& recover = nullptr);

  // ---- the pool's own operations -------------------------------------------

  // One dedicated connection until the returned value is destroyed.
  base::Result<PooledConn> Connection();
  // "BEGIN" on a pooled connection.
  base::Result<Tx> Begin();
  // "BEGIN IMMEDIATE" on a dedicated connection: the write lock is held from
  // the start. Callers of one handle take turns before they borrow the
  // connection; a turn not given within the busy timeout fails with
  // SQLite's busy error.
  base::Result<Tx> BeginImmediate();

  // Runs fn(Conn&) on a pooled connection. fn returns base::Error or
  // base::Result<T>; so does WithConn.
  template <class F>
  auto WithConn(F&& fn) -> std::invoke_result_t<F, Conn&> {
    using R = std::invoke_result_t<F, Conn&>;
    auto lease = Connection();
    if (!lease) return base::FailAs<R>(lease.error());
    return fn(lease->conn());
  }

  // Runs fn(Tx&) inside a transaction that commits when fn succeeds and
  // rolls back otherwise. A commit failure is returned unchanged.
  template <class F>
  auto InTx(F&& fn) -> std::invoke_result_t<F, Tx&> {
    return RunTx(Begin(), std::forward<F>(fn));
  }
  template <class F>
  auto InImmediateTx(F&& fn) -> std::invoke_result_t<F, Tx&> {
    return RunTx(BeginImmediate(), std::forward<F>(fn));
  }

  // Executes one statement on a pooled connection.
  template <class... Args>
  base::Error Exec(std::string_view sql, const Args&... args) {
    return WithConn([&](Conn& c) { return c.Exec(sql, args...); });
  }

  // The first column of the first row (nullopt for no row or NULL).
  template <class... Args>
  base::Result<std::optional<std::int64_t>> QueryInt64(std::string_view sql, const Args&... args) {
    return WithConn([&](Conn& c) { return c.QueryInt64(sql, args...); });
  }
  template <class... Args>
  base::Result<std::optional<std::string>> QueryText(std::string_view sql, const Args&... args) {
    return WithConn([&](Conn& c) { return c.QueryText(sql, args...); });
  }

  base::Error Ping();
  PoolStats Stats() const;
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  // Closes idle connections now and the borrowed ones when they come back.
  base::Error Close();

  // The database file path.
  const std::string& path() const { return path_; }

  // ---- settings store --------------------------------------------------------

  // The stored value; an absent key gives "" and no error.
  base::Result<std::string> GetSetting(std::string_view key);
  // Inserts the key or replaces its value.
  base::Error SetSetting(std::string_view key, std::string_view value);

  // ---- schema verification (run by Migrate, in this order) -----------------
  base::Error VerifySchema();
  base::Error VerifyProfileDisplayIDs();
  base::Error VerifyAPIRequestLogs();
  base::Error VerifyGroupIcons();
  base::Error VerifyTrafficProxyIdentity();
  base::Error VerifyProxySubscriptions();
  base::Error VerifyProxyUpstreams();

  // ===========================================================================
  // Repositories. Each section belongs to the code in the named .cpp file.
  // ===========================================================================

  // ---- profiles and display numbers (profiles.cpp) --------------------------

  // All profiles, newest first; profiles created in the same second in
  // creation order.
  base::Result<std::vector<Profile>> ListProfiles();
  // The profile with this ID, or nullopt when there is none.
  base::Result<std::optional<Profile>> GetProfile(std::string_view id);
  // Stores a new profile "stopped" with the next display number. Fills the
  // ID when empty, the display number, and an empty LaunchArgs when missing.
  base::Error CreateProfile(Profile& profile);
  // Writes every stored field except status, creation time and display
  // number. A profile that does not exist gives ErrNotFound and writes
  // nothing.
  base::Error UpdateProfile(Profile& profile);
  // UpdateProfile plus settings rows upserted in the same transaction.
  base::Error UpdateProfileWithSettings(Profile& profile, const std::map<std::string, std::string>& settings);
  // Removes the profile with its assignments, display number and traffic
  // sessions; the number is never handed out again. A missing ID is no error.
  base::Error DeleteProfile(std::string_view id);
  base::Error UpdateProfileStatus(std::string_view id, std::string_view status);
  // Calls `callback` with every profile while this handle holds the
  // database write lock: other writers wait (and fail after the busy
  // timeout). The callback may read through the handle but must not write
  // through it.
  base::Error WithLockedProfiles(const std::function<base::Error(const std::vector<Profile>&)>& callback);
  // Removes the tag (trimmed) from every profile; the number of profiles
  // changed. A blank tag gives ErrEmptyTag.
  base::Result<std::int64_t> DeleteProfileTag(std::string_view tag);
  // Gives every profile without a display number one (repair.cpp); only with
  // a verified backup of the database at `backup`.
  base::Error RecoverProfileDisplayIDs(const std::string& backup);

  // ---- extensions and extension groups (extensions.cpp) ---------------------

  // All extensions by name.
  base::Result<std::vector<Extension>> ListExtensions();
  // Fills an empty ID, browser type ("larkspire") and install source
  // ("local_file"); another browser type than the allowed three gives
  // ErrUnsupportedBrowserType and writes nothing.
  base::Error CreateExtension(Extension& extension);
  base::Result<bool> ExtensionExistsByNameVersion(std::string_view name, std::string_view version);
  // The first extension from this source, or ErrNotFound.
  base::Result<Extension> GetExtensionBySource(std::string_view install_source, std::string_view source_id);
  // Removes the extension from every profile and group; an absent ID succeeds.
  base::Error DeleteExtension(std::string_view id);
  // The extensions assigned to the profile one by one, by name.
  base::Result<std::vector<Extension>> GetProfileExtensions(std::string_view profile_id);
  base::Error AssignExtensionToProfile(std::string_view profile_id, std::string_view extension_id);
  base::Error RemoveExtensionFromProfile(std::string_view profile_id, std::string_view extension_id);
  // All groups by name, each with its extensions by name.
  base::Result<std::vector<ExtensionGroup>> ListExtensionGroups();
  // Inserts the group (not its members), always as "larkspire".
  base::Error CreateExtensionGroup(ExtensionGroup& group);
  // Renames a group.
  base::Error UpdateExtensionGroup(std::string_view id, std::string_view name);
  // The group's extensions by name; empty for a group that does not exist.
  base::Result<std::vector<Extension>> GetExtensionGroupExtensions(std::string_view group_id);
  base::Error AddExtensionToGroup(std::string_view group_id, std::string_view extension_id);
  // Sets (or clears, with nullopt) the profile's extension group.
  base::Error SetProfileExtensionGroup(std::string_view profile_id, const std::optional<std::string>& group_id);
  // The extensions the profile loads: its group's when it names one,
  // otherwise its own.
  base::Result<std::vector<Extension>> GetEffectiveProfileExtensions(const Profile& profile);
  // Creates or renames a group and replaces its members on the caller's
  // connection, inside whatever transaction the caller holds.
  static base::Error WriteExtensionGroup(Conn& conn, ExtensionGroup& group);

  // ---- groups and presets (groups.cpp) ---------------------------------------

  // All groups, oldest first, then in insertion order.
  base::Result<std::vector<Group>> ListGroups();
  // The group, or nullopt (and no error) when there is none with that ID.
  base::Result<std::optional<Group>> GetGroup(std::string_view id);
  // Normalises the icon (a refusal writes nothing), gives an empty ID a new
  // UUID and an empty colour the default, inserts, and fills `group` in.
  base::Error CreateGroup(Group& group);
  // Normalises the icon and sets name, colour and icon; an absent ID changes
  // nothing.
  base::Error UpdateGroup(const Group& group);
  // An absent ID succeeds.
  base::Error DeleteGroup(std::string_view id);
  // Creates the built-in groups and applies the brand colour fix, each batch
  // once per database even when several processes call this at once. Groups
  // the user already has under a preset's name (in any spacing or case) are
  // adopted: only a blank icon is filled in.
  base::Error EnsureBuiltinGroups();

  // ---- proxies and upstream chains (proxies.cpp) -----------------------------

  // Every saved proxy, newest first.
  base::Result<std::vector<Proxy>> ListProxies();
  // No value and no error when the ID does not exist.
  base::Result<std::optional<Proxy>> GetProxy(std::string_view id);
  // The chain through which the proxy is reached: first hop first, the
  // proxy itself last. Read in one transaction.
  base::Result<std::vector<Proxy>> ResolveProxyChain(std::string_view id);
  // Fills an empty ID, source ("manual") and config ("{}") into `p`.
  base::Error CreateProxy(Proxy& p);
  // Writes name, connection fields and upstream; the test results are
  // cleared when a connection field changes. ErrNotFound for an absent ID.
  base::Error UpdateProxy(const Proxy& p);
  // The same on a connection the caller holds (inside its own transaction).
  base::Error UpdateProxyWithConnection(Conn& conn, const Proxy& p);
  // ErrProxyUpstreamInUse while another proxy is chained behind it.
  base::Error DeleteProxy(std::string_view id);
  base::Error ResetProxyTraffic(std::string_view id);

  // Test results are stored only while the tested identity still holds
  // (for a chain: every proxy of the chain); otherwise nothing is written
  // and the result is false. Latency and download come from the tested
  // record and count only for the status "ok". The Restore forms copy a
  // remembered result back only onto a proxy without a location whose
  // status is still the tested record's LastStatus.
  base::Result<bool> StoreProxyTestResult(const Proxy& tested, std::string_view status,
                                          const std::optional<ProxyGeo>& geo = std::nullopt);
  base::Result<bool> RestoreProxyTestResult(const Proxy& tested, std::string_view status,
                                            const std::optional<ProxyGeo>& geo = std::nullopt);
  base::Result<bool> StoreProxyChainTestResult(std::span<const Proxy> chain, std::string_view status,
                                               const std::optional<ProxyGeo>& geo = std::nullopt);
  base::Result<bool> RestoreProxyChainTestResult(std::span<const Proxy> chain, std::string_view status,
                                                 const std::optional<ProxyGeo>& geo = std::nullopt);
  // Also requires that the profile still uses the chain's last proxy.
  base::Result<bool> StoreProfileProxyChainTestResult(std::string_view profile_id, std::span<const Proxy> chain,
                                                      std::string_view status,
                                                      const std::optional<ProxyGeo>& geo = std::nullopt);
  // Proxy ID -> number of profiles using it (unused proxies are absent).
  base::Result<std::map<std::string, std::int64_t>> ProxyProfileCounts();

  // ---- subscriptions and nodes (subscriptions.cpp) ---------------------------

  // Newest first.
  base::Result<std::vector<ProxySubscription>> ListProxySubscriptions();
  // ErrNotFound when absent.
  base::Result<ProxySubscription> GetProxySubscription(std::string_view id);
  // Creates (empty ID; ID and CreatedAt are filled in) or updates the
  // settings and raises the revision. ErrSubscriptionURLExists when another
  // subscription has the URL.
  base::Error SaveProxySubscription(ProxySubscription& s);
  // Its imported proxies stay, as manual proxies.
  base::Error DeleteProxySubscription(std::string_view id);
  // Active nodes first, then by name and ID.
  base::Result<std::vector<SubscriptionNode>> ListSubscriptionNodes(std::string_view subscription_id);
  // Merges a fetched list into the stored nodes. `s` is the subscription as
  // read before the fetch, carrying the new format, warnings and provider
  // figures; ErrSubscriptionChanged when its settings were saved meanwhile.
  base::Error ApplySubscriptionRefresh(const ProxySubscription& s, std::span<const SubscriptionNode> nodes);
  // Records a failed refresh unless the settings changed meanwhile.
  base::Error StoreSubscriptionRefreshError(const ProxySubscription& s, std::string_view message);
  // Imports active nodes as proxies with their test results.
  base::Result<SubscriptionImportResult> ImportSubscriptionNodes(std::string_view subscription_id,
                                                                 std::span<const std::string> node_ids);
  // Stores a node test unless the node changed key, went missing or was
  // deleted since; false then.
  base::Result<bool> StoreSubscriptionNodeTest(const SubscriptionNode& node, std::string_view status,
                                               std::int64_t latency_ms, double download_mbps,
                                               std::string_view test_error,
                                               const std::optional<ProxyGeo>& geo = std::nullopt);
  // Deletes missing nodes (the given ones, or all when the list is empty)
  // and their unused imported proxies; proxies in use stay, detached.
  base::Result<SubscriptionDeleteResult> DeleteMissingSubscriptionNodes(std::string_view subscription_id,
                                                                        std::span<const std::string> node_ids = {});

  // ---- traffic sessions (traffic.cpp) -----------------------------------------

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
  DB(std::string path, std::shared_ptr<Pool> pool, const Options& options);

  base::Result<WriteTurn> TakeWriteTurn();

  // Sets *created_meanwhile (and writes nothing) when another connection
  // created tables between Migrate's listing and the write lock.
  base::Error CreateSchema(bool* created_meanwhile);

  template <class F>
  auto RunTx(base::Result<Tx> tx, F&& fn) -> std::invoke_result_t<F, Tx&> {
    using R = std::invoke_result_t<F, Tx&>;
    if (!tx) return base::FailAs<R>(tx.error());
    R result = fn(*tx);
    if (base::Failed(result)) return result;  // ~Tx rolls back
    if (auto err = tx->Commit(); !err.ok()) return base::FailAs<R>(err);
    return result;
  }

  std::string path_;
  std::shared_ptr<Pool> pool_;
  Options options_;
  std::shared_ptr<WriteGate> write_gate_;
};

// Reads the schema version of wrenmoor.db in dataDir without writing to the
// database or its WAL: 0 when the file is missing, empty or has no user
// table; a positive stored version as it is.
base::Result<std::int64_t> InspectSchema(const std::string& dataDir);

// The version rule: no error exactly for 27.
base::Error ValidateSchemaVersion(std::int64_t version, bool present);

}  // namespace wrenmoor::db
