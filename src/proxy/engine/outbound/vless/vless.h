// The "vless" outbound: the UUID in front of the request, on TLS and a
// transport; TCP and UDP (datagrams with a length in front, or XUDP).
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "proxy/engine/net/framed.h"
#include "proxy/engine/registry.h"

namespace wrenmoor::proxy::engine::outbound {

void RegisterVless(Registry& registry);

namespace vless {

// Removes the response header (version, add-ons length, add-ons) in front
// of what the server sends.
class ResponseCodec final : public net::Codec {
 public:
  void Encode(std::string_view plain, std::string& out) override { out.append(plain); }
  bool Decode(std::string_view wire, std::string& plain) override;

 private:
  bool header_read_ = false;
  std::string head_;
};

}  // namespace vless
}  // namespace wrenmoor::proxy::engine::outbound
