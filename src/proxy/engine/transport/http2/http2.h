// The http transport (one HTTP/2 stream per connection, the body carries the
// protocol both ways) and grpc (the same as "gun": a POST to
// "/<service>/Tun" whose messages hold the bytes).
#pragma once

#include <memory>
#include <string>

#include "proxy/engine/transport/transport.h"

namespace wrenmoor::proxy::engine::transport::http2 {

// The bytes of gun's messages: gRPC length-prefixed messages, each a
// protocol-buffer message whose field 1 holds data.
class GunDecoder {
 public:
  // Appends the data of every complete message; false when malformed.
  bool Feed(std::string_view wire, std::string& plain);

 private:
  std::string pending_;
};
void EncodeGun(std::string_view plain, std::string& out);

net::Task<base::Result<std::unique_ptr<net::Stream>>> Open(std::unique_ptr<net::Stream> inner,
                                                           const TransportOptions& options, std::string server,
                                                           std::string early, bool grpc);

}  // namespace wrenmoor::proxy::engine::transport::http2
