#include "proxy/engine/tls13/browser.h"

#include "proxy/engine/tls13/stream.h"

namespace wrenmoor::proxy::engine::tls13 {

std::optional<HelloShape> BrowserShapeFor(const net::TlsClientOptions& options) {
  if (options.fingerprint.empty()) return std::nullopt;
  if (!options.max_version.empty() && options.max_version != "1.3") return std::nullopt;
  if (!options.client_certificate_pem.empty()) return std::nullopt;
  return ShapeOfFingerprint(options.fingerprint);
}

net::Task<base::Result<std::unique_ptr<net::Stream>>> BrowserHandshake(std::unique_ptr<net::Stream> inner,
                                                                       const net::TlsClientOptions& tls,
                                                                       HelloShape shape) {
  ClientSetup setup;
  setup.shape = shape;
  co_return co_await SecureStream(std::move(inner), tls, setup, "tls");
}

}  // namespace wrenmoor::proxy::engine::tls13
