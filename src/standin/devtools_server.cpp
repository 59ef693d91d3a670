#include "standin/devtools_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <any>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/hex.h"
#include "base/random.h"
#include "base/sock_diag.h"
#include "base/strings.h"
#include "standin/devtools_protocol.h"

namespace wrenmoor::standin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Chromium's own bound for one DevTools message.
constexpr std::size_t kMaxMessageBytes = std::size_t{256} << 20;

base::TcpSocketEnd EndOf(const tcp::endpoint& endpoint) {
  base::TcpSocketEnd end;
  end.port = endpoint.port();
  const auto bytes = endpoint.address().to_v4().to_bytes();
  std::memcpy(end.address.data(), bytes.data(), bytes.size());
  return end;
}

// Whether the other end of `socket` is a socket of the user this process
// runs as (or of root, who may drive any process anyway), by the kernel's
// socket diagnostics. No answer is a no.
bool FromOwnUser(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return false;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec || !peer.address().is_v4() || !local.address().is_v4()) return false;
  base::TcpSocketQuery query;
  query.family = AF_INET;
  query.lookup = true;
  query.local = EndOf(peer);
  query.remote = EndOf(local);
  const auto sockets = base::QueryTcpSockets(query);
  if (!sockets) return false;
  // The lookup may also find the listener on the address; a socket without
  // an inode is nobody's any more.
  for (const auto& found : *sockets) {
    if (found.state != TCP_LISTEN && found.inode != 0 && found.remote.port == local.port()) {
      return found.uid == ::geteuid() || found.uid == 0;
    }
  }
  return false;
}

// Chromium's rule against pages that reach the port under a name of their
// own choosing: a Host that is given must be an address or "localhost".
bool HostAllowed(const Request& request) {
  const auto field = request.find(http::field::host);
  if (field == request.end()) return true;
  std::string host(field->value());
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
  } else {
    host = host.substr(0, host.rfind(':'));
  }
  if (base::EqualFold(host, "localhost")) return true;
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && base::HexDigitValue(text[i + 1]) >= 0 &&
        base::HexDigitValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(base::HexDigitValue(text[i + 1]) * 16 + base::HexDigitValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Response Answer(const Request& request, http::status status, std::string body,
                std::string_view type = "text/html; charset=UTF-8") {
  Response response(status, request.version());
  response.set(http::field::content_type, type);
  response.body() = std::move(body);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

Response JsonAnswer(const Request& request, const Json& document) {
  return Answer(request, http::status::ok, document.dump(3, ' ', false, Json::error_handler_t::replace),
                "application/json; charset=UTF-8");
}

// "/json/activate/<id>" and "/json/close/<id>": a command on the target.
struct TargetAction {
  std::string_view prefix;
  std::string_view method;
  std::string_view done;
};
constexpr TargetAction kTargetActions[] = {{"/json/activate/", "Target.activateTarget", "Target activated"},
                                           {"/json/close/", "Target.closeTarget", "Target is closing"}};

// What /json/new answers for a page it opened that is not listed yet.
Json FreshTarget(const std::string& id, const std::string& url) {
  return Json{{"targetId", id}, {"type", "page"}, {"url", url}};
}

// One WebSocket client, touched on the server's thread only.
struct Client {
  explicit Client(beast::tcp_stream stream) : ws(std::move(stream)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::string> outgoing;
  bool accepted = false;
  bool writing = false;
};

}  // namespace

struct DevToolsServer::Impl {
  Impl(DevToolsMux& mux, Json version, std::filesystem::path resources)
      : mux(mux), version(std::move(version)), resources(std::move(resources)) {}

  DevToolsMux& mux;
  const Json version;
  const std::filesystem::path resources;              // Chromium's resource pack
  std::optional<base::Result<std::string>> protocol;  // read at the first ask
  const std::string browser_id = base::NewUUID();
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  int port = 0;
  std::map<int, std::shared_ptr<Client>> clients;
  int next_client = 1;
  std::map<std::uint64_t, std::function<void(std::any)>> waiting;  // coroutines waiting for the pipe's thread
  std::uint64_t next_ticket = 1;

  std::mutex pending_mutex;
  std::vector<std::function<void()>> pending;  // for the pipe's thread
  base::UniqueFd wake;
  // Expires with the server, on the pipe's thread, where answers are given.
  const std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::thread thread;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  std::string BrowserPath() const { return "/devtools/browser/" + browser_id; }

  void OnPipeThread(std::function<void()> work) {
    {
      std::lock_guard lock(pending_mutex);
      pending.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake.get(), &one, sizeof one);
  }

  // Runs `ask` on the pipe's thread and resumes with what it answers.
  // (Here and below, what a co_await uses is named first: GCC 12 destroys
  // some temporaries of a co_await's full expression twice.)
  //
  // The coroutine waits in `waiting`, which goes with the server: the
  // pipe's thread holds only a ticket, which may outlive it.
  template <typename T>
  asio::awaitable<T> Ask(const std::function<void(std::function<void(T)> answer)>& ask) {
    auto initiation = [this, ask](auto handler) {
      auto resume = std::make_shared<decltype(handler)>(std::move(handler));
      const std::uint64_t ticket = next_ticket++;
      waiting[ticket] = [resume](std::any value) { (*resume)(std::any_cast<T>(std::move(value))); };
      OnPipeThread([this, ask, ticket, alive = std::weak_ptr<bool>(alive)] {
        ask([this, ticket, alive](T value) {
          if (alive.expired()) return;
          asio::post(io, [this, ticket, value = std::move(value)]() mutable {
            const auto it = waiting.find(ticket);
            if (it == waiting.end()) return;
            auto resume = std::move(it->second);
            waiting.erase(it);
            resume(std::move(value));
          });
        });
      });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(std::move(initiation),
                                                                                    asio::use_awaitable);
  }

  Json Descriptor(const Json& info) const {
    const std::string id = info.value("targetId", "");
    return Json{{"description", ""},
                {"id", id},
                {"title", info.value("title", "")},
                {"type", info.value("type", "")},
                {"url", info.value("url", "")},
                {"webSocketDebuggerUrl", "ws://" + Address() + "/devtools/page/" + id}};
  }

  Json VersionDocument() const {
    return Json{{"Browser", version.value("product", "")},
                {"Protocol-Version", version.value("protocolVersion", "")},
                {"User-Agent", version.value("userAgent", "")},
                {"V8-Version", version.value("jsVersion", "")},
                {"WebKit-Version", "537.36 (" + version.value("revision", "") + ")"},
                {"webSocketDebuggerUrl", "ws://" + Address() + BrowserPath()}};
  }

  // A command on the port's own session: its result, or none when refused.
  asio::awaitable<std::optional<Json>> Command(const std::string& method, const Json& params) {
    const std::function<void(std::function<void(std::optional<Json>)>)> ask = [this, method, params](auto answer) {
      mux.Command(method, params, [answer](const Json& result, bool failed) {
        answer(failed ? std::nullopt : std::optional<Json>(result));
      });
    };
    co_return co_await Ask<std::optional<Json>>(ask);
  }

  asio::awaitable<Response> Endpoint(const Request& request) {
    if (!HostAllowed(request)) {
      co_return Answer(request, http::status::internal_server_error,
                       "Host header is specified and is not an IP address or localhost.");
    }
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    const std::string_view query =
        target.find('?') == std::string_view::npos ? "" : target.substr(target.find('?') + 1);
    if (path == "/json/version" || path == "/json/version/") co_return JsonAnswer(request, VersionDocument());
    if (path == "/json/protocol" || path == "/json/protocol/") {
      if (!protocol) protocol = ChromiumProtocolDescription(resources);
      if (!*protocol) co_return Answer(request, http::status::internal_server_error, protocol->error().message());
      co_return Answer(request, http::status::ok, **protocol, "application/json; charset=UTF-8");
    }
    if (path == "/json" || path == "/json/" || path == "/json/list" || path == "/json/list/") {
      const std::function<void(std::function<void(std::vector<Json>)>)> ask = [this](auto answer) {
        mux.ListTargets(answer);
      };
      const std::vector<Json> targets = co_await Ask<std::vector<Json>>(ask);
      Json list = Json::array();
      for (const Json& info : targets) list.push_back(Descriptor(info));
      co_return JsonAnswer(request, list);
    }
    if (path == "/json/new") {
      if (request.method() != http::verb::put) {
        co_return Answer(request, http::status::method_not_allowed,
                         "Using unsafe HTTP verb " + std::string(request.method_string()) +
                             " to invoke /json/new. This action supports only PUT verb.");
      }
      const std::string url = query.empty() ? "about:blank" : PercentDecoded(query);
      const std::string method = "Target.createTarget";
      Json params = Json::object();
      params["url"] = url;
      const auto created = co_await Command(method, params);
      const std::string id = created ? created->value("targetId", "") : "";
      if (id.empty()) co_return Answer(request, http::status::internal_server_error, "Could not create new page");
      const std::function<void(std::function<void(Json)>)> ask = [this, id](auto answer) { answer(mux.Target(id)); };
      Json info = co_await Ask<Json>(ask);
      if (!info.is_object()) info = FreshTarget(id, url);
      co_return JsonAnswer(request, Descriptor(info));
    }
    for (const TargetAction& action : kTargetActions) {
      if (!path.starts_with(action.prefix)) continue;
      const std::string id(path.substr(action.prefix.size()));
      const std::string method(action.method);
      Json params = Json::object();
      params["targetId"] = id;
      const auto result = co_await Command(method, params);
      if (!result) co_return Answer(request, http::status::not_found, "No such target id: " + id);
      co_return Answer(request, http::status::ok, std::string(action.done));
    }
    if (path.starts_with("/json/")) {
      co_return Answer(request, http::status::not_found, "Unknown command: " + std::string(path.substr(6)));
    }
    co_return Answer(request, http::status::not_found, "");
  }

  asio::awaitable<void> Serve(tcp::socket socket) {
    if (!FromOwnUser(socket)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return;
    }
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1 << 20);
      auto [read_error, read] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (read_error) co_return;
      Request request = parser.release();
      if (websocket::is_upgrade(request)) {
        co_await Upgrade(stream, request);
        co_return;
      }
      Response response = co_await Endpoint(request);
      auto [write_error, written] = co_await http::async_write(stream, response, kTuple);
      if (write_error || !response.keep_alive()) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> Refuse(beast::tcp_stream& stream, const Request& request, http::status status,
                               const std::string& text) {
    Response response = Answer(request, status, text);
    response.keep_alive(false);
    co_await http::async_write(stream, response, kTuple);
  }

  asio::awaitable<void> Upgrade(beast::tcp_stream& stream, const Request& request) {
    std::string refusal;
    http::status status = http::status::not_found;
    std::string target;
    const std::string_view path = request.target();
    if (!HostAllowed(request)) {
      status = http::status::internal_server_error;
      refusal = "Host header is specified and is not an IP address or localhost.";
    } else if (const auto origin = request.find(http::field::origin); origin != request.end()) {
      // A page of any site may open a WebSocket to the loopback address.
      status = http::status::forbidden;
      refusal = "Rejected an incoming WebSocket connection from the " + std::string(origin->value()) + " origin.";
    } else if (path.starts_with("/devtools/page/") && path.size() > 15 &&
               path.find('/', 15) == std::string_view::npos) {
      target = std::string(path.substr(15));
    } else if (path != BrowserPath()) {
      refusal = "No such target id: " + std::string(path);
    }
    if (!refusal.empty()) {
      co_await Refuse(stream, request, status, refusal);
      co_return;
    }
    const int id = next_client++;
    auto client = std::make_shared<Client>(std::move(stream));
    clients[id] = client;
    const std::function<void(std::function<void(bool)>)> open = [this, id, target](auto answer) {
      mux.Open(id, target, answer);
    };
    const bool opened = co_await Ask<bool>(open);
    if (!opened) {
      clients.erase(id);
      refusal = "No such target id: " + target;
      co_await Refuse(client->ws.next_layer(), request, status, refusal);
      co_return;
    }
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    client->ws.set_option(timeouts);
    client->ws.read_message_max(kMaxMessageBytes);
    beast::get_lowest_layer(client->ws).expires_never();
    auto [accept_error] = co_await client->ws.async_accept(request, kTuple);
    if (!accept_error) {
      client->accepted = true;
      Flush(id);
      beast::flat_buffer message;
      for (;;) {
        auto [read_error, read] = co_await client->ws.async_read(message, kTuple);
        if (read_error) break;
        OnPipeThread([this, id, text = beast::buffers_to_string(message.data())] { mux.Receive(id, text); });
        message.consume(message.size());
      }
    }
    clients.erase(id);
    OnPipeThread([this, id] { mux.Close(id); });
    boost::system::error_code ignored;
    beast::get_lowest_layer(client->ws).socket().close(ignored);
  }

  void Flush(int id) {
    const auto it = clients.find(id);
    if (it == clients.end() || !it->second->accepted || it->second->writing || it->second->outgoing.empty()) return;
    it->second->writing = true;
    asio::co_spawn(io, Write(it->second), asio::detached);
  }

  asio::awaitable<void> Write(std::shared_ptr<Client> client) {
    while (!client->outgoing.empty()) {
      const std::string text = std::move(client->outgoing.front());
      client->outgoing.pop_front();
      client->ws.text(true);
      auto [error, written] = co_await client->ws.async_write(asio::buffer(text), kTuple);
      if (error) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(client->ws).socket().close(ignored);
        break;
      }
    }
    client->writing = false;
  }

  void Deliver(int id, std::string text) {
    asio::post(io, [this, id, text = std::move(text)]() mutable {
      const auto it = clients.find(id);
      if (it == clients.end()) return;
      it->second->outgoing.push_back(std::move(text));
      Flush(id);
    });
  }

  void Drop(int id) {
    asio::post(io, [this, id] {
      const auto it = clients.find(id);
      if (it == clients.end()) return;
      boost::system::error_code ignored;
      beast::get_lowest_layer(it->second->ws).socket().close(ignored);
    });
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kTuple);
      if (error == asio::error::operation_aborted) co_return;
      if (error) {
        // Out of descriptors, most likely: a moment for connections to end.
        asio::steady_timer pause(io, std::chrono::milliseconds(100));
        co_await pause.async_wait(kTuple);
        continue;
      }
      asio::co_spawn(io, Serve(std::move(socket)), asio::detached);
    }
  }

  void Run() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception&) {
        // One connection's failure; the others go on.
      }
    }
  }
};

base::Result<std::unique_ptr<DevToolsServer>> DevToolsServer::Start(DevToolsMux& mux, const Json& version,
                                                                    const std::filesystem::path& resources) {
  auto impl = std::make_unique<Impl>(mux, version, resources);
  impl->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake.valid()) return base::Fail(base::Error::New(std::string("eventfd: ") + std::strerror(errno)));
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::Error::New("listen on 127.0.0.1: " + ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  Impl& self = *impl;
  mux.SetClients([&self](int client, std::string text) { self.Deliver(client, std::move(text)); },
                 [&self](int client) { self.Drop(client); });
  asio::co_spawn(self.io, self.Accept(), asio::detached);
  self.thread = std::thread([&self] { self.Run(); });
  return std::unique_ptr<DevToolsServer>(new DevToolsServer(std::move(impl)));
}

DevToolsServer::DevToolsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevToolsServer::~DevToolsServer() {
  impl_->mux.SetClients([](int, std::string) {}, [](int) {});
  impl_->io.stop();
  impl_->thread.join();
}

int DevToolsServer::port() const { return impl_->port; }
std::string DevToolsServer::browser_path() const { return impl_->BrowserPath(); }
int DevToolsServer::wake_fd() const { return impl_->wake.get(); }

void DevToolsServer::RunPending() {
  std::uint64_t count = 0;
  [[maybe_unused]] auto drained = ::read(impl_->wake.get(), &count, sizeof count);
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(impl_->pending_mutex);
    work.swap(impl_->pending);
  }
  for (auto& task : work) task();
}

}  // namespace wrenmoor::standin
