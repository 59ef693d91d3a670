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
};

class FramedStream final : public Stream {
 public:
  FramedStream(std::shared_ptr<Stream> inner, std::unique_ptr<Codec> codec)
      : inner_(std::move(inner)), codec_(std::move(codec)) {}
  Executor GetExecutor() override { return inner_->GetExecutor(); }

  Task<IoResult> ReadSome(asio::mutable_buffer buffer) override {
    while (offset_ == plain_.size()) {
      plain_.clear();
      offset_ = 0;
      if (codec_->Ended()) co_return IoResult{asio::error::eof, 0};
      if (wire_.empty()) wire_.resize(64 * 1024);
      auto read = co_await inner_->ReadSome(asio::buffer(wire_));
      if (read.bytes > 0 && !codec_->Decode(std::string_view(wire_.data(), read.bytes), plain_)) {
        co_return IoResult{asio::error::connection_aborted, 0};
      }
      if (read.ec && offset_ == plain_.size()) co_return IoResult{read.ec, 0};
    }
    std::size_t n = std::min(buffer.size(), plain_.size() - offset_);
    std::memcpy(buffer.data(), plain_.data() + offset_, n);
    offset_ += n;
    co_return IoResult{{}, n};
  }

  Task<IoResult> Write(asio::const_buffer buffer) override {
    out_.clear();
    codec_->Encode(std::string_view(static_cast<const char*>(buffer.data()), buffer.size()), out_);
    auto written = co_await inner_->Write(asio::buffer(out_));
    co_return IoResult{written.ec, written.ec ? 0 : buffer.size()};
  }

  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<Stream> inner_;
  std::unique_ptr<Codec> codec_;
  std::vector<char> wire_;
  std::string plain_;
  std::size_t offset_ = 0;
  std::string out_;
};

}  // namespace wrenmoor::proxy::engine::net
