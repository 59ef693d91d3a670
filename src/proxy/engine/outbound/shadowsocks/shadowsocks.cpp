/*
 * Turns a configured server entry into an outbound that carries TCP streams and UDP datagrams
 * through a shadowsocks server. Decode checks the options once and leaves them in a const
 * ShadowsocksOptions, which the outbound and its packet connections share. For a stream, Open
 * stacks layers on the dialed connection (mux, then obfs, then the cipher) and sends the
 * destination first. UDP travels as separately sealed datagrams through ShadowsocksPacketConn or,
 * with udp_over_tcp, inside a stream from the same Open. Changing cipher state lives in the codecs
 * and the packet session, so connections do not disturb each other's.
 */
#include "proxy/engine/outbound/shadowsocks/shadowsocks.h"

#include <array>
#include <cstring>

#include "base/sprintf.h"
#include "proxy/engine/net/framed.h"
#include "proxy/engine/net/socks_address.h"
#include "proxy/engine/net/tcp.h"
#include "proxy/engine/outbound/server.h"
#include "proxy/engine/outbound/shadowsocks/cipher.h"
#include "proxy/engine/outbound/shadowsocks/cipher2022.h"
#include "proxy/engine/outbound/shadowsocks/plugin.h"
#include "proxy/engine/outbound/uot.h"
#include "proxy/engine/services.h"

namespace wrenmoor::proxy::engine::outbound {
namespace {

namespace asio = boost::asio;
using net::Task;
using shadowsocks::ChunkDecoder;
using shadowsocks::ChunkEncoder;
using shadowsocks::Method;

struct ShadowsocksOptions : TypedOptions {
  ServerOptions server;
  Method method;
  // Cipher key, not the password text: decoded by Key2022 for the 2022 methods, derived by
  // PasswordKey for the other encrypted ones, and left empty for a plain method.
  std::string key;
  shadowsocks::PluginOptions plugin;
  bool udp_over_tcp = false;
};

class StreamCodec final : public net::Codec {
 public:
  StreamCodec(const Method& method, const std::string& key) : encoder_(method, key), decoder_(method, key) {}
  void Encode(std::string_view plain, std::string& out) override { encoder_.Encode(plain, out); }
  bool Decode(std::string_view wire, std::string& plain) override { return decoder_.Feed(wire, plain); }

 private:
  ChunkEncoder encoder_;
  ChunkDecoder decoder_;
};

class StreamCodec2022 final : public net::Codec {
 public:
  // A 2022 server repeats the request's salt in its response header, so the decoder is given the
  // encoder's salt to tie the reply to this request.
  StreamCodec2022(const Method& method, const std::string& key)
      : encoder_(method, key), decoder_(method, key, encoder_.Salt()) {}
  void Encode(std::string_view plain, std::string& out) override { encoder_.Encode(plain, out); }
  bool Decode(std::string_view wire, std::string& plain) override { return decoder_.Feed(wire, plain); }

 private:
  // Must stay declared before decoder_: members are built in declaration order, and building
  // decoder_ reads encoder_.Salt().
  shadowsocks::Encoder2022 encoder_;
  shadowsocks::Decoder2022 decoder_;
};

// Each datagram sealed on its own, the destination in front of the payload.
class ShadowsocksPacketConn final : public net::PacketConn {
 public:
  ShadowsocksPacketConn(std::unique_ptr<net::PacketConn> conn, std::shared_ptr<const ShadowsocksOptions> options)
      : conn_(std::move(conn)), options_(std::move(options)) {
    // The 2022 methods number packets within a session, so one session object serves both
    // directions for the life of the connection. The older methods keep nothing between packets,
    // and session_ stays null for them.
    if (options_->method.edition2022) {
      session_ = std::make_unique<shadowsocks::PacketSession2022>(options_->method, options_->key);
    }
  }
  net::Executor GetExecutor() override { return conn_->GetExecutor(); }
  Task<net::IoResult> SendTo(asio::const_buffer payload, const net::Destination& to) override {
    // The sealed plaintext is the SOCKS address followed directly by the payload. An IPv4
    // destination takes 1 type byte, 4 address bytes and 2 port bytes, so the payload starts at
    // offset 7.
    std::string plain = net::EncodeSocksAddress(to);
    plain.append(static_cast<const char*>(payload.data()), payload.size());
    std::string packet =
        session_ ? session_->Seal(plain) : shadowsocks::SealPacket(options_->method, options_->key, plain);
    auto sent = co_await conn_->SendTo(asio::buffer(packet), options_->server.server);
    // Reports the caller's own byte count; sent.bytes would also count the address and the
    // cipher's overhead.
    co_return net::IoResult{sent.ec, sent.ec ? 0 : payload.size()};
  }
  Task<net::IoResult> ReceiveFrom(asio::mutable_buffer payload, net::Destination& from) override {
    // A packet that does not open or has no readable address is dropped and the wait goes on, so
    // one stray datagram cannot end the association. Errors of the underlying connection do end
    // the call.
    for (;;) {
      // The outer sender is ignored: what the caller gets in `from` is the address sealed inside
      // the packet.
      net::Destination sender;
      auto got = co_await conn_->ReceiveFrom(asio::buffer(buffer_), sender);
      if (got.ec) co_return net::IoResult{got.ec, 0};
      std::string_view packet(buffer_.data(), got.bytes);
      auto plain = session_ ? session_->Open(packet) : shadowsocks::OpenPacket(options_->method, options_->key, packet);
      if (!plain) continue;
      // The address as a SOCKS5 datagram header reads it.
      auto parsed = net::ParseSocksDatagram(std::string("\0\0\0", 3) + *plain);
      if (!parsed) continue;
      from = parsed->first;
      // The offset counts the three zero bytes put in front for the parser, so they come off
      // again. With an IPv4 source the parser says 3 + 7 = 10, and the payload begins at 7 in
      // *plain.
      std::size_t start = parsed->second - 3;
      // A payload larger than the caller's buffer is cut to fit and its tail is lost, as with a
      // datagram socket.
      std::size_t n = std::min(payload.size(), plain->size() - start);
      std::memcpy(payload.data(), plain->data() + start, n);
      co_return net::IoResult{{}, n};
    }
  }
  void Close() override { conn_->Close(); }

 private:
  std::unique_ptr<net::PacketConn> conn_;
  std::shared_ptr<const ShadowsocksOptions> options_;
  std::unique_ptr<shadowsocks::PacketSession2022> session_;
  // Large enough for any UDP datagram. The buffer is shared by successive calls and `packet`
  // points into it, so one ReceiveFrom must finish before the next starts.
  std::array<char, 65536> buffer_{};
};

class Shadowsocks final : public net::Outbound {
 public:
  Shadowsocks(Services& services, const OutboundOptions& options, std::shared_ptr<const ShadowsocksOptions> ss)
      : services_(services), options_(options), ss_(std::move(ss)) {}
  const std::string& Tag() const override { return options_.tag; }
  const std::string& Type() const override { return options_.type; }
  std::vector<std::string> Networks() const override {
    std::vector<std::string> networks;
    if (ss_->server.tcp) networks.emplace_back(net::kNetworkTCP);
    if (ss_->server.udp) networks.emplace_back(net::kNetworkUDP);
    return networks;
  }

  Task<base::Result<std::unique_ptr<net::Stream>>> Dial(net::Destination destination) override {
    if (!ss_->server.tcp) co_return base::Fail(NetworkRefusal("shadowsocks", net::kNetworkTCP));
    co_return co_await Open(destination);
  }

  Task<base::Result<std::unique_ptr<net::PacketConn>>> ListenPacket(net::Destination destination) override {
    if (!ss_->server.udp) co_return base::Fail(NetworkRefusal("shadowsocks", net::kNetworkUDP));
    if (ss_->udp_over_tcp) {
      // The stream is opened to the reserved UDP-over-TCP host name, and the real destination goes
      // to OpenUdpOverTcp. Calling Open rather than Dial skips the check for the tcp network,
      // which a UDP-only entry would fail.
      net::Destination magic{std::string(kUotMagicHost), 0};
      auto stream = co_await Open(magic);
      if (!stream) co_return base::Fail(stream.error());
      co_return co_await OpenUdpOverTcp(std::move(*stream), destination);
    }
    auto conn = co_await ListenPacketThrough(services_, options_.detour, options_.domain_resolver, ss_->server.server);
    if (!conn) co_return base::Fail(conn.error());
    co_return std::unique_ptr<net::PacketConn>(std::make_unique<ShadowsocksPacketConn>(std::move(*conn), ss_));
  }

 private:
  // Each layer wraps the one before, so written bytes meet the last one added first: the cipher,
  // then obfs, then mux, then the server connection. Reading runs the other way. Adding the cipher
  // any earlier would leave the outer layers' bytes encrypted and unreadable to the server's
  // plugin.
  Task<base::Result<std::unique_ptr<net::Stream>>> Open(net::Destination destination) {
    auto dialed = co_await DialServer(services_, options_, ss_->server, "");
    if (!dialed) co_return base::Fail(base::Wrap(dialed.error(), "shadowsocks"));
    std::shared_ptr<net::Stream> stream(std::move(*dialed));
    if (ss_->plugin.mux) {
      stream = std::make_shared<net::FramedStream>(stream, std::make_unique<shadowsocks::MuxCodec>());
    }
    if (ss_->plugin.obfs == "http") {
      stream = std::make_shared<net::FramedStream>(
          stream, std::make_unique<shadowsocks::HttpObfsCodec>(ss_->plugin.obfs_host, ss_->server.server.port));
    } else if (ss_->plugin.obfs == "tls") {
      stream = std::make_shared<net::FramedStream>(stream,
                                                   std::make_unique<shadowsocks::TlsObfsCodec>(ss_->plugin.obfs_host));
    }
    std::unique_ptr<net::Codec> codec;
    if (ss_->method.edition2022) {
      codec = std::make_unique<StreamCodec2022>(ss_->method, ss_->key);
    } else {
      codec = std::make_unique<StreamCodec>(ss_->method, ss_->key);
    }
    auto framed = std::make_unique<net::FramedStream>(stream, std::move(codec));
    // The destination goes out at once, so servers that speak first work.
    std::string address = net::EncodeSocksAddress(destination);
    // The address is the head of the encrypted stream, so it has to go through the cipher layer
    // before the caller can write anything.
    auto written = co_await framed->Write(asio::buffer(address));
    // A failed address write becomes a failed dial, so callers never receive a stream whose
    // destination was not sent.
    if (written.ec) {
      framed->Close();
      co_return base::Fail(base::Wrap(net::NetError("write", written.ec), "shadowsocks"));
    }
    co_return std::unique_ptr<net::Stream>(std::move(framed));
  }

  Services& services_;
  OutboundOptions options_;
  std::shared_ptr<const ShadowsocksOptions> ss_;
};

base::Result<std::shared_ptr<const TypedOptions>> Decode(ObjectReader& reader, OutboundOptions&) {
  auto options = std::make_shared<ShadowsocksOptions>();
  WRENMOOR_ASSIGN_OR_RETURN(options->server, ReadServerOptions(reader, {.multiplex = true}));
  WRENMOOR_ASSIGN_OR_RETURN(auto method_name, reader.Text("method"));
  WRENMOOR_ASSIGN_OR_RETURN(auto password, reader.Text("password"));
  auto method = shadowsocks::FindMethod(method_name);
  if (!method) return base::Fail(base::Errorf("%s.method: unknown method %q", reader.Path(), method_name));
  options->method = *method;
  // A 2022 password is itself the Base64 key and must decode to the method's size. A plain method
  // skips both branches, so an empty password is accepted there and a given one has no effect.
  if (method->edition2022) {
    auto key = shadowsocks::Key2022(*method, password);
    if (!key) return base::Fail(base::Wrap(key.error(), reader.Path() + ".password"));
    options->key = std::move(*key);
  } else if (!method->plain) {
    if (password.empty()) return base::Fail(base::Errorf("%s.password: required", reader.Path()));
    options->key = shadowsocks::PasswordKey(password, method->key_size);
  }
  WRENMOOR_ASSIGN_OR_RETURN(auto plugin, reader.Text("plugin"));
  WRENMOOR_ASSIGN_OR_RETURN(auto plugin_opts, reader.Text("plugin_opts"));
  if (!plugin.empty()) {
    // Runs after ReadServerOptions because v2ray-plugin writes its websocket and TLS settings into
    // options->server; the other order would overwrite them.
    auto read = shadowsocks::ReadPlugin(plugin, plugin_opts, options->server);
    if (!read) return base::Fail(base::Wrap(read.error(), reader.Path()));
    options->plugin = *read;
  }
  WRENMOOR_ASSIGN_OR_RETURN(options->udp_over_tcp, ReadUdpOverTcp(reader));
  return std::shared_ptr<const TypedOptions>(std::move(options));
}

}  // namespace

void RegisterShadowsocks(Registry& registry) {
  OutboundFactory factory;
  factory.decode = Decode;
  factory.create = [](Services& services,
                      const OutboundOptions& options) -> base::Result<std::shared_ptr<net::Outbound>> {
    // The cast holds because `decode` of this same factory makes a ShadowsocksOptions.
    auto typed = std::static_pointer_cast<const ShadowsocksOptions>(options.typed);
    if (auto err = CheckFeatures(typed->server, "shadowsocks")) return base::Fail(err);
    return WithMultiplex(std::make_shared<Shadowsocks>(services, options, typed), typed->server);
  };
  registry.RegisterOutbound("shadowsocks", std::move(factory));
}

}  // namespace wrenmoor::proxy::engine::outbound
