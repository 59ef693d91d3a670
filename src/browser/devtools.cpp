#include "browser/devtools.h"

#include <sys/stat.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/url.hpp>
#include <optional>

#include "base/files.h"
#include "base/strings.h"
#include "browser/loopback_http.h"
#include "jsonutil/json.h"
#include "kernelversion/major.h"

namespace wrenmoor::browser {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::string_view kBrowserPathPrefix = "/devtools/browser/";
constexpr std::size_t kMaxPortFileBytes = 4096;
constexpr std::size_t kMaxVersionBytes = 16384;

std::optional<int> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

// The body of a 200 answer to GET `target`; none on any failure.
std::optional<std::string> Get(int port, const std::string& target, std::chrono::milliseconds timeout) {
  auto response = LoopbackHttpExchange(port, "GET", target, "", timeout, kMaxVersionBytes);
  if (!response || response->status != 200) return std::nullopt;
  return std::move(response->body);
}

}  // namespace

std::optional<LarkspireDevToolsAddress> ReadLarkspireDevToolsPortFile(const fs::path& profile_dir) {
  const fs::path path = profile_dir / kLarkspireDevToolsPortFile;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxPortFileBytes)) {
    return std::nullopt;
  }
  auto data = base::ReadFile(path, kMaxPortFileBytes);
  if (!data) return std::nullopt;
  const std::string_view text = base::TrimSpace(*data);
  const std::size_t newline = text.find('\n');
  if (newline == std::string_view::npos || text.find('\n', newline + 1) != std::string_view::npos) return std::nullopt;
  auto port = ParsePort(base::TrimSpace(text.substr(0, newline)));
  const std::string_view second = text.substr(newline + 1);
  if (!port || second.size() < kBrowserPathPrefix.size() || !second.starts_with(kBrowserPathPrefix)) {
    return std::nullopt;
  }
  return LarkspireDevToolsAddress{*port, std::string(base::TrimSpace(second))};
}

base::Error RemoveLarkspireDevToolsPort(const fs::path& profile_dir) {
  const fs::path path = profile_dir / kLarkspireDevToolsPortFile;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::kOk;
    return base::PathError("lstat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return base::Error::New("DevToolsActivePort 必须为当前环境内的普通文件");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", path, errno);
  return base::kOk;
}

std::string LarkspireDevToolsEndpoint(std::chrono::milliseconds timeout, const fs::path& profile_dir,
                                      std::string_view expected_major) {
  auto file = ReadLarkspireDevToolsPortFile(profile_dir);
  if (!file) return "";
  return LarkspireDevToolsEndpointAt(timeout, *file, expected_major);
}

std::string LarkspireDevToolsEndpointAt(std::chrono::milliseconds timeout, const LarkspireDevToolsAddress& file,
                                        std::string_view expected_major) {
  auto body = Get(file.port, "/json/version", timeout);
  if (!body) return "";
  auto doc = jsonutil::Parse(*body);
  if (!doc || !doc->is_object()) return "";
  auto ws = doc->find("webSocketDebuggerUrl");
  auto browser = doc->find("Browser");
  if (ws == doc->end() || !ws->is_string() || browser == doc->end() || !browser->is_string()) return "";
  const std::string url = ws->get<std::string>();
  auto parsed = boost::urls::parse_uri(url);
  const std::string address = "127.0.0.1:" + std::to_string(file.port);
  if (!parsed || parsed->scheme() != "ws" || parsed->encoded_host_and_port() != address ||
      parsed->path() != file.path) {
    return "";
  }
  const std::string product = browser->get<std::string>();
  const std::size_t slash = product.find('/');
  if (slash == std::string::npos) return "";
  const std::int64_t major = kernelversion::Major(std::string_view(product).substr(slash + 1));
  if (major == 0 || std::to_string(major) != expected_major) return "";
  return url;
}

int LarkspireDevToolsURLPort(std::string_view websocket_url) {
  auto parsed = boost::urls::parse_uri(websocket_url);
  if (!parsed || !parsed->has_port()) return 0;
  return ParsePort(parsed->port()).value_or(0);
}

bool SendLarkspireBrowserClose(std::string_view websocket_url, std::chrono::milliseconds timeout,
                               const std::function<bool()>& still_ours) {
  auto parsed = boost::urls::parse_uri(websocket_url);
  if (!parsed || parsed->scheme() != "ws") return false;
  const int port = LarkspireDevToolsURLPort(websocket_url);
  if (port == 0 || parsed->host() != "127.0.0.1") return false;
  bool sent = false;
  try {
    // The loop's first socket makes its epoll and wake-up descriptors,
    // which throws when there are none.
    asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> ws(io);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    beast::get_lowest_layer(ws).expires_at(deadline);
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string target = std::string(parsed->encoded_path());
    beast::get_lowest_layer(ws).async_connect(endpoint, [&](beast::error_code ec) {
      NoteLoopbackOutcome(ec);
      if (ec) return;
      ws.async_handshake(host, target, [&](beast::error_code handshake_ec) {
        if (handshake_ec || !still_ours()) return;
        ws.text(true);
        ws.async_write(asio::buffer(kLarkspireBrowserCloseMessage.data(), kLarkspireBrowserCloseMessage.size()),
                       [&](beast::error_code write_ec, std::size_t) { sent = !write_ec; });
      });
    });
    io.run();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  } catch (const boost::system::system_error& e) {
    NoteLoopbackOutcome(e.code());
    return false;
  }
  return sent;
}

}  // namespace wrenmoor::browser
