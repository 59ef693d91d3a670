/*
 * Serves HTTP/2 with nghttp2 and turns its callbacks into ServerFrame values for a multiplex
 * server. The reading thread calls Read, which feeds whole frames to the session; the callbacks
 * queue opens, data, ends and resets, and Read hands them out one at a time. Answers go the other
 * way: Accept, Data and Fin change the stream's state and wake the writer thread, which pulls
 * bytes from the session and writes them to the link. One mutex guards the session and the stream
 * map, because both threads drive the same nghttp2 session.
 */
#include "proxy/engine/testing/h2mux_framing.h"

#include <nghttp2/nghttp2.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "proxy/engine/transport/http2/nghttp2_io.h"

namespace wrenmoor::proxy::engine::testing {
namespace {

// The client connection preface of HTTP/2 has this fixed length and comes before the first frame.
constexpr std::size_t kPrefaceSize = 24;
constexpr std::size_t kMaxFrame = 1 << 24;
// A stream's response bytes nghttp2 has not taken yet; its pump waits above this.
constexpr std::size_t kStreamBuffer = 1 << 20;
// Below 64 KiB, the most a padded write can carry.
constexpr std::size_t kMaxWrite = 32 << 10;

class H2MuxFraming final : public ServerFraming {
 public:
  // The callbacks object can go right after the session is made, since nghttp2 copies it. The
  // settings are submitted before the writer starts, so they are the first thing it finds to send.
  explicit H2MuxFraming(Link& link) : link_(link) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
    nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 4 << 20}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    // Stream 0 stands for the whole connection: all streams together may have 64 MiB in flight,
    // while the setting above gives each single stream 4 MiB.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 64 << 20);
    writer_ = std::thread([this] { WriteLoop(); });
  }

  // The writer uses the session, so it must be woken and joined before the session is deleted.
  ~H2MuxFraming() override {
    Stop();
    writer_.join();
    nghttp2_session_del(session_);
  }

  // One frame fed to the session can queue several events or none, so the loop first drains the
  // queue and reads from the link only when it is empty. Any failure goes through Stop, which also
  // releases the writer and waiting Data calls.
  bool Read(Link& link, ServerFrame& frame) override {
    while (!TakePending(frame)) {
      if (!preface_read_) {
        std::string preface(kPrefaceSize, '\0');
        if (!link.Read(preface.data(), preface.size()) || !Feed(preface)) return Stop();
        preface_read_ = true;
        continue;
      }
      // A frame header has 9 bytes, the first three of them the payload length, high byte first:
      // 00 40 00 gives 16384, so 16393 bytes go to the session in one piece.
      std::string bytes(9, '\0');
      if (!link.Read(bytes.data(), 9)) return Stop();
      std::size_t length = static_cast<unsigned char>(bytes[0]) << 16 | static_cast<unsigned char>(bytes[1]) << 8 |
                           static_cast<unsigned char>(bytes[2]);
      if (length > kMaxFrame) return Stop();
      bytes.resize(9 + length);
      if (length > 0 && !link.Read(bytes.data() + 9, length)) return Stop();
      if (!Feed(bytes)) return Stop();
    }
    return true;
  }

  // The returned string is empty here and in Data and Fin: the bytes leave through the writer
  // thread, not through the caller.
  std::string Accept(std::uint32_t stream) override {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(static_cast<std::int32_t>(stream));
    if (it == streams_.end()) return {};
    nghttp2_nv headers[] = {transport::http2::Field(":status", "200")};
    nghttp2_data_provider provider{};
    provider.read_callback = ReadBody;
    nghttp2_submit_response(session_, it->first, headers, 1, &provider);
    changed_.notify_all();
    return {};
  }

  std::string Data(std::uint32_t stream, std::string_view payload) override {
    std::unique_lock lock(mutex_);
    auto id = static_cast<std::int32_t>(stream);
    // Holds a fast producer back until the writer has drained the stream below the limit. The
    // stream is looked up anew on each wake, as it may have been closed and erased during the
    // wait.
    changed_.wait(lock, [&] {
      auto it = streams_.find(id);
      return stopped_ || it == streams_.end() || it->second.out.size() < kStreamBuffer;
    });
    auto it = streams_.find(id);
    if (stopped_ || it == streams_.end() || it->second.fin) return {};
    it->second.out.append(payload);
    // ReadBody defers a stream that has nothing to send, and nghttp2 does not ask for its body
    // again until it is resumed.
    nghttp2_session_resume_data(session_, id);
    changed_.notify_all();
    return {};
  }

  std::string Fin(std::uint32_t stream) override {
    std::lock_guard lock(mutex_);
    auto id = static_cast<std::int32_t>(stream);
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second.fin) return {};
    it->second.fin = true;
    nghttp2_session_resume_data(session_, id);
    changed_.notify_all();
    return {};
  }

 private:
  struct Out {
    std::string method;
    bool opened = false;
    std::string out;
    bool fin = false;
  };

  bool TakePending(ServerFrame& frame) {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return false;
    frame = std::move(pending_.front());
    pending_.pop_front();
    return true;
  }

  // The nghttp2 callbacks run inside this call with the mutex already held, so they must not lock
  // it themselves.
  bool Feed(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    auto fed = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    changed_.notify_all();
    return fed >= 0;
  }

  // Returns false so that Read can end with it in one statement.
  bool Stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
    return false;
  }

  void WriteLoop() {
    for (;;) {
      std::string out;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || nghttp2_session_want_write(session_); });
        if (stopped_) return;
        // The pointer nghttp2 gives is good only until the next call, so the pieces are copied
        // into one batch. The batch ends at the first piece that reaches the limit.
        while (out.size() < kMaxWrite) {
          const std::uint8_t* data = nullptr;
          auto n = nghttp2_session_mem_send(session_, &data);
          if (n <= 0) break;
          out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        changed_.notify_all();  // pumps waiting for room
      }
      if (out.empty()) {
        // Wanted to write but had nothing to give yet.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(10));
        continue;
      }
      // The mutex is free during the write, so a slow socket does not stop Read from feeding
      // frames.
      if (!link_.Write(out)) {
        Stop();
        link_.Shutdown();
        return;
      }
    }
  }

  // Called from nghttp2_session_mem_send in WriteLoop, therefore with the mutex held.
  static ssize_t ReadBody(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* self = static_cast<H2MuxFraming*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    auto& out = it->second.out;
    if (out.empty()) {
      // The end is reported only once the buffer is empty, so bytes queued before Fin still go out
      // first.
      if (it->second.fin) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      return NGHTTP2_ERR_DEFERRED;
    }
    std::size_t n = std::min(length, out.size());
    std::memcpy(buf, out.data(), n);
    out.erase(0, n);
    return static_cast<ssize_t>(n);
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                      const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* self = static_cast<H2MuxFraming*>(user);
    if (std::string_view(reinterpret_cast<const char*>(name), name_length) == ":method") {
      self->streams_[frame->hd.stream_id].method.assign(reinterpret_cast<const char*>(value), value_length);
    }
    return 0;
  }

  static int OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2MuxFraming*>(user);
    auto id = frame->hd.stream_id;
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    auto stream = static_cast<std::uint32_t>(id);
    // A second HEADERS frame on an open stream carries trailers and must not announce the stream
    // again.
    if (frame->hd.type == NGHTTP2_HEADERS && !it->second.opened) {
      if (it->second.method != "CONNECT") {
        nghttp2_nv headers[] = {transport::http2::Field(":status", "405")};
        nghttp2_submit_response(session, id, headers, 1, nullptr);
        // With the entry gone, later frames of the refused stream find nothing and are ignored.
        self->streams_.erase(it);
        return 0;
      }
      it->second.opened = true;
      self->pending_.push_back(ServerFrame{ServerFrame::Kind::kOpen, stream, 0, {}});
    }
    // The flag may sit on HEADERS or DATA. nghttp2 reports a frame's data chunks before the
    // finished frame, so the end is queued after the last bytes.
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      self->pending_.push_back(ServerFrame{ServerFrame::Kind::kFin, stream, 0, {}});
    }
    return 0;
  }

  static int OnData(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                    std::size_t length, void* user) {
    auto* self = static_cast<H2MuxFraming*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end() || !it->second.opened) return 0;
    self->pending_.push_back(ServerFrame{ServerFrame::Kind::kData, static_cast<std::uint32_t>(stream_id), 0,
                                         std::string(reinterpret_cast<const char*>(data), length)});
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
    auto* self = static_cast<H2MuxFraming*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    // A clean close has already shown itself through the end flag; only an error on an announced
    // stream is reported as a reset.
    if (error_code != NGHTTP2_NO_ERROR && it->second.opened) {
      self->pending_.push_back(ServerFrame{ServerFrame::Kind::kReset, static_cast<std::uint32_t>(stream_id), 0, {}});
    }
    self->streams_.erase(it);
    return 0;
  }

  Link& link_;
  nghttp2_session* session_ = nullptr;
  bool preface_read_ = false;
  std::mutex mutex_;  // guards all below
  std::deque<ServerFrame> pending_;
  std::condition_variable changed_;
  std::map<std::int32_t, Out> streams_;
  bool stopped_ = false;
  std::thread writer_;  // last: it starts once everything above exists
};

}  // namespace

std::unique_ptr<ServerFraming> NewH2MuxFraming(Link& link) { return std::make_unique<H2MuxFraming>(link); }

}  // namespace wrenmoor::proxy::engine::testing
