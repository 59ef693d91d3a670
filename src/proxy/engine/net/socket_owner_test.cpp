#include "proxy/engine/net/socket_owner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>
#include <vector>

namespace wrenmoor::proxy::engine::net {
namespace {

namespace ip = boost::asio::ip;

// Both ends of a loopback connection: the accepted socket (this side, as
// the relay's inbound sees it) and the connecting one (the peer).
struct Connection {
  explicit Connection(const ip::address& loopback) : acceptor(io, ip::tcp::endpoint(loopback, 0)) {
    peer.connect(acceptor.local_endpoint());
    accepted = acceptor.accept();
  }
  boost::asio::io_context io;
  ip::tcp::acceptor acceptor;
  ip::tcp::socket peer{io};
  ip::tcp::socket accepted{io};
};

TEST(PeerSocketOwner, IsTheUserOfTheConnectingSocketUntilItCloses) {
  for (const char* loopback : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(loopback);
    Connection connection(ip::make_address(loopback));
    const auto local = connection.accepted.local_endpoint();
    const auto peer = connection.accepted.remote_endpoint();
    EXPECT_EQ(PeerSocketOwner(local, peer), ::geteuid());
    // The listener on the address asked for is no end of a connection.
    EXPECT_EQ(PeerSocketOwner(local, connection.acceptor.local_endpoint()), std::nullopt);
    // A closed socket is nobody's, its connection still ending.
    connection.peer.close();
    EXPECT_EQ(PeerSocketOwner(local, peer), std::nullopt);
  }
}

// Each thread keeps its own channel to the system between questions: many
// questions on one thread, on several threads at once, each get the answer
// to their own connection, never one meant for another question.
TEST(PeerSocketOwner, AnswersEveryQuestionOfEveryThreadForItsOwnConnection) {
  std::vector<std::thread> askers;
  std::vector<int> wrong(4, 0);
  for (std::size_t i = 0; i < wrong.size(); ++i) {
    askers.emplace_back([&wrong, i] {
      Connection live(ip::make_address(i % 2 ? "::1" : "127.0.0.1"));
      Connection gone(ip::make_address(i % 2 ? "::1" : "127.0.0.1"));
      const auto gone_peer = gone.accepted.remote_endpoint();
      gone.peer.close();
      for (int round = 0; round < 200; ++round) {
        if (PeerSocketOwner(live.accepted.local_endpoint(), live.accepted.remote_endpoint()) != ::geteuid()) {
          ++wrong[i];
        }
        if (PeerSocketOwner(gone.accepted.local_endpoint(), gone_peer) != std::nullopt) ++wrong[i];
      }
    });
  }
  for (auto& asker : askers) asker.join();
  EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::net
