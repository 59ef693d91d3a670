/*
 * Wraps a UDP and a TCP DNS transport as one, asking over TCP when the UDP exchange fails.
 * Registration swaps the factory behind "udp"; that factory builds the pair only for servers with
 * a detour and otherwise returns the UDP transport itself. Exchange does the work, and
 * ExchangeAsync runs it as a coroutine for callers that want a callback.
 */
#include "proxy/udp_fallback.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>
#include <string>

#include "proxy/engine/blocking.h"
#include "proxy/engine/dns/transport.h"
#include "proxy/engine/services.h"

namespace wrenmoor::proxy {

namespace dns = engine::dns;
using Clock = std::chrono::steady_clock;

constexpr Clock::duration kUdpAttempt = std::chrono::seconds(2);

Clock::duration UdpAttemptBudget(Clock::time_point deadline, Clock::time_point now) {
  if (deadline == dns::kNoDeadline) return kUdpAttempt;
  // With 10 s left the attempt gets 2 s, with 3 s left 1.5 s, so at least half the time remains
  // for TCP. A deadline already past would give a negative budget; Exchange rules that out first.
  return std::min(kUdpAttempt, (deadline - now) / 2);
}

UdpFallbackTransport::UdpFallbackTransport(engine::net::Executor executor, std::shared_ptr<dns::Transport> udp,
                                           std::shared_ptr<dns::Transport> tcp)
    : executor_(std::move(executor)), udp_(std::move(udp)), tcp_(std::move(tcp)) {}

base::Error UdpFallbackTransport::Start() {
  WRENMOOR_RETURN_IF_ERROR(udp_->Start());
  return tcp_->Start();
}

void UdpFallbackTransport::Close() {
  udp_->Close();
  tcp_->Close();
}

void UdpFallbackTransport::Reset() {
  udp_->Reset();
  tcp_->Reset();
}

// Each attempt sends its own copy of the query.
engine::net::Task<base::Result<std::string>> UdpFallbackTransport::Exchange(std::string query, dns::Deadline deadline) {
  auto now = Clock::now();
  if (deadline != dns::kNoDeadline && now >= deadline) co_return base::Fail(engine::ErrDeadlineExceeded);
  dns::Deadline udp_deadline = now + UdpAttemptBudget(deadline, now);
  // The original must survive the UDP attempt, since the TCP one below moves it.
  std::string udp_query = query;
  auto answer = co_await udp_->Exchange(std::move(udp_query), udp_deadline);
  // Any UDP error leads on to TCP, not just a timeout.
  if (answer) co_return answer;
  if (deadline != dns::kNoDeadline && Clock::now() >= deadline) co_return base::Fail(engine::ErrDeadlineExceeded);
  // TCP gets the caller's own deadline: of 6 s, a UDP attempt that used up its 2 s leaves 4 s.
  co_return co_await tcp_->Exchange(std::move(query), deadline);
}

void UdpFallbackTransport::ExchangeAsync(std::string_view query, dns::Deadline deadline,
                                         std::function<void(base::Result<std::string>)> done) {
  boost::asio::co_spawn(
      executor_,
      [self = shared_from_this(), copy = std::string(query), deadline,
       done = std::move(done)]() mutable -> engine::net::Task<void> {
        auto answer = co_await self->Exchange(std::move(copy), deadline);
        done(std::move(answer));
      },
      boost::asio::detached);
}

namespace {

base::Result<std::shared_ptr<dns::Transport>> NewUdpFallbackTransport(engine::Services& services,
                                                                      const engine::DnsServerOptions& options) {
  WRENMOOR_ASSIGN_OR_RETURN(auto udp, dns::NewUdpTransport(services, options));
  if (options.detour.empty()) return udp;
  auto tcp = dns::NewTcpTransport(services, options);
  if (!tcp) {
    // The UDP transport already exists here and would not reach the caller, so it is closed before
    // the error is returned.
    udp->Close();
    return base::Fail(tcp.error());
  }
  return std::shared_ptr<dns::Transport>(
      std::make_shared<UdpFallbackTransport>(services.Executor(), std::move(udp), std::move(*tcp)));
}

}  // namespace

void RegisterUdpFallbackTransport(engine::Registry& registry) {
  // A "udp" transport must already be registered, as its decode function is reused. The new
  // factory calls the engine's constructors directly rather than through the registry, so
  // replacing the entry can't make it call itself.
  engine::DnsTransportFactory factory{registry.FindDnsTransport("udp")->decode, NewUdpFallbackTransport};
  registry.RegisterDnsTransport("udp", std::move(factory));
}

}  // namespace wrenmoor::proxy
