// A stream that first yields bytes already read from it (the rest of a
// handshake buffer, sniffed bytes) and then reads on.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "proxy/engine/net/stream.h"

namespace wrenmoor::proxy::engine::net {

class PrefixedStream final : public Stream {
 public:
  // `prefix` must be the bytes that came just before what `inner` yields next; an empty one makes
  // this a plain pass-through.
  PrefixedStream(std::shared_ptr<Stream> inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  Executor GetExecutor() override { return inner_->GetExecutor(); }
  Task<IoResult> ReadSome(asio::mutable_buffer buffer) override {
    // Answers from memory without waiting on the inner stream, which may have nothing more to send
    // until these bytes are handled.
    if (offset_ < prefix_.size()) co_return IoResult{{}, ReadHeld(buffer)};
    co_return co_await inner_->ReadSome(buffer);
  }
  std::size_t ReadHeld(asio::mutable_buffer buffer) override {
    std::size_t n = TakeHeld(prefix_, offset_, buffer);
    // While prefix bytes remain the inner stream is left alone, since its bytes come later;
    // otherwise it fills the buffer from position n on.
    if (!prefix_.empty()) return n;
    return n + inner_->ReadHeld(buffer + n);
  }
  Task<IoResult> Write(asio::const_buffer buffer) override { co_return co_await inner_->Write(buffer); }
  Task<bool> ShutdownWrite() override { co_return co_await inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  bool Movable() override { return inner_->Movable(); }
  void MoveTo(const Executor& executor) override { inner_->MoveTo(executor); }

 private:
  std::shared_ptr<Stream> inner_;
  std::string prefix_;
  std::size_t offset_ = 0;
};

}  // namespace wrenmoor::proxy::engine::net
