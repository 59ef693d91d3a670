/*
 * Relays UDP datagrams carried over a VLESS stream to ports on the loopback host. Serve checks the
 * client's id and requires a UDP request for one reserved name, then answers and loops over
 * length-prefixed datagrams, each bearing its own destination. Replies return through the callback
 * given to LoopbackDatagrams, framed the same way.
 */
#include "proxy/engine/testing/packetaddr_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/big_endian.h"
#include "proxy/engine/testing/vless_udp.h"

namespace wrenmoor::proxy::engine::testing {
namespace {

constexpr std::string_view kReserved = "sp.packet-addr.v2fly.arpa";

}  // namespace

// Closing here covers every return in Serve, and comes after its local relay is destroyed.
PacketAddrServer::PacketAddrServer(std::string uuid)
    : uuid_(std::move(uuid)), server_([this](int fd) {
        Serve(fd);
        ::close(fd);
      }) {}

void PacketAddrServer::Serve(int fd) {
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  bool wrong_id = false;
  if (!ReadVlessHead(fd, uuid_, wrong_id)) {
    if (wrong_id) ++refused_;
    return;
  }
  char request[5];  // command, port, address type 2 (a name) and its length
  if (!RecvExactly(fd, request, sizeof request)) return;
  std::string name(static_cast<unsigned char>(request[4]), '\0');
  if (!RecvExactly(fd, name.data(), name.size())) return;
  if (request[0] != 2 || request[3] != 2 || name != kReserved) {
    ++refused_;
    return;
  }
  // Sent before the relay exists, so no reply can precede it.
  if (!SendAll(fd, std::string("\x00\x00", 2))) return;

  LoopbackDatagrams datagrams(fd, [](std::uint16_t from_port, std::string_view data) {
    std::string datagram("\x01\x7f\x00\x00\x01", 5);
    base::PutUint16(datagram, from_port);
    datagram.append(data);
    return LengthPrefixed(datagram);
  });
  for (;;) {
    char length[2];
    if (!RecvExactly(fd, length, 2)) break;
    std::string datagram(base::Uint16At(std::string_view(length, 2), 0), '\0');
    if (!RecvExactly(fd, datagram.data(), datagram.size())) break;
    // Address bytes by type; zero marks an empty datagram or unknown type. Type 1 needs at least 1
    // + 4 + 2 = 7 bytes, which leaves an empty payload.
    std::size_t address = datagram.empty() ? 0 : datagram[0] == 1 ? 4 : datagram[0] == 2 ? 16 : 0;
    if (address == 0 || datagram.size() < 1 + address + 2) break;
    std::uint16_t port = base::Uint16At(datagram, 1 + address);
    ++datagrams_;
    datagrams.SendTo(port, std::string_view(datagram).substr(1 + address + 2));
  }
}

}  // namespace wrenmoor::proxy::engine::testing
