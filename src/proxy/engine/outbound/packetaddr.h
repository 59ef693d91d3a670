// The "packetaddr" packet encoding of vless and vmess: one UDP connection to
// the reserved destination "sp.packet-addr.v2fly.arpa" carries datagrams to
// and from any address, each with its address in front (type 1 IPv4, 2
// IPv6 or 3 a name with its length, the address, a two-byte port).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/engine/net/stream.h"

namespace wrenmoor::proxy::engine::outbound {

namespace packetaddr {

inline const net::Destination kDestination{"sp.packet-addr.v2fly.arpa", 0};

std::string EncodeAddress(const net::Destination& destination);
// The address in front of `datagram` and its size; nothing when malformed.
std::optional<std::pair<net::Destination, std::size_t>> ParseAddress(std::string_view datagram);

}  // namespace packetaddr

// Datagrams to any destination over `inner`, whose datagrams all go to the
// reserved destination.
class PacketAddrConn final : public net::PacketConn {
 public:
  explicit PacketAddrConn(std::unique_ptr<net::PacketConn> inner) : inner_(std::move(inner)) {}
  net::Executor GetExecutor() override { return inner_->GetExecutor(); }
  net::Task<net::IoResult> SendTo(boost::asio::const_buffer payload, const net::Destination& to) override;
  net::Task<net::IoResult> ReceiveFrom(boost::asio::mutable_buffer payload, net::Destination& from) override;
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<net::PacketConn> inner_;
  std::array<char, 65536> buffer_{};
};

}  // namespace wrenmoor::proxy::engine::outbound
