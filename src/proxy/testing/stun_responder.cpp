/*
 * Binds UDP sockets on two loopback addresses and answers STUN Binding requests on them from one
 * background thread. The constructor binds the four sockets and then starts the thread, which
 * polls them and replies according to the chosen behavior until the destructor sets the stop flag.
 * A socket's index encodes its place: index / 2 selects the address and index % 2 the port. The
 * sockets and ports need no lock, because they are set before the thread starts and closed after
 * it has ended.
 */
#include "proxy/testing/stun_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "proxy/stun.h"

namespace wrenmoor::proxy::testing {
namespace {

constexpr const char* kHosts[2] = {"127.0.0.1", "127.0.0.2"};

}  // namespace

int BindUdp(const char* host, std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &address.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // After a bind to port 0 only the kernel knows the number, so it is read back here. On the
  // failure path above, `port` keeps the caller's value.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

bool FreeUdpPortPair(std::uint16_t& first, std::uint16_t& second) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::uint16_t ports[2] = {0, 0};
    // The braces evaluate left to right, so the first two calls fill in the ports that the last
    // two then request on the second address. Holding all the sockets open together also keeps the
    // two ports different.
    int fds[4] = {BindUdp(kHosts[0], ports[0]), BindUdp(kHosts[0], ports[1]), BindUdp(kHosts[1], ports[0]),
                  BindUdp(kHosts[1], ports[1])};
    bool bound = true;
    for (int fd : fds) {
      bound = bound && fd >= 0;
      // The sockets are closed even on success, so another process may take a port before the
      // caller binds it.
      if (fd >= 0) ::close(fd);
    }
    if (bound) {
      first = ports[0];
      second = ports[1];
      return true;
    }
  }
  return false;
}

StunResponder::StunResponder(Behavior behavior) : behavior_(behavior) {
  // Both ports must also be free on the second address.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Releases what the previous attempt bound; in the first one all entries are still -1.
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    ports_[0] = ports_[1] = 0;
    fds_[0] = BindUdp(kHosts[0], ports_[0]);
    fds_[1] = BindUdp(kHosts[0], ports_[1]);
    fds_[2] = BindUdp(kHosts[1], ports_[0]);
    fds_[3] = BindUdp(kHosts[1], ports_[1]);
    if (fds_[0] >= 0 && fds_[1] >= 0 && fds_[2] >= 0 && fds_[3] >= 0) break;
  }
  if (fds_[2] < 0 || fds_[3] < 0) {
    std::fprintf(stderr, "stun responder: cannot bind its ports\n");
    std::abort();
  }
  thread_ = std::thread([this] { Serve(); });
}

StunResponder::~StunResponder() {
  stop_.store(true);
  // Joining comes before closing, as the thread still uses the sockets until it sees the flag,
  // which its 50 ms poll timeout lets it check regularly.
  thread_.join();
  for (int fd : fds_) ::close(fd);
}

std::string StunResponder::address() const { return std::string(kHosts[0]) + ":" + std::to_string(ports_[0]); }

void StunResponder::Serve() {
  while (!stop_.load()) {
    pollfd polls[4];
    for (int i = 0; i < 4; ++i) polls[i] = {fds_[i], POLLIN, 0};
    if (::poll(polls, 4, 50) <= 0) continue;
    for (int at = 0; at < 4; ++at) {
      if (!(polls[at].revents & POLLIN)) continue;
      char buffer[2048];
      sockaddr_in client{};
      socklen_t length = sizeof client;
      ssize_t n = ::recvfrom(fds_[at], buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&client), &length);
      if (n <= 0) continue;
      std::string_view datagram(buffer, static_cast<std::size_t>(n));
      auto request = stun::Parse(datagram);
      if (!request || request->type != stun::kBindingRequest) continue;
      std::uint8_t flags = 0;
      // CHANGE-REQUEST is the only attribute our requests carry.
      if (datagram.size() == 28 && static_cast<unsigned char>(datagram[21]) == stun::kAttrChangeRequest) {
        flags = static_cast<std::uint8_t>(datagram[27]);
      }
      int from = at;
      if (flags == (stun::kChangeIP | stun::kChangePort)) continue;
      if (flags == stun::kChangePort) {
        if (behavior_ != Behavior::kAddressRestricted) continue;
        // Flipping the low bit swaps the port and keeps the address: 0 and 1 trade places, as do 2
        // and 3.
        from = at ^ 1;
      }
      char host[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &client.sin_addr, host, sizeof host);
      engine::net::Destination mapped{host, ntohs(client.sin_port)};
      // With a client port of 50000, socket 0 reports 50000 and socket 2 reports 50002, as if the
      // NAT had made a new mapping per destination.
      if (behavior_ == Behavior::kSymmetric) mapped.port = static_cast<std::uint16_t>(mapped.port + at);
      engine::net::Destination other{kHosts[1], ports_[1]};
      // Names the socket the answer really leaves from, which differs from the receiving one after
      // a port change.
      engine::net::Destination origin{kHosts[from / 2], ports_[from % 2]};
      std::string answer = stun::BindingAnswer(stun::kBindingSuccess, request->id, mapped, other, origin);
      ::sendto(fds_[from], answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&client), length);
    }
  }
}

}  // namespace wrenmoor::proxy::testing
