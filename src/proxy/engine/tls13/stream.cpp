#include "proxy/engine/tls13/stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/sprintf.h"
#include "proxy/engine/tls13/wire.h"

namespace wrenmoor::proxy::engine::tls13 {
namespace {

namespace asio = boost::asio;

// A record's body may carry 2^14 bytes of plaintext and 256 of expansion.
constexpr std::size_t kMaxRecordBody = kMaxPlaintext + 256;
// Larger than a full record (5 + 16640 bytes), so one read can bring a whole record and part of
// what follows it.
constexpr std::size_t kReadChunk = 32 * 1024;
// Plaintext sealed into one write to the stream beneath.
constexpr std::size_t kWriteBatch = 4 * kMaxPlaintext;

class RecordStream final : public net::Stream, public net::TlsBypass {
 public:
  RecordStream(std::unique_ptr<net::Stream> inner, std::string buffered, Session session)
      : inner_(std::move(inner)), reader_(*inner_, std::move(buffered)), session_(std::move(session)) {
    read_keys_ = KeysOf(session_.suite, session_.server_secret);
    write_keys_ = KeysOf(session_.suite, session_.client_secret);
    // The content type takes one byte of the server's limit.
    if (session_.record_size_limit > 0) max_plaintext_ = std::min(kMaxPlaintext, session_.record_size_limit - 1);
  }

  net::Executor GetExecutor() override { return inner_->GetExecutor(); }

  Task<net::IoResult> ReadSome(asio::mutable_buffer buffer) override {
    // Plaintext left over from the last record goes out first; the inner stream is read directly
    // only once that is used up.
    if (bypass_reading_ && plain_at_ >= plain_.size()) co_return co_await inner_->ReadSome(buffer);
    // A loop, because a record may yield nothing to return: a ticket, a key update or empty
    // application data leaves plain_ drained.
    while (plain_at_ >= plain_.size()) {
      // The first error sticks, so later reads repeat it instead of reading on past a broken or
      // ended session.
      if (failed_) co_return net::IoResult{failed_, 0};
      if (auto ec = co_await NextRecord()) {
        failed_ = ec;
        co_return net::IoResult{ec, 0};
      }
    }
    std::size_t n = std::min(buffer.size(), plain_.size() - plain_at_);
    std::memcpy(buffer.data(), plain_.data() + plain_at_, n);
    plain_at_ += n;
    co_return net::IoResult{{}, n};
  }

  Task<net::IoResult> Write(asio::const_buffer buffer) override {
    if (bypass_writing_) co_return co_await inner_->Write(buffer);
    std::string_view data(static_cast<const char*>(buffer.data()), buffer.size());
    std::size_t done = 0;
    std::string out;
    if (update_due_) {
      update_due_ = false;
      out += SealRecord(write_keys_, kHandshake, HandshakeMessage(24, std::string(1, '\0')));
      session_.client_secret = NextSecret(session_.client_secret);
      write_keys_ = KeysOf(session_.suite, session_.client_secret);
    }
    do {
      std::size_t batch_end = std::min(data.size(), done + kWriteBatch);
      while (done < batch_end) {
        std::size_t n = std::min(max_plaintext_, batch_end - done);
        out += SealRecord(write_keys_, kApplicationData, data.substr(done, n));
        done += n;
      }
      if (out.empty()) break;
      auto written = co_await inner_->Write(asio::buffer(out));
      if (written.ec) co_return net::IoResult{written.ec, 0};
      out.clear();
    } while (done < data.size());
    co_return net::IoResult{{}, data.size()};
  }

  // No close_notify, as in net/tls.cpp without half-close.
  Task<bool> ShutdownWrite() override {
    bool carried = false;
    if (bypass_writing_) carried = co_await inner_->ShutdownWrite();
    co_return carried;
  }
  void Close() override { inner_->Close(); }

  bool Tls13() override { return true; }
  // A key update still owed has no place past TLS.
  void BypassWriting() override {
    bypass_writing_ = true;
    update_due_ = false;
  }
  // Records are opened only as the reader asks, so what it has not read is
  // the rest of the last record's plaintext and the bytes the reader holds
  // past that record, in this order.
  void BypassReading() override {
    // The consumed prefix goes first, so that the reader's raw bytes land right behind the unread
    // plaintext and plain_at_ can restart at 0.
    plain_.erase(0, plain_at_);
    plain_at_ = 0;
    plain_ += reader_.TakeBuffered();
    bypass_reading_ = true;
  }

 private:
  // Each secret is derived from the one before it, so both ends must apply the same number of
  // updates in the same order.
  std::string NextSecret(const std::string& secret) const {
    return ExpandLabel(session_.suite.sha384, secret, "traffic upd", "", session_.suite.HashSize());
  }

  // Reads records until one brings application data; an error code ends
  // the stream.
  Task<net::ErrorCode> NextRecord() {
    Record record;
    if (auto ec = co_await reader_.Next(record)) co_return ec;
    // Not encrypted and without meaning here: success with plain_ untouched sends ReadSome round
    // for another record.
    if (record.type == kChangeCipherSpec) co_return net::ErrorCode{};
    if (record.type != kApplicationData) co_return asio::error::connection_reset;
    auto opened = OpenRecord(read_keys_, record.payload);
    if (!opened) co_return asio::error::connection_reset;
    auto& [type, plain] = *opened;
    if (type == kApplicationData) {
      plain_ = std::move(plain);
      plain_at_ = 0;
      co_return net::ErrorCode{};
    }
    if (type == kAlert) {
      // close_notify ends the stream; any other alert breaks it.
      if (plain.size() >= 2 && plain[1] == 0) co_return asio::error::eof;
      co_return asio::error::connection_reset;
    }
    if (type != kHandshake) co_return asio::error::connection_reset;
    // Messages need not match records: one may span several and one record may hold several, so
    // the bytes gather here and an incomplete tail waits for the next handshake record.
    handshake_ += plain;
    while (handshake_.size() >= 4) {
      // A 24-bit big-endian length: bytes 00 01 02 give 0 << 16 | 258 = 258.
      std::size_t length =
          static_cast<std::size_t>(static_cast<unsigned char>(handshake_[1])) << 16 | base::Uint16At(handshake_, 2);
      // Bounds what handshake_ can be made to hold while waiting for a message to complete: at
      // most 66560 bytes of body are accepted.
      if (length > kMaxRecordBody * 4) co_return asio::error::connection_reset;
      if (handshake_.size() < 4 + length) break;
      auto message_type = static_cast<unsigned char>(handshake_[0]);
      if (message_type == 24) {  // KeyUpdate
        if (length != 1) co_return asio::error::connection_reset;
        // Only the reading side moves on here; the writing keys change when Write sends the
        // answer.
        session_.server_secret = NextSecret(session_.server_secret);
        read_keys_ = KeysOf(session_.suite, session_.server_secret);
        // A body of 1 requests an update in return. Several requests before the next write
        // collapse into one answer, as this is only a flag.
        if (handshake_[4] == 1) update_due_ = true;
      } else if (message_type != 4) {  // all but NewSessionTicket
        co_return asio::error::connection_reset;
      }
      handshake_.erase(0, 4 + length);
    }
    co_return net::ErrorCode{};
  }

  std::unique_ptr<net::Stream> inner_;
  RecordReader reader_;
  Session session_;
  TrafficKeys read_keys_;
  TrafficKeys write_keys_;
  std::string plain_;
  std::size_t plain_at_ = 0;
  std::string handshake_;
  std::size_t max_plaintext_ = kMaxPlaintext;
  bool update_due_ = false;
  bool bypass_reading_ = false;
  bool bypass_writing_ = false;
  net::ErrorCode failed_;
};

}  // namespace

Task<net::ErrorCode> RecordReader::Next(Record& out) {
  for (;;) {
    // Records already handed out stay in front of at_ until more input is needed, so a chunk
    // holding many records is cut up without shifting bytes each time.
    std::size_t available = buffer_.size() - at_;
    if (available >= 5) {
      std::size_t length = base::Uint16At(buffer_, at_ + 3);
      // Checked before waiting for the body, so an oversized length fails at once instead of
      // growing the buffer.
      if (length > kMaxRecordBody) co_return asio::error::connection_reset;
      if (available >= 5 + length) {
        out.type = static_cast<std::uint8_t>(buffer_[at_]);
        out.payload.assign(buffer_, at_ + 5, length);
        at_ += 5 + length;
        co_return net::ErrorCode{};
      }
    }
    if (at_ > 0) {
      buffer_.erase(0, at_);
      at_ = 0;
    }
    std::size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    auto read = co_await stream_->ReadSome(asio::buffer(buffer_.data() + old, kReadChunk));
    // Trims the chunk back to what arrived; without this the zero filler would be parsed as record
    // bytes.
    buffer_.resize(old + read.bytes);
    if (read.bytes == 0) {
      // An end of stream is clean only with nothing buffered. If 3 bytes of a header or half a
      // body remain, the record was cut off and the result is a reset.
      if (!read.ec || (read.ec == asio::error::eof && !buffer_.empty())) co_return asio::error::connection_reset;
      co_return read.ec;
    }
  }
}

std::string RecordReader::TakeBuffered() {
  std::string out = buffer_.substr(at_);
  buffer_.clear();
  at_ = 0;
  return out;
}

Task<base::Result<Record>> StreamRecordIo::ReadRecord() {
  Record record;
  auto ec = co_await reader_.Next(record);
  if (ec == asio::error::eof) co_return base::Fail(base::Error::New("tls: the server closed the connection"));
  if (ec) co_return base::Fail(base::Errorf("tls: read: %s", ec.message()));
  co_return record;
}

Task<base::Error> StreamRecordIo::Write(std::string bytes) {
  if (!std::exchange(wrote_, true) && (split_segments_ || split_records_)) {
    co_return co_await net::WriteSplitHello(stream_, bytes, split_segments_, split_records_, fallback_delay_);
  }
  auto written = co_await stream_.Write(asio::buffer(bytes));
  if (written.ec) co_return base::Errorf("tls: write: %s", written.ec.message());
  co_return base::kOk;
}

Task<base::Result<std::unique_ptr<net::Stream>>> SecureStream(std::unique_ptr<net::Stream> inner,
                                                              const net::TlsClientOptions& tls,
                                                              const ClientSetup& setup, std::string_view protocol) {
  StreamRecordIo io(*inner);
  io.SplitHello(tls.fragment, tls.record_fragment, tls.fragment_fallback_delay);
  auto session = co_await ClientHandshake(io, tls, setup);
  if (!session) {
    inner->Close();
    co_return base::Fail(base::Wrap(session.error(), protocol));
  }
  std::string buffered = io.TakeBuffered();
  co_return MakeRecordStream(std::move(inner), std::move(buffered), std::move(*session));
}

std::unique_ptr<net::Stream> MakeRecordStream(std::unique_ptr<net::Stream> inner, std::string buffered,
                                              Session session) {
  return std::make_unique<RecordStream>(std::move(inner), std::move(buffered), std::move(session));
}

}  // namespace wrenmoor::proxy::engine::tls13
