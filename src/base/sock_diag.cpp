#include "base/sock_diag.h"

#include <cstring>

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "base/files.h"
#endif

namespace wrenmoor::base {

#if defined(__linux__)
namespace {

void PutEnd(const TcpSocketEnd& end, __be16& port, __be32 (&address)[4]) {
  port = htons(end.port);
  std::memcpy(address, end.address.data(), end.address.size());
}

TcpSocketEnd EndOf(__be16 port, const __be32 (&address)[4]) {
  TcpSocketEnd end;
  end.port = ntohs(port);
  std::memcpy(end.address.data(), address, end.address.size());
  return end;
}

}  // namespace

std::optional<std::vector<TcpSocketInfo>> QueryTcpSockets(const TcpSocketQuery& query) {
  thread_local UniqueFd fd;
  thread_local std::uint32_t sequence = 0;
  if (!fd.valid()) {
    fd.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.valid()) return std::nullopt;
    // The kernel answers while it takes the request, so a receive finds the
    // answer there; the bound only keeps a dump that stalls from waiting on.
    timeval timeout{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = static_cast<__u16>(NLM_F_REQUEST | (query.lookup ? 0 : NLM_F_DUMP));
  request.header.nlmsg_seq = ++sequence;
  request.body.sdiag_family = static_cast<__u8>(query.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = query.states;
  if (query.lookup) {
    PutEnd(query.local, request.body.id.idiag_sport, request.body.id.idiag_src);
    PutEnd(query.remote, request.body.id.idiag_dport, request.body.id.idiag_dst);
    request.body.id.idiag_cookie[0] = request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  } else {
    // The kernel leaves out sockets on other ports itself.
    request.body.id.idiag_sport = htons(query.local.port);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const auto failed = [] {
    fd.reset();
    return std::nullopt;
  };
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request)) {
    return failed();
  }
  std::vector<TcpSocketInfo> sockets;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed();
    int left = static_cast<int>(n);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_seq != request.header.nlmsg_seq) return failed();
      if (message->nlmsg_type == NLMSG_DONE) return sockets;
      if (message->nlmsg_type == NLMSG_ERROR) {
        // A lookup of a socket the kernel does not have.
        if (query.lookup && message->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
            static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error == -ENOENT) {
          return sockets;
        }
        return failed();
      }
      if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY && message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        sockets.push_back(TcpSocketInfo{
            socket->idiag_family, socket->idiag_state, EndOf(socket->id.idiag_sport, socket->id.idiag_src),
            EndOf(socket->id.idiag_dport, socket->id.idiag_dst), socket->idiag_uid, socket->idiag_inode});
      }
      // A lookup's answer is one message, a dump's end its own.
      if (!(message->nlmsg_flags & NLM_F_MULTI)) return sockets;
    }
  }
}
#else
std::optional<std::vector<TcpSocketInfo>> QueryTcpSockets(const TcpSocketQuery&) { return std::nullopt; }
#endif

}  // namespace wrenmoor::base
