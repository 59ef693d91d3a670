// Datagrams to one peer, straight out or through a detour.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "base/sprintf.h"
#include "proxy/engine/services.h"

namespace wrenmoor::proxy::engine {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using net::Task;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Plain datagrams from a local socket; the peer is resolved on the first
// send, which opens the socket. A receive before that waits for it.
class UdpTo final : public net::PacketConn {
 public:
  UdpTo(Services& services, DomainResolverOptions resolver)
      : services_(services),
        resolver_(std::move(resolver)),
        socket_(services.Executor()),
        opened_(services.Executor(), asio::steady_timer::time_point::max()) {}
  net::Executor GetExecutor() override { return socket_.get_executor(); }
  Task<net::IoResult> SendTo(asio::const_buffer payload, const net::Destination& to) override {
    if (!endpoint_) {
      auto addresses = co_await services_.Lookup(to.host, resolver_);
      if (!addresses || addresses->empty()) co_return net::IoResult{asio::error::host_not_found, 0};
      endpoint_ = udp::endpoint(addresses->front(), to.port);
      boost::system::error_code ec;
      socket_.open(endpoint_->protocol(), ec);
      opened_.cancel();
      if (ec) co_return net::IoResult{ec, 0};
    }
    auto [ec, n] = co_await socket_.async_send_to(payload, *endpoint_, kTuple);
    co_return net::IoResult{ec, n};
  }
  Task<net::IoResult> ReceiveFrom(asio::mutable_buffer payload, net::Destination& from) override {
    while (!socket_.is_open()) {
      if (closed_) co_return net::IoResult{asio::error::operation_aborted, 0};
      co_await opened_.async_wait(kTuple);
    }
    udp::endpoint sender;
    auto [ec, n] = co_await socket_.async_receive_from(payload, sender, kTuple);
    from = {sender.address().to_string(), sender.port()};
    co_return net::IoResult{ec, n};
  }
  void Close() override {
    closed_ = true;
    opened_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  Services& services_;
  DomainResolverOptions resolver_;
  udp::socket socket_;
  std::optional<udp::endpoint> endpoint_;
  asio::steady_timer opened_;
  bool closed_ = false;
};

}  // namespace

Task<base::Result<std::unique_ptr<net::PacketConn>>> ListenPacketThrough(Services& services, std::string detour,
                                                                         DomainResolverOptions resolver,
                                                                         net::Destination peer) {
  if (!detour.empty()) {
    net::Outbound* outbound = services.FindOutbound(detour);
    if (!outbound) co_return base::Fail(base::Errorf("detour %q not found", detour));
    co_return co_await outbound->ListenPacket(std::move(peer));
  }
  co_return std::unique_ptr<net::PacketConn>(std::make_unique<UdpTo>(services, std::move(resolver)));
}

}  // namespace wrenmoor::proxy::engine
