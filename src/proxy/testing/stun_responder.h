// A scripted STUN server for the NAT classes coturn cannot show on
// loopback: four UDP sockets on 127.0.0.1 and 127.0.0.2 with a primary and
// an alternate port, answering the way a server behind each kind of NAT
// would.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace wrenmoor::proxy::testing {

// A UDP socket bound to host:port (0: a free port, written back to `port`);
// -1 when the address is taken.
int BindUdp(const char* host, std::uint16_t& port);

// Two UDP ports free on both 127.0.0.1 and 127.0.0.2 a moment ago.
bool FreeUdpPortPair(std::uint16_t& first, std::uint16_t& second);

class StunResponder {
 public:
  enum class Behavior {
    kAddressRestricted,  // answers a change of port, not of address
    kSymmetric,          // reports another mapped port for each of its addresses
  };
  explicit StunResponder(Behavior behavior);
  ~StunResponder();
  StunResponder(const StunResponder&) = delete;
  StunResponder& operator=(const StunResponder&) = delete;

  // "127.0.0.1:<primary port>"
  std::string address() const;

 private:
  void Serve();

  Behavior behavior_;
  int fds_[4] = {-1, -1, -1, -1};  // (IP1,P1) (IP1,P2) (IP2,P1) (IP2,P2)
  std::uint16_t ports_[2] = {0, 0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace wrenmoor::proxy::testing
