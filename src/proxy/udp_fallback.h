// The "udp" DNS transport of our runtimes: a query to a server reached
// through the proxy chain that gets no answer over UDP within its budget is
// asked again over TCP, since many proxies drop or refuse UDP.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/engine/dns/transport.h"
#include "proxy/engine/registry.h"

namespace wrenmoor::proxy {

// How long the UDP attempt of one exchange may take: 2 s, or half the time
// left until the deadline when that is less (time_point::max(): none).
std::chrono::steady_clock::duration UdpAttemptBudget(std::chrono::steady_clock::time_point deadline,
                                                     std::chrono::steady_clock::time_point now);

// The transport given to servers reached through the chain.
class UdpFallbackTransport final : public engine::dns::Transport,
                                   public std::enable_shared_from_this<UdpFallbackTransport> {
 public:
  UdpFallbackTransport(engine::net::Executor executor, std::shared_ptr<engine::dns::Transport> udp,
                       std::shared_ptr<engine::dns::Transport> tcp);

  const std::string& Type() const override { return udp_->Type(); }
  const std::string& Tag() const override { return udp_->Tag(); }
  base::Error Start() override;
  void Close() override;
  void Reset() override;
  // Over UDP within its budget, then over TCP with the time left.
  engine::net::Task<base::Result<std::string>> Exchange(std::string query, engine::dns::Deadline deadline) override;
  // Runs Exchange with a copy of the query on the engine's executor and
  // hands `done` the answer or the error there.
  void ExchangeAsync(std::string_view query, engine::dns::Deadline deadline,
                     std::function<void(base::Result<std::string>)> done);

 private:
  engine::net::Executor executor_;
  std::shared_ptr<engine::dns::Transport> udp_;
  std::shared_ptr<engine::dns::Transport> tcp_;
};

// Replaces the registry's "udp" transport: servers with a detour get the TCP
// fallback, the others keep the plain UDP transport.
void RegisterUdpFallbackTransport(engine::Registry& registry);

}  // namespace wrenmoor::proxy
