// fuzz-deps: proxy_engine
// What an h2mux server sends back: HTTP/2 frames (the server's SETTINGS,
// HEADERS with a status, DATA, RST_STREAM, GOAWAY, WINDOW_UPDATE, ...) for
// the CONNECT streams the client opened, whole or split. The session ends
// with the input; every stream then ends too (the run returns).
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/mux_input.h"
#include "proxy/engine/mux/h2mux.h"

using namespace wrenmoor;
namespace mux = proxy::engine::mux;
namespace net = proxy::engine::net;

namespace {

// The client's side: two streams opened, written to and read to their end.
net::Task<void> Client(std::shared_ptr<mux::StreamSession> session) {
  auto first = co_await session->OpenStream("first bytes");
  auto second = co_await session->OpenStream(std::string(70000, 's'));
  if (first && *first) {
    (void)co_await (*first)->ShutdownWrite();
    co_await fuzz::Drain(**first);
  }
  if (second && *second) {
    (void)co_await (*second)->Write(boost::asio::buffer(std::string(100000, 'w')));
    co_await fuzz::Drain(**second);
    (*second)->Close();
  }
  session->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
  auto conn = std::make_shared<fuzz::InputStream>(io.get_executor(), fuzz::Text(data, size));
  auto session = mux::StartH2Mux(conn);
  fuzz::RunClient(io, Client(session));
  FUZZ_CHECK(session->Closed(), "session closed");
  return 0;
}
