// The relay process: forwarder, control API, checkpoints and the watch on
// the kernel's process record.
#include "browser/relay.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/sprintf.h"
#include "base/strings.h"

namespace wrenmoor::browser {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A queue of at most one stop request; putting never blocks.
class StopSignal {
 public:
  void Put() {
    {
      std::lock_guard lock(mutex_);
      pending_ = true;
    }
    cv_.notify_all();
  }
  // Waits until `until` or a stop request; true for a stop request.
  bool WaitUntil(SteadyClock::time_point until) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, until, [&] { return pending_; });
    return pending_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
};

struct ControlState {
  std::string token;
  std::function<proxy::TrafficStats()> stats;
  StopSignal* stop = nullptr;
  std::int64_t base_rx = 0;
  std::int64_t base_tx = 0;
};

bool Authorized(std::string_view header, std::string_view token) {
  constexpr std::string_view kBearer = "Bearer ";
  if (!header.starts_with(kBearer)) return false;
  header.remove_prefix(kBearer.size());
  return header.size() == token.size() && CRYPTO_memcmp(header.data(), token.data(), token.size()) == 0;
}

// The answer to one control request; `stop` is set for an authorised stop,
// which the caller puts on the stop signal once the answer is out.
http::response<http::string_body> Handle(const ControlState& state, const http::request<http::string_body>& request,
                                         bool& stop) {
  http::response<http::string_body> response{http::status::ok, request.version()};
  auto text = [&](http::status status, std::string body) {
    response.result(status);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = std::move(body);
  };
  std::string_view target = request.target();
  target = target.substr(0, target.find('?'));
  const bool stats_route = target == "/stats";
  const bool stop_route = target == "/stop";
  if (!stats_route && !stop_route) {
    text(http::status::not_found, "404 page not found\n");
    return response;
  }
  const auto method = request.method();
  if (stats_route ? (method != http::verb::get && method != http::verb::head) : method != http::verb::post) {
    response.set(http::field::allow, stats_route ? "GET, HEAD" : "POST");
    text(http::status::method_not_allowed, "Method Not Allowed\n");
    return response;
  }
  if (!Authorized(request[http::field::authorization], state.token)) {
    text(http::status::unauthorized, "unauthorized\n");
    return response;
  }
  if (stats_route) {
    proxy::TrafficStats stats = state.stats();
    stats.TotalRx += state.base_rx;
    stats.TotalTx += state.base_tx;
    response.set(http::field::content_type, "application/json");
    response.body() = LarkspireRelayStatsJSON(stats);
    return response;
  }
  response.result(http::status::no_content);
  stop = true;
  return response;
}

// True when `buffer` begins with a whole request, header and body.
bool HoldsWholeRequest(const beast::flat_buffer& buffer) {
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  auto data = buffer.data();
  beast::error_code ec;
  while (!parser.is_done() && data.size() > 0) {
    const std::size_t used = parser.put(data, ec);
    if (ec || used == 0) return false;
    data += used;
  }
  return parser.is_done();
}

// The control API on one loopback listener, served by one I/O thread.
class ControlServer {
 public:
  explicit ControlServer(ControlState state) : state_(std::move(state)) {}
  ~ControlServer() { Close(); }

  base::Result<int> Listen() {
    beast::error_code ec;
    acceptor_.open(tcp::v4(), ec);
    if (!ec) acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Fail(base::Errorf("listen tcp 127.0.0.1:0: %s", ec.message()));
    return static_cast<int>(acceptor_.local_endpoint().port());
  }

  void Start() {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }

  // Closes every open connection and the listener, and ends the thread.
  void Close() {
    if (closed_) return;
    closed_ = true;
    asio::post(io_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      for (const auto& weak : sessions_) {
        if (auto session = weak.lock()) session->stream.socket().close(ignored);
      }
    });
    asio::post(io_, [this] { io_.stop(); });
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Session {
    explicit Session(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response<http::string_body> response;
    bool stop_pending = false;  // an answered stop not yet put on the signal
  };

  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto session = std::make_shared<Session>(std::move(socket));
      sessions_.insert(session);
      Read(session);
      Accept();
    });
  }

  void Read(const std::shared_ptr<Session>& session) {
    session->stream.expires_after(std::chrono::seconds(2));
    session->request = {};
    http::async_read(
        session->stream, session->buffer, session->request, [this, session](beast::error_code ec, std::size_t) {
          if (ec) return Drop(session);
          bool stop = false;
          session->response = Handle(state_, session->request, stop);
          session->stop_pending = session->stop_pending || stop;
          session->response.keep_alive(session->request.keep_alive());
          session->response.prepare_payload();
          session->stream.expires_after(std::chrono::seconds(10));
          http::async_write(
              session->stream, session->response, [this, session](beast::error_code write_ec, std::size_t) {
                // Requests that came in behind a stop are answered before
                // the stop is put: the relay closes this server once it
                // sees the stop.
                const bool more = !write_ec && session->response.keep_alive() && HoldsWholeRequest(session->buffer);
                if (session->stop_pending && !more) {
                  session->stop_pending = false;
                  state_.stop->Put();
                }
                if (write_ec || !session->response.keep_alive()) return Drop(session);
                Read(session);
              });
        });
  }

  void Drop(const std::shared_ptr<Session>& session) {
    if (session->stop_pending) state_.stop->Put();
    session->stop_pending = false;
    beast::error_code ignored;
    session->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    session->stream.socket().close(ignored);
    sessions_.erase(session);
  }

  ControlState state_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  std::set<std::weak_ptr<Session>, std::owner_less<std::weak_ptr<Session>>> sessions_;
  std::thread thread_;
  bool closed_ = false;
};

int PortOf(std::string_view url) {
  const auto colon = url.rfind(':');
  if (colon == std::string_view::npos) return 0;
  return std::atoi(std::string(url.substr(colon + 1)).c_str());
}

// The kernel's state as the relay sees it through the process record.
LarkspireProcessState WatchKernel(const LarkspireRelayConfig& config) {
  auto record = ReadLarkspireRelayBrowserRecord(config.process_record_path);
  if (!record) {
    return record.error().Is(base::ErrNotExist) ? LarkspireProcessState::kGone : LarkspireProcessState::kUnknown;
  }
  if (!SameLarkspireProcessPath(record->profile_dir, config.profile_dir)) return LarkspireProcessState::kGone;
  return ObserveLarkspireProcess(*record);
}

}  // namespace

base::Error RunLarkspireProxyRelay(const fs::path& config_path) {
  WRENMOOR_ASSIGN_OR_RETURN(auto config, ReadLarkspireRelayConfig(config_path));
  WRENMOOR_RETURN_IF_ERROR(ValidateLarkspireRelayPaths(config.profile_dir, config.process_record_path));
  if (config.token.empty() || config.proxy_port < 0 || config.proxy_port > 65535) {
    return base::Error::New("Larkspire 代理转发配置无效");
  }
  if (config.base_rx < 0 || config.base_tx < 0) return base::Error::New("Larkspire 代理转发累计流量无效");
  const std::string snapshot_path = config.stats_path.empty() ? config_path.string() + ".stats" : config.stats_path;
  WRENMOOR_RETURN_IF_ERROR(
      ValidateLarkspireRelayStatsPath(snapshot_path, base::CleanSlashPath(config_path.parent_path().native())));

  proxy::NetworkPolicy policy;
  if (config.network_policy) {
    policy = *config.network_policy;
  } else {
    policy.Settings = proxy::DefaultNetworkSettings();
  }
  if (policy.KernelLogPath.empty())
    policy.KernelLogPath = (fs::path(config.profile_dir) / ".wrenmoor" / "kernel.log").string();

  const std::vector<std::string> upstreams = config.upstreams.value_or(std::vector<std::string>{});
  const proxy::NetworkPolicy* policies[] = {&policy};
  WRENMOOR_ASSIGN_OR_RETURN(
      auto forwarder, proxy::NewForwarderChain(upstreams, "127.0.0.1:" + std::to_string(config.proxy_port), policies));
  const std::int64_t base_rx = config.base_rx;
  const std::int64_t base_tx = config.base_tx;
  auto write_snapshot = [&] {
    const proxy::TrafficStats stats = forwarder->Stats();
    return WriteLarkspireRelayTrafficSnapshot(snapshot_path, base_rx + stats.TotalRx, base_tx + stats.TotalTx);
  };

  StopSignal stop;
  std::unique_ptr<ControlServer> control;
  bool clean = false;
  base::Error result = [&]() -> base::Error {
    const int proxy_port = PortOf(forwarder->LocalURL());
    control = std::make_unique<ControlServer>(
        ControlState{config.token, [&] { return forwarder->Stats(); }, &stop, base_rx, base_tx});
    auto control_port = control->Listen();
    if (!control_port) return base::Wrap(control_port.error(), "监听 Larkspire 代理控制端口");
    control->Start();

    auto self = InspectLarkspireNativeProcess(static_cast<int>(::getpid()));
    if (self.error) return base::Wrap(self.error, "核验 Larkspire 代理转发进程");
    if (auto err = write_snapshot()) return base::Wrap(err, "初始化 Larkspire 代理流量快照");
    WRENMOOR_RETURN_IF_ERROR(WriteLarkspireRelayReady(
        config_path.string() + ".ready", LarkspireRelayReady{self.process.pid, self.process.identity,
                                                             self.process.executable, proxy_port, *control_port}));

    const auto start = SteadyClock::now();
    auto next_watch = start + std::chrono::milliseconds(250);
    auto next_checkpoint = start + std::chrono::seconds(1);
    bool seen = false;
    std::optional<SteadyClock::time_point> gone_since;
    for (;;) {
      if (stop.WaitUntil(std::min(next_watch, next_checkpoint))) {
        clean = true;
        return base::kOk;
      }
      const auto now = SteadyClock::now();
      if (now >= next_checkpoint) {
        while (next_checkpoint <= now) next_checkpoint += std::chrono::seconds(1);
        if (auto err = write_snapshot()) return base::Wrap(err, "保存 Larkspire 代理流量检查点");
      }
      if (now < next_watch) continue;
      while (next_watch <= now) next_watch += std::chrono::milliseconds(250);
      switch (WatchKernel(config)) {
        case LarkspireProcessState::kRunning:
          seen = true;
          gone_since.reset();
          break;
        case LarkspireProcessState::kUnknown:
          gone_since.reset();
          break;
        case LarkspireProcessState::kGone:
          if (seen) {
            // Timed from the look itself: the round's checkpoint may have
            // taken a while since `now`, and the kernel may have ended in it.
            const auto looked = SteadyClock::now();
            if (!gone_since) gone_since = looked;
            if (looked - *gone_since > std::chrono::seconds(5)) {
              clean = true;
              return base::kOk;
            }
          } else if (now - start > std::chrono::seconds(30)) {
            clean = true;
            return base::kOk;
          }
          break;
      }
    }
  }();

  std::vector<base::Error> errors = {result};
  if (clean) errors.push_back(RemoveLarkspireRelayConfig(config_path.native()));
  if (control) control->Close();
  forwarder->Stop();
  if (auto err = write_snapshot()) errors.push_back(base::Wrap(err, "保存 Larkspire 代理最终流量"));
  return base::Join(std::move(errors));
}

}  // namespace wrenmoor::browser
