// One running instance of the proxy engine for one chain of nodes, and the
// loopback forwarder the relay runs.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "proxy/engine/blocking.h"
#include "proxy/engine/rule_set.h"
#include "proxy/network.h"
#include "proxy/node.h"

namespace wrenmoor::proxy {

struct TrafficStats {
  std::int64_t TotalRx = 0;  // bytes received by local clients since the start
  std::int64_t TotalTx = 0;  // bytes sent by local clients since the start
  std::int64_t RateRx = 0;   // bytes per second received, last sample
  std::int64_t RateTx = 0;   // bytes per second sent, last sample
};

class Runtime {
 public:
  // Builds the options document for the chain (first hop first), with a
  // loopback mixed inbound when `listen` is not empty and under the first
  // policy (null: none), and starts the engine.
  static base::Result<std::unique_ptr<Runtime>> New(std::span<const Node> nodes, std::string_view listen,
                                                    std::span<const NetworkPolicy* const> policies);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stops the engine and the sampler; later calls do nothing.
  void Close();

  // A stream to "host:port" through the whole chain, bypassing the router:
  // no DNS policy, no rules, not counted.
  base::Result<std::unique_ptr<engine::Connection>> DialContext(std::string_view network, std::string_view address,
                                                                engine::Deadline deadline = engine::kNoDeadline);
  // The same within the context: its deadline, and its cancellation, which
  // ends the call at once however long the chain's handshakes would take.
  base::Result<std::unique_ptr<engine::Connection>> DialContext(std::string_view network, std::string_view address,
                                                                const base::Context::Ptr& ctx);
  // A UDP association towards "host:port" through the whole chain.
  base::Result<std::unique_ptr<engine::PacketConnection>> ListenPacket(std::string_view address,
                                                                       engine::Deadline deadline = engine::kNoDeadline);
  base::Result<std::unique_ptr<engine::PacketConnection>> ListenPacket(std::string_view address,
                                                                       const base::Context::Ptr& ctx);
  bool SupportsUDP() const;
  TrafficStats Stats() const;

  // The inbound's "host:port" (IPv6 in brackets); empty without inbound.
  const std::string& Address() const;
  // The options document the engine was started with.
  const std::string& DocumentJSON() const;

  struct Impl;

 private:
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The relay's loopback SOCKS5 endpoint: a runtime for a chain read from
// internal node URLs.
class Forwarder {
 public:
  explicit Forwarder(std::unique_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}
  // "socks5://" followed by the inbound's address.
  std::string LocalURL() const;
  TrafficStats Stats() const { return runtime_->Stats(); }
  void Stop() { runtime_->Close(); }

 private:
  std::unique_ptr<Runtime> runtime_;
};

// A forwarder listening on `listen` (an explicit loopback IP with a port;
// no names) for the chain of internal node URLs, first hop first, under the
// first policy.
base::Result<std::unique_ptr<Forwarder>> NewForwarderChain(std::span<const std::string> urls, std::string_view listen,
                                                           std::span<const NetworkPolicy* const> policies);

// How runtimes load the local binary rule sets of the ad-block policy (by
// default the engine's own reader of binary rule-set files). Without one, a
// policy with ad-blocking fails at engine creation.
void SetRuleSetLoader(engine::RuleSetLoader loader);

// Starts a throw-away runtime for the node alone and closes it: the first
// error of validation, of the engine's reading of the outbounds or of its
// start.
base::Error ValidateConfiguration(const Node& node);

}  // namespace wrenmoor::proxy
