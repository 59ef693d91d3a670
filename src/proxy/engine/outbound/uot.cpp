/*
 * Carries datagrams over a byte stream by putting an address and a two-byte length in front of
 * each. Opening sends one request on the stream and then hands the stream to the packet
 * connection, which owns it from there on; the packet connection can also be had without the
 * request, for streams that need none. The option reader decides from the configuration whether
 * this is wanted.
 */
#include "proxy/engine/outbound/uot.h"

#include <cstring>

#include "base/sprintf.h"
#include "proxy/engine/net/reader.h"
#include "proxy/engine/net/socks_address.h"
#include "proxy/engine/net/tcp.h"

namespace wrenmoor::proxy::engine::outbound {
namespace {

namespace asio = boost::asio;
using net::Task;

class UotPacketConn final : public net::PacketConn {
 public:
  // The reader is bound to the member, not to the parameter, which is empty after the move.
  // `stream_` must stay declared before `reader_`, since members are initialized in that order.
  explicit UotPacketConn(std::unique_ptr<net::Stream> stream) : stream_(std::move(stream)), reader_(*stream_) {}
  net::Executor GetExecutor() override { return stream_->GetExecutor(); }
  Task<net::IoResult> SendTo(asio::const_buffer payload, const net::Destination& to) override {
    // The length field has two bytes, so a longer payload can't be framed and nothing is sent.
    if (payload.size() > 0xFFFF) co_return net::IoResult{asio::error::message_size, 0};
    std::string frame = net::EncodeSocksAddress(to);
    // High byte first: a payload of 300 bytes gives 0x01, 0x2C.
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xff));
    frame.append(static_cast<const char*>(payload.data()), payload.size());
    auto written = co_await stream_->Write(asio::buffer(frame));
    // Reports the payload's size, without the address and length that were written along with it.
    co_return net::IoResult{written.ec, written.ec ? 0 : payload.size()};
  }
  Task<net::IoResult> ReceiveFrom(asio::mutable_buffer payload, net::Destination& from) override {
    // The reads follow the frame's order. A failure in any of the three ends in
    // connection_aborted, as the place of the next frame is then unknown.
    auto address = co_await net::ReadSocksAddress(reader_);
    if (!address) co_return net::IoResult{asio::error::connection_aborted, 0};
    auto length = co_await reader_.ReadExactly(2);
    if (!length) co_return net::IoResult{asio::error::connection_aborted, 0};
    std::size_t size =
        std::size_t(static_cast<unsigned char>((*length)[0])) << 8 | static_cast<unsigned char>((*length)[1]);
    auto data = co_await reader_.ReadExactly(size);
    if (!data) co_return net::IoResult{asio::error::connection_aborted, 0};
    from = *address;
    // A datagram larger than the caller's buffer is cut short. Its whole payload has been read by
    // now, so the next call still starts at a frame.
    std::size_t n = std::min(payload.size(), data->size());
    std::memcpy(payload.data(), data->data(), n);
    co_return net::IoResult{{}, n};
  }
  void Close() override { stream_->Close(); }

 private:
  std::unique_ptr<net::Stream> stream_;
  net::HandshakeReader reader_;
};

}  // namespace

std::unique_ptr<net::PacketConn> AddressedPacketConn(std::unique_ptr<net::Stream> stream) {
  return std::make_unique<UotPacketConn>(std::move(stream));
}

base::Result<bool> ReadUdpOverTcp(ObjectReader& reader) {
  // An absent member means off; a bare boolean is the answer itself, and an object goes on to have
  // its version checked.
  if (!reader.Has("udp_over_tcp")) return false;
  const Json* raw = reader.Raw("udp_over_tcp");
  if (raw->is_boolean()) return raw->get<bool>();
  ObjectReader object(*raw, reader.Path() + ".udp_over_tcp");
  if (!raw->is_object()) return base::Fail(base::Errorf("%s.udp_over_tcp: must be an object", reader.Path()));
  WRENMOOR_ASSIGN_OR_RETURN(bool enabled, object.Bool("enabled"));
  WRENMOOR_ASSIGN_OR_RETURN(auto version, object.Integer("version"));
  WRENMOOR_RETURN_IF_ERROR(object.Finish());
  if (version != 0 && version != 2) {
    return base::Fail(base::Errorf("%s.udp_over_tcp.version: only version 2 is supported", reader.Path()));
  }
  return enabled;
}

Task<base::Result<std::unique_ptr<net::PacketConn>>> OpenUdpOverTcp(std::unique_ptr<net::Stream> stream,
                                                                    net::Destination destination) {
  // The leading zero marks the request as not connected, so the datagrams after it name their own
  // addresses.
  std::string request(1, '\0');
  request += net::EncodeSocksAddress(destination);
  auto written = co_await stream->Write(asio::buffer(request));
  if (written.ec) {
    // This function owns the stream, and on failure nobody else is left to close it.
    stream->Close();
    co_return base::Fail(base::Wrap(net::NetError("write", written.ec), "udp over tcp"));
  }
  co_return AddressedPacketConn(std::move(stream));
}

}  // namespace wrenmoor::proxy::engine::outbound
