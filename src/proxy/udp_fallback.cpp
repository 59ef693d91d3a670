#include "proxy/udp_fallback.h"

#include <memory>
#include <string>

#include "proxy/engine/blocking.h"
#include "proxy/engine/dns/transport.h"

namespace wrenmoor::proxy {

namespace dns = engine::dns;
using Clock = std::chrono::steady_clock;

constexpr Clock::duration kUdpAttempt = std::chrono::seconds(2);

Clock::duration UdpAttemptBudget(Clock::time_point deadline, Clock::time_point now) {
  if (deadline == dns::kNoDeadline) return kUdpAttempt;
  return std::min(kUdpAttempt, (deadline - now) / 2);
}

namespace {

class UdpFallbackTransport final : public dns::Transport {
 public:
  UdpFallbackTransport(std::shared_ptr<dns::Transport> udp, std::shared_ptr<dns::Transport> tcp)
      : udp_(std::move(udp)), tcp_(std::move(tcp)) {}

  const std::string& Type() const override { return udp_->Type(); }
  const std::string& Tag() const override { return udp_->Tag(); }
  base::Error Start() override {
    WRENMOOR_RETURN_IF_ERROR(udp_->Start());
    return tcp_->Start();
  }
  void Close() override {
    udp_->Close();
    tcp_->Close();
  }
  void Reset() override {
    udp_->Reset();
    tcp_->Reset();
  }

  // Each attempt sends its own copy of the query.
  engine::net::Task<base::Result<std::string>> Exchange(std::string query, dns::Deadline deadline) override {
    auto now = Clock::now();
    if (deadline != dns::kNoDeadline && now >= deadline) co_return base::Fail(engine::ErrDeadlineExceeded);
    dns::Deadline udp_deadline = now + UdpAttemptBudget(deadline, now);
    std::string udp_query = query;
    auto answer = co_await udp_->Exchange(std::move(udp_query), udp_deadline);
    if (answer) co_return answer;
    if (deadline != dns::kNoDeadline && Clock::now() >= deadline) co_return base::Fail(engine::ErrDeadlineExceeded);
    co_return co_await tcp_->Exchange(std::move(query), deadline);
  }

 private:
  std::shared_ptr<dns::Transport> udp_;
  std::shared_ptr<dns::Transport> tcp_;
};

base::Result<std::shared_ptr<dns::Transport>> NewUdpFallbackTransport(engine::Services& services,
                                                                      const engine::DnsServerOptions& options) {
  WRENMOOR_ASSIGN_OR_RETURN(auto udp, dns::NewUdpTransport(services, options));
  if (options.detour.empty()) return udp;
  auto tcp = dns::NewTcpTransport(services, options);
  if (!tcp) {
    udp->Close();
    return base::Fail(tcp.error());
  }
  return std::shared_ptr<dns::Transport>(std::make_shared<UdpFallbackTransport>(std::move(udp), std::move(*tcp)));
}

}  // namespace

void RegisterUdpFallbackTransport(engine::Registry& registry) {
  engine::DnsTransportFactory factory{registry.FindDnsTransport("udp")->decode, NewUdpFallbackTransport};
  registry.RegisterDnsTransport("udp", std::move(factory));
}

}  // namespace wrenmoor::proxy
