#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/sprintf.h"
#include "proxy/engine/net/tcp.h"
#include "proxy/engine/outbound/builtin.h"
#include "proxy/engine/services.h"

namespace wrenmoor::proxy::engine::outbound {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using net::Task;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Datagrams straight out of this machine; names are resolved per datagram.
// The socket is open from the start, so that a reader may wait on it
// before the first datagram goes out.
class DirectPacketConn final : public net::PacketConn {
 public:
  DirectPacketConn(Services& services, DomainResolverOptions resolver)
      : services_(services), resolver_(std::move(resolver)), socket_(services.Executor()) {}

  // A dual-stack socket where the system has IPv6, else an IPv4 one.
  boost::system::error_code Open() {
    boost::system::error_code ec;
    socket_.open(udp::v6(), ec);
    if (!ec) socket_.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      boost::system::error_code ignored;
      socket_.close(ignored);
      ec.clear();
      socket_.open(udp::v4(), ec);
    }
    return ec;
  }

  net::Executor GetExecutor() override { return socket_.get_executor(); }

  Task<net::IoResult> SendTo(asio::const_buffer payload, const net::Destination& to) override {
    auto addresses = co_await services_.Lookup(to.host, resolver_);
    if (!addresses || addresses->empty()) co_return net::IoResult{asio::error::host_not_found, 0};
    udp::endpoint endpoint(addresses->front(), to.port);
    boost::system::error_code ec;
    const bool v6_socket = socket_.local_endpoint(ec).protocol() == udp::v6();
    if (ec) co_return net::IoResult{ec, 0};
    if (v6_socket && endpoint.address().is_v4()) {
      endpoint = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, endpoint.address().to_v4()), to.port);
    } else if (!v6_socket && endpoint.address().is_v6()) {
      co_return net::IoResult{asio::error::address_family_not_supported, 0};
    }
    auto [send_ec, n] = co_await socket_.async_send_to(payload, endpoint, kTuple);
    co_return net::IoResult{send_ec, n};
  }

  Task<net::IoResult> ReceiveFrom(asio::mutable_buffer payload, net::Destination& from) override {
    udp::endpoint endpoint;
    auto [ec, n] = co_await socket_.async_receive_from(payload, endpoint, kTuple);
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    from = {address.to_string(), endpoint.port()};
    co_return net::IoResult{ec, n};
  }

  void Close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  Services& services_;
  DomainResolverOptions resolver_;
  udp::socket socket_;
};

class Direct final : public net::Outbound {
 public:
  Direct(Services& services, const OutboundOptions& options) : services_(services), options_(options) {}
  const std::string& Tag() const override { return options_.tag; }
  const std::string& Type() const override { return options_.type; }
  std::vector<std::string> Networks() const override { return {"tcp", "udp"}; }

  Task<base::Result<std::unique_ptr<net::Stream>>> Dial(net::Destination destination) override {
    co_return co_await DialThrough(services_, "", options_.domain_resolver, ConnectTimeout(options_),
                                   std::move(destination), options_.tcp_fast_open);
  }

  Task<base::Result<std::unique_ptr<net::PacketConn>>> ListenPacket(net::Destination) override {
    auto conn = std::make_unique<DirectPacketConn>(services_, options_.domain_resolver);
    if (auto ec = conn->Open()) co_return base::Fail(net::NetError("direct: udp", ec));
    co_return std::unique_ptr<net::PacketConn>(std::move(conn));
  }

 private:
  Services& services_;
  OutboundOptions options_;
};

}  // namespace

void RegisterDirect(Registry& registry) {
  OutboundFactory factory;
  factory.decode = [](ObjectReader& reader,
                      OutboundOptions& options) -> base::Result<std::shared_ptr<const TypedOptions>> {
    if (!options.detour.empty()) return base::Fail(base::Errorf("%s.detour: direct has no detour", reader.Path()));
    return std::shared_ptr<const TypedOptions>();
  };
  factory.create = [](Services& services,
                      const OutboundOptions& options) -> base::Result<std::shared_ptr<net::Outbound>> {
    return std::shared_ptr<net::Outbound>(std::make_shared<Direct>(services, options));
  };
  registry.RegisterOutbound("direct", std::move(factory));
}

}  // namespace wrenmoor::proxy::engine::outbound
