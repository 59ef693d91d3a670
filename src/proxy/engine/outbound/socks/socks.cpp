// The "socks" outbound: SOCKS4, 4a and 5 (host names passed on to the
// server, user name and password, UDP ASSOCIATE).

#include <boost/asio/ip/address.hpp>

#include "base/sprintf.h"
#include "proxy/engine/net/prefixed.h"
#include "proxy/engine/net/reader.h"
#include "proxy/engine/net/socks_address.h"
#include "proxy/engine/net/tcp.h"
#include "proxy/engine/outbound/builtin.h"
#include "proxy/engine/services.h"

namespace wrenmoor::proxy::engine::outbound {
namespace {

namespace asio = boost::asio;
using net::Task;

struct SocksOptions : TypedOptions {
  std::string server;
  std::uint16_t server_port = 0;
  std::string version = "5";
  std::string username;
  std::string password;
  bool udp = true;
};

base::Error ReplyError(unsigned char code) { return base::Errorf("socks5: %s", net::SocksReplyText(code)); }

// The datagrams of a SOCKS5 UDP association; the control stream keeps it.
class SocksPacketConn final : public net::PacketConn {
 public:
  SocksPacketConn(std::shared_ptr<net::Stream> control, std::unique_ptr<net::PacketConn> relay_conn,
                  net::Destination relay)
      : control_(std::move(control)), conn_(std::move(relay_conn)), relay_(std::move(relay)) {}

  net::Executor GetExecutor() override { return conn_->GetExecutor(); }

  Task<net::IoResult> SendTo(asio::const_buffer payload, const net::Destination& to) override {
    std::string datagram =
        net::EncodeSocksDatagram(to, std::string_view(static_cast<const char*>(payload.data()), payload.size()));
    auto sent = co_await conn_->SendTo(asio::buffer(datagram), relay_);
    co_return net::IoResult{sent.ec, sent.ec ? 0 : payload.size()};
  }

  Task<net::IoResult> ReceiveFrom(asio::mutable_buffer payload, net::Destination& from) override {
    for (;;) {
      net::Destination sender;
      auto got = co_await conn_->ReceiveFrom(asio::buffer(buffer_), sender);
      if (got.ec) co_return net::IoResult{got.ec, 0};
      auto parsed = net::ParseSocksDatagram(std::string_view(buffer_.data(), got.bytes));
      if (!parsed) continue;
      from = parsed->first;
      std::size_t n = std::min(payload.size(), got.bytes - parsed->second);
      std::memcpy(payload.data(), buffer_.data() + parsed->second, n);
      co_return net::IoResult{{}, n};
    }
  }

  void Close() override {
    conn_->Close();
    control_->Close();
  }

 private:
  std::shared_ptr<net::Stream> control_;
  std::unique_ptr<net::PacketConn> conn_;
  net::Destination relay_;
  std::array<char, 65536> buffer_{};
};

class Socks final : public net::Outbound {
 public:
  Socks(Services& services, const OutboundOptions& options, std::shared_ptr<const SocksOptions> socks)
      : services_(services), options_(options), socks_(std::move(socks)) {}
  const std::string& Tag() const override { return options_.tag; }
  const std::string& Type() const override { return options_.type; }
  std::vector<std::string> Networks() const override {
    if (socks_->version == "5" && socks_->udp) return {"tcp", "udp"};
    return {"tcp"};
  }

  Task<base::Result<std::unique_ptr<net::Stream>>> Dial(net::Destination destination) override {
    auto server = co_await Connect();
    if (!server) co_return base::Fail(server.error());
    std::shared_ptr<net::Stream> stream(std::move(*server));
    net::Watchdog watchdog(services_.Executor(), ConnectTimeout(options_), [stream] { stream->Close(); });
    net::HandshakeReader reader(*stream);
    base::Error err;
    if (socks_->version == "5") {
      err = co_await Greet5(*stream, reader);
      if (!err) {
        auto bound = co_await Request5(*stream, reader, 0x01, destination);
        if (!bound) err = bound.error();
      }
    } else {
      err = co_await Connect4(*stream, reader, destination);
    }
    if (err) {
      stream->Close();
      co_return base::Fail(watchdog.Expired() ? base::Error::New("socks: handshake timed out") : err);
    }
    watchdog.Disarm();
    std::string rest = reader.TakeRest();
    if (rest.empty()) co_return std::unique_ptr<net::Stream>(std::make_unique<Shared>(stream));
    co_return std::unique_ptr<net::Stream>(std::make_unique<net::PrefixedStream>(stream, std::move(rest)));
  }

  Task<base::Result<std::unique_ptr<net::PacketConn>>> ListenPacket(net::Destination) override {
    if (socks_->version != "5" || !socks_->udp) co_return base::Fail(net::ErrUDPNotSupported);
    auto server = co_await Connect();
    if (!server) co_return base::Fail(server.error());
    std::shared_ptr<net::Stream> control(std::move(*server));
    net::Watchdog watchdog(services_.Executor(), ConnectTimeout(options_), [control] { control->Close(); });
    net::HandshakeReader reader(*control);
    auto err = co_await Greet5(*control, reader);
    if (err) {
      control->Close();
      co_return base::Fail(err);
    }
    net::Destination any{"0.0.0.0", 0};
    auto relay = co_await Request5(*control, reader, 0x03, any);
    if (!relay) {
      control->Close();
      co_return base::Fail(relay.error());
    }
    watchdog.Disarm();
    // A relay on the unspecified address is the server's own address.
    boost::system::error_code ec;
    auto relay_ip = asio::ip::make_address(relay->host, ec);
    if (!ec && relay_ip.is_unspecified()) relay->host = socks_->server;
    auto opened = co_await ListenPacketThrough(services_, options_.detour, options_.domain_resolver, *relay);
    if (!opened) {
      control->Close();
      co_return base::Fail(opened.error());
    }
    std::unique_ptr<net::PacketConn> conn = std::move(*opened);
    co_return std::unique_ptr<net::PacketConn>(std::make_unique<SocksPacketConn>(control, std::move(conn), *relay));
  }

 private:
  // A unique stream that shares the handshaken one.
  class Shared final : public net::Stream {
   public:
    explicit Shared(std::shared_ptr<net::Stream> inner) : inner_(std::move(inner)) {}
    net::Executor GetExecutor() override { return inner_->GetExecutor(); }
    Task<net::IoResult> ReadSome(asio::mutable_buffer b) override { co_return co_await inner_->ReadSome(b); }
    Task<net::IoResult> Write(asio::const_buffer b) override { co_return co_await inner_->Write(b); }
    Task<bool> ShutdownWrite() override { co_return co_await inner_->ShutdownWrite(); }
    void Close() override { inner_->Close(); }
    asio::ip::tcp::socket* PlainSocket() override { return inner_->PlainSocket(); }
    bool Moved(std::size_t read, std::size_t written) override { return inner_->Moved(read, written); }

   private:
    std::shared_ptr<net::Stream> inner_;
  };

  Task<base::Result<std::unique_ptr<net::Stream>>> Connect() {
    // Named arguments: GCC 12 destroys braced temporaries of a co_await twice.
    net::Destination server{socks_->server, socks_->server_port};
    co_return co_await DialThrough(services_, options_.detour, options_.domain_resolver, ConnectTimeout(options_),
                                   server, options_.tcp_fast_open);
  }

  Task<base::Error> Greet5(net::Stream& stream, net::HandshakeReader& reader) {
    bool with_user = !socks_->username.empty();
    std::string hello = with_user ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    if ((co_await stream.Write(asio::buffer(hello))).ec) co_return base::Error::New("socks5: write failed");
    auto choice = co_await reader.ReadExactly(2);
    if (!choice) co_return base::Wrap(choice.error(), "socks5");
    if ((*choice)[0] != 0x05) co_return base::Error::New("socks5: not a SOCKS5 server");
    auto method = static_cast<unsigned char>((*choice)[1]);
    if (method == 0x00) co_return base::kOk;
    if (method != 0x02 || !with_user) co_return base::Error::New("socks5: no acceptable authentication method");
    std::string auth("\x01", 1);
    auth.push_back(static_cast<char>(std::min<std::size_t>(socks_->username.size(), 255)));
    auth += socks_->username.substr(0, 255);
    auth.push_back(static_cast<char>(std::min<std::size_t>(socks_->password.size(), 255)));
    auth += socks_->password.substr(0, 255);
    if ((co_await stream.Write(asio::buffer(auth))).ec) co_return base::Error::New("socks5: write failed");
    auto status = co_await reader.ReadExactly(2);
    if (!status) co_return base::Wrap(status.error(), "socks5");
    if ((*status)[1] != 0x00) co_return base::Error::New("socks5: authentication failed");
    co_return base::kOk;
  }

  Task<base::Result<net::Destination>> Request5(net::Stream& stream, net::HandshakeReader& reader, char command,
                                                net::Destination destination) {
    std::string request("\x05", 1);
    request.push_back(command);
    request.push_back('\0');
    request += net::EncodeSocksAddress(destination);
    if ((co_await stream.Write(asio::buffer(request))).ec)
      co_return base::Fail(base::Error::New("socks5: write failed"));
    auto head = co_await reader.ReadExactly(3);
    if (!head) co_return base::Fail(base::Wrap(head.error(), "socks5"));
    if ((*head)[0] != 0x05) co_return base::Fail(base::Error::New("socks5: malformed reply"));
    auto code = static_cast<unsigned char>((*head)[1]);
    if (code != 0) co_return base::Fail(ReplyError(code));
    auto bound = co_await net::ReadSocksAddress(reader);
    if (!bound) co_return base::Fail(base::Wrap(bound.error(), "socks5"));
    co_return *bound;
  }

  Task<base::Error> Connect4(net::Stream& stream, net::HandshakeReader& reader, net::Destination destination) {
    std::string request("\x04\x01", 2);
    request.push_back(static_cast<char>(destination.port >> 8));
    request.push_back(static_cast<char>(destination.port & 0xff));
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(destination.host, ec);
    std::string host;
    if (ec && socks_->version == "4") {
      // SOCKS4 carries no names: resolve here.
      auto addresses = co_await services_.Lookup(destination.host, options_.domain_resolver);
      if (!addresses) co_return addresses.error();
      ip = asio::ip::address();
      bool found = false;
      for (const auto& a : *addresses) {
        if (a.is_v4()) {
          ip = a;
          found = true;
          break;
        }
      }
      if (!found) co_return base::Error::New("socks4: no IPv4 address");
      ec.clear();
    }
    if (!ec && !ip.is_v4()) co_return base::Error::New("socks4: IPv6 destinations are not supported");
    if (!ec) {
      for (auto b : ip.to_v4().to_bytes()) request.push_back(static_cast<char>(b));
    } else {
      request += std::string("\x00\x00\x00\x01", 4);
      host = destination.host;
    }
    request += socks_->username;
    request.push_back('\0');
    if (!host.empty()) {
      request += host;
      request.push_back('\0');
    }
    if ((co_await stream.Write(asio::buffer(request))).ec) co_return base::Error::New("socks4: write failed");
    auto reply = co_await reader.ReadExactly(8);
    if (!reply) co_return base::Wrap(reply.error(), "socks4");
    if ((*reply)[1] != 0x5a) co_return base::Error::New("socks4: request rejected");
    co_return base::kOk;
  }

  Services& services_;
  OutboundOptions options_;
  std::shared_ptr<const SocksOptions> socks_;
};

}  // namespace

void RegisterSocks(Registry& registry) {
  OutboundFactory factory;
  factory.decode = [](ObjectReader& reader, OutboundOptions&) -> base::Result<std::shared_ptr<const TypedOptions>> {
    auto options = std::make_shared<SocksOptions>();
    WRENMOOR_ASSIGN_OR_RETURN(options->server, reader.Text("server"));
    WRENMOOR_ASSIGN_OR_RETURN(options->server_port, reader.Port("server_port"));
    WRENMOOR_ASSIGN_OR_RETURN(options->version, reader.Text("version", "5"));
    WRENMOOR_ASSIGN_OR_RETURN(options->username, reader.Text("username"));
    WRENMOOR_ASSIGN_OR_RETURN(options->password, reader.Text("password"));
    WRENMOOR_ASSIGN_OR_RETURN(auto network, reader.Text("network"));
    if (reader.Has("udp_over_tcp")) {
      const Json* uot = reader.Raw("udp_over_tcp");
      bool enabled = uot->is_boolean() ? uot->get<bool>() : uot->is_object() && uot->value("enabled", false);
      if (enabled) return base::Fail(base::Errorf("%s.udp_over_tcp: not supported", reader.Path()));
    }
    if (options->version != "4" && options->version != "4a" && options->version != "5") {
      return base::Fail(base::Errorf("%s.version: unknown SOCKS version %q", reader.Path(), options->version));
    }
    if (network != "" && network != "tcp" && network != "udp") {
      return base::Fail(base::Errorf("%s.network: unknown network %q", reader.Path(), network));
    }
    options->udp = network != "tcp";
    if (options->server.empty() || options->server_port == 0) {
      return base::Fail(base::Errorf("%s: server and server_port are required", reader.Path()));
    }
    return std::shared_ptr<const TypedOptions>(std::move(options));
  };
  factory.create = [](Services& services,
                      const OutboundOptions& options) -> base::Result<std::shared_ptr<net::Outbound>> {
    auto typed = std::static_pointer_cast<const SocksOptions>(options.typed);
    return std::shared_ptr<net::Outbound>(std::make_shared<Socks>(services, options, typed));
  };
  registry.RegisterOutbound("socks", std::move(factory));
}

}  // namespace wrenmoor::proxy::engine::outbound
