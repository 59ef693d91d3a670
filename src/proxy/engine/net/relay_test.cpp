#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "base/testing/descriptors_left.h"
#include "proxy/engine/net/prefixed.h"
#include "proxy/engine/net/stream.h"
#include "proxy/engine/net/tcp.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::engine::net {
namespace {

namespace t = engine::testing;
using asio::ip::tcp;

// A TCP stream that counts what a relay says it moved inside the kernel,
// notes the thread that copies from it, and can hide its socket so that
// the relay copies instead.
class Observed final : public Stream {
 public:
  Observed(std::shared_ptr<TcpStream> inner, bool plain) : inner_(std::move(inner)), plain_(plain) {}
  Executor GetExecutor() override { return inner_->GetExecutor(); }
  Task<IoResult> ReadSome(asio::mutable_buffer buffer) override {
    reader = std::this_thread::get_id();
    co_return co_await inner_->ReadSome(buffer);
  }
  Task<IoResult> Write(asio::const_buffer buffer) override { co_return co_await inner_->Write(buffer); }
  Task<bool> ShutdownWrite() override { co_return co_await inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  tcp::socket* PlainSocket() override { return plain_ ? inner_->PlainSocket() : nullptr; }
  bool Moved(std::size_t read, std::size_t written) override {
    moved_read += read;
    moved_written += written;
    return inner_->Moved(read, written);
  }
  bool Movable() override { return inner_->Movable(); }
  void MoveTo(const Executor& executor) override { inner_->MoveTo(executor); }

  std::atomic<std::thread::id> reader;
  std::atomic<std::uint64_t> moved_read{0};
  std::atomic<std::uint64_t> moved_written{0};

 private:
  std::shared_ptr<TcpStream> inner_;
  bool plain_;
};

// Bytes that tell where in a transfer they belong.
std::string Pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t state = seed;
  for (auto& c : out) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Two loopback connections, each with a blocking client end, whose server
// ends a relay joins on its own thread.
class RelayTest : public ::testing::Test {
 protected:
  ~RelayTest() override {
    if (left_ >= 0) ::close(left_);
    if (right_ >= 0) ::close(right_);
    io_.stop();
    if (splice_io_) splice_io_->stop();
    if (thread_.joinable()) thread_.join();
    if (splice_thread_.joinable()) splice_thread_.join();
  }

  // The server end of a new connection; `client` gets its blocking end.
  std::shared_ptr<TcpStream> Accept(int& client) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{30, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    tcp::endpoint to = acceptor.local_endpoint();
    tcp::socket connector(io_);
    connector.assign(tcp::v4(), client);
    connector.connect(to);
    connector.release();
    return std::make_shared<TcpStream>(acceptor.accept());
  }

  // With `other_thread` a kernel relay runs on a loop of its own.
  void StartRelay(bool left_plain, bool right_plain, bool other_thread = false, std::string left_prefix = "") {
    auto left_tcp = Accept(left_);
    left_server_ = left_tcp->Socket().native_handle();
    if (left_receive_buffer_ > 0) left_tcp->Socket().set_option(tcp::socket::receive_buffer_size(left_receive_buffer_));
    left_stream_ = std::make_shared<Observed>(std::move(left_tcp), left_plain);
    right_stream_ = std::make_shared<Observed>(Accept(right_), right_plain);
    std::shared_ptr<Stream> left = left_stream_;
    if (!left_prefix.empty()) left = std::make_shared<PrefixedStream>(left, std::move(left_prefix));
    std::optional<Executor> splice_executor;
    if (other_thread) {
      splice_executor = splice_io_->get_executor();
      if (run_splice_thread_) {
        splice_thread_ = std::thread([this] {
          BlockSigpipeOnThisThread();  // as the engine's relay threads
          auto guard = asio::make_work_guard(*splice_io_);
          splice_io_->run();
        });
      }
    }
    if (before_relay_) before_relay_();
    done_ = asio::co_spawn(io_, Relay(left, right_stream_, splice_executor), asio::use_future);
    thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }

  bool RelayEnds() { return done_.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }

  // The left side sends until its connection ends; returns once bytes
  // have reached the right side.
  std::thread SendUntilTheEnd() {
    std::thread sender([this] {
      const std::string chunk = Pattern(1 << 20, 4);
      while (t::SendAll(left_, chunk)) {
      }
    });
    char some[4096];
    EXPECT_TRUE(t::RecvExactly(right_, some, sizeof some));
    return sender;
  }

  // Waits until `io` has run the work queued on it so far.
  static void Drain(const Executor& io) {
    std::promise<void> drained;
    asio::post(io, [&] { drained.set_value(); });
    drained.get_future().wait();
  }
  static void Drain(asio::io_context& io) { Drain(io.get_executor()); }

  // Runs `work` where the relay uses the stream (once the relay has
  // started) and waits for it.
  void OnStreamsLoop(Observed& stream, const std::function<void()>& work) {
    Drain(io_);
    Executor loop = stream.GetExecutor();
    asio::post(loop, work);
    Drain(loop);
  }

  asio::io_context io_;
  std::unique_ptr<asio::io_context> splice_io_ = std::make_unique<asio::io_context>();
  bool run_splice_thread_ = true;
  std::function<void()> before_relay_;
  std::thread splice_thread_;
  int left_receive_buffer_ = 0;  // the system's when 0
  int left_ = -1;
  int left_server_ = -1;  // the relay's end of the left connection
  int right_ = -1;
  std::shared_ptr<Observed> left_stream_;
  std::shared_ptr<Observed> right_stream_;
  std::future<void> done_;
  std::thread thread_;
};

struct Mode {
  const char* name;
  bool left_plain;
  bool right_plain;
  bool other_thread;
  bool spliced;
};

constexpr Mode kModes[] = {
    {"Spliced", true, true, false, true},
    {"SplicedOnAnotherThread", true, true, true, true},
    {"LeftCopied", false, true, true, false},
    {"RightCopied", true, false, false, false},
    {"CopiedOnAnotherThread", false, false, true, false},
};

class RelayModes : public RelayTest, public ::testing::WithParamInterface<Mode> {};

// Both ways at once, then one side ends while the other goes on sending:
// every byte arrives in order, ends are passed on, and the kernel moves the
// bytes exactly when both sides are plain sockets.
TEST_P(RelayModes, CarriesLargeTransfersBothWaysThroughHalfClose) {
  const Mode& mode = GetParam();
  StartRelay(mode.left_plain, mode.right_plain, mode.other_thread);
  const std::string up = Pattern(16 << 20, 1);
  const std::string down = Pattern(12 << 20, 2);
  const std::string after = Pattern(3 << 20, 3);

  std::string got_up;
  std::thread right_side([&] {
    EXPECT_TRUE(t::SendAll(right_, down));
    got_up = ReadToEnd(right_);  // the left side's end arrives as ours
    EXPECT_TRUE(t::SendAll(right_, after));
    ::shutdown(right_, SHUT_WR);
  });
  std::thread left_sender([&] {
    EXPECT_TRUE(t::SendAll(left_, up));
    ::shutdown(left_, SHUT_WR);
  });
  std::string got_down = ReadToEnd(left_);
  left_sender.join();
  right_side.join();

  ASSERT_TRUE(RelayEnds());
  EXPECT_TRUE(got_up == up) << got_up.size();
  EXPECT_TRUE(got_down == down + after) << got_down.size();
  std::uint64_t up_size = up.size();
  std::uint64_t down_size = down.size() + after.size();
  EXPECT_EQ(left_stream_->moved_read, mode.spliced ? up_size : 0);
  EXPECT_EQ(right_stream_->moved_written, mode.spliced ? up_size : 0);
  EXPECT_EQ(right_stream_->moved_read, mode.spliced ? down_size : 0);
  EXPECT_EQ(left_stream_->moved_written, mode.spliced ? down_size : 0);
  if (!mode.spliced) {
    // Streams that can move onto the relay thread's loop are copied there.
    std::thread::id copier = mode.other_thread ? splice_thread_.get_id() : thread_.get_id();
    EXPECT_EQ(left_stream_->reader.load(), copier);
    EXPECT_EQ(right_stream_->reader.load(), copier);
  }
}

// A side that goes away while bytes flow towards it ends the relay, and
// the other side sees its connection end.
TEST_P(RelayModes, EndsWhenTheReceiverGoesAway) {
  const Mode& mode = GetParam();
  StartRelay(mode.left_plain, mode.right_plain, mode.other_thread);
  std::thread sender = SendUntilTheEnd();
  linger abort{1, 0};
  ::setsockopt(right_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(right_);
  right_ = -1;
  sender.join();
  EXPECT_TRUE(RelayEnds());
}

// Closing a stream (as the engine does when it closes) ends the relay
// while bytes flow, wherever it runs.
TEST_P(RelayModes, ClosingAStreamEndsTheRelay) {
  const Mode& mode = GetParam();
  StartRelay(mode.left_plain, mode.right_plain, mode.other_thread);
  std::thread sender = SendUntilTheEnd();
  // The right side goes on reading: a copy blocked on its full buffer
  // would otherwise hold the relay.
  std::thread reader([&] { ReadToEnd(right_); });
  std::atomic<std::uint64_t> read_at_close{0};
  OnStreamsLoop(*left_stream_, [&] {
    left_stream_->Close();
    read_at_close = left_stream_->moved_read.load();
  });
  EXPECT_TRUE(RelayEnds());
  // What the sender goes on sending is not carried on after the close.
  EXPECT_LE(left_stream_->moved_read - read_at_close, std::uint64_t{1} << 20);
  reader.join();
  sender.join();
}

// A stream closed while its peer's bytes fill the window (the other side
// reading nothing) is reset once the relay has moved what it holds: its
// peer learns at once that the connection is gone, rather than waiting on
// a window that never opens again.
TEST_P(RelayModes, ClosingAStreamWhoseWindowIsFullResetsItsPeer) {
  const Mode& mode = GetParam();
  left_receive_buffer_ = 16 << 10;
  StartRelay(mode.left_plain, mode.right_plain, mode.other_thread);
  std::promise<void> sent;
  std::thread sender([&] {
    const std::string chunk = Pattern(1 << 20, 6);
    while (t::SendAll(left_, chunk)) {
    }
    sent.set_value();
  });
  // Full everywhere: the sender cannot go on, the relay holds unread bytes.
  for (int settled = 0, round = 0; settled < 3 && round < 400; ++round) {
    pollfd writable{left_, POLLOUT, 0};
    int unread = 0;
    ::ioctl(left_server_, FIONREAD, &unread);
    settled = ::poll(&writable, 1, 0) == 0 && unread > 0 ? settled + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  OnStreamsLoop(*left_stream_, [this] { left_stream_->Close(); });
  std::thread reader([&] { ReadToEnd(right_); });
  bool reset = sent.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(reset) << "the sender still waits on the closed stream's window";
  if (!reset) ::shutdown(left_, SHUT_RDWR);
  EXPECT_TRUE(RelayEnds());
  sender.join();
  reader.join();
}

// Moving bytes into a socket whose sending side is already shut raises
// SIGPIPE in the kernel; the relay ends and the process lives on.
TEST_P(RelayModes, SocketShutForSendingEndsTheRelayWithoutSigpipe) {
  const Mode& mode = GetParam();
  StartRelay(mode.left_plain, mode.right_plain, mode.other_thread);
  // Before any byte arrives, or the receiver's buffer takes them all.
  OnStreamsLoop(*right_stream_, [this] {
    asio::co_spawn(right_stream_->GetExecutor(), right_stream_->ShutdownWrite(), asio::detached);
  });
  t::SendAll(left_, Pattern(1 << 20, 5));  // fails once the relay has ended
  EXPECT_TRUE(RelayEnds());
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayModes, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

// An end that reached the other side (a TCP shutdown) leaves it all the
// time it takes to answer, however long it stays quiet.
TEST_F(RelayTest, CarriedEndWaitsForALateAnswer) {
  StartRelay(false, false, true);
  ASSERT_TRUE(t::SendAll(left_, "request"));
  ::shutdown(left_, SHUT_WR);
  EXPECT_EQ(ReadToEnd(right_), "request");
  std::this_thread::sleep_for(kRelayQuietAfterUncarriedEnd + std::chrono::seconds(1));
  ASSERT_TRUE(t::SendAll(right_, "answer"));
  ::shutdown(right_, SHUT_WR);
  EXPECT_EQ(ReadToEnd(left_), "answer");
  EXPECT_TRUE(RelayEnds());
}

// Without descriptors for its pipes, for duplicates of the sockets or for
// the relay thread's loop (whose first socket makes its epoll and wake-up
// descriptors) a relay copies the bytes instead of dropping the
// connection. Two leave room for one pipe only.
class RelayOutOfDescriptors : public RelayTest, public ::testing::WithParamInterface<std::tuple<Mode, int>> {};

TEST_P(RelayOutOfDescriptors, TheRelayCopies) {
  const auto& [mode, left] = GetParam();
  std::optional<base::testing::DescriptorsLeft> scarce;
  before_relay_ = [&, left = left] { scarce.emplace(left); };
  StartRelay(mode.left_plain, mode.right_plain, mode.other_thread);
  Drain(io_);
  if (mode.other_thread) Drain(*splice_io_);
  scarce->Restore();
  const std::string up = Pattern(1 << 20, 7);
  std::thread sender([&] {
    EXPECT_TRUE(t::SendAll(left_, up));
    ::shutdown(left_, SHUT_WR);
  });
  std::string got = ReadToEnd(right_);
  sender.join();
  ::shutdown(right_, SHUT_WR);
  EXPECT_EQ(ReadToEnd(left_), "");
  ASSERT_TRUE(RelayEnds());
  EXPECT_TRUE(got == up) << got.size();
  EXPECT_EQ(left_stream_->moved_read, 0u);
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayOutOfDescriptors,
                         ::testing::Combine(::testing::ValuesIn(kModes), ::testing::Values(0, 1, 2)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "With" +
                                  std::to_string(std::get<1>(info.param)) + "Left";
                         });

// Bytes a stream holds before its socket (the rest of a handshake) keep
// their place in front of what the socket brings.
TEST_F(RelayTest, StreamWithBufferedBytesIsCopiedInOrder) {
  StartRelay(true, true, false, "buffered ");
  std::thread sender([&] {
    EXPECT_TRUE(t::SendAll(left_, "then the socket"));
    ::shutdown(left_, SHUT_WR);
  });
  std::string got = ReadToEnd(right_);
  sender.join();
  ::shutdown(right_, SHUT_WR);
  EXPECT_EQ(ReadToEnd(left_), "");
  ASSERT_TRUE(RelayEnds());
  EXPECT_EQ(got, "buffered then the socket");
  EXPECT_EQ(left_stream_->moved_read, 0u);
}

// A stream handed to another loop takes its socket up there at its first
// use; closed, or dropped, before that it still ends its connection and
// leaves no descriptor open.
TEST_F(RelayTest, StreamMovedAndEndedBeforeItsFirstUseEndsItsConnection) {
  asio::io_context other;
  // Each loop's epoll and wake-up descriptors come with its first socket.
  tcp::socket first_here(io_);
  tcp::socket first_there(other);
  for (bool dropped : {false, true}) {
    const int before = OpenDescriptors();
    int client = -1;
    auto stream = Accept(client);
    ASSERT_TRUE(t::SendAll(client, "unread"));
    stream->MoveTo(other.get_executor());
    if (dropped) {
      stream.reset();
    } else {
      stream->Close();
    }
    char byte;
    const ssize_t got = ::recv(client, &byte, 1, 0);
    const bool ended = got == 0 || (got < 0 && errno == ECONNRESET);  // the unread bytes may reset it
    EXPECT_TRUE(ended) << "dropped " << dropped << ": " << got;
    ::close(client);
    stream.reset();
    EXPECT_EQ(OpenDescriptors(), before) << "dropped " << dropped;
  }
}

// A relay thread that stops before it takes up a relay (the engine closing)
// leaves none of the relay's descriptors open.
TEST_F(RelayTest, RelayThreadStoppedBeforeItRunsLeavesNothingOpen) {
  run_splice_thread_ = false;
  int before = 0;
  before_relay_ = [&] { before = OpenDescriptors(); };
  StartRelay(true, true, true);
  Drain(io_);
  EXPECT_GT(OpenDescriptors(), before);  // the relay's duplicates and pipes
  splice_io_.reset();
  Drain(io_);
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::net
