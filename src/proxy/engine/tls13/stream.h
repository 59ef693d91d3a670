// TLS records over an engine stream: the reader our handshakes take, and
// the established session's application data as a stream of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "proxy/engine/net/stream.h"
#include "proxy/engine/tls13/client.h"

namespace wrenmoor::proxy::engine::tls13 {

// Cuts a byte stream into records; what it read past the last record
// stays buffered.
class RecordReader {
 public:
  // `buffered`: bytes already read from the stream, which come first.
  explicit RecordReader(net::Stream& stream, std::string buffered = "")
      : stream_(&stream), buffer_(std::move(buffered)) {}
  // The next record; asio::error::eof when the stream ends between records.
  Task<net::ErrorCode> Next(Record& out);
  std::string TakeBuffered();

 private:
  net::Stream* stream_;
  std::string buffer_;
  std::size_t at_ = 0;
};

class StreamRecordIo final : public RecordIo {
 public:
  explicit StreamRecordIo(net::Stream& stream) : stream_(stream), reader_(stream) {}
  Task<base::Result<Record>> ReadRecord() override;
  Task<base::Error> Write(std::string bytes) override;
  // The first write (the ClientHello) goes split as net::WriteSplitHello
  // says.
  void SplitHello(bool segments, bool records, std::chrono::nanoseconds fallback_delay) {
    split_segments_ = segments;
    split_records_ = records;
    fallback_delay_ = fallback_delay;
  }
  // The bytes read past the records handed out.
  std::string TakeBuffered() { return reader_.TakeBuffered(); }

 private:
  net::Stream& stream_;
  RecordReader reader_;
  bool wrote_ = false;
  bool split_segments_ = false;
  bool split_records_ = false;
  std::chrono::nanoseconds fallback_delay_{0};
};

// The application data of `session` over `inner`, whose first bytes are
// `buffered` (read past the handshake). New session tickets are dropped,
// key updates followed. Like the OpenSSL stream without half-close, the
// end of the writing direction sends nothing: the stream closes whole. It is
// a net::TlsBypass, so a flow may step past it as past OpenSSL's TLS.
std::unique_ptr<net::Stream> MakeRecordStream(std::unique_ptr<net::Stream> inner, std::string buffered,
                                              Session session);

// Handshakes over `inner` as `setup` says and returns the session's stream,
// which owns `inner`; a failure closes `inner` and names `protocol`.
Task<base::Result<std::unique_ptr<net::Stream>>> SecureStream(std::unique_ptr<net::Stream> inner,
                                                              const net::TlsClientOptions& tls,
                                                              const ClientSetup& setup, std::string_view protocol);

}  // namespace wrenmoor::proxy::engine::tls13
