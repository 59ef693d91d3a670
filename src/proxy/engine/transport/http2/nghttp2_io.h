// What the engine's HTTP/2 clients share (the http and grpc transports,
// the h2mux multiplex session): header fields, the client session with its
// windows, the bytes of a request body waiting for DATA frames, and the
// sending of what the session has queued.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "proxy/engine/net/stream.h"

namespace wrenmoor::proxy::engine::transport::http2 {

// Written bytes nghttp2 has not taken yet; a writer waits above this.
inline constexpr std::size_t kWriteHighWater = 1 << 20;
// Received bytes the reader has not taken yet; the window opens again below this.
inline constexpr std::size_t kReadLowWater = 1 << 20;

// A header field; `name` and `value` must outlive its use.
nghttp2_nv Field(std::string_view name, std::string_view value);

// A client session with push off, `stream_window` for every stream and
// `connection_window` in all, opened again only by nghttp2_session_consume;
// takes `callbacks` and deletes them.
base::Result<nghttp2_session*> NewClientSession(nghttp2_session_callbacks* callbacks, void* user,
                                                std::int32_t stream_window, std::int32_t connection_window);

// The bytes written to a request body that nghttp2 has not yet taken into
// DATA frames.
class PendingBody {
 public:
  PendingBody() = default;
  explicit PendingBody(std::string bytes) : bytes_(std::move(bytes)) {}

  // How many bytes wait.
  std::size_t size() const { return bytes_.size() - at_; }
  // Where more bytes go, after the waiting ones.
  std::string& Tail() { return bytes_; }
  // For a data source's read callback: at most `length` waiting bytes into
  // `buf`; with none waiting, the end of the body (NGHTTP2_DATA_FLAG_EOF in
  // `flags`) once `ended`, else NGHTTP2_ERR_DEFERRED.
  ssize_t Take(std::uint8_t* buf, std::size_t length, bool ended, std::uint32_t* flags);

 private:
  std::string bytes_;
  std::size_t at_ = 0;  // taken up to here
};

// Writes to `conn` what `session` has to send, until it has nothing more
// or `stopped` turns true (then operation_aborted).
net::Task<net::ErrorCode> SendQueued(nghttp2_session* session, net::Stream& conn, const bool& stopped);

}  // namespace wrenmoor::proxy::engine::transport::http2
