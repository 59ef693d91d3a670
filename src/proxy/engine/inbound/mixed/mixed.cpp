#include "proxy/engine/inbound/mixed/mixed.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/descriptors.h"
#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "proxy/engine/net/prefixed.h"
#include "proxy/engine/net/reader.h"
#include "proxy/engine/net/socket_owner.h"
#include "proxy/engine/net/socks_address.h"
#include "proxy/engine/net/tcp.h"
#include "proxy/engine/services.h"

namespace wrenmoor::proxy::engine::inbound {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using net::Task;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxHttpHead = 64 * 1024;
// A client that does not finish its handshake in this time is dropped.
constexpr std::chrono::seconds kHandshakeTimeout{30};
// How long the accept loop waits after running out of descriptors (the
// connection stays in the backlog and accept would fail again at once), and
// after any other failure.
constexpr std::chrono::milliseconds kNoDescriptorsPause{100};
constexpr std::chrono::milliseconds kAcceptFailedPause{10};

struct MixedOptions : TypedOptions {
  std::string listen;
  std::uint16_t listen_port = 0;
  // Only connections from sockets of this process's user are served.
  bool same_user_only = false;
};

// The client side of a SOCKS5 UDP association: datagrams from the client
// carry their destination in a SOCKS header.
class SocksUdpAssociation final : public net::PacketConn {
 public:
  SocksUdpAssociation(udp::socket socket, asio::ip::address client_ip)
      : socket_(std::move(socket)), client_ip_(client_ip) {}
  net::Executor GetExecutor() override { return socket_.get_executor(); }

  Task<net::IoResult> ReceiveFrom(asio::mutable_buffer payload, net::Destination& to) override {
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer_), from, kTuple);
      if (ec) co_return net::IoResult{ec, 0};
      // Only the client that asked for the association may use it.
      if (from.address() != client_ip_) continue;
      if (client_ && from != *client_) continue;
      auto parsed = net::ParseSocksDatagram(std::string_view(buffer_.data(), n));
      if (!parsed) continue;
      client_ = from;
      to = parsed->first;
      std::size_t size = std::min(payload.size(), n - parsed->second);
      std::memcpy(payload.data(), buffer_.data() + parsed->second, size);
      co_return net::IoResult{{}, size};
    }
  }

  Task<net::IoResult> SendTo(asio::const_buffer payload, const net::Destination& from) override {
    if (!client_) co_return net::IoResult{asio::error::not_connected, 0};
    std::string datagram =
        net::EncodeSocksDatagram(from, std::string_view(static_cast<const char*>(payload.data()), payload.size()));
    auto [ec, n] = co_await socket_.async_send_to(asio::buffer(datagram), *client_, kTuple);
    co_return net::IoResult{ec, ec ? 0 : payload.size()};
  }

  void Close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  udp::socket socket_;
  asio::ip::address client_ip_;
  std::optional<udp::endpoint> client_;
  std::array<char, 65536> buffer_{};
};

class MixedInbound final : public Inbound, public std::enable_shared_from_this<MixedInbound> {
 public:
  MixedInbound(Services& services, std::string tag, const MixedOptions& options)
      : services_(services), tag_(std::move(tag)), options_(options), acceptor_(services.Executor()) {}

  const std::string& Tag() const override { return tag_; }

  base::Error Start() override {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(options_.listen.empty() ? "127.0.0.1" : options_.listen, ec);
    if (ec) return base::Errorf("listen: invalid address %q", options_.listen);
    tcp::endpoint endpoint(address, options_.listen_port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return net::NetError(
          base::Sprintf("listen tcp %s", net::Destination{address.to_string(), options_.listen_port}.ToString()), ec);
    listening_ = acceptor_.local_endpoint(ec);
    local_ = {listening_.address().to_string(), listening_.port()};
    asio::co_spawn(services_.Executor(), Accept(shared_from_this()), asio::detached);
    return base::kOk;
  }

  void Close() override {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  net::Destination LocalAddress() const override { return local_; }

 private:
  static Task<void> Accept(std::shared_ptr<MixedInbound> self) {
    for (;;) {
      tcp::endpoint peer;
      auto [ec, socket] = co_await self->acceptor_.async_accept(peer, kTuple);
      if (ec) {
        if (!self->acceptor_.is_open()) co_return;
        const bool short_of_descriptors = base::OutOfDescriptors(ec.value());
        if (short_of_descriptors && !std::exchange(self->out_of_descriptors_, true)) {
          self->services_.Log(LogLevel::kError,
                              base::Sprintf("inbound/mixed[%s]: cannot accept a connection, no file descriptor is "
                                            "free (%s); accepting again once one is",
                                            self->tag_, ec.message()));
        }
        asio::steady_timer pause(self->services_.Executor(),
                                 short_of_descriptors ? kNoDescriptorsPause : kAcceptFailedPause);
        co_await pause.async_wait(kTuple);
        continue;
      }
      if (std::exchange(self->out_of_descriptors_, false)) {
        self->services_.Log(LogLevel::kInfo,
                            base::Sprintf("inbound/mixed[%s]: accepting connections again", self->tag_));
      }
      if (self->options_.same_user_only && !self->FromSameUser(socket, peer)) {
        self->services_.Log(LogLevel::kWarn, base::Sprintf("inbound/mixed[%s]: closed a connection from another user "
                                                           "(%d so far)",
                                                           self->tag_, ++self->refused_));
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      asio::co_spawn(self->services_.Executor(), Serve(self, std::move(socket), peer), asio::detached);
    }
  }

  // `peer` as accept(2) gave it. A connection to a listener bound to one
  // address arrives at that address, so only a wildcard one asks the socket.
  bool FromSameUser(const tcp::socket& socket, const tcp::endpoint& peer) const {
    tcp::endpoint local = listening_;
    if (local.address().is_unspecified()) {
      boost::system::error_code ec;
      local = socket.local_endpoint(ec);
      if (ec) return false;
    }
    const auto owner = net::PeerSocketOwner(local, peer);
    return owner && *owner == user_;
  }

  static Task<void> Serve(std::shared_ptr<MixedInbound> self, tcp::socket socket, tcp::endpoint peer) {
    auto stream = std::make_shared<net::TcpStream>(std::move(socket), self->listening_.protocol());
    InboundMetadata metadata;
    metadata.inbound = self->tag_;
    metadata.network = "tcp";
    metadata.source = {peer.address().to_string(), peer.port()};
    auto watchdog =
        std::make_unique<net::Watchdog>(self->services_.Executor(), kHandshakeTimeout, [stream] { stream->Close(); });
    net::HandshakeReader reader(*stream);
    auto first = co_await reader.ReadExactly(1);
    if (!first) {
      stream->Close();
      co_return;
    }
    auto version = static_cast<unsigned char>((*first)[0]);
    if (version == 0x05) {
      co_await self->Socks5(stream, reader, std::move(metadata), std::move(watchdog));
    } else if (version == 0x04) {
      co_await self->Socks4(stream, reader, std::move(metadata), std::move(watchdog));
    } else {
      co_await self->Http(stream, reader, *first, std::move(metadata), std::move(watchdog));
    }
  }

  static std::shared_ptr<net::Stream> WithRest(std::shared_ptr<net::Stream> stream, net::HandshakeReader& reader) {
    std::string rest = reader.TakeRest();
    if (rest.empty()) return stream;
    return std::make_shared<net::PrefixedStream>(std::move(stream), std::move(rest));
  }

  static char SocksReplyCode(const base::Error& err) {
    if (!err) return 0x00;
    const std::string& text = err.message();
    if (text.find("rejected") != std::string::npos) return 0x02;
    if (text.find("refused") != std::string::npos) return 0x05;
    if (text.find("unreachable") != std::string::npos || text.find("lookup") != std::string::npos) return 0x04;
    return 0x01;
  }

  Task<void> Socks5(std::shared_ptr<net::TcpStream> stream, net::HandshakeReader& reader, InboundMetadata metadata,
                    std::unique_ptr<net::Watchdog> watchdog) {
    auto count = co_await reader.ReadByte();
    if (!count) co_return stream->Close();
    auto methods = co_await reader.ReadExactly(*count);
    if (!methods) co_return stream->Close();
    if (methods->find('\0') == std::string::npos) {
      co_await stream->Write(asio::buffer("\x05\xff", 2));
      co_return stream->Close();
    }
    if ((co_await stream->Write(asio::buffer("\x05\x00", 2))).ec) co_return stream->Close();
    auto head = co_await reader.ReadExactly(3);
    if (!head || (*head)[0] != 0x05) co_return stream->Close();
    auto destination = co_await net::ReadSocksAddress(reader);
    if (!destination) co_return stream->Close();
    char command = (*head)[1];
    if (command == 0x01) {
      watchdog.reset();
      metadata.destination = *destination;
      auto client = WithRest(stream, reader);
      DialReply answer = [stream](const base::Error& err) -> Task<bool> {
        std::string reply{"\x05", 1};
        reply.push_back(SocksReplyCode(err));
        reply += std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
        auto written = co_await stream->Write(asio::buffer(reply));
        co_return !written.ec && !err;
      };
      co_await services_.RouteConnection(client, std::move(metadata), std::move(answer));
      co_return;
    }
    if (command == 0x03) {
      watchdog.reset();
      co_await UdpAssociate(stream, reader, std::move(metadata));
      co_return;
    }
    co_await stream->Write(asio::buffer(std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10)));
    stream->Close();
  }

  Task<void> UdpAssociate(std::shared_ptr<net::TcpStream> stream, net::HandshakeReader& reader,
                          InboundMetadata metadata) {
    boost::system::error_code ec;
    auto local = stream->Socket().local_endpoint(ec);
    auto peer = stream->Socket().remote_endpoint(ec);
    udp::socket socket(services_.Executor());
    if (!ec) socket.open(local.protocol() == tcp::v4() ? udp::v4() : udp::v6(), ec);
    if (!ec) socket.bind(udp::endpoint(local.address(), 0), ec);
    if (ec) {
      co_await stream->Write(asio::buffer(std::string("\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10)));
      co_return stream->Close();
    }
    auto bound = socket.local_endpoint(ec);
    std::string reply("\x05\x00\x00", 3);
    reply += net::EncodeSocksAddress({bound.address().to_string(), bound.port()});
    if ((co_await stream->Write(asio::buffer(reply))).ec) co_return stream->Close();
    auto association = std::make_shared<SocksUdpAssociation>(std::move(socket), peer.address());
    metadata.network = "udp";
    asio::co_spawn(services_.Executor(), services_.RoutePacketConnection(association, metadata), asio::detached);
    // The association lives as long as its control connection.
    reader.TakeRest();
    char sink[512];
    for (;;) {
      auto read = co_await stream->ReadSome(asio::buffer(sink));
      if (read.ec) break;
    }
    association->Close();
    stream->Close();
  }

  Task<void> Socks4(std::shared_ptr<net::TcpStream> stream, net::HandshakeReader& reader, InboundMetadata metadata,
                    std::unique_ptr<net::Watchdog> watchdog) {
    auto head = co_await reader.ReadExactly(7);
    if (!head) co_return stream->Close();
    auto user = co_await reader.ReadUntil(std::string_view("\0", 1), 512);
    if (!user) co_return stream->Close();
    const std::string& h = *head;
    auto port = static_cast<std::uint16_t>((static_cast<unsigned char>(h[1]) << 8) | static_cast<unsigned char>(h[2]));
    net::Destination destination{
        base::Sprintf("%d.%d.%d.%d", static_cast<unsigned char>(h[3]), static_cast<unsigned char>(h[4]),
                      static_cast<unsigned char>(h[5]), static_cast<unsigned char>(h[6])),
        port};
    if (h[3] == 0 && h[4] == 0 && h[5] == 0 && h[6] != 0) {  // 4a: the host name follows
      auto host = co_await reader.ReadUntil(std::string_view("\0", 1), 512);
      if (!host) co_return stream->Close();
      destination.host = host->substr(0, host->size() - 1);
    }
    if (h[0] != 0x01) {
      co_await stream->Write(asio::buffer(std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8)));
      co_return stream->Close();
    }
    watchdog.reset();
    metadata.destination = destination;
    auto client = WithRest(stream, reader);
    DialReply answer = [stream](const base::Error& err) -> Task<bool> {
      std::string reply("\x00\x5a\x00\x00\x00\x00\x00\x00", 8);
      if (err) reply[1] = 0x5b;
      auto written = co_await stream->Write(asio::buffer(reply));
      co_return !written.ec && !err;
    };
    co_await services_.RouteConnection(client, std::move(metadata), std::move(answer));
  }

  Task<void> Http(std::shared_ptr<net::TcpStream> stream, net::HandshakeReader& reader, std::string first,
                  InboundMetadata metadata, std::unique_ptr<net::Watchdog> watchdog) {
    auto rest = co_await reader.ReadUntil("\r\n\r\n", kMaxHttpHead);
    if (!rest) {
      co_await stream->Write(asio::buffer(std::string_view("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n")));
      co_return stream->Close();
    }
    std::string head = first + *rest;
    auto line_end = head.find("\r\n");
    std::string_view line(head.data(), line_end);
    auto parts = base::Split(line, " ");
    if (parts.size() != 3 || parts[2].substr(0, 5) != "HTTP/") {
      co_await stream->Write(asio::buffer(std::string_view("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n")));
      co_return stream->Close();
    }
    const std::string& method = parts[0];
    const std::string& target = parts[1];
    if (method == "CONNECT") {
      auto destination = net::ParseDestination(target);
      if (!destination || destination->host.empty()) {
        co_await stream->Write(asio::buffer(std::string_view("HTTP/1.1 400 Bad Request\r\n\r\n")));
        co_return stream->Close();
      }
      watchdog.reset();
      metadata.destination = *destination;
      auto client = WithRest(stream, reader);
      DialReply answer = [stream](const base::Error& err) -> Task<bool> {
        std::string_view reply = err ? "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n"
                                     : "HTTP/1.1 200 Connection established\r\n\r\n";
        auto written = co_await stream->Write(asio::buffer(reply));
        co_return !written.ec && !err;
      };
      co_await services_.RouteConnection(client, std::move(metadata), std::move(answer));
      co_return;
    }
    // Plain proxying: "GET http://host[:port]/path HTTP/1.1".
    std::string_view url(target);
    if (!base::EqualFold(url.substr(0, 7), "http://")) {
      co_await stream->Write(asio::buffer(std::string_view("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n")));
      co_return stream->Close();
    }
    url.remove_prefix(7);
    auto slash = url.find_first_of("/?");
    std::string_view authority = url.substr(0, slash);
    std::string path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    if (!path.empty() && path[0] == '?') path = "/" + path;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    bool has_port = !authority.empty() && authority.back() != ']' && authority.find(':') != std::string_view::npos &&
                    authority.find(':') == authority.rfind(':');
    if (!authority.empty() && authority.front() == '[') has_port = authority.back() != ']';
    auto destination = net::ParseDestination(has_port ? std::string(authority) : std::string(authority) + ":80");
    if (!destination || destination->host.empty()) {
      co_await stream->Write(asio::buffer(std::string_view("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n")));
      co_return stream->Close();
    }
    std::string rewritten = method + " " + path + " " + parts[2] + "\r\n";
    std::size_t at = line_end + 2;
    while (at < head.size()) {
      auto end = head.find("\r\n", at);
      std::string_view header(head.data() + at, end - at);
      at = end + 2;
      if (header.empty()) break;
      auto colon = header.find(':');
      std::string_view name = header.substr(0, colon);
      if (base::EqualFold(name, "proxy-connection") || base::EqualFold(name, "proxy-authorization")) continue;
      rewritten.append(header);
      rewritten += "\r\n";
    }
    rewritten += "\r\n";
    watchdog.reset();
    metadata.destination = *destination;
    std::shared_ptr<net::Stream> client = std::make_shared<net::PrefixedStream>(stream, rewritten + reader.TakeRest());
    DialReply answer = [stream](const base::Error& err) -> Task<bool> {
      if (!err) co_return true;
      co_await stream->Write(asio::buffer(std::string_view("HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n")));
      co_return false;
    };
    co_await services_.RouteConnection(client, std::move(metadata), std::move(answer));
  }

  Services& services_;
  std::string tag_;
  MixedOptions options_;
  std::uint64_t refused_ = 0;
  bool out_of_descriptors_ = false;
  const uid_t user_ = ::geteuid();
  tcp::acceptor acceptor_;
  tcp::endpoint listening_;
  net::Destination local_;
};

}  // namespace

void RegisterMixed(Registry& registry) {
  InboundFactory factory;
  factory.decode = [](ObjectReader& reader, InboundOptions&) -> base::Result<std::shared_ptr<const TypedOptions>> {
    auto options = std::make_shared<MixedOptions>();
    WRENMOOR_ASSIGN_OR_RETURN(options->listen, reader.Text("listen", "127.0.0.1"));
    WRENMOOR_ASSIGN_OR_RETURN(options->listen_port, reader.Port("listen_port"));
    WRENMOOR_ASSIGN_OR_RETURN(options->same_user_only, reader.Bool("same_user_only"));
    boost::system::error_code ec;
    auto address = asio::ip::make_address(options->listen, ec);
    if (ec) return base::Fail(base::Errorf("%s.listen: not an IP address", reader.Path()));
    // Clients need no authentication, so only this machine may connect.
    if (!address.is_loopback()) return base::Fail(base::Errorf("%s.listen: not a loopback address", reader.Path()));
    return std::shared_ptr<const TypedOptions>(std::move(options));
  };
  factory.create = [](Services& services, const InboundOptions& options) -> base::Result<std::shared_ptr<Inbound>> {
    auto typed = std::static_pointer_cast<const MixedOptions>(options.typed);
    return std::shared_ptr<Inbound>(std::make_shared<MixedInbound>(services, options.tag, *typed));
  };
  registry.RegisterInbound("mixed", std::move(factory));
}

}  // namespace wrenmoor::proxy::engine::inbound
