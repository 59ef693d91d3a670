// A scripted STUN server for the NAT diagnostic tests: four UDP sockets on
// 127.0.0.1 and 127.0.0.2 with a primary and an alternate port, answering
// the way a server behind (or in front of) each kind of NAT would.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace wrenmoor::proxy::testing {

class StunResponder {
 public:
  enum class Behavior {
    kFullCone,           // answers every change request
    kAddressRestricted,  // answers a change of port, not of address
    kPortRestricted,     // answers no change request
    kSymmetric,          // reports another mapped port for each of its addresses
    kNoOtherAddress,     // a plain server without OTHER-ADDRESS
    kRefuse,             // answers with a Binding error
    kSilent,             // answers nothing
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
