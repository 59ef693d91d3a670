/*
 * Builds and parses small pieces of a VLESS stream that carries UDP. A datagram given to SendTo
 * leaves through udp_, and a background thread receives the replies on that same socket, has
 * frame_ wrap them and writes them to fd_.
 */
#include "proxy/engine/testing/vless_udp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/big_endian.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::engine::testing {

std::string LengthPrefixed(std::string_view data) {
  std::string out;
  base::PutUint16(out, static_cast<std::uint16_t>(data.size()));
  out.append(data);
  return out;
}

std::optional<std::string> ReadVlessHead(int fd, std::string_view uuid, bool& wrong_id) {
  wrong_id = false;
  char head[18];
  if (!RecvExactly(fd, head, sizeof head) || head[0] != 0) return std::nullopt;
  if (std::string_view(head + 1, 16) != uuid) {
    wrong_id = true;
    return std::nullopt;
  }
  // Unsigned, since a length byte above 127 could otherwise turn negative.
  std::string addons(static_cast<unsigned char>(head[17]), '\0');
  if (!RecvExactly(fd, addons.data(), addons.size())) return std::nullopt;
  return addons;
}

LoopbackDatagrams::LoopbackDatagrams(int fd, Frame frame)
    : fd_(fd), udp_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), frame_(std::move(frame)) {
  answers_ = std::thread([this] {
    char buffer[65536];
    while (!done_) {
      pollfd p{udp_, POLLIN, 0};
      // The 50 ms limit lets the loop look at done_ again when no datagram arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t size = sizeof from;
      ssize_t n = ::recvfrom(udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n < 0) continue;
      SendAll(fd_, frame_(ntohs(from.sin_port), std::string_view(buffer, static_cast<std::size_t>(n))));
    }
  });
}

LoopbackDatagrams::~LoopbackDatagrams() {
  // The flag must be set before the join, and udp_ closed only after it, as the thread still polls
  // that socket.
  done_ = true;
  answers_.join();
  ::close(udp_);
}

void LoopbackDatagrams::SendTo(std::uint16_t port, std::string_view payload) { SendToLoopback(udp_, port, payload); }

}  // namespace wrenmoor::proxy::engine::testing
