#include "proxy/engine/outbound/vmess/vmess.h"

#include <array>
#include <chrono>
#include <cstring>

#include "base/sprintf.h"
#include "proxy/engine/net/framed.h"
#include "proxy/engine/outbound/length_packets.h"
#include "proxy/engine/outbound/packetaddr.h"
#include "proxy/engine/outbound/server.h"
#include "proxy/engine/outbound/vmess/session.h"
#include "proxy/engine/outbound/xudp.h"
#include "proxy/engine/services.h"

namespace wrenmoor::proxy::engine::outbound {
namespace {

namespace asio = boost::asio;
using net::Task;

struct VmessOptions : TypedOptions {
  ServerOptions server;
  base::UUID uuid{};
  vmess::RequestOptions request;
  bool xudp = false;
  bool packetaddr = false;
};

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class StreamCodec final : public net::Codec {
 public:
  explicit StreamCodec(std::unique_ptr<vmess::ClientSession> session) : session_(std::move(session)) {}
  void Encode(std::string_view plain, std::string& out) override { session_->Seal(plain, out); }
  bool Decode(std::string_view wire, std::string& plain) override {
    chunks_.clear();
    if (!session_->Open(wire, chunks_)) return false;
    for (const auto& chunk : chunks_) plain += chunk;
    return true;
  }
  bool Ended() const override { return session_->Ended(); }
  bool EncodeEnd(std::string& out) override { return session_->SealEnd(out); }

 private:
  std::unique_ptr<vmess::ClientSession> session_;
  std::deque<std::string> chunks_;
};

// One datagram per body chunk, all to the destination of the request.
class VmessPacketConn final : public net::PacketConn {
 public:
  VmessPacketConn(std::unique_ptr<net::Stream> stream, std::unique_ptr<vmess::ClientSession> session,
                  net::Destination destination)
      : stream_(std::move(stream)), session_(std::move(session)), destination_(std::move(destination)) {}
  net::Executor GetExecutor() override { return stream_->GetExecutor(); }
  Task<net::IoResult> SendTo(asio::const_buffer payload, const net::Destination&) override {
    std::string sealed;
    session_->Seal(std::string_view(static_cast<const char*>(payload.data()), payload.size()), sealed);
    auto written = co_await stream_->Write(asio::buffer(sealed));
    co_return net::IoResult{written.ec, written.ec ? 0 : payload.size()};
  }
  Task<net::IoResult> ReceiveFrom(asio::mutable_buffer payload, net::Destination& from) override {
    while (chunks_.empty()) {
      if (session_->Ended()) co_return net::IoResult{asio::error::eof, 0};
      auto read = co_await stream_->ReadSome(asio::buffer(buffer_));
      if (read.bytes > 0 && !session_->Open(std::string_view(buffer_.data(), read.bytes), chunks_)) {
        co_return net::IoResult{asio::error::connection_aborted, 0};
      }
      if (read.ec && chunks_.empty()) co_return net::IoResult{read.ec, 0};
    }
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    from = destination_;
    std::size_t n = std::min(payload.size(), chunk.size());
    std::memcpy(payload.data(), chunk.data(), n);
    co_return net::IoResult{{}, n};
  }
  void Close() override { stream_->Close(); }

 private:
  std::unique_ptr<net::Stream> stream_;
  std::unique_ptr<vmess::ClientSession> session_;
  net::Destination destination_;
  std::deque<std::string> chunks_;
  std::array<char, 16384> buffer_{};
};

class Vmess final : public net::Outbound {
 public:
  Vmess(Services& services, const OutboundOptions& options, std::shared_ptr<const VmessOptions> vmess)
      : services_(services), options_(options), vmess_(std::move(vmess)) {}
  const std::string& Tag() const override { return options_.tag; }
  const std::string& Type() const override { return options_.type; }
  std::vector<std::string> Networks() const override {
    std::vector<std::string> networks;
    if (vmess_->server.tcp) networks.emplace_back(net::kNetworkTCP);
    if (vmess_->server.udp) networks.emplace_back(net::kNetworkUDP);
    return networks;
  }

  Task<base::Result<std::unique_ptr<net::Stream>>> Dial(net::Destination destination) override {
    if (!vmess_->server.tcp) co_return base::Fail(NetworkRefusal("vmess", net::kNetworkTCP));
    auto session = std::make_unique<vmess::ClientSession>(vmess_->uuid, vmess_->request);
    auto stream = co_await DialServer(services_, options_, vmess_->server, session->Request(destination, UnixNow()));
    if (!stream) co_return base::Fail(base::Wrap(stream.error(), "vmess"));
    std::shared_ptr<net::Stream> shared(std::move(*stream));
    co_return std::unique_ptr<net::Stream>(
        std::make_unique<net::FramedStream>(shared, std::make_unique<StreamCodec>(std::move(session))));
  }

  Task<base::Result<std::unique_ptr<net::PacketConn>>> ListenPacket(net::Destination destination) override {
    if (!vmess_->server.udp) co_return base::Fail(NetworkRefusal("vmess", net::kNetworkUDP));
    if (vmess_->xudp) {
      auto request = vmess_->request;
      request.mux = true;
      auto session = std::make_unique<vmess::ClientSession>(vmess_->uuid, request);
      auto stream = co_await DialServer(services_, options_, vmess_->server, session->Request(destination, UnixNow()));
      if (!stream) co_return base::Fail(base::Wrap(stream.error(), "vmess"));
      std::shared_ptr<net::Stream> shared(std::move(*stream));
      auto framed = std::make_unique<net::FramedStream>(shared, std::make_unique<StreamCodec>(std::move(session)));
      co_return std::unique_ptr<net::PacketConn>(std::make_unique<XudpPacketConn>(std::move(framed), destination));
    }
    auto request = vmess_->request;
    request.udp = true;
    net::Destination to = vmess_->packetaddr ? packetaddr::kDestination : destination;
    auto session = std::make_unique<vmess::ClientSession>(vmess_->uuid, request);
    auto stream = co_await DialServer(services_, options_, vmess_->server, session->Request(to, UnixNow()));
    if (!stream) co_return base::Fail(base::Wrap(stream.error(), "vmess"));
    auto conn = std::make_unique<VmessPacketConn>(std::move(*stream), std::move(session), to);
    if (!vmess_->packetaddr) co_return std::unique_ptr<net::PacketConn>(std::move(conn));
    co_return std::unique_ptr<net::PacketConn>(std::make_unique<PacketAddrConn>(std::move(conn)));
  }

 private:
  Services& services_;
  OutboundOptions options_;
  std::shared_ptr<const VmessOptions> vmess_;
};

base::Result<std::shared_ptr<const TypedOptions>> Decode(ObjectReader& reader, OutboundOptions&) {
  auto options = std::make_shared<VmessOptions>();
  WRENMOOR_ASSIGN_OR_RETURN(
      options->server,
      ReadServerOptions(reader, {.tls = true, .transport = true, .multiplex = true, .own_handshake = true}));
  WRENMOOR_ASSIGN_OR_RETURN(auto uuid, reader.Text("uuid"));
  auto parsed = base::ParseUUID(uuid);
  if (!parsed) return base::Fail(base::Errorf("%s.uuid: invalid UUID", reader.Path()));
  options->uuid = *parsed;
  WRENMOOR_ASSIGN_OR_RETURN(auto security, reader.Text("security", "auto"));
  auto& request = options->request;
  if (security == "auto" || security == "" || security == "aes-128-gcm") {
    request.security = vmess::Security::kAes128Gcm;
  } else if (security == "chacha20-poly1305") {
    request.security = vmess::Security::kChacha20Poly1305;
  } else if (security == "aes-128-cfb") {
    request.security = vmess::Security::kAes128Cfb;
  } else if (security == "none") {
    request.security = vmess::Security::kNone;
  } else if (security == "zero") {
    request.security = vmess::Security::kNone;
    request.chunk_stream = false;
  } else if (security == "aes-128-ctr") {
    if (options->server.missing.empty()) options->server.missing = "the security aes-128-ctr";
  } else {
    return base::Fail(base::Errorf("%s.security: unknown security %q", reader.Path(), security));
  }
  WRENMOOR_ASSIGN_OR_RETURN(auto alter_id, reader.Integer("alter_id"));
  if (alter_id < 0) return base::Fail(base::Errorf("%s.alter_id: negative", reader.Path()));
  if (alter_id > 0 && options->server.missing.empty()) options->server.missing = "the legacy header (alter_id above 0)";
  WRENMOOR_ASSIGN_OR_RETURN(request.global_padding, reader.Bool("global_padding"));
  if (request.security == vmess::Security::kNone) request.global_padding = false;
  WRENMOOR_ASSIGN_OR_RETURN(bool authenticated_length, reader.Bool("authenticated_length"));
  // The legacy security has no sealed lengths.
  request.authenticated_length = authenticated_length && request.security != vmess::Security::kAes128Cfb;
  WRENMOOR_ASSIGN_OR_RETURN(auto encoding, ReadPacketEncoding(reader));
  options->xudp = encoding == "xudp";
  options->packetaddr = encoding == "packetaddr";
  return std::shared_ptr<const TypedOptions>(std::move(options));
}

}  // namespace

void RegisterVmess(Registry& registry) {
  OutboundFactory factory;
  factory.decode = Decode;
  factory.create = [](Services& services,
                      const OutboundOptions& options) -> base::Result<std::shared_ptr<net::Outbound>> {
    auto typed = std::static_pointer_cast<const VmessOptions>(options.typed);
    if (auto err = CheckFeatures(typed->server, "vmess")) return base::Fail(err);
    return WithMultiplex(std::make_shared<Vmess>(services, options, typed), typed->server);
  };
  registry.RegisterOutbound("vmess", std::move(factory));
}

}  // namespace wrenmoor::proxy::engine::outbound
