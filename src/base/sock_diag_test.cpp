#include "base/sock_diag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/files.h"

namespace wrenmoor::base {
namespace {

// A loopback address of `family` and its bytes as the diagnostics give them.
struct Loopback {
  int family;
  sockaddr_storage address{};
  socklen_t length = 0;
  explicit Loopback(int f) : family(f) {
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    }
  }
};

TcpSocketEnd EndOf(int fd, bool remote) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (remote) {
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
  } else {
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  }
  TcpSocketEnd end;
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    std::memcpy(end.address.data(), &v4->sin_addr, 4);
    end.port = ntohs(v4->sin_port);
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    std::memcpy(end.address.data(), &v6->sin6_addr, 16);
    end.port = ntohs(v6->sin6_port);
  }
  return end;
}

std::uint32_t InodeOf(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return static_cast<std::uint32_t>(st.st_ino);
}

UniqueFd Listener(const Loopback& loopback) {
  UniqueFd fd(::socket(loopback.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&loopback.address), loopback.length), 0);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

TEST(QueryTcpSockets, DumpsTheListenersOnAPortOnly) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Loopback loopback(family);
    UniqueFd listener = Listener(loopback);
    UniqueFd other = Listener(loopback);
    TcpSocketQuery query;
    query.family = family;
    query.states = 1u << TCP_LISTEN;
    query.local = EndOf(listener.get(), false);
    auto sockets = QueryTcpSockets(query);
    ASSERT_TRUE(sockets);
    ASSERT_EQ(sockets->size(), 1u);
    EXPECT_EQ((*sockets)[0].state, TCP_LISTEN);
    EXPECT_EQ((*sockets)[0].local.port, query.local.port);
    EXPECT_EQ((*sockets)[0].local.address, query.local.address);
    EXPECT_EQ((*sockets)[0].inode, InodeOf(listener.get()));
    EXPECT_EQ((*sockets)[0].uid, ::geteuid());
    // Once the port has no listener, the dump is empty, not failed.
    listener.reset();
    sockets = QueryTcpSockets(query);
    ASSERT_TRUE(sockets);
    EXPECT_TRUE(sockets->empty());
  }
}

TEST(QueryTcpSockets, LooksUpOneConnectedSocketByBothEnds) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Loopback loopback(family);
    UniqueFd listener = Listener(loopback);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    UniqueFd client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&bound), length), 0);
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());

    TcpSocketQuery query;
    query.family = family;
    query.lookup = true;
    query.local = EndOf(client.get(), false);
    query.remote = EndOf(client.get(), true);
    auto sockets = QueryTcpSockets(query);
    ASSERT_TRUE(sockets);
    ASSERT_EQ(sockets->size(), 1u);
    EXPECT_EQ((*sockets)[0].state, TCP_ESTABLISHED);
    EXPECT_EQ((*sockets)[0].remote.port, query.remote.port);
    EXPECT_EQ((*sockets)[0].inode, InodeOf(client.get()));
    EXPECT_EQ((*sockets)[0].uid, ::geteuid());

    // A remote end nobody is connected to from there: no socket, and no
    // failure.
    TcpSocketQuery stranger = query;
    stranger.remote.port = 1;
    sockets = QueryTcpSockets(stranger);
    ASSERT_TRUE(sockets);
    EXPECT_TRUE(sockets->empty());

    // A closed socket is held by nobody while its connection ends.
    client.reset();
    sockets = QueryTcpSockets(query);
    ASSERT_TRUE(sockets);
    for (const auto& socket : *sockets) EXPECT_EQ(socket.inode, 0u);
  }
}

}  // namespace
}  // namespace wrenmoor::base
