#include "services/api_service.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <map>
#include <set>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "db/db.h"
#include "db/request_log.h"

namespace wrenmoor::services {

namespace {

constexpr std::string_view kEnabledKey = "api_enabled";
constexpr std::string_view kHostKey = "api_listen_host";
constexpr std::string_view kPortKey = "api_port";
constexpr std::string_view kTokenKey = "api_token";
constexpr auto kStopTimeout = std::chrono::seconds(3);

bool ValidHost(std::string_view host) { return host == kAPILocalHost || host == kAPIAllInterfaces; }
// Both ends count: 1024 and 65535 pass, 1023 and 65536 do not. InitializeLocked applies the same
// range to the stored text.
bool ValidPort(int port) { return port >= 1024 && port <= 65535; }

// Holds only a reference, so the database must outlive every pointer that DatabaseSettings hands
// out.
class DBSettings : public SettingsStore {
 public:
  explicit DBSettings(db::DB& db) : db_(db) {}
  base::Result<std::string> GetSetting(std::string_view key) override { return db_.GetSetting(key); }
  base::Error SetSetting(std::string_view key, std::string_view value) override { return db_.SetSetting(key, value); }

 private:
  db::DB& db_;
};

}  // namespace

std::shared_ptr<SettingsStore> DatabaseSettings(db::DB& db) { return std::make_shared<DBSettings>(db); }

std::optional<std::string> GlobalUnicastIPv4(std::string_view text) {
  const std::string ip(text.substr(0, text.find('/')));
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(ip, ec);
  if (ec) return std::nullopt;
  boost::asio::ip::address_v4 v4;
  if (address.is_v4()) {
    v4 = address.to_v4();
  } else if (address.to_v6().is_v4_mapped()) {
    v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  } else {
    return std::nullopt;
  }
  const auto bytes = v4.to_bytes();
  const bool link_local = bytes[0] == 169 && bytes[1] == 254;
  if (v4.is_unspecified() || v4.is_loopback() || v4.is_multicast() || link_local || v4 == v4.broadcast()) {
    return std::nullopt;
  }
  return v4.to_string();
}

base::Result<std::vector<NetworkInterface>> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::Fail(base::Error::New("list network interfaces"));
  // getifaddrs gives one entry per address, so an interface can appear several times; keying by
  // name merges its entries into one.
  std::map<std::string, NetworkInterface> by_name;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    auto& nic = by_name[a->ifa_name];
    nic.index = static_cast<int>(if_nametoindex(a->ifa_name));
    nic.up = a->ifa_flags & IFF_UP;
    nic.loopback = a->ifa_flags & IFF_LOOPBACK;
    nic.point_to_point = a->ifa_flags & IFF_POINTOPOINT;
    // An entry may carry no address. Index and flags are already set by now, so the interface is
    // still listed, with an empty address list.
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::array<unsigned char, 4> b;
      // sin_addr is in network byte order, which is the order address_v4 expects of its bytes, so
      // no swap is needed.
      std::memcpy(b.data(), &in->sin_addr, 4);
      nic.addresses.push_back(boost::asio::ip::address_v4(b).to_string());
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::array<unsigned char, 16> b;
      std::memcpy(b.data(), &in6->sin6_addr, 16);
      nic.addresses.push_back(boost::asio::ip::address_v6(b).to_string());
    }
  }
  freeifaddrs(list);
  std::vector<NetworkInterface> out;
  // This order is alphabetical by name; RemoteURLs does its own sorting by index.
  for (auto& [_, nic] : by_name) out.push_back(std::move(nic));
  return out;
}

// A missing or failing lister gives an empty list rather than an error, and StateLocked then keeps
// the loopback URL.
std::vector<std::string> RemoteURLs(const InterfaceLister& list, int port) {
  std::vector<std::string> out;
  if (!list) return out;
  auto interfaces = list();
  if (!interfaces) return out;
  // Stable, so interfaces with equal indexes keep the lister's order and the first URL, which
  // becomes base_url, does not jump about.
  std::stable_sort(interfaces->begin(), interfaces->end(),
                   [](const auto& a, const auto& b) { return a.index < b.index; });
  std::set<std::string> seen;
  for (const auto& nic : *interfaces) {
    if (!nic.up || nic.loopback || nic.point_to_point || !nic.addresses_readable) continue;
    for (const auto& text : nic.addresses) {
      auto ip = GlobalUnicastIPv4(text);
      // insert reports false for an address already seen, so an address on two interfaces is
      // listed once, at the lower index.
      if (!ip || !seen.insert(*ip).second) continue;
      out.push_back("http://" + *ip + ":" + std::to_string(port) + "/api/v1");
    }
  }
  return out;
}

base::Result<std::string> GenerateAPIToken() {
  std::array<unsigned char, 32> bytes;
  // RAND_bytes returns 1 only on success; for any other result the buffer must not be used as a
  // token.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return base::Fail(base::Error::New("crypto/rand: read failed"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    // High half first: byte 0xaf gives "a" (10) and then "f" (15), so 32 bytes make 64 digits.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

APIService::APIService(APIServiceOptions options)
    : options_(std::move(options)), listen_host_(options_.listen_host), port_(options_.port) {}

// Records the message for the state and passes the error through, so callers can wrap it in their
// return. The caller must hold mu_.
base::Error APIService::Failed(base::Error err) {
  last_error_ = err.message();
  return err;
}

// Loads the settings once; the caller must hold mu_. initialized_ is set last, so after any
// failure the next operation reads everything again. Fields read before the failure keep their new
// values: a bad port still leaves enabled_ and the host as stored.
base::Error APIService::InitializeLocked() {
  // Tested before initialized_, so a service that was already loaded is refused after shutdown
  // too.
  if (closed_) return ErrAPIServiceClosed;
  if (initialized_) return {};
  auto& settings = *options_.settings;
  auto enabled = settings.GetSetting(kEnabledKey);
  if (!enabled) return base::Errorf("读取 API 设置失败：%w", enabled.error());
  // Only the exact text "true" enables; "TRUE", "1" and an empty value all mean off.
  enabled_ = *enabled == "true";
  auto host = settings.GetSetting(kHostKey);
  if (!host) return base::Errorf("读取 API 监听地址失败：%w", host.error());
  // An empty value means not set, and the host from the options stays in force. The port below
  // works the same way.
  if (!host->empty()) {
    if (!ValidHost(*host)) return ErrAPIListenHost;
    listen_host_ = *host;
  }
  auto port = settings.GetSetting(kPortKey);
  if (!port) return base::Errorf("读取 API 端口失败：%w", port.error());
  if (!port->empty()) {
    auto n = base::ParseInt(*port, 10, 64);
    // Formatting the number back accepts only its plain spelling: "09922" parses to 9922, prints
    // as "9922", differs from the stored text and is refused.
    if (!n || *n < 1024 || *n > 65535 || base::FormatInt(*n) != *port) {
      return ErrAPIPort;
    }
    port_ = static_cast<int>(*n);
  }
  auto token = settings.GetSetting(kTokenKey);
  if (!token) return base::Errorf("读取 API 令牌失败：%w", token.error());
  std::string value = *token;
  if (value.empty()) {
    auto generated = options_.token_generator();
    if (!generated) return ErrAPITokenGeneration;
    if (generated->empty()) return ErrAPITokenEmpty;
    // Stored before use: if the write fails, neither the server nor token_ gets a token that would
    // be lost at the next start.
    if (settings.SetSetting(kTokenKey, *generated)) return ErrAPITokenStore;
    value = *generated;
  }
  token_ = value;
  options_.server->SetToken(value);
  initialized_ = true;
  return {};
}

APIRuntimeState APIService::StateLocked() {
  const auto runtime = options_.server->Runtime();
  APIRuntimeState s;
  s.enabled = enabled_;
  s.running = runtime.running;
  s.listen_host = listen_host_;
  s.port = port_;
  // A server that stopped on its own outranks the last failed operation.
  s.last_error = runtime.serve_error ? base::Sprintf("API 服务已停止：%v", runtime.serve_error) : last_error_;
  s.base_url = base::Sprintf("http://127.0.0.1:%d/api/v1", port_);
  if (listen_host_ == kAPIAllInterfaces) {
    s.remote_urls = RemoteURLs(options_.interfaces, port_);
    if (!s.remote_urls.empty()) s.base_url = s.remote_urls.front();
  }
  return s;
}

base::Error APIService::StopLocked() { return options_.server->Stop(kStopTimeout); }

// Failures go to last_error_ and the return is always empty, so a bad setting or a busy port does
// not count as a failed start-up.
base::Error APIService::ServiceStartup(const base::Context::Ptr&) {
  std::lock_guard lock(mu_);
  if (auto err = InitializeLocked()) {
    last_error_ = err.message();
    return {};
  }
  if (enabled_) {
    // No persist callback, since these values came from the store or the defaults. enabled_ stays
    // true if the bind fails, so a later port or host change tries to bind again.
    if (auto err = options_.server->RebindAddress(listen_host_, port_)) {
      last_error_ = base::Sprintf("API 启动失败：%v", err);
    }
  }
  return {};
}

base::Error APIService::ServiceShutdown() {
  std::lock_guard lock(mu_);
  // Set before stopping, so the service stays closed even when Stop reports an error.
  closed_ = true;
  return StopLocked();
}

APIRuntimeState APIService::GetAPIState() {
  std::lock_guard lock(mu_);
  if (auto err = InitializeLocked()) last_error_ = err.message();
  return StateLocked();
}

base::Result<APIRuntimeState> APIService::SetAPIEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  if (auto err = InitializeLocked()) return base::Fail(Failed(err));
  auto& settings = *options_.settings;
  if (enabled) {
    // "true" is written from inside the move, after the bind, so a port that cannot be bound never
    // gets stored as enabled.
    auto err =
        options_.server->RebindAddress(listen_host_, port_, [&] { return settings.SetSetting(kEnabledKey, "true"); });
    if (err) return base::Fail(Failed(base::Errorf("API 启动失败：%w", err)));
  } else {
    // Must be read before the stop; afterwards nothing tells whether there is a server to bring
    // back.
    const bool was_running = options_.server->Runtime().running;
    if (auto err = StopLocked()) return base::Fail(Failed(base::Errorf("API 关闭失败：%w", err)));
    if (auto store_err = settings.SetSetting(kEnabledKey, "false")) {
      if (was_running) {
        // The store still says enabled, so the server is bound again to match it. If that fails
        // too, the bind error is returned instead of the store error.
        if (auto bind_err = options_.server->RebindAddress(listen_host_, port_)) {
          return base::Fail(Failed(base::Errorf("API 设置保存失败，恢复服务失败：%w", bind_err)));
        }
      }
      return base::Fail(Failed(base::Errorf("保存 API 设置失败：%w", store_err)));
    }
  }
  enabled_ = enabled;
  last_error_.clear();
  return StateLocked();
}

base::Result<APIRuntimeState> APIService::SetAPIPort(int port) {
  std::lock_guard lock(mu_);
  if (!ValidPort(port)) return base::Fail(Failed(ErrAPIPort));
  if (auto err = InitializeLocked()) return base::Fail(Failed(err));
  auto& settings = *options_.settings;
  const std::string text = std::to_string(port);
  // enabled_ without a running server means an earlier bind failed or serving ended; moving then
  // doubles as a new attempt. When both are false the port is only stored.
  if (options_.server->Runtime().running || enabled_) {
    auto err = options_.server->RebindAddress(listen_host_, port, [&] { return settings.SetSetting(kPortKey, text); });
    if (err) return base::Fail(Failed(base::Errorf("API 端口未更改：%w", err)));
  } else if (auto err = settings.SetSetting(kPortKey, text)) {
    return base::Fail(Failed(base::Errorf("保存 API 端口失败：%w", err)));
  }
  // Reached only after success; on failure port_ still names the old port.
  port_ = port;
  last_error_.clear();
  return StateLocked();
}

base::Result<APIRuntimeState> APIService::SetAPIListenHost(const std::string& host) {
  std::lock_guard lock(mu_);
  if (!ValidHost(host)) return base::Fail(Failed(ErrAPIListenHost));
  if (auto err = InitializeLocked()) return base::Fail(Failed(err));
  auto& settings = *options_.settings;
  if (options_.server->Runtime().running || enabled_) {
    auto err = options_.server->RebindAddress(host, port_, [&] { return settings.SetSetting(kHostKey, host); });
    if (err) return base::Fail(Failed(base::Errorf("API 监听地址未更改：%w", err)));
  } else if (auto err = settings.SetSetting(kHostKey, host)) {
    return base::Fail(Failed(base::Errorf("保存 API 监听地址失败：%w", err)));
  }
  listen_host_ = host;
  last_error_.clear();
  return StateLocked();
}

base::Result<std::string> APIService::GetAPIToken() {
  std::lock_guard lock(mu_);
  if (auto err = InitializeLocked()) return base::Fail(Failed(err));
  return token_;
}

base::Result<std::string> APIService::RegenerateAPIToken() {
  std::lock_guard lock(mu_);
  // Returned without Failed, so token errors here leave last_error_ as it was.
  if (auto err = InitializeLocked()) return base::Fail(err);
  auto generated = options_.token_generator();
  if (!generated || generated->empty()) return base::Fail(ErrAPITokenGeneration);
  // Store first, then server, then memory: a failed write leaves the old token valid everywhere.
  if (options_.settings->SetSetting(kTokenKey, *generated)) return base::Fail(ErrAPITokenStore);
  options_.server->SetToken(*generated);
  token_ = *generated;
  return token_;
}

base::Result<APIConfigStats> APIService::GetAPIConfigStats(const base::Time& now) {
  if (!options_.log_store) return APIConfigStats{};
  WRENMOOR_ASSIGN_OR_RETURN(auto s, options_.log_store->Summary(now));
  return APIConfigStats{s.Today, s.Failed, s.LastRequest};
}

base::Result<APILogPage> APIService::QueryAPILogs(const APILogQuery& q) {
  std::unique_ptr<db::RequestLogStore> empty;
  db::RequestLogStore* store = options_.log_store;
  if (!store) {
    empty = db::RequestLogStore::NewInMemory();
    store = empty.get();
  }
  auto page = store->Query(q);
  if (!page) return base::Fail(page.error());
  APILogPage out;
  out.total = page->Total;
  out.page = page->Page;
  out.page_size = page->PageSize;
  out.total_pages = page->TotalPages;
  out.all_total = page->AllTotal;
  out.error_total = page->ErrorTotal;
  out.slow_total = page->SlowTotal;
  out.snapshot_id = page->SnapshotID;
  for (const auto& e : page->Items) {
    out.items.push_back({e.ID, e.Time, e.RequestID, e.Method, e.Path, e.Route, e.Query, e.Status, e.LatencyMs,
                         e.ClientIP, e.RequestBytes, e.ResponseBytes, e.ErrorCode, e.BatchTotal, e.BatchFailed});
  }
  return out;
}

base::Error APIService::ClearAPILogs() { return options_.log_store ? options_.log_store->Clear() : base::Error{}; }

}  // namespace wrenmoor::services
