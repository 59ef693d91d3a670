/*
 * Speaks the trojan protocol over a stream to the server. Both TCP and UDP begin with the header
 * from Request, which carries the hashed password, a command and the destination. After it a TCP
 * connection is the bare stream, while UDP wraps that stream in TrojanPacketConn, which frames
 * each datagram with EncodePacket and cuts incoming bytes back into datagrams with ParsePacket.
 * RegisterTrojan ties option decoding and creation to the type name.
 */
#include "proxy/engine/outbound/trojan/trojan.h"

#include <array>
#include <cstring>

#include "base/sprintf.h"
#include "proxy/engine/crypto/aead.h"
#include "proxy/engine/net/socks_address.h"
#include "proxy/engine/outbound/server.h"
#include "proxy/engine/services.h"

namespace wrenmoor::proxy::engine::outbound {
namespace trojan {

// The password goes out as the lowercase hex of its SHA-224 digest: 28 bytes become 56 characters,
// followed by CRLF, the command byte, the address and another CRLF.
std::string Request(std::string_view password, char command, const net::Destination& destination) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Taking each byte as unsigned keeps the index in range: 0xAB gives 10 and 11, so `a` and `b`,
  // whereas a negative char would index before the table.
  for (unsigned char c : crypto::Sha224(password)) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  out += "\r\n";
  out.push_back(command);
  out += net::EncodeSocksAddress(destination);
  out += "\r\n";
  return out;
}

// The length field has two bytes, high byte first: 1400 is 0x0578 and is sent as 05 78. The
// payload must not exceed 65535 bytes, since higher bits are cut off: 70000 would be announced as
// 4464. SendTo checks this before calling.
std::string EncodePacket(const net::Destination& destination, std::string_view payload) {
  std::string out = net::EncodeSocksAddress(destination);
  out.push_back(static_cast<char>(payload.size() >> 8));
  out.push_back(static_cast<char>(payload.size() & 0xff));
  out += "\r\n";
  out.append(payload);
  return out;
}

// Has three outcomes: an error for bytes that cannot be a frame, an empty optional when more bytes
// are needed, and a packet with the number of bytes it took up. With a 7-byte address and a 5-byte
// payload, `at` moves from 7 to 11 and `consumed` is 16.
base::Result<std::optional<Packet>> ParsePacket(std::string_view buffer) {
  WRENMOOR_ASSIGN_OR_RETURN(auto address, net::ParseSocksAddress(buffer));
  if (!address) return std::nullopt;
  std::size_t at = address->size;
  if (buffer.size() < at + 4) return std::nullopt;
  std::size_t length =
      std::size_t(static_cast<unsigned char>(buffer[at])) << 8 | static_cast<unsigned char>(buffer[at + 1]);
  // Tested before the payload has arrived, so a broken frame fails at once instead of waiting for
  // a length that means nothing.
  if (buffer.substr(at + 2, 2) != "\r\n") return base::Fail(base::Error::New("trojan: malformed UDP frame"));
  at += 4;
  if (buffer.size() < at + length) return std::nullopt;
  return Packet{address->destination, std::string(buffer.substr(at, length)), at + length};
}

}  // namespace trojan

namespace {

namespace asio = boost::asio;
using net::Task;

struct TrojanOptions : TypedOptions {
  ServerOptions server;
  std::string password;
};

// Carries datagrams over one stream. Reads need not line up with frames, so `pending_` keeps the
// bytes not yet parsed from one ReceiveFrom to the next.
class TrojanPacketConn final : public net::PacketConn {
 public:
  explicit TrojanPacketConn(std::unique_ptr<net::Stream> stream) : stream_(std::move(stream)) {}
  net::Executor GetExecutor() override { return stream_->GetExecutor(); }
  Task<net::IoResult> SendTo(asio::const_buffer payload, const net::Destination& to) override {
    if (payload.size() > 0xFFFF) co_return net::IoResult{asio::error::message_size, 0};
    std::string frame =
        trojan::EncodePacket(to, std::string_view(static_cast<const char*>(payload.data()), payload.size()));
    auto written = co_await stream_->Write(asio::buffer(frame));
    // Reports the size of the caller's payload, not of the longer frame that was written.
    co_return net::IoResult{written.ec, written.ec ? 0 : payload.size()};
  }
  Task<net::IoResult> ReceiveFrom(asio::mutable_buffer payload, net::Destination& from) override {
    for (;;) {
      // Parsing comes before reading, so a frame that arrived together with an earlier one is
      // returned without waiting on the stream.
      auto packet = trojan::ParsePacket(pending_);
      // `pending_` is left as it is, so every later call fails the same way; once the framing is
      // lost, there is no mark to find the next frame by.
      if (!packet) co_return net::IoResult{asio::error::connection_aborted, 0};
      if (*packet) {
        // The packet holds its own copy of the payload, so its bytes can be erased from the buffer
        // first.
        pending_.erase(0, (*packet)->consumed);
        from = (*packet)->source;
        // As with a UDP socket, whatever does not fit the caller's buffer is dropped, because the
        // whole frame is already consumed.
        std::size_t n = std::min(payload.size(), (*packet)->payload.size());
        std::memcpy(payload.data(), (*packet)->payload.data(), n);
        co_return net::IoResult{{}, n};
      }
      auto read = co_await stream_->ReadSome(asio::buffer(buffer_));
      pending_.append(buffer_.data(), read.bytes);
      // Bytes that arrive along with an error are parsed first; the error ends the call only when
      // a read brings nothing.
      if (read.ec && read.bytes == 0) co_return net::IoResult{read.ec, 0};
    }
  }
  void Close() override { stream_->Close(); }

 private:
  std::unique_ptr<net::Stream> stream_;
  std::string pending_;
  std::array<char, 16384> buffer_{};
};

class Trojan final : public net::Outbound {
 public:
  Trojan(Services& services, const OutboundOptions& options, std::shared_ptr<const TrojanOptions> trojan)
      : services_(services), options_(options), trojan_(std::move(trojan)) {}
  const std::string& Tag() const override { return options_.tag; }
  const std::string& Type() const override { return options_.type; }
  std::vector<std::string> Networks() const override {
    std::vector<std::string> networks;
    if (trojan_->server.tcp) networks.emplace_back(net::kNetworkTCP);
    if (trojan_->server.udp) networks.emplace_back(net::kNetworkUDP);
    return networks;
  }

  Task<base::Result<std::unique_ptr<net::Stream>>> Dial(net::Destination destination) override {
    if (!trojan_->server.tcp) co_return base::Fail(NetworkRefusal("trojan", net::kNetworkTCP));
    // The class reads no answer to this header itself, so a successful Dial does not prove that
    // the server accepted the password.
    auto stream = co_await DialServer(services_, options_, trojan_->server,
                                      trojan::Request(trojan_->password, 0x01, destination));
    if (!stream) co_return base::Fail(base::Wrap(stream.error(), "trojan"));
    co_return std::move(*stream);
  }

  Task<base::Result<std::unique_ptr<net::PacketConn>>> ListenPacket(net::Destination destination) override {
    if (!trojan_->server.udp) co_return base::Fail(NetworkRefusal("trojan", net::kNetworkUDP));
    // Command 0x03 asks for packet mode, where Dial sends 0x01. The destination in the header does
    // not bind the connection, since each frame names its own address.
    auto stream = co_await DialServer(services_, options_, trojan_->server,
                                      trojan::Request(trojan_->password, 0x03, destination));
    if (!stream) co_return base::Fail(base::Wrap(stream.error(), "trojan"));
    co_return std::unique_ptr<net::PacketConn>(std::make_unique<TrojanPacketConn>(std::move(*stream)));
  }

 private:
  Services& services_;
  OutboundOptions options_;
  std::shared_ptr<const TrojanOptions> trojan_;
};

}  // namespace

void RegisterTrojan(Registry& registry) {
  OutboundFactory factory;
  factory.decode = [](ObjectReader& reader, OutboundOptions&) -> base::Result<std::shared_ptr<const TypedOptions>> {
    auto options = std::make_shared<TrojanOptions>();
    WRENMOOR_ASSIGN_OR_RETURN(
        options->server,
        ReadServerOptions(reader, {.tls = true, .transport = true, .multiplex = true, .own_handshake = true}));
    WRENMOOR_ASSIGN_OR_RETURN(options->password, reader.Text("password"));
    // Refused while decoding, so Request never hashes an empty password.
    if (options->password.empty()) return base::Fail(base::Errorf("%s.password: required", reader.Path()));
    return std::shared_ptr<const TypedOptions>(std::move(options));
  };
  factory.create = [](Services& services,
                      const OutboundOptions& options) -> base::Result<std::shared_ptr<net::Outbound>> {
    // The unchecked cast relies on `decode` above having built a TrojanOptions for this outbound.
    auto typed = std::static_pointer_cast<const TrojanOptions>(options.typed);
    if (auto err = CheckFeatures(typed->server, "trojan")) return base::Fail(err);
    return WithMultiplex(std::make_shared<Trojan>(services, options, typed), typed->server);
  };
  registry.RegisterOutbound("trojan", std::move(factory));
}

}  // namespace wrenmoor::proxy::engine::outbound
