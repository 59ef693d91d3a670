// A relay child started the way a launch starts it, for tests that carry
// traffic through its SOCKS5 port to peers on loopback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/testing/temp_dir.h"
#include "browser/relay.h"
#include "browser/testing/kernel_process.h"

namespace wrenmoor::browser::testing {

class RelayChild {
 public:
  RelayChild();
  ~RelayChild();
  RelayChild(const RelayChild&) = delete;
  RelayChild& operator=(const RelayChild&) = delete;

  // Starts the built program in relay mode with the internal node URLs of
  // `upstreams` (first hop first) and the policy; the error when it did
  // not come up.
  base::Error Start(const std::vector<std::string>& upstreams, const std::optional<proxy::NetworkPolicy>& policy);
  // Starts a fake kernel on the profile for the relay to watch (before
  // Start): the relay then stays until Stop, where without a kernel it
  // ends by itself half a minute after it started.
  base::Error WatchKernel();
  std::uint16_t proxy_port() const { return static_cast<std::uint16_t>(record_.proxy_port); }
  int pid() const { return static_cast<int>(record_.pid); }
  void Stop();

 private:
  base::testing::TempDir temp_;
  KernelProcess kernel_;
  LarkspireRelayRecord record_;
  bool running_ = false;
};

// The settings of a fresh installation with the bootstrap server at
// `bootstrap` (an address on loopback) and the strategy.
proxy::NetworkPolicy SystemDnsPolicy(const std::string& bootstrap, const std::string& strategy);

}  // namespace wrenmoor::browser::testing
