// The websocket transport (RFC 6455 binary messages, early data in a header
// or the path) and httpupgrade (the same upgrade, then the bare stream).
#pragma once

#include <memory>
#include <string>

#include "proxy/engine/net/framed.h"
#include "proxy/engine/transport/transport.h"

namespace wrenmoor::proxy::engine::transport::websocket {

// Client frames out (masked binary), server frames in.
class FrameCodec final : public net::Codec {
 public:
  void Encode(std::string_view plain, std::string& out) override;
  bool Decode(std::string_view wire, std::string& plain) override;
  bool Ended() const override { return closed_; }

 private:
  std::string pending_;
  bool closed_ = false;
};

net::Task<base::Result<std::unique_ptr<net::Stream>>> Open(std::unique_ptr<net::Stream> inner,
                                                           const TransportOptions& options, std::string server,
                                                           std::string early, bool frames);

}  // namespace wrenmoor::proxy::engine::transport::websocket
