#include "browser/loopback_http.h"

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "base/sprintf.h"

namespace wrenmoor::browser {

base::Result<LoopbackHttpResponse> LoopbackHttpExchange(int port, std::string_view method, std::string_view target,
                                                        std::string_view authorization,
                                                        std::chrono::milliseconds timeout, std::size_t body_limit) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  asio::io_context io;
  beast::tcp_stream stream(io);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string url = "http://" + host + std::string(target);
  http::request<http::empty_body> request{http::string_to_verb(std::string(method)), std::string(target), 11};
  request.set(http::field::host, host);
  if (!authorization.empty()) request.set(http::field::authorization, std::string(authorization));
  request.set(http::field::connection, "close");
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(body_limit);
  stream.expires_after(timeout);
  beast::error_code result = asio::error::would_block;
  stream.async_connect(endpoint, [&](beast::error_code ec) {
    if (ec) {
      result = ec;
      return;
    }
    http::async_write(stream, request, [&](beast::error_code write_ec, std::size_t) {
      if (write_ec) {
        result = write_ec;
        return;
      }
      http::async_read(stream, buffer, parser, [&](beast::error_code read_ec, std::size_t) { result = read_ec; });
    });
  });
  io.run();
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  if (result) return base::Fail(base::Errorf("%s %q: %s", std::string(method), url, result.message()));
  auto& response = parser.get();
  return LoopbackHttpResponse{static_cast<int>(response.result_int()), std::move(response.body())};
}

}  // namespace wrenmoor::browser
