#include "browser/loopback_http.h"

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "base/descriptors.h"
#include "base/sprintf.h"

namespace wrenmoor::browser {

namespace {

base::DescriptorShortage loopback_shortage("loopback clients (DevTools, relay control)");

}  // namespace

void NoteLoopbackOutcome(const boost::system::error_code& ec) {
  const bool errno_valued =
      ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category();
  if (!ec) {
    loopback_shortage.Passed();
  } else if (errno_valued) {
    loopback_shortage.Failed(ec.value(), ec.message());
  }
}

base::Result<LoopbackHttpResponse> LoopbackHttpExchange(int port, std::string_view method, std::string_view target,
                                                        std::string_view authorization,
                                                        std::chrono::milliseconds timeout, std::size_t body_limit) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string url = "http://" + host + std::string(target);
  beast::error_code result = asio::error::would_block;
  http::response_parser<http::string_body> parser;
  try {
    // The loop's first socket makes its epoll and wake-up descriptors,
    // which throws when there are none.
    asio::io_context io;
    beast::tcp_stream stream(io);
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    http::request<http::empty_body> request{http::string_to_verb(std::string(method)), std::string(target), 11};
    request.set(http::field::host, host);
    if (!authorization.empty()) request.set(http::field::authorization, std::string(authorization));
    request.set(http::field::connection, "close");
    beast::flat_buffer buffer;
    parser.body_limit(body_limit);
    stream.expires_after(timeout);
    stream.async_connect(endpoint, [&](beast::error_code ec) {
      NoteLoopbackOutcome(ec);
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
  } catch (const boost::system::system_error& e) {
    NoteLoopbackOutcome(e.code());
    result = e.code();
  }
  if (result) return base::Fail(base::Errorf("%s %q: %s", std::string(method), url, result.message()));
  auto& response = parser.get();
  return LoopbackHttpResponse{static_cast<int>(response.result_int()), std::move(response.body())};
}

}  // namespace wrenmoor::browser
