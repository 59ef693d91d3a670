// A stream that transforms what passes through it: what is written is
// encoded before it goes to the inner stream, what arrives is decoded before
// it is read. Protocol framings (ciphers, headers, chunks) are codecs.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "proxy/engine/net/stream.h"

namespace wrenmoor::proxy::engine::net {

class Codec {
 public:
  virtual ~Codec() = default;
  // Appends the wire form of `plain` to `out`.
  virtual void Encode(std::string_view plain, std::string& out) = 0;
  // Appends what `wire` completes of the plaintext to `plain`; false when
  // the peer's bytes are malformed.
  virtual bool Decode(std::string_view wire, std::string& plain) = 0;
  // Whether the peer ended the stream inside the framing.
  virtual bool Ended() const { return false; }
  // Appends the wire form of the end of what is written, where the framing
  // has one; false when it has none.
  virtual bool EncodeEnd(std::string& /*out*/) { return false; }
};

class FramedStream final : public Stream {
 public:
  FramedStream(std::shared_ptr<Stream> inner, std::unique_ptr<Codec> codec)
      : inner_(std::move(inner)), codec_(std::move(codec)) {}
  Executor GetExecutor() override { return inner_->GetExecutor(); }

  Task<IoResult> ReadSome(asio::mutable_buffer buffer) override {
    while (offset_ == plain_.size()) {
      if (broken_) co_return IoResult{asio::error::connection_aborted, 0};
      plain_.clear();
      offset_ = 0;
      if (codec_->Ended()) co_return IoResult{asio::error::eof, 0};
      if (!wire_) wire_ = std::make_unique_for_overwrite<char[]>(kWireBuffer);
      auto read = co_await inner_->ReadSome(asio::buffer(wire_.get(), kWireBuffer));
      if (read.bytes > 0 && !codec_->Decode(std::string_view(wire_.get(), read.bytes), plain_)) {
        co_return IoResult{asio::error::connection_aborted, 0};
      }
      if (read.ec && offset_ == plain_.size()) co_return IoResult{read.ec, 0};
    }
    co_return IoResult{{}, ReadHeld(buffer)};
  }

  // What is decoded already, then what the bytes the inner stream holds
  // decode to, until the buffer is full. Malformed bytes end the stream at
  // the next read.
  std::size_t ReadHeld(asio::mutable_buffer buffer) override {
    std::size_t n = Take(buffer);
    while (n < buffer.size() && !broken_ && !codec_->Ended()) {
      if (!wire_) wire_ = std::make_unique_for_overwrite<char[]>(kWireBuffer);
      std::size_t held = inner_->ReadHeld(asio::buffer(wire_.get(), kWireBuffer));
      if (held == 0) break;
      if (!codec_->Decode(std::string_view(wire_.get(), held), plain_)) broken_ = true;
      n += Take(buffer + n);
    }
    return n;
  }

  Task<IoResult> Write(asio::const_buffer buffer) override {
    out_.clear();
    codec_->Encode(std::string_view(static_cast<const char*>(buffer.data()), buffer.size()), out_);
    auto written = co_await inner_->Write(asio::buffer(out_));
    co_return IoResult{written.ec, written.ec ? 0 : buffer.size()};
  }

  // The framing's own end, where it has one, leaves the stream beneath
  // open: beneath a websocket, say, a TCP shutdown would end the whole
  // connection for the server.
  Task<bool> ShutdownWrite() override {
    out_.clear();
    bool carried = false;
    if (codec_->EncodeEnd(out_)) {
      auto written = co_await inner_->Write(asio::buffer(out_));
      carried = !written.ec;
    } else {
      carried = co_await inner_->ShutdownWrite();
    }
    co_return carried;
  }
  void Close() override { inner_->Close(); }
  bool Movable() override { return inner_->Movable(); }
  void MoveTo(const Executor& executor) override { inner_->MoveTo(executor); }

 private:
  // Copies decoded bytes not read yet into `buffer`.
  std::size_t Take(asio::mutable_buffer buffer) {
    std::size_t n = std::min(buffer.size(), plain_.size() - offset_);
    std::memcpy(buffer.data(), plain_.data() + offset_, n);
    offset_ += n;
    if (offset_ == plain_.size()) {
      plain_.clear();
      offset_ = 0;
    }
    return n;
  }

  std::shared_ptr<Stream> inner_;
  std::unique_ptr<Codec> codec_;
  static constexpr std::size_t kWireBuffer = 64 * 1024;
  std::unique_ptr<char[]> wire_;  // made for the first read
  std::string plain_;
  std::size_t offset_ = 0;
  bool broken_ = false;
  std::string out_;
};

}  // namespace wrenmoor::proxy::engine::net
