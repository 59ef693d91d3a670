#include "proxy/engine/testing/xudp_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/big_endian.h"
#include "proxy/engine/testing/vless_udp.h"

namespace wrenmoor::proxy::engine::testing {
namespace {

// The UDP address after the option byte of a New or Keep frame: network 2,
// port, address type 1 (only IPv4 is served here) and the address. The port,
// or 0 when it is something else.
std::uint16_t TargetPort(std::string_view rest) {
  if (rest.size() < 8 || rest[0] != 2 || rest[3] != 1) return 0;
  return base::Uint16At(rest, 1);
}

std::string KeepFrame(std::uint16_t from_port, std::string_view data) {
  std::string metadata{'\0', '\0', '\x02', '\x01', '\x02'};
  base::PutUint16(metadata, from_port);
  metadata += std::string("\x01\x7f\x00\x00\x01", 5);
  return LengthPrefixed(metadata) + LengthPrefixed(data);
}

}  // namespace

XudpServer::XudpServer(std::string uuid)
    : uuid_(std::move(uuid)), server_([this](int fd) {
        Serve(fd);
        ::close(fd);
      }) {}

void XudpServer::Serve(int fd) {
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  bool wrong_id = false;
  if (!ReadVlessHead(fd, uuid_, wrong_id)) {
    if (wrong_id) ++refused_;
    return;
  }
  char command = 0;
  if (!RecvExactly(fd, &command, 1) || command != 3) return;
  if (!SendAll(fd, std::string("\x00\x00", 2))) return;
  ServeXudpFrames(fd, sessions_, datagrams_);
}

void ServeXudpFrames(int fd, std::atomic<int>& sessions, std::atomic<int>& datagrams_relayed) {
  // Answers from any port go back on the stream, each naming its port.
  LoopbackDatagrams datagrams(fd, KeepFrame);
  bool opened = false;
  for (;;) {
    char length[2];
    if (!RecvExactly(fd, length, 2)) break;
    std::string metadata(base::Uint16At(std::string_view(length, 2), 0), '\0');
    if (metadata.size() < 4 || !RecvExactly(fd, metadata.data(), metadata.size())) break;
    char status = metadata[2];
    bool has_data = metadata[3] & 1;
    std::string data;
    if (has_data) {
      char size[2];
      if (!RecvExactly(fd, size, 2)) break;
      data.resize(base::Uint16At(std::string_view(size, 2), 0));
      if (!RecvExactly(fd, data.data(), data.size())) break;
    }
    if (status == 3) break;                           // End
    if (metadata[0] != 0 || metadata[1] != 0) break;  // XUDP is session 0 only
    if (status == 1) {
      if (opened) break;
      opened = true;
      ++sessions;
    } else if (status != 2 || !opened) {
      continue;
    }
    std::uint16_t to = TargetPort(std::string_view(metadata).substr(4));
    if (!has_data || to == 0) continue;
    ++datagrams_relayed;
    datagrams.SendTo(to, data);
  }
}

}  // namespace wrenmoor::proxy::engine::testing
