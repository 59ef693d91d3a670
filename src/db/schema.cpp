#include "db/schema.h"

#include <array>
#include <initializer_list>
#include <string>

namespace wrenmoor::db::schema {

namespace {

constexpr std::array<std::string_view, 18> kCore = {
    R"sql(CREATE TABLE schema_migrations (
	version INTEGER PRIMARY KEY,
	applied_at DATETIME NOT NULL DEFAULT (datetime('now'))
))sql",
    R"sql(CREATE TABLE groups (
	id TEXT PRIMARY KEY,
	name TEXT NOT NULL,
	color TEXT NOT NULL DEFAULT '#6366f1',
	icon TEXT NOT NULL DEFAULT 'folder',
	created_at DATETIME NOT NULL DEFAULT (datetime('now'))
))sql",
    R"sql(CREATE TABLE proxies (
	id TEXT PRIMARY KEY,
	name TEXT NOT NULL,
	protocol TEXT NOT NULL CHECK (protocol IN ('http','https','socks4','socks5','socks5h','hysteria2','vless','vmess','trojan','shadowsocks','anytls','snell','shadowtls','ssh')),
	host TEXT NOT NULL,
	port INTEGER NOT NULL,
	username TEXT NOT NULL DEFAULT '',
	password TEXT NOT NULL DEFAULT '',
	created_at DATETIME NOT NULL DEFAULT (datetime('now')),
	traffic_rx INTEGER NOT NULL DEFAULT 0,
	traffic_tx INTEGER NOT NULL DEFAULT 0,
	geo_ip TEXT NOT NULL DEFAULT '',
	geo_country_code TEXT NOT NULL DEFAULT '',
	geo_country_name TEXT NOT NULL DEFAULT '',
	geo_city TEXT NOT NULL DEFAULT '',
	last_status TEXT NOT NULL DEFAULT '',
	geo_region TEXT NOT NULL DEFAULT '',
	geo_latitude REAL NOT NULL DEFAULT 0,
	geo_longitude REAL NOT NULL DEFAULT 0,
	geo_time_zone TEXT NOT NULL DEFAULT '',
	config_json TEXT NOT NULL DEFAULT '{}',
	source TEXT NOT NULL DEFAULT 'manual' CHECK (source IN ('manual','subscription')),
	subscription_id TEXT REFERENCES proxy_subscriptions(id),
	subscription_node_id TEXT REFERENCES subscription_nodes(id),
	subscription_missing INTEGER NOT NULL DEFAULT 0,
	latency_ms INTEGER NOT NULL DEFAULT 0,
	download_mbps REAL NOT NULL DEFAULT 0,
	upstream_proxy_id TEXT REFERENCES proxies(id) ON DELETE RESTRICT
))sql",
    R"sql(CREATE TABLE extension_groups (
	id TEXT PRIMARY KEY,
	name TEXT NOT NULL,
	created_at DATETIME NOT NULL DEFAULT (datetime('now')),
	browser_type TEXT NOT NULL DEFAULT 'larkspire'
))sql",
    R"sql(CREATE TABLE extensions (
	id TEXT PRIMARY KEY,
	name TEXT NOT NULL,
	version TEXT NOT NULL DEFAULT '',
	path TEXT NOT NULL,
	icon_path TEXT NOT NULL DEFAULT '',
	created_at DATETIME NOT NULL DEFAULT (datetime('now')),
	browser_type TEXT NOT NULL DEFAULT 'larkspire',
	author TEXT NOT NULL DEFAULT '',
	homepage_url TEXT NOT NULL DEFAULT '',
	description TEXT NOT NULL DEFAULT '',
	manifest_version INTEGER NOT NULL DEFAULT 0,
	install_source TEXT NOT NULL DEFAULT 'local_file',
	source_id TEXT NOT NULL DEFAULT ''
))sql",
    R"sql(CREATE TABLE profiles (
	id TEXT PRIMARY KEY,
	name TEXT NOT NULL,
	kernel_family TEXT NOT NULL CHECK (length(trim(kernel_family)) > 0),
	group_id TEXT REFERENCES groups(id) ON DELETE SET NULL,
	proxy_id TEXT REFERENCES proxies(id) ON DELETE SET NULL,
	fingerprint TEXT NOT NULL DEFAULT '{}',
	launch_args TEXT NOT NULL DEFAULT '[]',
	notes TEXT NOT NULL DEFAULT '',
	status TEXT NOT NULL DEFAULT 'stopped' CHECK (status IN ('running','stopped','error')),
	created_at DATETIME NOT NULL DEFAULT (datetime('now')),
	updated_at DATETIME NOT NULL DEFAULT (datetime('now')),
	extension_group_id TEXT REFERENCES extension_groups(id) ON DELETE SET NULL,
	kernel_settings TEXT NOT NULL DEFAULT '{}',
	cookies TEXT NOT NULL DEFAULT '',
	open_urls TEXT NOT NULL DEFAULT '[]',
	tags TEXT NOT NULL DEFAULT '[]',
	platform TEXT NOT NULL DEFAULT '',
	proxy TEXT NOT NULL DEFAULT 'null'
))sql",
    R"sql(CREATE TABLE profile_extensions (
	profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
	extension_id TEXT NOT NULL REFERENCES extensions(id) ON DELETE CASCADE,
	PRIMARY KEY (profile_id, extension_id)
))sql",
    R"sql(CREATE TABLE extension_group_members (
	group_id TEXT NOT NULL REFERENCES extension_groups(id) ON DELETE CASCADE,
	extension_id TEXT NOT NULL REFERENCES extensions(id) ON DELETE CASCADE,
	PRIMARY KEY (group_id, extension_id)
))sql",
    R"sql(CREATE TABLE settings (
	key TEXT PRIMARY KEY,
	value TEXT NOT NULL DEFAULT ''
))sql",
    R"sql(CREATE TABLE traffic_sessions (
	id TEXT PRIMARY KEY,
	profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
	proxy_id TEXT REFERENCES proxies(id) ON DELETE SET NULL,
	proxy_key TEXT NOT NULL DEFAULT 'legacy',
	proxy_label TEXT NOT NULL DEFAULT '',
	started_at DATETIME NOT NULL,
	stopped_at DATETIME NOT NULL,
	rx_bytes INTEGER NOT NULL DEFAULT 0,
	tx_bytes INTEGER NOT NULL DEFAULT 0
))sql",
    "CREATE INDEX idx_profiles_group_id ON profiles(group_id)",
    "CREATE INDEX idx_profiles_proxy_id ON profiles(proxy_id)",
    "CREATE INDEX idx_profiles_ext_group_id ON profiles(extension_group_id)",
    "CREATE INDEX idx_profile_extensions_extension_id ON profile_extensions(extension_id)",
    "CREATE INDEX idx_extensions_source ON extensions(install_source, source_id)",
    "CREATE INDEX idx_traffic_sessions_profile ON traffic_sessions(profile_id)",
    "CREATE INDEX idx_traffic_sessions_proxy ON traffic_sessions(proxy_id)",
    "CREATE INDEX idx_traffic_sessions_profile_proxy ON traffic_sessions(profile_id, proxy_key, started_at DESC)",
};

constexpr std::array<std::string_view, 4> kSubscriptions = {
    R"sql(CREATE TABLE proxy_subscriptions (
	id TEXT PRIMARY KEY,
	name TEXT NOT NULL,
	url TEXT NOT NULL UNIQUE,
	refresh_interval_minutes INTEGER NOT NULL DEFAULT 0,
	enabled INTEGER NOT NULL DEFAULT 1,
	revision INTEGER NOT NULL DEFAULT 1,
	format TEXT NOT NULL DEFAULT '',
	created_at TEXT NOT NULL,
	last_refresh_at TEXT NOT NULL DEFAULT '',
	next_refresh_at TEXT NOT NULL DEFAULT '',
	last_error TEXT NOT NULL DEFAULT '',
	warnings TEXT NOT NULL DEFAULT '[]',
	upload_bytes INTEGER NOT NULL DEFAULT 0,
	download_bytes INTEGER NOT NULL DEFAULT 0,
	total_bytes INTEGER NOT NULL DEFAULT 0,
	expires_at INTEGER NOT NULL DEFAULT 0
))sql",
    R"sql(CREATE TABLE subscription_nodes (
	id TEXT PRIMARY KEY,
	subscription_id TEXT NOT NULL REFERENCES proxy_subscriptions(id) ON DELETE CASCADE,
	node_key TEXT NOT NULL,
	name TEXT NOT NULL,
	protocol TEXT NOT NULL,
	data_json TEXT NOT NULL,
	status TEXT NOT NULL DEFAULT 'active',
	last_status TEXT NOT NULL DEFAULT '',
	latency_ms INTEGER NOT NULL DEFAULT 0,
	download_mbps REAL NOT NULL DEFAULT 0,
	test_error TEXT NOT NULL DEFAULT '',
	tested_at TEXT NOT NULL DEFAULT '',
	geo_json TEXT NOT NULL DEFAULT '{}',
	UNIQUE (subscription_id, node_key)
))sql",
    "CREATE UNIQUE INDEX idx_proxy_subscription_node ON proxies(subscription_node_id) WHERE subscription_node_id IS NOT NULL",
    "CREATE INDEX idx_subscription_nodes_source ON subscription_nodes(subscription_id, status)",
};

// The checks of a new upstream, shared by the insert and update triggers.
// The ancestors of a proxy are walked from its upstream by following
// upstream_proxy_id; UNION (not UNION ALL) ends the walk on a cycle.
constexpr std::string_view kUpstreamChecks = R"sql(
BEGIN
	SELECT RAISE(ABORT, 'proxy_upstream_cycle')
	WHERE NEW.upstream_proxy_id = NEW.id;
	SELECT RAISE(ABORT, 'proxy_upstream_unavailable')
	WHERE NOT EXISTS (SELECT 1 FROM proxies WHERE id = NEW.upstream_proxy_id);
	SELECT RAISE(ABORT, 'proxy_upstream_cycle')
	WHERE EXISTS (
		WITH RECURSIVE ancestors(id, upstream_proxy_id) AS (
			SELECT id, upstream_proxy_id FROM proxies WHERE id = NEW.upstream_proxy_id
			UNION
			SELECT p.id, p.upstream_proxy_id FROM proxies p JOIN ancestors a ON p.id = a.upstream_proxy_id
		)
		SELECT 1 FROM ancestors WHERE id = NEW.id
	);
	SELECT RAISE(ABORT, 'proxy_upstream_unavailable')
	WHERE EXISTS (
		WITH RECURSIVE ancestors(id, upstream_proxy_id, subscription_missing) AS (
			SELECT id, upstream_proxy_id, subscription_missing FROM proxies WHERE id = NEW.upstream_proxy_id
			UNION
			SELECT p.id, p.upstream_proxy_id, p.subscription_missing FROM proxies p JOIN ancestors a ON p.id = a.upstream_proxy_id
		)
		SELECT 1 FROM ancestors WHERE subscription_missing <> 0
	);
END)sql";

// Resets the test and exit-location columns of the rows selected after it.
constexpr std::string_view kResetTestColumns = R"sql(
BEGIN
	UPDATE proxies SET
		last_status = '', latency_ms = 0, download_mbps = 0,
		geo_ip = '', geo_country_code = '', geo_country_name = '', geo_region = '', geo_city = '',
		geo_latitude = 0, geo_longitude = 0, geo_time_zone = ''
	WHERE id IN ()sql";

std::array<std::string, 6> BuildUpstream() {
  auto cat = [](std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out.append(p);
    return out;
  };
  return {
      "CREATE INDEX IF NOT EXISTS idx_proxies_upstream ON proxies(upstream_proxy_id)",
      cat({"CREATE TRIGGER IF NOT EXISTS validate_proxy_upstream_insert\n"
           "BEFORE INSERT ON proxies\n"
           "FOR EACH ROW WHEN NEW.upstream_proxy_id IS NOT NULL",
           kUpstreamChecks}),
      cat({"CREATE TRIGGER IF NOT EXISTS validate_proxy_upstream_update\n"
           "BEFORE UPDATE OF upstream_proxy_id ON proxies\n"
           "FOR EACH ROW WHEN NEW.upstream_proxy_id IS NOT NULL AND NEW.upstream_proxy_id IS NOT OLD.upstream_proxy_id",
           kUpstreamChecks}),
      cat({"CREATE TRIGGER IF NOT EXISTS invalidate_proxy_upstream_metadata\n"
           "AFTER UPDATE OF upstream_proxy_id, subscription_missing ON proxies\n"
           "FOR EACH ROW WHEN NEW.upstream_proxy_id IS NOT OLD.upstream_proxy_id\n"
           "\tOR NEW.subscription_missing IS NOT OLD.subscription_missing",
           kResetTestColumns, R"sql(
		WITH RECURSIVE chain(id) AS (
			SELECT NEW.id
			UNION
			SELECT p.id FROM proxies p JOIN chain c ON p.upstream_proxy_id = c.id
		)
		SELECT id FROM chain
	);
END)sql"}),
      cat({"CREATE TRIGGER IF NOT EXISTS invalidate_dependent_proxy_metadata\n"
           "AFTER UPDATE OF protocol, host, port, username, password, config_json ON proxies\n"
           "FOR EACH ROW WHEN NEW.protocol IS NOT OLD.protocol\n"
           "\tOR NEW.host IS NOT OLD.host\n"
           "\tOR NEW.port IS NOT OLD.port\n"
           "\tOR NEW.username IS NOT OLD.username\n"
           "\tOR NEW.password IS NOT OLD.password\n"
           "\tOR NEW.config_json IS NOT OLD.config_json",
           kResetTestColumns, R"sql(
		WITH RECURSIVE descendants(id) AS (
			SELECT id FROM proxies WHERE upstream_proxy_id = NEW.id
			UNION
			SELECT p.id FROM proxies p JOIN descendants d ON p.upstream_proxy_id = d.id
		)
		SELECT id FROM descendants WHERE id <> NEW.id
	);
END)sql"}),
      R"sql(CREATE TRIGGER IF NOT EXISTS restrict_proxy_upstream_delete
BEFORE DELETE ON proxies
FOR EACH ROW WHEN EXISTS (SELECT 1 FROM proxies WHERE upstream_proxy_id = OLD.id)
BEGIN
	SELECT RAISE(ABORT, 'proxy_upstream_in_use');
END)sql",
  };
}

constexpr std::array<std::string_view, 1> kDisplayIDs = {
    R"sql(CREATE TABLE profile_display_ids (
	display_id INTEGER PRIMARY KEY CHECK (display_id > 0),
	profile_id TEXT NOT NULL UNIQUE REFERENCES profiles(id) ON DELETE CASCADE
))sql",
};

constexpr std::array<std::string_view, 5> kAPIRequestLogs = {
    R"sql(CREATE TABLE api_request_logs (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	time TEXT NOT NULL,
	method TEXT NOT NULL DEFAULT '',
	path TEXT NOT NULL DEFAULT '',
	status INTEGER NOT NULL DEFAULT 0,
	latency_ms INTEGER NOT NULL DEFAULT 0,
	client_ip TEXT NOT NULL DEFAULT '',
	request_id TEXT NOT NULL DEFAULT '',
	route TEXT NOT NULL DEFAULT '',
	query TEXT NOT NULL DEFAULT '',
	request_bytes INTEGER NOT NULL DEFAULT 0,
	response_bytes INTEGER NOT NULL DEFAULT 0,
	error_code TEXT NOT NULL DEFAULT '',
	batch_total INTEGER NOT NULL DEFAULT 0,
	batch_failed INTEGER NOT NULL DEFAULT 0
))sql",
    "CREATE INDEX idx_api_request_logs_method_id ON api_request_logs(method, id)",
    "CREATE INDEX idx_api_request_logs_status_id ON api_request_logs(status, id)",
    "CREATE INDEX idx_api_request_logs_latency_id ON api_request_logs(latency_ms, id)",
    "CREATE INDEX idx_api_request_logs_route_id ON api_request_logs(route, id)",
};

}  // namespace

std::span<const std::string_view> CoreStatements() { return kCore; }
std::span<const std::string_view> SubscriptionStatements() { return kSubscriptions; }
std::span<const std::string_view> UpstreamStatements() {
  static const std::array<std::string, 6> text = BuildUpstream();
  static const std::array<std::string_view, 6> views = {text[0], text[1], text[2], text[3], text[4], text[5]};
  return views;
}
std::span<const std::string_view> DisplayIDStatements() { return kDisplayIDs; }
std::span<const std::string_view> APIRequestLogStatements() { return kAPIRequestLogs; }

std::string Script() {
  std::string out;
  for (auto group : {CoreStatements(), SubscriptionStatements(), UpstreamStatements(), DisplayIDStatements(),
                     APIRequestLogStatements()}) {
    for (auto stmt : group) out.append(stmt).append(";\n");
  }
  return out;
}

}  // namespace wrenmoor::db::schema
