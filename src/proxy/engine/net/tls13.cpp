#include "proxy/engine/net/tls13.h"

namespace wrenmoor::proxy::engine::net::tls13 {

Task<base::Result<HandshakeResult>> ClientHandshake(RecordIo& io, const TlsClientOptions& options,
                                                    const std::function<void(std::string&)>& seal_hello) {
  engine::tls13::ClientSetup setup;
  if (seal_hello) {
    setup.seal_hello = [&seal_hello](std::string& hello, const engine::tls13::X25519Key&) {
      seal_hello(hello);
      return base::kOk;
    };
  }
  auto session = co_await engine::tls13::ClientHandshake(io, options, setup);
  if (!session) co_return base::Fail(session.error());
  co_return HandshakeResult{std::move(session->server_random), std::move(session->alpn)};
}

}  // namespace wrenmoor::proxy::engine::net::tls13
