#include "proxy/engine/tls13/stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "proxy/engine/net/tcp.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/engine/tls13/wire.h"

namespace wrenmoor::proxy::engine::tls13 {
namespace {

namespace asio = boost::asio;
namespace t = engine::testing;

// Lets the test's server advance its secrets in step with the stream, for either direction.
std::string NextSecret(const Suite& suite, const std::string& secret) {
  return ExpandLabel(suite.sha384, secret, "traffic upd", "", suite.HashSize());
}

// The next record's inner type and plaintext from a blocking socket.
std::pair<std::uint8_t, std::string> ReadSealed(int fd, TrafficKeys& keys) {
  char header[5];
  if (!t::RecvExactly(fd, header, 5)) return {0, ""};
  // The body length is the big-endian pair in header bytes 3 and 4; reading exactly that much
  // leaves the next record untouched in the socket.
  std::string body(base::Uint16At(std::string_view(header, 5), 3), '\0');
  if (!t::RecvExactly(fd, body.data(), body.size())) return {0, ""};
  auto opened = OpenRecord(keys, body);
  // The text shows up in the failed comparison, which tells wrong keys apart from a closed
  // connection's empty string.
  if (!opened) return {0, "does not authenticate"};
  return *opened;
}

// The session's stream skips a new session ticket, follows the server's
// key update, answers its request with one of its own before the next
// data, and ends at close_notify.
TEST(RecordStream, FollowsKeyUpdatesAndEndsAtCloseNotify) {
  std::uint16_t port = 0;
  int listener = t::ListenLoopback(port);
  ASSERT_GE(listener, 0);
  Suite suite = *SuiteOf(0x1302);
  // The secrets are as long as the suite's hash, here 48 bytes for SHA-384. The stream gets a copy
  // of the session, so its key updates leave the secrets the thread reads unchanged.
  Session session{suite, std::string(48, 'c'), std::string(48, 's'), std::string(32, 'r'), ""};

  std::string client_wrote;
  std::thread peer([&] {
    int fd = t::AcceptLoopback(listener);
    ASSERT_GE(fd, 0);
    std::string server_secret = session.server_secret;
    TrafficKeys send = KeysOf(suite, server_secret);
    std::string flight = SealRecord(send, kHandshake, HandshakeMessage(4, std::string(20, 't')));
    flight += SealRecord(send, kApplicationData, "one,");
    // Body 1 asks for an update in return. It is still sealed with the old keys; the line after it
    // moves the server to the new ones, so "two" opens only if the client has followed.
    flight += SealRecord(send, kHandshake, HandshakeMessage(24, std::string(1, '\x01')));
    send = KeysOf(suite, NextSecret(suite, server_secret));
    flight += SealRecord(send, kApplicationData, "two");
    ASSERT_TRUE(t::SendAll(fd, flight));

    TrafficKeys receive = KeysOf(suite, session.client_secret);
    // Must come before any data and open with the client's first keys; its body 0 asks for nothing
    // back.
    auto update = ReadSealed(fd, receive);
    EXPECT_EQ(update.first, kHandshake);
    EXPECT_EQ(update.second, HandshakeMessage(24, std::string(1, '\0')));
    receive = KeysOf(suite, NextSecret(suite, session.client_secret));
    auto data = ReadSealed(fd, receive);
    EXPECT_EQ(data.first, kApplicationData);
    client_wrote = data.second;
    // Level 1, description 0 is close_notify. The explicit length 2 keeps the zero byte, which
    // would otherwise end the string.
    ASSERT_TRUE(t::SendAll(fd, SealRecord(send, kAlert, std::string("\x01\x00", 2))));
    ::close(fd);
  });

  asio::io_context io;
  std::string read;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket socket(io);
        const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
        co_await socket.async_connect(server, asio::use_awaitable);
        auto stream = MakeRecordStream(std::make_unique<net::TcpStream>(std::move(socket)), "", session);
        char buffer[64];
        // Seven bytes are "one,two". Reaching "two" takes the stream through the key update, so
        // its answer is owed by the time of the write below.
        while (read.size() < 7) {
          auto got = co_await stream->ReadSome(asio::buffer(buffer));
          if (got.ec) break;
          read.append(buffer, got.bytes);
        }
        auto wrote = co_await stream->Write(asio::buffer(std::string_view("after")));
        EXPECT_FALSE(wrote.ec);
        auto end = co_await stream->ReadSome(asio::buffer(buffer));
        ended = end.ec == asio::error::eof;
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  peer.join();
  ::close(listener);
  EXPECT_EQ(read, "one,two");
  EXPECT_EQ(client_wrote, "after");
  EXPECT_TRUE(ended);
}

// A flow steps past TLS where it says: reads go on with the rest of the
// plaintext read so far and then the bytes behind the last record opened,
// raw; writes go raw, and a key update still owed is not sent.
TEST(RecordStream, IsSteppedPastAtTheRecordBoundaryEachWay) {
  std::uint16_t port = 0;
  int listener = t::ListenLoopback(port);
  ASSERT_GE(listener, 0);
  // This suite hashes with SHA-256, hence the 32-byte secrets.
  Suite suite = *SuiteOf(0x1301);
  Session session{suite, std::string(32, 'c'), std::string(32, 's'), std::string(32, 'r'), ""};

  std::string sealed_by_client;
  std::string raw_from_client;
  std::thread peer([&] {
    int fd = t::AcceptLoopback(listener);
    ASSERT_GE(fd, 0);
    TrafficKeys receive = KeysOf(suite, session.client_secret);
    // Opening the client's record first shows that writes are sealed before the bypass.
    sealed_by_client = ReadSealed(fd, receive).second;
    TrafficKeys send = KeysOf(suite, session.server_secret);
    std::string flight = SealRecord(send, kApplicationData, "head,");
    // Leaves the client owing an update when it steps past TLS, the case in which nothing may be
    // sent for it.
    flight += SealRecord(send, kHandshake, HandshakeMessage(24, std::string(1, '\x01')));
    send = KeysOf(suite, NextSecret(suite, session.server_secret));
    flight += SealRecord(send, kApplicationData, "frame");
    // Follows the last record with no header of its own, so the client's reader may already hold
    // it when the bypass begins.
    flight += "raw bytes";
    ASSERT_TRUE(t::SendAll(fd, flight));
    ::shutdown(fd, SHUT_WR);
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) raw_from_client.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
  });

  asio::io_context io;
  std::string in_tls;
  std::string past_tls;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket socket(io);
        const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
        co_await socket.async_connect(server, asio::use_awaitable);
        auto stream = MakeRecordStream(std::make_unique<net::TcpStream>(std::move(socket)), "", session);
        auto* bypass = dynamic_cast<net::TlsBypass*>(stream.get());
        EXPECT_TRUE(bypass && bypass->Tls13());
        if (!bypass) co_return;
        co_await stream->Write(asio::buffer(std::string_view("sealed")));
        char buffer[64];
        // "head," whole, then two bytes of "frame".
        for (std::size_t size : {sizeof buffer, std::size_t{2}}) {
          auto got = co_await stream->ReadSome(asio::buffer(buffer, size));
          in_tls.append(buffer, got.bytes);
        }
        // From here "ame" is followed by whatever raw bytes the reader had buffered, and the rest
        // comes straight from the socket.
        bypass->BypassReading();
        bypass->BypassWriting();
        co_await stream->Write(asio::buffer(std::string_view("plain")));
        for (;;) {
          auto got = co_await stream->ReadSome(asio::buffer(buffer));
          // Appended before the error check, so bytes that arrive together with an error would
          // still count. The loop ends when the server's shutdown of its sending side reaches the
          // client.
          past_tls.append(buffer, got.bytes);
          if (got.ec) break;
        }
        // Ends the server's receive loop, which runs until the client's side closes.
        stream->Close();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  peer.join();
  ::close(listener);
  EXPECT_EQ(sealed_by_client, "sealed");
  EXPECT_EQ(in_tls, "head,fr");
  EXPECT_EQ(past_tls, "ameraw bytes");
  // An exact match also proves that no sealed key update went out ahead of the raw bytes.
  EXPECT_EQ(raw_from_client, "plain");
}

// A server's record_size_limit (Firefox's hello offers the extension)
// bounds every record the stream writes: its plaintext and content type.
TEST(RecordStream, KeepsToTheServersRecordSizeLimit) {
  std::uint16_t port = 0;
  int listener = t::ListenLoopback(port);
  ASSERT_GE(listener, 0);
  Suite suite = *SuiteOf(0x1301);
  Session session{suite, std::string(32, 'c'), std::string(32, 's'), std::string(32, 'r'), "", 257};
  const std::string data(3000, 'd');

  std::string received;
  std::size_t largest = 0;
  std::thread peer([&] {
    int fd = t::AcceptLoopback(listener);
    ASSERT_GE(fd, 0);
    TrafficKeys receive = KeysOf(suite, session.client_secret);
    while (received.size() < data.size()) {
      auto [type, plain] = ReadSealed(fd, receive);
      if (type != kApplicationData) break;
      largest = std::max(largest, plain.size() + 1);
      received += plain;
    }
    ::close(fd);
  });

  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket socket(io);
        const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
        co_await socket.async_connect(server, asio::use_awaitable);
        auto stream = MakeRecordStream(std::make_unique<net::TcpStream>(std::move(socket)), "", session);
        auto wrote = co_await stream->Write(asio::buffer(data));
        EXPECT_FALSE(wrote.ec);
        EXPECT_EQ(wrote.bytes, data.size());
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  peer.join();
  ::close(listener);
  EXPECT_EQ(received, data);
  EXPECT_EQ(largest, 257u);
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::tls13
