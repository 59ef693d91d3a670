// A connection whose peer sends the fuzzer's input: each read takes the
// next piece of it (the piece lengths come from the input's first byte, so
// that frames arrive whole, split and joined), after letting every other
// coroutine run; then the end of the stream. What is written to it is
// counted and dropped. Drain reads a stream to its end; RunClient runs the
// client's side of a session until nothing is left to run.
#pragma once

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "proxy/engine/net/stream.h"

namespace wrenmoor::fuzz {

class InputStream final : public proxy::engine::net::Stream {
 public:
  InputStream(proxy::engine::net::Executor executor, std::string_view input)
      : executor_(std::move(executor)),
        step_(input.empty() ? 1 : (static_cast<unsigned char>(input[0]) % 61) + 1),
        input_(input.empty() ? input : input.substr(1)) {}

  proxy::engine::net::Executor GetExecutor() override { return executor_; }

  proxy::engine::net::Task<proxy::engine::net::IoResult> ReadSome(boost::asio::mutable_buffer buffer) override {
    co_await boost::asio::post(executor_, boost::asio::use_awaitable);
    if (closed_) co_return proxy::engine::net::IoResult{boost::asio::error::operation_aborted, 0};
    if (input_.empty()) co_return proxy::engine::net::IoResult{boost::asio::error::eof, 0};
    // Lengths 1..61 and, every fourth read, whatever is left.
    const std::size_t piece = (++reads_ % 4 == 0) ? input_.size() : step_ * reads_ % 61 + 1;
    const std::size_t n = std::min({buffer.size(), input_.size(), piece});
    std::memcpy(buffer.data(), input_.data(), n);
    input_.remove_prefix(n);
    co_return proxy::engine::net::IoResult{{}, n};
  }

  proxy::engine::net::Task<proxy::engine::net::IoResult> Write(boost::asio::const_buffer buffer) override {
    if (closed_) co_return proxy::engine::net::IoResult{boost::asio::error::broken_pipe, 0};
    written_ += buffer.size();
    co_return proxy::engine::net::IoResult{{}, buffer.size()};
  }

  proxy::engine::net::Task<bool> ShutdownWrite() override { co_return !closed_; }
  void Close() override { closed_ = true; }

 private:
  proxy::engine::net::Executor executor_;
  std::size_t step_;
  std::string_view input_;
  std::size_t reads_ = 0;
  std::size_t written_ = 0;
  bool closed_ = false;
};

// Reads `stream` to its end; the count of bytes read.
inline proxy::engine::net::Task<std::size_t> Drain(proxy::engine::net::Stream& stream) {
  std::size_t total = 0;
  char buf[1024];
  for (;;) {
    auto got = co_await stream.ReadSome(boost::asio::buffer(buf));
    total += got.bytes;
    if (got.ec) co_return total;
  }
}

// Runs `client` on `io` until no coroutine is left; by then the client has
// finished (none waits for what never comes).
inline proxy::engine::net::Task<void> Finish(proxy::engine::net::Task<void> client, bool& finished) {
  co_await std::move(client);
  finished = true;
}
inline void RunClient(boost::asio::io_context& io, proxy::engine::net::Task<void> client) {
  bool finished = false;
  boost::asio::co_spawn(io, Finish(std::move(client), finished), boost::asio::detached);
  io.run();
  FUZZ_CHECK(finished, "every stream ended with the session");
}

}  // namespace wrenmoor::fuzz
