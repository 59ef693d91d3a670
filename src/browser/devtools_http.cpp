#include "browser/devtools_http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "base/error.h"
#include "base/sprintf.h"
#include "browser/loopback_http.h"

namespace wrenmoor::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct DevToolsHttpClient::Impl {
  explicit Impl(std::chrono::milliseconds t) : timeout(t) {}

  // Runs one asynchronous step to its end on the client's own loop.
  template <class Start>
  beast::error_code Run(Start start) {
    beast::error_code result = asio::error::would_block;
    io.restart();
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    io.run();
    return result;
  }

  void Close() {
    if (stream) {
      beast::error_code ignored;
      stream->socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      stream->close();
    }
    stream.reset();
    buffer.clear();
  }

  // One exchange on the current connection.
  beast::error_code Exchange(const http::request<http::empty_body>& request, std::size_t max_body,
                             std::optional<http::response_parser<http::string_body>>& parser,
                             std::chrono::steady_clock::time_point deadline) {
    stream->expires_at(deadline);
    if (auto ec = Run([&](auto done) { http::async_write(*stream, request, done); })) return ec;
    parser.emplace();
    parser->body_limit(max_body);
    return Run([&](auto done) { http::async_read(*stream, buffer, *parser, done); });
  }

  std::chrono::milliseconds timeout;
  asio::io_context io;
  std::optional<beast::tcp_stream> stream;
  int port = 0;
  beast::flat_buffer buffer;
};

DevToolsHttpClient::DevToolsHttpClient(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>(timeout)) {}

DevToolsHttpClient::~DevToolsHttpClient() { impl_->Close(); }

void DevToolsHttpClient::CloseIdleConnections() { impl_->Close(); }

base::Result<DevToolsHttpClient::Response> DevToolsHttpClient::Get(int port, std::string_view path,
                                                                   std::size_t max_body) {
  try {
    return GetOnce(port, path, max_body);
  } catch (const boost::system::system_error& e) {
    // The loop's first socket makes its epoll and wake-up descriptors,
    // which throws when there are none.
    NoteLoopbackOutcome(e.code());
    impl_->Close();
    return base::Fail(base::Error::New(base::Sprintf("GET http://127.0.0.1:%d%s: %s", port, path, e.code().message())));
  }
}

base::Result<DevToolsHttpClient::Response> DevToolsHttpClient::GetOnce(int port, std::string_view path,
                                                                       std::size_t max_body) {
  Impl& c = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + c.timeout;
  const std::string where = base::Sprintf("GET http://127.0.0.1:%d%s", port, path);
  auto fail = [&](const beast::error_code& ec) {
    c.Close();
    return base::Fail(base::Error::New(where + ": " + ec.message()));
  };
  if (port <= 0 || port > 65535) return base::Fail(base::Error::New(where + ": invalid port"));

  http::request<http::empty_body> request{http::verb::get, std::string(path), 11};
  request.set(http::field::host, base::Sprintf("127.0.0.1:%d", port));
  request.keep_alive(true);

  std::optional<http::response_parser<http::string_body>> parser;
  bool reused = c.stream.has_value() && c.port == port;
  if (c.stream && !reused) c.Close();
  for (;;) {
    if (!c.stream) {
      c.stream.emplace(c.io);
      c.port = port;
      c.stream->expires_at(deadline);
      const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
      auto ec = c.Run([&](auto done) { c.stream->async_connect(endpoint, done); });
      NoteLoopbackOutcome(ec);
      if (ec) return fail(ec);
    }
    auto ec = c.Exchange(request, max_body, parser, deadline);
    // An idle connection the server has closed meanwhile: once more on a
    // new one, within the same deadline.
    // (A write that failed left no parser.)
    if (ec && reused && ec != beast::error::timeout && !(parser && parser->got_some())) {
      c.Close();
      reused = false;
      continue;
    }
    if (ec) return fail(ec);
    break;
  }
  auto response = parser->release();
  if (!response.keep_alive()) c.Close();
  return Response{static_cast<int>(response.result_int()), std::move(response.body())};
}

}  // namespace wrenmoor::browser
