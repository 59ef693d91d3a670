// One engine instance: created from a read options document, started,
// asked for its outbounds, closed. All network work runs on the instance's
// own thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "proxy/engine/log.h"
#include "proxy/engine/net/stream.h"
#include "proxy/engine/options.h"
#include "proxy/engine/registry.h"
#include "proxy/engine/rule_set.h"
#include "proxy/engine/services.h"

namespace wrenmoor::proxy::engine {

// Told about every connection the router routes (those that entered through
// an inbound), before bytes flow; returns the stream to relay instead.
class ConnectionTracker {
 public:
  virtual ~ConnectionTracker() = default;
  virtual std::shared_ptr<net::Stream> RoutedConnection(std::shared_ptr<net::Stream> stream,
                                                        const InboundMetadata& metadata, std::string_view rule,
                                                        net::Outbound& outbound) = 0;
  virtual std::shared_ptr<net::PacketConn> RoutedPacketConnection(std::shared_ptr<net::PacketConn> conn,
                                                                  const InboundMetadata& metadata,
                                                                  std::string_view rule, net::Outbound& outbound) = 0;
};

class Engine {
 public:
  struct Parts;

  // Creates every inbound, outbound and DNS transport; opens no socket.
  // `log` may be null; `rule_sets` loads the route's rule sets (none:
  // documents with rule sets fail).
  static base::Result<std::unique_ptr<Engine>> Create(const Options& options, const Registry& registry, LogSink* log,
                                                      RuleSetLoader rule_sets = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Before Start only.
  void SetTracker(ConnectionTracker* tracker);
  // Starts the DNS transports and the inbounds.
  base::Error Start();
  // Stops everything and ends every connection; later calls do nothing.
  void Close();

  net::Outbound* FindOutbound(std::string_view tag);
  // The address the inbound with that tag listens on; empty when none.
  std::optional<net::Destination> InboundAddress(std::string_view tag);
  // Runs `work` on the engine's thread; false when the engine is closed (or
  // closes before `work` ends, which then never resumes).
  bool Spawn(std::function<net::Task<void>()> work);
  net::Executor GetExecutor();
  Services& GetServices();

 private:
  Engine();
  std::unique_ptr<Parts> parts_;
};

}  // namespace wrenmoor::proxy::engine
