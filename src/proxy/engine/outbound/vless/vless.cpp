#include "proxy/engine/outbound/vless/vless.h"

#include <array>
#include <cstring>

#include "base/sprintf.h"
#include "base/uuid.h"
#include "proxy/engine/outbound/length_packets.h"
#include "proxy/engine/outbound/packetaddr.h"
#include "proxy/engine/outbound/port_then_address.h"
#include "proxy/engine/outbound/server.h"
#include "proxy/engine/outbound/vless/vision.h"
#include "proxy/engine/outbound/xudp.h"
#include "proxy/engine/services.h"

namespace wrenmoor::proxy::engine::outbound {
namespace vless {

// False means a response that doesn't start with a zero byte. True with nothing added to `plain`
// means the header is still incomplete; its bytes are kept for the next call.
bool ResponseCodec::Decode(std::string_view wire, std::string& plain) {
  if (header_read_) {
    plain.append(wire);
    return true;
  }
  head_.append(wire);
  if (head_.size() < 2) return true;
  if (head_[0] != 0) return false;
  // The second byte is the length of the add-ons, which are skipped: with 4 of them the data
  // starts at offset 6.
  std::size_t size = 2 + static_cast<unsigned char>(head_[1]);
  if (head_.size() < size) return true;
  header_read_ = true;
  // This overload takes a position, so it appends from `size` to the end, not the first `size`
  // bytes.
  plain.append(head_, size);
  std::string().swap(head_);
  return true;
}

}  // namespace vless

namespace {

namespace asio = boost::asio;
using net::Task;

struct VlessOptions : TypedOptions {
  ServerOptions server;
  base::UUID uuid{};
  bool xudp = false;
  bool packetaddr = false;
  bool vision = false;
};

class Vless final : public net::Outbound {
 public:
  Vless(Services& services, const OutboundOptions& options, std::shared_ptr<const VlessOptions> vless)
      : services_(services), options_(options), vless_(std::move(vless)) {}
  const std::string& Tag() const override { return options_.tag; }
  const std::string& Type() const override { return options_.type; }
  std::vector<std::string> Networks() const override {
    std::vector<std::string> networks;
    if (vless_->server.tcp) networks.emplace_back(net::kNetworkTCP);
    if (vless_->server.udp) networks.emplace_back(net::kNetworkUDP);
    return networks;
  }

  Task<base::Result<std::unique_ptr<net::Stream>>> Dial(net::Destination destination) override {
    if (!vless_->server.tcp) co_return base::Fail(NetworkRefusal("vless", net::kNetworkTCP));
    co_return co_await Open(kCommandTcp, destination);
  }

  Task<base::Result<std::unique_ptr<net::PacketConn>>> ListenPacket(net::Destination destination) override {
    if (!vless_->server.udp) co_return base::Fail(NetworkRefusal("vless", net::kNetworkUDP));
    // The vision flow carries datagrams as XUDP only.
    if (vless_->xudp || vless_->vision) {
      // The request carries no destination with this command, so the packet connection is given it
      // instead.
      auto stream = co_await Open(kCommandMux, destination);
      if (!stream) co_return base::Fail(stream.error());
      co_return std::unique_ptr<net::PacketConn>(std::make_unique<XudpPacketConn>(std::move(*stream), destination));
    }
    if (vless_->packetaddr) {
      // The request names packetaddr's fixed destination. The real address of a datagram is
      // handled by the outer wrapper, inside the length-framed packets of the inner one.
      auto stream = co_await Open(kCommandUdp, packetaddr::kDestination);
      if (!stream) co_return base::Fail(stream.error());
      co_return std::unique_ptr<net::PacketConn>(std::make_unique<PacketAddrConn>(
          std::make_unique<LengthPacketConn>(std::move(*stream), packetaddr::kDestination)));
    }
    auto stream = co_await Open(kCommandUdp, destination);
    if (!stream) co_return base::Fail(stream.error());
    co_return std::unique_ptr<net::PacketConn>(std::make_unique<LengthPacketConn>(std::move(*stream), destination));
  }

 private:
  static constexpr char kCommandTcp = 0x01;
  static constexpr char kCommandUdp = 0x02;
  // Mux.Cool, here always as XUDP; the request names no destination.
  static constexpr char kCommandMux = 0x03;

  // Builds the whole request first: a zero byte, the 16-byte id, the add-ons behind their length,
  // the command, then port and address. It returns without waiting for the response header, which
  // the wrapping stream removes from the first data read.
  Task<base::Result<std::unique_ptr<net::Stream>>> Open(char command, net::Destination destination) {
    std::string request(1, '\0');
    request.append(reinterpret_cast<const char*>(vless_->uuid.data()), vless_->uuid.size());
    if (vless_->vision) {
      // The add-ons: the flow as field 1 of a protocol buffer.
      request.push_back(static_cast<char>(2 + vless::kFlowVision.size()));
      request.push_back('\x0a');
      request.push_back(static_cast<char>(vless::kFlowVision.size()));
      request.append(vless::kFlowVision);
    } else {
      request.push_back('\0');  // no add-ons
    }
    request.push_back(command);
    if (command != kCommandMux) request += EncodePortThenAddress(destination);
    std::string uuid(reinterpret_cast<const char*>(vless_->uuid.data()), vless_->uuid.size());
    // VisionStream counts on the first frame having been sent already, so it travels with the
    // request.
    if (vless_->vision) request += vless::VisionStream::FirstFrame(uuid);
    auto stream = co_await DialServer(services_, options_, vless_->server, std::move(request));
    if (!stream) co_return base::Fail(base::Wrap(stream.error(), "vless"));
    if (vless_->vision) {
      // The cast succeeds only if the stream itself offers the bypass. The pointer stays good when
      // the stream is moved below, because just its ownership changes hands.
      auto* bypass = dynamic_cast<net::TlsBypass*>(stream->get());
      if (!bypass || !bypass->Tls13()) {
        (*stream)->Close();
        co_return base::Fail(base::Errorf("vless: the flow %s needs TLS 1.3 to the server", vless::kFlowVision));
      }
      co_return std::unique_ptr<net::Stream>(
          std::make_unique<vless::VisionStream>(std::move(*stream), *bypass, std::move(uuid)));
    }
    std::shared_ptr<net::Stream> shared(std::move(*stream));
    co_return std::unique_ptr<net::Stream>(
        std::make_unique<net::FramedStream>(shared, std::make_unique<vless::ResponseCodec>()));
  }

  // Held by reference, so the services have to outlive the outbound; the options beside it are a
  // copy.
  Services& services_;
  OutboundOptions options_;
  std::shared_ptr<const VlessOptions> vless_;
};

}  // namespace

void RegisterVless(Registry& registry) {
  OutboundFactory factory;
  factory.decode = [](ObjectReader& reader, OutboundOptions&) -> base::Result<std::shared_ptr<const TypedOptions>> {
    auto options = std::make_shared<VlessOptions>();
    WRENMOOR_ASSIGN_OR_RETURN(
        options->server,
        ReadServerOptions(reader, {.tls = true, .transport = true, .multiplex = true, .own_handshake = true}));
    WRENMOOR_ASSIGN_OR_RETURN(auto uuid, reader.Text("uuid"));
    auto parsed = base::ParseUUID(uuid);
    if (!parsed) return base::Fail(base::Errorf("%s.uuid: invalid UUID", reader.Path()));
    options->uuid = *parsed;
    WRENMOOR_ASSIGN_OR_RETURN(auto flow, reader.Text("flow"));
    if (!flow.empty() && flow != vless::kFlowVision) {
      return base::Fail(base::Errorf("%s.flow: unknown flow %q", reader.Path(), flow));
    }
    options->vision = !flow.empty();
    WRENMOOR_ASSIGN_OR_RETURN(auto encoding, ReadPacketEncoding(reader));
    options->xudp = encoding == "xudp";
    options->packetaddr = encoding == "packetaddr";
    return std::shared_ptr<const TypedOptions>(std::move(options));
  };
  factory.create = [](Services& services,
                      const OutboundOptions& options) -> base::Result<std::shared_ptr<net::Outbound>> {
    auto typed = std::static_pointer_cast<const VlessOptions>(options.typed);
    if (auto err = CheckFeatures(typed->server, "vless")) return base::Fail(err);
    // The flow steps past the TLS it starts on, which a transport would hide.
    if (typed->vision && (!typed->server.tls || !typed->server.transport.type.empty())) {
      return base::Fail(base::Errorf("vless: the flow %s needs TLS and no transport", vless::kFlowVision));
    }
    return WithMultiplex(std::make_shared<Vless>(services, options, typed), typed->server);
  };
  registry.RegisterOutbound("vless", std::move(factory));
}

}  // namespace wrenmoor::proxy::engine::outbound
