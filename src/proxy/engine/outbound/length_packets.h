// Datagrams to one destination carried on a stream, each with its length
// (two bytes, big-endian) in front, as VLESS sends them.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "proxy/engine/net/reader.h"
#include "proxy/engine/net/stream.h"
#include "proxy/engine/options.h"

namespace wrenmoor::proxy::engine::outbound {

class LengthPacketConn final : public net::PacketConn {
 public:
  LengthPacketConn(std::unique_ptr<net::Stream> stream, net::Destination destination);
  net::Executor GetExecutor() override { return stream_->GetExecutor(); }
  net::Task<net::IoResult> SendTo(boost::asio::const_buffer payload, const net::Destination& to) override;
  net::Task<net::IoResult> ReceiveFrom(boost::asio::mutable_buffer payload, net::Destination& from) override;
  void Close() override { stream_->Close(); }

 private:
  std::unique_ptr<net::Stream> stream_;
  net::Destination destination_;
  net::HandshakeReader reader_;
};

// Reads `packet_encoding`: "" (none), "packetaddr" or "xudp".
base::Result<std::string> ReadPacketEncoding(ObjectReader& reader);

}  // namespace wrenmoor::proxy::engine::outbound
