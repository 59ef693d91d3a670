/*
 * Runs many streams over one connection. Start spawns ReadLoop, which sorts incoming frames into
 * the StreamState each MuxStream shares with its session and wakes whoever waits on it. Outgoing
 * bytes all pass through WriteRaw, which admits one write at a time. There are no locks, so calls
 * from outside the connection's executor would race. A lost connection or a bad frame ends in
 * Fail, which closes the connection and wakes every waiter; bytes received before that can still
 * be read.
 */
#include "proxy/engine/mux/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <utility>

#include "proxy/engine/net/tcp.h"

namespace wrenmoor::proxy::engine::mux {

namespace asio = boost::asio;
using net::Task;

// The timer is set to a time that is not reached, so a wait ends by cancellation.
Event::Event(net::Executor executor) : timer_(executor, std::chrono::steady_clock::time_point::max()) {}

// as_tuple returns the cancellation as a value; without it each wake-up would throw.
Task<void> Event::Wait() { co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable)); }

// A wake-up is not remembered: whoever waits after it sleeps until the next one. Callers must
// therefore test their condition right before Wait, with no suspension in between.
void Event::NotifyAll() { timer_.cancel(); }

// Shared by the session's map and the MuxStream, so it outlives its removal from the map.
struct Session::StreamState {
  explicit StreamState(net::Executor executor) : changed(executor) {}
  std::uint32_t id = 0;
  std::string received;
  // received[offset..] is what has not been read yet.
  std::size_t offset = 0;
  bool remote_fin = false;
  bool local_fin = false;
  // Set by the local Close; a failure from the peer or the session shows in `error` instead.
  bool closed = false;
  std::string error;
  bool flow = false;
  // Bytes that may still be sent before the peer grants more.
  std::uint32_t send_window = 0;
  std::uint32_t window = 0;
  // Bytes read locally but not yet granted back to the peer.
  std::uint32_t consumed = 0;
  Event changed;
};

class MuxStream final : public net::Stream {
 public:
  MuxStream(std::shared_ptr<Session> session, std::shared_ptr<Session::StreamState> state)
      : session_(std::move(session)), state_(std::move(state)) {}
  ~MuxStream() override { Close(); }
  net::Executor GetExecutor() override { return session_->GetExecutor(); }

  Task<net::IoResult> ReadSome(asio::mutable_buffer buffer) override {
    // Keeps the state alive if the MuxStream is destroyed while this coroutine is suspended.
    auto state = state_;
    for (;;) {
      if (state->offset < state->received.size()) {
        std::size_t n = std::min(buffer.size(), state->received.size() - state->offset);
        std::memcpy(buffer.data(), state->received.data() + state->offset, n);
        state->offset += n;
        if (state->offset == state->received.size()) {
          state->received.clear();
          state->offset = 0;
        }
        if (state->flow) {
          state->consumed += static_cast<std::uint32_t>(n);
          // Window goes back in halves, not on each read: with 262144 bytes, two reads of 65536
          // reach 131072 and send one update for both.
          if (state->consumed >= state->window / 2 && !state->closed && state->error.empty()) {
            session_->SendLater(session_->protocol_->WindowUpdate(state->id, state->consumed));
            state->consumed = 0;
          }
        }
        co_return net::IoResult{{}, n};
      }
      // Checked after the buffer, so data that arrived before a reset or FIN is delivered first.
      // An error outranks a FIN: the reader then sees a reset, not a clean end.
      if (!state->error.empty()) co_return net::IoResult{asio::error::connection_reset, 0};
      if (state->remote_fin) co_return net::IoResult{asio::error::eof, 0};
      if (state->closed) co_return net::IoResult{asio::error::operation_aborted, 0};
      co_await state->changed.Wait();
    }
  }

  Task<net::IoResult> Write(asio::const_buffer buffer) override {
    auto state = state_;
    auto session = session_;
    if (state->local_fin || state->closed) co_return net::IoResult{asio::error::broken_pipe, 0};
    const char* data = static_cast<const char*>(buffer.data());
    std::size_t done = 0;
    while (done < buffer.size()) {
      if (!state->error.empty() || state->closed) co_return net::IoResult{asio::error::connection_reset, done};
      std::size_t n = std::min(buffer.size() - done, session->protocol_->MaxPayload());
      if (state->flow) {
        if (state->send_window == 0) {
          // Any change to the stream wakes this, not just new window, so the loop checks
          // everything again.
          co_await state->changed.Wait();
          continue;
        }
        n = std::min<std::size_t>(n, state->send_window);
        // Taken before the write suspends, so that another writer cannot spend the same window.
        // With 10000 left, a 40000-byte write sends 10000 and then waits.
        state->send_window -= static_cast<std::uint32_t>(n);
      }
      std::string frame_bytes = session->protocol_->Data(state->id, std::string_view(data + done, n));
      if (auto err = co_await session->WriteRaw(std::move(frame_bytes))) {
        co_return net::IoResult{asio::error::broken_pipe, done};
      }
      done += n;
    }
    co_return net::IoResult{{}, done};
  }

  Task<bool> ShutdownWrite() override { co_return EndWrite(); }

  void Close() override {
    if (state_->closed) return;
    // Must come before `closed` is set, or EndWrite would return early and send no FIN.
    EndWrite();
    state_->closed = true;
    session_->Forget(state_->id);
    state_->changed.NotifyAll();
  }

 private:
  // Sends the stream's FIN once; false when the stream is gone.
  bool EndWrite() {
    if (state_->closed || !state_->error.empty()) return false;
    if (!std::exchange(state_->local_fin, true)) session_->SendLater(session_->protocol_->Fin(state_->id));
    return true;
  }

  std::shared_ptr<Session> session_;
  std::shared_ptr<Session::StreamState> state_;
};

namespace {

// Owns the session while the loop runs, since ReadLoop itself holds just `this`. The session thus
// stays alive until the loop ends, even with no other owner.
Task<void> RunReadLoop(std::shared_ptr<Session> session, Task<void> (Session::*loop)()) {
  co_await ((*session).*loop)();
}

// The result can be dropped because WriteRaw fails the session itself when a write fails.
Task<void> SendDetached(std::shared_ptr<Session> session, std::string bytes) {
  co_await session->WriteRaw(std::move(bytes));
}

}  // namespace

Session::Session(std::shared_ptr<net::Stream> conn, std::unique_ptr<FrameProtocol> protocol, std::string preface)
    : conn_(std::move(conn)),
      protocol_(std::move(protocol)),
      preface_(std::move(preface)),
      next_stream_(protocol_->FirstStream()),
      write_done_(conn_->GetExecutor()) {}

Session::~Session() { conn_->Close(); }

std::shared_ptr<Session> Session::Start(std::shared_ptr<net::Stream> conn, std::unique_ptr<FrameProtocol> protocol,
                                        std::string preface) {
  std::shared_ptr<Session> session(new Session(std::move(conn), std::move(protocol), std::move(preface)));
  asio::co_spawn(session->GetExecutor(), RunReadLoop(session, &Session::ReadLoop), asio::detached);
  return session;
}

// For callers that cannot wait, such as Close, and for the reader loop, which must not stop
// reading while a write is pending.
void Session::SendLater(std::string bytes) {
  if (bytes.empty() || closed_) return;
  asio::co_spawn(GetExecutor(), SendDetached(shared_from_this(), std::move(bytes)), asio::detached);
}

Task<base::Error> Session::WriteRaw(std::string bytes) {
  auto self = shared_from_this();
  while (writing_ && !closed_) co_await write_done_.Wait();
  if (closed_) co_return base::Error::New("multiplex session closed");
  // Nothing suspends between the check above and this line, so one of the woken writers gets
  // through and the others wait again.
  writing_ = true;
  // Sent in the same write as the first frame, whichever that is, and emptied so that it goes out
  // once.
  if (!preface_.empty()) bytes.insert(0, std::exchange(preface_, {}));
  auto written = co_await conn_->Write(asio::buffer(bytes));
  writing_ = false;
  write_done_.NotifyAll();
  if (written.ec) {
    // Part of a frame may have gone out, after which the peer could not find the next header, so
    // all streams end.
    Fail("multiplex connection lost");
    co_return net::NetError("multiplex write", written.ec);
  }
  co_return base::kOk;
}

// Returns once the opening is written, without waiting for the server's answer; a refusal shows up
// later, on reading or writing.
Task<base::Result<std::unique_ptr<net::Stream>>> Session::OpenStream(std::string first) {
  auto self = shared_from_this();
  if (closed_) co_return base::Fail(base::Error::New("multiplex session closed"));
  auto state = std::make_shared<StreamState>(GetExecutor());
  state->id = next_stream_;
  // Advanced before anything suspends, so that streams opened concurrently get different ids.
  next_stream_ += protocol_->StreamStep();
  if (std::uint32_t window = protocol_->InitialWindow()) {
    state->flow = true;
    state->window = window;
    state->send_window = window;
  }
  streams_[state->id] = state;
  std::string bytes = protocol_->Open(state->id);
  for (std::size_t at = 0; at < first.size();) {
    std::size_t n = std::min(first.size() - at, protocol_->MaxPayload());
    // Stops at zero instead of wrapping round. A `first` of 40000 bytes makes frames of 32768 and
    // 7232 and leaves 222144 of 262144.
    if (state->flow) state->send_window -= static_cast<std::uint32_t>(std::min<std::size_t>(n, state->send_window));
    bytes += protocol_->Data(state->id, std::string_view(first).substr(at, n));
    at += n;
  }
  // Made before the write, so that a failed one destroys it and its Close takes the id out of the
  // map.
  auto stream = std::make_unique<MuxStream>(self, state);
  if (auto err = co_await WriteRaw(std::move(bytes))) co_return base::Fail(err);
  co_return std::unique_ptr<net::Stream>(std::move(stream));
}

void Session::Forget(std::uint32_t stream) {
  // The erase check keeps a repeated call from restarting the idle time.
  if (streams_.erase(stream) > 0 && streams_.empty()) idle_since_ = std::chrono::steady_clock::now();
}

void Session::ResetStream(std::uint32_t stream, std::string message) {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  it->second->error = std::move(message);
  it->second->changed.NotifyAll();
}

// The first failure wins: later calls do nothing, and a stream that already has an error keeps it.
void Session::Fail(const std::string& message) {
  if (closed_) return;
  closed_ = true;
  conn_->Close();
  // Cancelling a timer does not resume its waiters in place, so no stream can leave the map during
  // this loop.
  for (auto& [id, state] : streams_) {
    if (state->error.empty()) state->error = message;
    state->changed.NotifyAll();
  }
  write_done_.NotifyAll();
}

void Session::Close() { Fail("multiplex session closed"); }

Task<void> Session::ReadLoop() {
  net::HandshakeReader reader(*conn_);
  while (!closed_) {
    auto frame = co_await protocol_->ReadFrame(reader);
    if (!frame) {
      Fail(frame.error().message());
      co_return;
    }
    // Looked up after the read, as streams may have opened or closed while it was suspended.
    auto it = streams_.find(frame->stream);
    StreamState* state = it == streams_.end() ? nullptr : it->second.get();
    switch (frame->type) {
      case Frame::Type::kPing:
        // Answers requests but not acknowledgements, or two peers could echo each other without
        // end.
        if (frame->syn) SendLater(protocol_->PingAck(frame->value));
        continue;
      case Frame::Type::kGoAway:
        Fail("multiplex session ended by the server");
        co_return;
      case Frame::Type::kControl:
        SendLater(protocol_->OnControl(*this, *frame));
        continue;
      case Frame::Type::kWindow:
        if (state) state->send_window += frame->value;
        break;
      case Frame::Type::kData:
        if (state && !state->closed) state->received += frame->payload;
        break;
    }
    if (!state) continue;
    // Flags are applied after the payload, so data sent in the same frame as a FIN is still read
    // before the end.
    if (frame->rst && state->error.empty()) state->error = "multiplex stream reset by the server";
    if (frame->fin) state->remote_fin = true;
    state->changed.NotifyAll();
  }
}

}  // namespace wrenmoor::proxy::engine::mux
