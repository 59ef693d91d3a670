#include "proxy/engine/transport/http2/nghttp2_io.h"

#include <cstring>

#include "base/sprintf.h"

namespace wrenmoor::proxy::engine::transport::http2 {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxWrite = 256 << 10;

}  // namespace

nghttp2_nv Field(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

base::Result<nghttp2_session*> NewClientSession(nghttp2_session_callbacks* callbacks, void* user,
                                                std::int32_t stream_window, std::int32_t connection_window) {
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session* session = nullptr;
  int rv = nghttp2_session_client_new2(&session, callbacks, user, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return base::Fail(base::Errorf("http2: %s", nghttp2_strerror(rv)));
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(stream_window)}};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2);
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, connection_window);
  return session;
}

ssize_t PendingBody::Take(std::uint8_t* buf, std::size_t length, bool ended, std::uint32_t* flags) {
  const std::size_t available = size();
  if (available == 0) {
    if (!ended) return NGHTTP2_ERR_DEFERRED;
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  const std::size_t n = std::min(length, available);
  std::memcpy(buf, bytes_.data() + at_, n);
  at_ += n;
  if (at_ == bytes_.size()) {
    bytes_.clear();
    at_ = 0;
  } else if (at_ > kWriteHighWater) {
    // Taken bytes are dropped before they outgrow what a writer may queue.
    bytes_.erase(0, at_);
    at_ = 0;
  }
  return static_cast<ssize_t>(n);
}

net::Task<net::ErrorCode> SendQueued(nghttp2_session* session, net::Stream& conn, const bool& stopped) {
  std::string out;
  while (!stopped) {
    out.clear();
    while (out.size() < kMaxWrite) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session, &data);
      if (n < 0) co_return net::ErrorCode(asio::error::connection_aborted);
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out.empty()) co_return net::ErrorCode{};
    auto written = co_await conn.Write(asio::buffer(out));
    if (written.ec) co_return written.ec;
  }
  co_return net::ErrorCode(asio::error::operation_aborted);
}

}  // namespace wrenmoor::proxy::engine::transport::http2
