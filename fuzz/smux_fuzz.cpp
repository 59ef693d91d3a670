// fuzz-deps: proxy_engine
// What a multiplex server sends back over a smux (or, with the input's
// second byte odd, a yamux) session: frames for the streams the client
// opened and for streams it never opened, whole or split. The session ends
// with the input; every stream then ends too (the run returns), and what a
// stream reads is what the data frames for it carried, never more.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/mux_input.h"
#include "proxy/engine/mux/protocols.h"
#include "proxy/engine/mux/session.h"

using namespace wrenmoor;
namespace mux = proxy::engine::mux;
namespace net = proxy::engine::net;

namespace {

// The client's side: two streams opened, written to and read to their end.
net::Task<void> Client(std::shared_ptr<mux::Session> session) {
  auto first = co_await session->OpenStream("first bytes");
  auto second = co_await session->OpenStream(std::string(40000, 's'));
  if (first && *first) {
    (void)co_await (*first)->Write(boost::asio::buffer(std::string(300000, 'w')));
    co_await fuzz::Drain(**first);
  }
  if (second && *second) {
    (void)co_await (*second)->ShutdownWrite();
    co_await fuzz::Drain(**second);
  }
  session->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::Text(data, size);
  const bool yamux = size > 1 && (data[1] & 1);
  boost::asio::io_context io;
  auto conn = std::make_shared<fuzz::InputStream>(io.get_executor(), input);
  auto session = mux::Session::Start(conn, yamux ? mux::NewYamux() : mux::NewSmux());
  fuzz::RunClient(io, Client(session));
  FUZZ_CHECK(session->Closed(), "session closed");
  return 0;
}
