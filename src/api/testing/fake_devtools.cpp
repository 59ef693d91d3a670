#include "api/testing/fake_devtools.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>

#include "base/sha256.h"
#include "base/strconv.h"

namespace wrenmoor::api::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::size_t kEchoLimit = 1u << 20;
constexpr std::size_t kChunk = 1u << 20;

std::string DefaultList(const FakeDevTools& fake, const std::vector<std::string>& pages, int port) {
  std::string out = "[";
  for (const auto& id : pages) {
    if (out.size() > 1) out += ",";
    const std::string where = "127.0.0.1:" + std::to_string(port) + "/devtools/page/" + id;
    out += R"({"description":"","devtoolsFrontendUrl":"/devtools/inspector.html?ws=)" + where + R"(","id":")" + id +
           R"(","title":"about:blank","type":"page","url":"about:blank","webSocketDebuggerUrl":")" +
           fake.page_ws_url(id) + R"("})";
  }
  return out + "]";
}

// Reads messages piece by piece and answers each one.
void Echo(websocket::stream<tcp::socket&>& ws, bool skip_digest) {
  std::vector<char> chunk(kChunk);
  while (true) {
    std::string head;
    std::uint64_t size = 0;
    base::Sha256Stream digest;
    do {
      beast::error_code ec;
      const std::size_t n = ws.read_some(asio::buffer(chunk), ec);
      if (ec) return;
      size += n;
      if (!skip_digest) digest.Update(chunk.data(), n);
      if (head.size() <= kEchoLimit) head.append(chunk.data(), std::min(n, kEchoLimit + 1 - head.size()));
    } while (!ws.is_message_done());
    const bool binary = ws.got_binary();
    beast::error_code ec;
    if (!binary && head.starts_with("send ") && size < 64) {
      auto n = base::ParseUint(head.substr(5), 10, 64);
      std::uint64_t left = n ? *n : 0;
      std::fill(chunk.begin(), chunk.end(), 'k');
      ws.binary(true);
      do {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
        left -= piece;
        ws.write_some(left == 0, asio::buffer(chunk.data(), piece), ec);
        if (ec) return;
      } while (left > 0);
    } else if (size <= kEchoLimit) {
      ws.binary(binary);
      ws.write(asio::buffer(head), ec);
    } else {
      ws.text(true);
      const std::string hex = skip_digest ? "-" : digest.Hex();
      ws.write(asio::buffer(std::string(binary ? "binary " : "text ") + std::to_string(size) + " " + hex), ec);
    }
    if (ec) return;
  }
}

}  // namespace

base::Result<std::unique_ptr<FakeDevTools>> FakeDevTools::Start(FakeDevToolsOptions options) {
  std::unique_ptr<FakeDevTools> fake(new FakeDevTools());
  fake->options_ = std::move(options);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::New("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return base::Fail(base::Error::New("listen on loopback"));
  }
  fake->listen_fd_ = fd;
  fake->port_ = ntohs(addr.sin_port);
  fake->acceptor_ = std::thread([f = fake.get()] { f->Accept(); });
  return fake;
}

FakeDevTools::~FakeDevTools() { Stop(); }

std::string FakeDevTools::http_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeDevTools::ws_url() const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/browser/" + options_.browser_id;
}

std::string FakeDevTools::page_ws_url(const std::string& page_id) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/page/" + page_id;
}

RuntimeInfo FakeDevTools::View(const std::string& profile_id) const {
  return {.profile_id = profile_id,
          .status = "running",
          .pid = static_cast<int>(::getpid()),
          .debug_port = port_,
          .cdp_url = http_url(),
          .ws_endpoint = ws_url()};
}

std::vector<std::string> FakeDevTools::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeDevTools::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
  }
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int c : connections_) ::shutdown(c, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void FakeDevTools::Accept() {
  while (true) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    if (stopped_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    connections_.push_back(fd);
    ++open_;
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

FakeAnswer FakeDevTools::DefaultAnswer(const std::string& path) const {
  if (path == "/json/version") {
    return {200, R"({"Browser":"Chrome/156.0.0.0","Protocol-Version":"1.3","User-Agent":"Mozilla/5.0 Fake",)"
                 R"("V8-Version":"15.6","WebKit-Version":"537.36","webSocketDebuggerUrl":")" +
                     ws_url() + R"("})"};
  }
  if (path == "/json/list" || path == "/json") return {200, DefaultList(*this, options_.page_ids, port_)};
  if (path == "/json/protocol")
    return {200, R"({"domains":[{"domain":"Browser","commands":[]}],"version":{"major":"1","minor":"3"}})"};
  return {404, "not found"};
}

void FakeDevTools::Serve(int fd) {
  {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    beast::flat_buffer buffer;
    while (!ec) {
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) break;
      const std::string target(req.target());
      {
        std::lock_guard lock(mu_);
        requests_.push_back(target);
      }
      if (websocket::is_upgrade(req)) {
        if (options_.stall_upgrades) {
          char sink[256];
          while (!ec) socket.read_some(asio::buffer(sink), ec);
          break;
        }
        bool known = target == "/devtools/browser/" + options_.browser_id;
        for (const auto& id : options_.page_ids) known = known || target == "/devtools/page/" + id;
        if (known) {
          websocket::stream<tcp::socket&> ws(socket);
          ws.read_message_max(0);
          ws.accept(req, ec);
          if (ec) break;
          ++websockets_;
          Echo(ws, options_.skip_digest);
          --websockets_;
          break;
        }
      }
      FakeAnswer generated;
      const FakeAnswer* answer = &generated;
      if (auto it = options_.answers.find(target); it != options_.answers.end()) {
        answer = &it->second;
      } else {
        generated = DefaultAnswer(target);
      }
      http::response<http::span_body<const char>> res{static_cast<http::status>(answer->status), req.version()};
      res.set(http::field::content_type, "application/json; charset=UTF-8");
      if (!answer->location.empty()) res.set(http::field::location, answer->location);
      res.body() = {answer->body.data(), answer->body.size()};
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (!req.keep_alive()) break;
    }
    std::lock_guard lock(mu_);
    std::erase(connections_, fd);
    --open_;
    // The socket closes after the descriptor left the list Stop shuts down.
  }
}

// ---- client -------------------------------------------------------------------

struct WebSocketClient::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
};

WebSocketClient::WebSocketClient() : impl_(std::make_unique<Impl>()) {}

WebSocketClient::~WebSocketClient() { Close(); }

int WebSocketClient::Open(int port, const std::string& target) {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  if (ec) return 0;
  websocket::response_type res;
  impl_->ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  if (ec) return res.result_int();
  impl_->ws.read_message_max(0);
  impl_->ws.auto_fragment(false);
  return 101;
}

bool WebSocketClient::Write(const std::string& message, bool binary) {
  beast::error_code ec;
  impl_->ws.binary(binary);
  impl_->ws.write(asio::buffer(message), ec);
  return !ec;
}

bool WebSocketClient::WriteFilled(std::uint64_t bytes, char fill, bool binary) {
  const std::string chunk(kChunk, fill);
  beast::error_code ec;
  impl_->ws.binary(binary);
  do {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kChunk));
    bytes -= piece;
    impl_->ws.write_some(bytes == 0, asio::buffer(chunk.data(), piece), ec);
  } while (!ec && bytes > 0);
  return !ec;
}

std::optional<std::pair<std::uint64_t, bool>> WebSocketClient::ReadCounted() {
  std::vector<char> chunk(kChunk);
  std::uint64_t size = 0;
  beast::error_code ec;
  do {
    size += impl_->ws.read_some(asio::buffer(chunk), ec);
    if (ec) return std::nullopt;
  } while (!impl_->ws.is_message_done());
  return std::pair{size, impl_->ws.got_binary()};
}

std::optional<std::pair<std::string, bool>> WebSocketClient::Read(std::size_t expected) {
  beast::flat_buffer buffer;
  buffer.reserve(expected);
  beast::error_code ec;
  impl_->ws.read(buffer, ec);
  if (ec) return std::nullopt;
  return std::pair{beast::buffers_to_string(buffer.data()), impl_->ws.got_binary()};
}

void WebSocketClient::Close() {
  beast::error_code ec;
  auto& socket = beast::get_lowest_layer(impl_->ws);
  if (!socket.is_open()) return;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

bool SplitLoopbackURL(const std::string& url, int& port, std::string& target) {
  for (std::string_view prefix : {"ws://127.0.0.1:", "http://127.0.0.1:"}) {
    if (!url.starts_with(prefix)) continue;
    const auto slash = url.find('/', prefix.size());
    auto parsed = base::ParseInt(url.substr(prefix.size(), slash - prefix.size()), 10, 32);
    if (!parsed) return false;
    port = static_cast<int>(*parsed);
    target = slash == std::string::npos ? "/" : url.substr(slash);
    return true;
  }
  return false;
}

}  // namespace wrenmoor::api::testing
