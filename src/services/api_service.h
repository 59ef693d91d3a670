// The REST API as the desktop sees it: the four API settings ("api_enabled",
// "api_listen_host", "api_port", "api_token"), switching the server on and
// off, moving it between hosts and ports, replacing its token, the state the
// API pages show, and the request log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "db/request_log.h"
#include "jsonutil/fields.h"
#include "services/service.h"

namespace wrenmoor::db {
class DB;
}  // namespace wrenmoor::db

namespace wrenmoor::services {

inline constexpr std::string_view kAPILocalHost = "127.0.0.1";
inline constexpr std::string_view kAPIAllInterfaces = "0.0.0.0";

// What the service drives of the REST server.
class APIServerControl {
 public:
  struct RuntimeState {
    bool running = false;
    base::Error serve_error;  // why it stopped on its own
  };
  virtual ~APIServerControl() = default;
  // Binds host:port and serves there; `persist` runs after the bind and its
  // failure undoes the move.
  virtual base::Error RebindAddress(const std::string& host, int port,
                                    const std::function<base::Error()>& persist = nullptr) = 0;
  virtual base::Error Stop(std::chrono::milliseconds timeout) = 0;
  virtual RuntimeState Runtime() = 0;
  virtual void SetToken(std::string token) = 0;
};

inline const base::Error ErrAPIServiceClosed = base::Error::New("API 服务已随应用关闭");
inline const base::Error ErrAPIListenHost = base::Error::New("API 监听地址须为 127.0.0.1 或 0.0.0.0");
inline const base::Error ErrAPIPort = base::Error::New("API 端口须为 1024–65535 的整数");
inline const base::Error ErrAPITokenGeneration = base::Error::New("无法安全生成 API 令牌");
inline const base::Error ErrAPITokenEmpty = base::Error::New("API 令牌不能为空");
inline const base::Error ErrAPITokenStore = base::Error::New("保存 API 令牌失败");

struct APIRuntimeState {
  bool enabled = false;
  bool running = false;
  std::string listen_host;
  int port = 0;
  std::string base_url;
  std::vector<std::string> remote_urls;
  std::string last_error;
};

struct APIConfigStats {
  std::int64_t today = 0;
  std::int64_t failed = 0;
  base::Time last_request;
};

using APILogQuery = db::RequestLogQuery;

struct APILogEntry {
  std::uint64_t id = 0;
  base::Time time;
  std::string request_id;
  std::string method;
  std::string path;
  std::string route;
  std::string query;
  int status = 0;
  std::int64_t latency_ms = 0;
  std::string client_ip;
  std::int64_t request_bytes = 0;
  int response_bytes = 0;
  std::string error_code;
  int batch_total = 0;
  int batch_failed = 0;
};

struct APILogPage {
  std::vector<APILogEntry> items;
  std::int64_t total = 0;
  int page = 0;
  int page_size = 0;
  std::int64_t total_pages = 0;
  std::int64_t all_total = 0;
  std::int64_t error_total = 0;
  std::int64_t slow_total = 0;
  std::uint64_t snapshot_id = 0;
};

constexpr auto JsonFields(jsonutil::Tag<APIRuntimeState>) {
  using S = APIRuntimeState;
  return std::tuple{jsonutil::Field("enabled", &S::enabled),         jsonutil::Field("running", &S::running),
                    jsonutil::Field("listen_host", &S::listen_host), jsonutil::Field("port", &S::port),
                    jsonutil::Field("base_url", &S::base_url),       jsonutil::Field("remote_urls", &S::remote_urls),
                    jsonutil::Field("last_error", &S::last_error)};
}

// One network interface as the operating system lists it. Addresses are
// "ip" or "ip/prefix" texts.
struct NetworkInterface {
  int index = 0;
  bool up = false;
  bool loopback = false;
  bool point_to_point = false;
  std::vector<std::string> addresses{};
  bool addresses_readable = true;
};
using InterfaceLister = std::function<base::Result<std::vector<NetworkInterface>>()>;

// The interfaces of this machine (getifaddrs).
base::Result<std::vector<NetworkInterface>> SystemInterfaces();

// The dotted IPv4 form of an interface address ("ip" or "ip/prefix",
// IPv4-mapped IPv6 included) when it is global unicast: not unspecified,
// loopback, multicast, link-local or the broadcast address; private ranges
// count.
std::optional<std::string> GlobalUnicastIPv4(std::string_view text);

// "http://<ipv4>:<port>/api/v1" for every usable IPv4 address, in interface
// index order: interfaces up and neither loopback nor point-to-point,
// global unicast addresses only (private ranges count).
std::vector<std::string> RemoteURLs(const InterfaceLister& list, int port);

// 32 bytes of the system's secure random source as 64 lower-case hex digits.
base::Result<std::string> GenerateAPIToken();

// Where the four settings live; the data store in the application.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual base::Result<std::string> GetSetting(std::string_view key) = 0;
  virtual base::Error SetSetting(std::string_view key, std::string_view value) = 0;
};
std::shared_ptr<SettingsStore> DatabaseSettings(db::DB& db);

struct APIServiceOptions {
  std::shared_ptr<SettingsStore> settings;
  db::RequestLogStore* log_store = nullptr;  // none when it failed to open
  APIServerControl* server = nullptr;
  std::string listen_host = "127.0.0.1";
  int port = 9922;
  std::function<base::Result<std::string>()> token_generator = GenerateAPIToken;
  InterfaceLister interfaces = SystemInterfaces;
};

class APIService final : public Service {
 public:
  explicit APIService(APIServiceOptions options);

  // Start-up hook: binds when enabled; never fails (the reason is kept for
  // the state).
  base::Error ServiceStartup(const base::Context::Ptr& startup) override;
  // Shutdown hook: stops the server; the service is closed for good.
  base::Error ServiceShutdown() override;

  APIRuntimeState GetAPIState();
  base::Result<APIRuntimeState> SetAPIEnabled(bool enabled);
  base::Result<APIRuntimeState> SetAPIPort(int port);
  base::Result<APIRuntimeState> SetAPIListenHost(const std::string& host);
  base::Result<std::string> GetAPIToken();
  base::Result<std::string> RegenerateAPIToken();

  base::Result<APIConfigStats> GetAPIConfigStats(const base::Time& now);
  base::Result<APILogPage> QueryAPILogs(const APILogQuery& query);
  base::Error ClearAPILogs();

 private:
  base::Error InitializeLocked();
  APIRuntimeState StateLocked();
  base::Error StopLocked();
  base::Error Failed(base::Error err);

  APIServiceOptions options_;
  std::mutex mu_;
  bool initialized_ = false;
  bool closed_ = false;
  bool enabled_ = false;
  std::string listen_host_;
  int port_;
  std::string token_;
  std::string last_error_;
};

}  // namespace wrenmoor::services
