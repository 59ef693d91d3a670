#include "proxy/engine/mux/h2mux.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>
#include <map>
#include <vector>

#include "base/sprintf.h"
#include "proxy/engine/net/tcp.h"
#include "proxy/engine/transport/http2/nghttp2_io.h"

namespace wrenmoor::proxy::engine::mux {
namespace {

namespace asio = boost::asio;
using net::ErrorCode;
using net::IoResult;
using net::Task;
using transport::http2::kReadLowWater;
using transport::http2::kWriteHighWater;

constexpr std::int32_t kStreamWindow = 4 << 20;
// As large as the protocol allows in practice: a stream whose reader
// stalls then holds only its own window.
constexpr std::int32_t kConnectionWindow = 1 << 30;

struct StreamState {
  explicit StreamState(net::Executor executor) : changed(executor) {}
  std::int32_t id = -1;
  transport::http2::PendingBody outgoing;
  bool write_ended = false;
  bool end_sent = false;
  std::string received;
  std::size_t received_at = 0;
  std::size_t unconsumed = 0;  // received bytes not yet given back to the window
  bool refused = false;        // answered with another status than 200
  bool remote_ended = false;
  bool closed = false;  // ended in both directions or reset
  bool reset = false;
  bool abandoned = false;  // closed by its user
  Event changed;
};

class H2Session final : public StreamSession, public std::enable_shared_from_this<H2Session> {
 public:
  explicit H2Session(std::shared_ptr<net::Stream> conn) : conn_(std::move(conn)) {}
  ~H2Session() override {
    conn_->Close();
    if (session_) nghttp2_session_del(session_);
  }
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  base::Error Init() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnData);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrame);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, OnFrameSent);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
    auto session = transport::http2::NewClientSession(callbacks, this, kStreamWindow, kConnectionWindow);
    if (!session) return session.error();
    session_ = *session;
    return base::kOk;
  }

  net::Executor GetExecutor() { return conn_->GetExecutor(); }

  Task<base::Result<std::unique_ptr<net::Stream>>> OpenStream(std::string first) override;
  std::size_t NumStreams() const override { return streams_.size(); }
  bool Closed() const override { return closed_ || draining_; }
  void Close() override { Fail(); }

  static Task<void> Pump(std::shared_ptr<H2Session> self) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      auto read = co_await self->conn_->ReadSome(asio::buffer(buffer));
      if (self->closed_) co_return;
      if (read.bytes > 0) {
        auto fed =
            nghttp2_session_mem_recv(self->session_, reinterpret_cast<const std::uint8_t*>(buffer.data()), read.bytes);
        if (fed < 0) {
          self->Fail();
          co_return;
        }
        if (co_await self->Flush()) co_return;
      }
      if (read.ec) {
        self->Fail();
        co_return;
      }
    }
  }

  // Sends what nghttp2 has to send; one flush runs at a time and takes
  // what others queue meanwhile. Every coroutine of the session holds it.
  Task<ErrorCode> Flush() {
    auto self = shared_from_this();
    if (closed_) co_return ErrorCode(asio::error::operation_aborted);
    if (flushing_) co_return ErrorCode{};
    flushing_ = true;
    auto ec = co_await transport::http2::SendQueued(session_, *conn_, closed_);
    flushing_ = false;
    // A session that has told the peer it ends (a peer speaking something
    // else than HTTP/2, for one) ends here.
    if (!ec && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      ec = asio::error::connection_aborted;
    }
    if (ec) Fail();
    co_return ec;
  }

  void FlushLater() {
    if (closed_) return;
    asio::co_spawn(GetExecutor(), FlushDetached(shared_from_this()), asio::detached);
  }

  Task<IoResult> Read(std::shared_ptr<StreamState> state, asio::mutable_buffer buffer) {
    auto self = shared_from_this();
    while (state->received_at == state->received.size()) {
      if (state->refused) co_return IoResult{asio::error::connection_refused, 0};
      if (state->reset) co_return IoResult{asio::error::connection_reset, 0};
      if (state->remote_ended || state->abandoned) co_return IoResult{asio::error::eof, 0};
      if (closed_ || state->closed) co_return IoResult{asio::error::connection_aborted, 0};
      co_await state->changed.Wait();
    }
    std::size_t n = std::min(buffer.size(), state->received.size() - state->received_at);
    std::memcpy(buffer.data(), state->received.data() + state->received_at, n);
    state->received_at += n;
    if (state->received_at == state->received.size()) {
      state->received.clear();
      state->received_at = 0;
    }
    if (state->unconsumed > 0 && state->received.size() - state->received_at < kReadLowWater && !state->closed &&
        !closed_) {
      nghttp2_session_consume(session_, state->id, state->unconsumed);
      state->unconsumed = 0;
      co_await Flush();
    }
    co_return IoResult{{}, n};
  }

  Task<IoResult> Write(std::shared_ptr<StreamState> state, asio::const_buffer buffer) {
    auto self = shared_from_this();
    if (closed_ || state->closed || state->write_ended) co_return IoResult{asio::error::broken_pipe, 0};
    state->outgoing.Tail().append(static_cast<const char*>(buffer.data()), buffer.size());
    nghttp2_session_resume_data(session_, state->id);
    if (auto ec = co_await Flush()) co_return IoResult{ec, 0};
    while (state->outgoing.size() > kWriteHighWater) {
      if (closed_ || state->closed) co_return IoResult{asio::error::broken_pipe, 0};
      co_await state->changed.Wait();
    }
    co_return IoResult{{}, buffer.size()};
  }

  // Ends the request body with END_STREAM; false when the stream or the
  // session has ended.
  bool EndWrite(StreamState& state) {
    if (state.closed || closed_) return false;
    if (state.write_ended) return true;
    state.write_ended = true;
    nghttp2_session_resume_data(session_, state.id);
    FlushLater();
    return true;
  }

  // The user is done with the stream: its queued bytes still go out with
  // the end of the request body; a response still coming is cancelled.
  void Abandon(StreamState& state) {
    if (state.abandoned) return;
    state.abandoned = true;
    if (state.unconsumed > 0 && !state.closed && !closed_) {
      nghttp2_session_consume(session_, state.id, state.unconsumed);
      state.unconsumed = 0;
    }
    state.received.clear();
    state.received_at = 0;
    if (state.end_sent) CancelIfOpen(state);
    EndWrite(state);
    state.changed.NotifyAll();
  }

 private:
  static Task<void> FlushDetached(std::shared_ptr<H2Session> self) { co_await self->Flush(); }

  void CancelIfOpen(StreamState& state) {
    if (state.closed || state.remote_ended || closed_) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, state.id, NGHTTP2_CANCEL);
    FlushLater();
  }

  void Fail() {
    if (closed_) return;
    closed_ = true;
    conn_->Close();
    for (auto& [id, state] : streams_) state->changed.NotifyAll();
  }

  StreamState* Find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static ssize_t ReadBody(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* state = static_cast<H2Session*>(user)->Find(stream_id);
    if (!state) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    const ssize_t n = state->outgoing.Take(buf, length, state->write_ended, flags);
    if (n > 0) state->changed.NotifyAll();
    return n;
  }

  static int OnData(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                    std::size_t length, void* user) {
    auto* state = static_cast<H2Session*>(user)->Find(stream_id);
    if (!state || state->abandoned) {
      nghttp2_session_consume(session, stream_id, length);
      return 0;
    }
    state->unconsumed += length;
    state->received.append(reinterpret_cast<const char*>(data), length);
    state->changed.NotifyAll();
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                      const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* state = static_cast<H2Session*>(user)->Find(frame->hd.stream_id);
    if (!state) return 0;
    std::string_view key(reinterpret_cast<const char*>(name), name_length);
    std::string_view text(reinterpret_cast<const char*>(value), value_length);
    if (key == ":status" && text != "200") {
      state->refused = true;
      state->changed.NotifyAll();
    }
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) self->draining_ = true;
    auto* state = self->Find(frame->hd.stream_id);
    if (!state) return 0;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) state->remote_ended = true;
    state->changed.NotifyAll();
    return 0;
  }

  static int OnFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    auto* state = self->Find(frame->hd.stream_id);
    if (!state || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    state->end_sent = true;
    if (state->abandoned) self->CancelIfOpen(*state);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
    auto* self = static_cast<H2Session*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    auto& state = *it->second;
    // Bytes received but never read would otherwise stay charged to the
    // connection window, which the session's later streams share.
    if (state.unconsumed > 0) {
      nghttp2_session_consume_connection(self->session_, state.unconsumed);
      state.unconsumed = 0;
    }
    state.closed = true;
    if (error_code != NGHTTP2_NO_ERROR && !state.remote_ended) state.reset = true;
    state.changed.NotifyAll();
    self->streams_.erase(it);
    return 0;
  }

  std::shared_ptr<net::Stream> conn_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<StreamState>> streams_;
  bool flushing_ = false;
  bool closed_ = false;
  bool draining_ = false;  // no new streams: told to go away, or out of stream ids
};

class H2MuxStream final : public net::Stream {
 public:
  H2MuxStream(std::shared_ptr<H2Session> session, std::shared_ptr<StreamState> state)
      : session_(std::move(session)), state_(std::move(state)) {}
  ~H2MuxStream() override { Close(); }
  net::Executor GetExecutor() override { return session_->GetExecutor(); }
  Task<IoResult> ReadSome(asio::mutable_buffer buffer) override { return session_->Read(state_, buffer); }
  Task<IoResult> Write(asio::const_buffer buffer) override { return session_->Write(state_, buffer); }
  Task<bool> ShutdownWrite() override { co_return session_->EndWrite(*state_); }
  void Close() override { session_->Abandon(*state_); }

 private:
  std::shared_ptr<H2Session> session_;
  std::shared_ptr<StreamState> state_;
};

Task<base::Result<std::unique_ptr<net::Stream>>> H2Session::OpenStream(std::string first) {
  auto self = shared_from_this();
  if (Closed()) co_return base::Fail(base::Error::New("multiplex session closed"));
  auto state = std::make_shared<StreamState>(GetExecutor());
  state->outgoing = transport::http2::PendingBody(std::move(first));
  nghttp2_nv headers[] = {transport::http2::Field(":method", "CONNECT"),
                          transport::http2::Field(":authority", "localhost")};
  nghttp2_data_provider provider{};
  provider.read_callback = ReadBody;
  std::int32_t id = nghttp2_submit_request(session_, nullptr, headers, 2, &provider, nullptr);
  if (id < 0) {
    draining_ = true;
    co_return base::Fail(base::Errorf("h2mux: %s", nghttp2_strerror(id)));
  }
  state->id = id;
  streams_[id] = state;
  if (auto ec = co_await Flush()) co_return base::Fail(net::NetError("h2mux", ec));
  co_return std::unique_ptr<net::Stream>(std::make_unique<H2MuxStream>(self, state));
}

}  // namespace

std::shared_ptr<StreamSession> StartH2Mux(std::shared_ptr<net::Stream> conn) {
  auto session = std::make_shared<H2Session>(std::move(conn));
  if (session->Init()) {
    session->Close();
    return session;
  }
  asio::co_spawn(session->GetExecutor(), H2Session::Pump(session), asio::detached);
  return session;
}

}  // namespace wrenmoor::proxy::engine::mux
