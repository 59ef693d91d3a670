#include "api/devtools_bridge.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "api/connection_group.h"
#include "api/devtools_gateway.h"
#include "api/errors.h"
#include "api/request_log.h"
#include "api/server.h"
#include "base/strconv.h"

namespace wrenmoor::api {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WebSocket = websocket::stream<beast::tcp_stream>;

constexpr auto kDialTimeout = std::chrono::seconds(5);
constexpr std::size_t kChunk = 256u << 10;

// One relayed connection pair. The handler's thread runs the bridge's event
// loop; Close may come from any thread: it shuts the registered sockets
// down at once and stops the loop, and the handler's thread then closes
// them.
class Bridge final : public ClosableConnection {
 public:
  asio::io_context& ioc() { return ioc_; }

  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    ioc_.stop();
  }

  // Registers a connected socket; false once the bridge is closed (the
  // caller drops the connection).
  bool SetConnection(int fd) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    sockets_.push_back(fd);
    return true;
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  asio::io_context ioc_{1};
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<int> sockets_;
};

// The frames of one direction, passed on as they arrive: each piece read
// from `from` is written to `to` before the next is read.
struct Direction {
  WebSocket* from = nullptr;
  WebSocket* to = nullptr;
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kChunk);
  std::uint64_t message_bytes = 0;
  bool in_message = false;
};

// The set-up and relay of one bridge, all on the bridge's event loop.
class Session {
 public:
  enum class Outcome { kRunning, kDialFailed, kGone, kUpgradeFailed, kRelayed };

  Session(Bridge& bridge, const Server& server, Request& req, const DevToolsAuthorization& auth,
          std::string target_path, int client_fd)
      : bridge_(bridge),
        server_(server),
        req_(req),
        generation_(auth.generation),
        upstream_host_(auth.urls.ws.host),
        upstream_port_(static_cast<unsigned short>(auth.info.debug_port)),
        target_path_(std::move(target_path)),
        client_socket_(bridge.ioc()),
        upstream_(bridge.ioc()) {
    boost::system::error_code ec;
    client_socket_.assign(tcp::v4(), client_fd, ec);
    if (ec) ::close(client_fd);
  }

  Outcome Run() {
    if (!client_socket_.is_open()) return Outcome::kGone;
    WatchClient();
    Dial();
    bridge_.ioc().run();
    return outcome_;
  }

  bool detached() const { return detached_; }

 private:
  // Until the upgrade, a client that goes away (or a server that drops the
  // connection) ends the bridge.
  void WatchClient() {
    watching_ = true;
    client_socket_.async_wait(tcp::socket::wait_read, [this](const boost::system::error_code& ec) {
      watching_ = false;
      if (dialed_) {
        Upgrade();
        return;
      }
      if (ec) {
        if (ec != asio::error::operation_aborted) ClientLeft();
        return;
      }
      char byte;
      const ssize_t n = ::recv(client_socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        ClientLeft();
      } else if (n < 0) {
        WatchClient();
      }
      // Bytes before the answer: the upgrade deals with them.
    });
  }

  void ClientLeft() { Finish(Outcome::kGone); }

  void Dial() {
    auto& layer = beast::get_lowest_layer(upstream_);
    layer.expires_after(kDialTimeout);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), upstream_port_);
    layer.async_connect(endpoint, [this](const boost::system::error_code& ec) {
      if (ec) return DialFailed();
      upstream_.async_handshake(upstream_host_, target_path_, [this](const boost::system::error_code& ec) {
        if (ec) return DialFailed();
        beast::get_lowest_layer(upstream_).expires_never();
        if (!bridge_.SetConnection(beast::get_lowest_layer(upstream_).socket().native_handle())) {
          return Finish(Outcome::kGone);
        }
        dialed_ = true;
        if (watching_) {
          client_socket_.cancel();  // the watch's end starts the upgrade
        } else {
          Upgrade();
        }
      });
    });
  }

  void DialFailed() { Finish(bridge_.closed() ? Outcome::kGone : Outcome::kDialFailed); }

  void Upgrade() {
    if (bridge_.closed()) return Finish(Outcome::kGone);
    req_.takeover->Detach();
    detached_ = true;
    upgrade_request_.version(11);
    upgrade_request_.method_string(req_.method);
    upgrade_request_.target(req_.raw_query.empty() ? req_.path : req_.path + "?" + req_.raw_query);
    for (const auto& [name, value] : req_.headers.fields()) upgrade_request_.insert(name, value);
    client_.emplace(std::move(client_socket_));
    client_->async_accept(upgrade_request_, [this](const boost::system::error_code& ec) {
      if (ec) return Finish(Outcome::kUpgradeFailed);
      if (!bridge_.SetConnection(beast::get_lowest_layer(*client_).socket().native_handle())) {
        return Finish(Outcome::kRelayed);
      }
      if (server_.TokenGeneration() != generation_) return Finish(Outcome::kRelayed);
      for (WebSocket* ws : {&*client_, &upstream_}) {
        ws->read_message_max(0);  // counted here, so that the limit drops both sides at once
        ws->auto_fragment(false);
        ws->write_buffer_bytes(kChunk);
      }
      outcome_ = Outcome::kRelayed;
      to_kernel_.from = &*client_;
      to_kernel_.to = &upstream_;
      to_client_.from = &upstream_;
      to_client_.to = &*client_;
      Pump(to_kernel_);
      Pump(to_client_);
    });
  }

  void Pump(Direction& d) {
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, kMaxDevToolsMessage - d.message_bytes + 1));
    d.from->async_read_some(asio::buffer(d.buffer.get(), room),
                            [this, &d](const boost::system::error_code& ec, std::size_t n) {
                              if (ec) return Finish(Outcome::kRelayed);
                              d.message_bytes += n;
                              if (d.message_bytes > kMaxDevToolsMessage) return Finish(Outcome::kRelayed);
                              if (!d.in_message) {
                                d.to->binary(d.from->got_binary());
                                d.in_message = true;
                              }
                              const bool fin = d.from->is_message_done();
                              d.to->async_write_some(fin, asio::buffer(d.buffer.get(), n),
                                                     [this, &d, fin](const boost::system::error_code& ec, std::size_t) {
                                                       if (ec) return Finish(Outcome::kRelayed);
                                                       if (fin) {
                                                         d.in_message = false;
                                                         d.message_bytes = 0;
                                                       }
                                                       Pump(d);
                                                     });
                            });
  }

  // Closes the bridge, which ends the event loop; the first outcome stays.
  void Finish(Outcome outcome) {
    if (outcome_ == Outcome::kRunning) outcome_ = outcome;
    bridge_.Close();
  }

  Bridge& bridge_;
  const Server& server_;
  Request& req_;
  const std::uint64_t generation_;
  const std::string upstream_host_;
  const unsigned short upstream_port_;
  const std::string target_path_;
  tcp::socket client_socket_;
  WebSocket upstream_;
  std::optional<WebSocket> client_;
  http::request<http::empty_body> upgrade_request_;
  Direction to_kernel_;
  Direction to_client_;
  Outcome outcome_ = Outcome::kRunning;
  bool watching_ = false;
  bool dialed_ = false;
  bool detached_ = false;
};

void NotFound(Response& res, const Request& req) { Fail(res, req, 404, "not_found", "Endpoint not found"); }

}  // namespace

void DevToolsWebSocket(const Server& server, Request& req, Response& res) {
  auto auth = AuthorizeDevTools(server, req, res);
  if (!auth) return;
  const std::string kind = req.Param("kind");
  std::string target_path = "/devtools/" + kind + "/" + req.Param("target");
  if ((kind != "browser" && kind != "page") || !ValidDevToolsTargetPath(target_path, kind) ||
      (kind == "browser" && target_path != auth->urls.ws.path)) {
    NotFound(res, req);
    return;
  }
  const auto group = req.connection_group;
  if (!group || !req.takeover) {
    Fail(res, req, 503, "browser_not_ready", "Browser automation endpoint is unavailable");
    return;
  }
  auto bridge = std::make_shared<Bridge>();
  const bool admitted =
      group->Add(bridge, [&] { return server.TokenGeneration() == auth->generation && server.RemoteMode(); });
  if (!admitted) {
    Fail(res, req, 401, "unauthorized", "CDP connection credential is invalid or expired");
    return;
  }

  Session::Outcome outcome = Session::Outcome::kGone;
  bool detached = false;
  if (const int fd = req.takeover->DuplicateSocket(); fd >= 0) {
    Session session(*bridge, server, req, *auth, std::move(target_path), fd);
    outcome = session.Run();
    detached = session.detached();
    bridge->Close();  // before the session's sockets close
  }
  bridge->Close();
  group->Remove(bridge);

  switch (outcome) {
    case Session::Outcome::kDialFailed:
      Fail(res, req, 503, "browser_not_ready", "Browser automation endpoint is unavailable");
      return;
    case Session::Outcome::kRelayed:
      res.WriteHeader(101);
      return;
    case Session::Outcome::kUpgradeFailed:
      res.WriteHeader(400);
      return;
    case Session::Outcome::kGone:
    case Session::Outcome::kRunning:
      // No answer of its own: the client left, or the bridge was closed
      // before the upgrade.
      SetRequestError(req, "request_canceled");
      if (!detached) req.takeover->Detach();
      return;
  }
}

}  // namespace wrenmoor::api
