#include "proxy/engine/transport/http2/http2.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <vector>

#include "base/big_endian.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "proxy/engine/net/tcp.h"
#include "proxy/engine/transport/http2/nghttp2_io.h"

namespace wrenmoor::proxy::engine::transport::http2 {
namespace {

namespace asio = boost::asio;
using net::ErrorCode;
using net::IoResult;
using net::Task;

constexpr std::int32_t kStreamWindow = 4 << 20;
constexpr std::int32_t kConnectionWindow = 8 << 20;
constexpr std::size_t kMaxGunMessage = 4 << 20;

bool ReadVarint(std::string_view bytes, std::size_t& at, std::uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= bytes.size()) return false;
    auto byte = static_cast<unsigned char>(bytes[at++]);
    value |= std::uint64_t(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

// One HTTP/2 connection carrying one stream, on the engine's executor.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::unique_ptr<net::Stream> inner, bool grpc)
      : inner_(std::move(inner)), grpc_(grpc), read_wake_(inner_->GetExecutor()), write_wake_(inner_->GetExecutor()) {}
  ~Session() {
    if (session_) nghttp2_session_del(session_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  net::Executor GetExecutor() { return inner_->GetExecutor(); }

  base::Error Start(const std::vector<std::pair<std::string, std::string>>& headers, std::string early) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnData);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
    auto session = NewClientSession(callbacks, this, kStreamWindow, kConnectionWindow);
    if (!session) return session.error();
    session_ = *session;
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : headers) nva.push_back(Field(name, value));
    if (!early.empty()) QueueBody(early);
    nghttp2_data_provider provider{};
    provider.source.ptr = this;
    provider.read_callback = ReadBody;
    stream_id_ = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, this);
    if (stream_id_ < 0) return base::Errorf("http2: %s", nghttp2_strerror(stream_id_));
    return base::kOk;
  }

  static Task<void> Pump(std::shared_ptr<Session> self) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      auto read = co_await self->inner_->ReadSome(asio::buffer(buffer));
      if (read.bytes > 0) self->last_received_ = std::chrono::steady_clock::now();
      if (read.bytes > 0 && !self->closed_) {
        auto fed =
            nghttp2_session_mem_recv(self->session_, reinterpret_cast<const std::uint8_t*>(buffer.data()), read.bytes);
        if (fed < 0) {
          self->Fail(asio::error::connection_aborted);
          break;
        }
        self->WakeAll();
        auto ec = co_await self->Flush();
        if (ec) {
          self->Fail(ec);
          break;
        }
      }
      if (read.ec || self->closed_) {
        self->Fail(read.ec ? read.ec : asio::error::operation_aborted);
        break;
      }
    }
  }

  // The health check: a PING once the server has sent nothing for
  // `idle`, and the end of the connection when nothing (the PING's answer
  // included) comes within `ping_timeout` of it.
  static Task<void> KeepAlive(std::shared_ptr<Session> self, std::chrono::nanoseconds idle,
                              std::chrono::nanoseconds ping_timeout, bool permit_without_stream) {
    if (ping_timeout <= std::chrono::nanoseconds::zero()) ping_timeout = std::chrono::seconds(15);
    asio::steady_timer& timer = self->keepalive_;
    ErrorCode ec;
    for (;;) {
      timer.expires_at(self->last_received_ + idle);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->closed_ || self->error_) co_return;
      if (std::chrono::steady_clock::now() < self->last_received_ + idle) continue;
      if (self->stream_closed_ && !permit_without_stream) continue;
      auto pinged = std::chrono::steady_clock::now();
      nghttp2_submit_ping(self->session_, NGHTTP2_FLAG_NONE, nullptr);
      if (co_await self->Flush()) co_return;
      timer.expires_at(pinged + ping_timeout);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->closed_ || self->error_) co_return;
      if (self->last_received_ < pinged) {
        self->Close();
        co_return;
      }
    }
  }

  // Sends what nghttp2 has to send; one flush runs at a time and takes
  // what others queue meanwhile.
  // Every coroutine of the session holds it, so that an engine destroying
  // its coroutines in any order never leaves one with a freed session.
  Task<ErrorCode> Flush() {
    auto self = shared_from_this();
    if (flushing_) co_return error_;
    flushing_ = true;
    auto ec = co_await SendQueued(session_, *inner_, closed_);
    flushing_ = false;
    if (ec) Fail(ec);
    co_return ec;
  }

  Task<IoResult> Read(asio::mutable_buffer buffer) {
    auto self = shared_from_this();
    while (received_at_ == received_.size()) {
      if (bad_response_) co_return IoResult{asio::error::connection_refused, 0};
      if (stream_closed_ || remote_ended_) {
        ErrorCode end = stream_error_ ? ErrorCode(asio::error::connection_reset) : ErrorCode(asio::error::eof);
        co_return IoResult{end, 0};
      }
      if (error_) co_return IoResult{error_, 0};
      co_await Wait(read_wake_);
    }
    std::size_t n = std::min(buffer.size(), received_.size() - received_at_);
    std::memcpy(buffer.data(), received_.data() + received_at_, n);
    received_at_ += n;
    if (received_at_ == received_.size()) {
      received_.clear();
      received_at_ = 0;
    }
    if (unconsumed_ > 0 && received_.size() - received_at_ < kReadLowWater && !stream_closed_ && !error_) {
      nghttp2_session_consume(session_, stream_id_, unconsumed_);
      unconsumed_ = 0;
      co_await Flush();
    }
    co_return IoResult{{}, n};
  }

  Task<IoResult> Write(asio::const_buffer buffer) {
    auto self = shared_from_this();
    if (error_ || stream_closed_ || write_ended_) co_return IoResult{asio::error::broken_pipe, 0};
    QueueBody(std::string_view(static_cast<const char*>(buffer.data()), buffer.size()));
    nghttp2_session_resume_data(session_, stream_id_);
    auto ec = co_await Flush();
    if (ec) co_return IoResult{ec, 0};
    while (outgoing_.size() > kWriteHighWater) {
      if (error_ || stream_closed_) co_return IoResult{asio::error::broken_pipe, 0};
      co_await Wait(write_wake_);
    }
    co_return IoResult{{}, buffer.size()};
  }

  void EndWrite() {
    if (write_ended_ || error_) return;
    write_ended_ = true;
    nghttp2_session_resume_data(session_, stream_id_);
    asio::co_spawn(GetExecutor(), FlushDetached(shared_from_this()), asio::detached);
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    inner_->Close();
    keepalive_.cancel();
    Fail(asio::error::operation_aborted);
  }

 private:
  static Task<void> FlushDetached(std::shared_ptr<Session> self) { co_await self->Flush(); }

  static Task<void> Wait(asio::steady_timer& timer) {
    timer.expires_at(asio::steady_timer::time_point::max());
    ErrorCode ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  void WakeAll() {
    read_wake_.cancel();
    write_wake_.cancel();
  }

  void Fail(ErrorCode ec) {
    if (!error_) error_ = ec ? ec : asio::error::connection_aborted;
    WakeAll();
  }

  void QueueBody(std::string_view plain) {
    std::string& tail = outgoing_.Tail();
    if (grpc_) {
      EncodeGun(plain, tail);
    } else {
      tail.append(plain);
    }
  }

  static ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* self = static_cast<Session*>(source->ptr);
    const ssize_t n = self->outgoing_.Take(buf, length, self->write_ended_, flags);
    if (n > 0) self->write_wake_.cancel();
    return n;
  }

  static int OnData(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                    std::size_t length, void* user) {
    auto* self = static_cast<Session*>(user);
    if (stream_id != self->stream_id_) return 0;
    self->unconsumed_ += length;
    std::string_view bytes(reinterpret_cast<const char*>(data), length);
    if (!self->grpc_) {
      self->received_.append(bytes);
    } else if (!self->gun_.Feed(bytes, self->received_)) {
      self->bad_response_ = true;
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_PROTOCOL_ERROR);
    }
    self->read_wake_.cancel();
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                      const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.stream_id != self->stream_id_ || frame->hd.type != NGHTTP2_HEADERS) return 0;
    std::string_view key(reinterpret_cast<const char*>(name), name_length);
    std::string_view text(reinterpret_cast<const char*>(value), value_length);
    if (key == ":status" && text != "200") self->bad_response_ = true;
    if (key == "grpc-status" && text != "0") self->stream_error_ = true;
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.stream_id != self->stream_id_) return 0;
    // The server's half ends with its last frame; ours may go on.
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) self->remote_ended_ = true;
    self->read_wake_.cancel();
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
    auto* self = static_cast<Session*>(user);
    if (stream_id != self->stream_id_) return 0;
    self->stream_closed_ = true;
    if (error_code != NGHTTP2_NO_ERROR) self->stream_error_ = true;
    self->WakeAll();
    return 0;
  }

  std::unique_ptr<net::Stream> inner_;
  bool grpc_;
  nghttp2_session* session_ = nullptr;
  std::int32_t stream_id_ = -1;
  PendingBody outgoing_;
  bool write_ended_ = false;
  std::string received_;
  std::size_t received_at_ = 0;
  std::size_t unconsumed_ = 0;  // received bytes not yet given back to the window
  GunDecoder gun_;
  bool bad_response_ = false;
  bool stream_closed_ = false;
  bool remote_ended_ = false;
  bool stream_error_ = false;
  bool flushing_ = false;
  bool closed_ = false;
  ErrorCode error_;
  std::chrono::steady_clock::time_point last_received_ = std::chrono::steady_clock::now();
  asio::steady_timer read_wake_;
  asio::steady_timer write_wake_;
  asio::steady_timer keepalive_{read_wake_.get_executor()};
};

class Http2Stream final : public net::Stream {
 public:
  explicit Http2Stream(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  ~Http2Stream() override { Close(); }
  net::Executor GetExecutor() override { return session_->GetExecutor(); }
  Task<IoResult> ReadSome(asio::mutable_buffer buffer) override { return session_->Read(buffer); }
  Task<IoResult> Write(asio::const_buffer buffer) override { return session_->Write(buffer); }
  // END_STREAM, which a session that has failed no longer sends: its
  // reading has ended then too.
  Task<bool> ShutdownWrite() override {
    asio::post(session_->GetExecutor(), [session = session_] { session->EndWrite(); });
    co_return true;
  }
  // May come from another thread: the session closes on its executor.
  void Close() override {
    asio::post(session_->GetExecutor(), [session = session_] { session->Close(); });
  }

 private:
  std::shared_ptr<Session> session_;
};

std::string PickHost(const TransportOptions& options, const std::string& server) {
  if (options.host.empty()) return server;
  std::uint32_t r = 0;
  base::RandomBytes(&r, sizeof r);
  return options.host[r % options.host.size()];
}

}  // namespace

bool GunDecoder::Feed(std::string_view wire, std::string& plain) {
  pending_.append(wire);
  std::size_t at = 0;
  while (pending_.size() - at >= 5) {
    if (pending_[at] != 0) return false;  // compression was never agreed
    std::size_t length = base::Uint32At(pending_, at + 1);
    if (length > kMaxGunMessage) return false;
    if (pending_.size() - at - 5 < length) break;
    std::string_view message = std::string_view(pending_).substr(at + 5, length);
    std::size_t p = 0;
    while (p < message.size()) {
      std::uint64_t key = 0;
      if (!ReadVarint(message, p, key)) return false;
      std::uint64_t value = 0;
      switch (key & 7) {
        case 0:
          if (!ReadVarint(message, p, value)) return false;
          break;
        case 1:
          if (message.size() - p < 8) return false;
          p += 8;
          break;
        case 2:
          if (!ReadVarint(message, p, value) || value > message.size() - p) return false;
          if (key >> 3 == 1) plain.append(message.substr(p, value));
          p += value;
          break;
        case 5:
          if (message.size() - p < 4) return false;
          p += 4;
          break;
        default:
          return false;
      }
    }
    at += 5 + length;
  }
  pending_.erase(0, at);
  return true;
}

void EncodeGun(std::string_view plain, std::string& out) {
  std::string varint;
  std::size_t n = plain.size();
  for (; n >= 0x80; n >>= 7) varint.push_back(static_cast<char>((n & 0x7f) | 0x80));
  varint.push_back(static_cast<char>(n));
  out.push_back('\0');
  base::PutUint32(out, static_cast<std::uint32_t>(1 + varint.size() + plain.size()));
  out.push_back('\x0a');
  out += varint;
  out.append(plain);
}

net::Task<base::Result<std::unique_ptr<net::Stream>>> Open(std::unique_ptr<net::Stream> inner,
                                                           const TransportOptions& options, std::string server,
                                                           std::string early, bool grpc) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (grpc) {
    headers = {{":method", "POST"},
               {":scheme", "https"},
               {":path", "/" + options.service_name + "/Tun"},
               {":authority", PickHost(options, server)},
               {"content-type", "application/grpc"},
               {"te", "trailers"},
               {"user-agent", "grpc-go/1.48.0"}};
  } else {
    headers = {{":method", options.method.empty() ? "PUT" : options.method},
               {":scheme", "https"},
               {":path", options.path.empty() ? "/" : options.path},
               {":authority", PickHost(options, server)}};
  }
  for (const auto& [name, value] : options.headers) headers.emplace_back(base::ToLower(name), value);
  auto session = std::make_shared<Session>(std::move(inner), grpc);
  if (auto err = session->Start(headers, std::move(early))) {
    session->Close();
    co_return base::Fail(err);
  }
  auto executor = session->GetExecutor();
  asio::co_spawn(executor, Session::Pump(session), asio::detached);
  if (options.idle_timeout > std::chrono::nanoseconds::zero()) {
    asio::co_spawn(
        executor,
        Session::KeepAlive(session, options.idle_timeout, options.ping_timeout, options.permit_without_stream),
        asio::detached);
  }
  auto ec = co_await session->Flush();
  if (ec) {
    session->Close();
    co_return base::Fail(net::NetError(grpc ? "grpc" : "http2", ec));
  }
  co_return std::unique_ptr<net::Stream>(std::make_unique<Http2Stream>(session));
}

}  // namespace wrenmoor::proxy::engine::transport::http2
