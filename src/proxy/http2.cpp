#include "proxy/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "proxy/http_client.h"

namespace wrenmoor::proxy {
namespace {

// Receive windows: what the server may send before we read it.
constexpr std::int32_t kStreamWindow = 4 << 20;
constexpr std::int32_t kConnectionWindow = 8 << 20;

const base::Error kUnexpectedEOF = base::Error::New("unexpected EOF");

bool IsConnectionSpecific(std::string_view name) {
  for (std::string_view banned :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "host", "te"}) {
    if (name == banned) return true;
  }
  return false;
}

nghttp2_nv Field(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct Http2Connection::Session {
  nghttp2_session* session = nullptr;
  base::Error failure;  // the connection is unusable
  bool goaway = false;

  // The current stream.
  std::int32_t stream_id = 0;
  int status = 0;
  HeaderList headers;
  bool head_done = false;
  bool any_frame = false;
  bool end_stream = false;
  bool closed = false;
  std::uint32_t close_code = NGHTTP2_NO_ERROR;
  std::string data;
  std::size_t data_pos = 0;

  // Its body, pulled while frames are sent.
  Http2Request request;
  std::int64_t body_left = 0;
  bool body_sent = true;

  void ResetStream() {
    stream_id = 0;
    status = 0;
    headers.clear();
    head_done = any_frame = end_stream = closed = false;
    close_code = NGHTTP2_NO_ERROR;
    data.clear();
    data_pos = 0;
    request = {};
    body_left = 0;
    body_sent = true;
  }

  void BodyEnded(const base::Error& err) {
    if (body_sent) return;
    body_sent = true;
    if (request.wrote_request) request.wrote_request(err);
  }

  base::Error StreamError() const {
    return base::Errorf("stream error: stream ID %d; %s", stream_id, nghttp2_http2_strerror(close_code));
  }

  static Session& Of(void* user_data) { return *static_cast<Session*>(user_data); }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& s = Of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != s.stream_id || s.head_done) return 0;
    s.any_frame = true;
    s.status = 0;
    s.headers.clear();
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                      const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
    auto& s = Of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != s.stream_id || s.head_done) return 0;
    std::string_view key(reinterpret_cast<const char*>(name), name_length);
    std::string_view text(reinterpret_cast<const char*>(value), value_length);
    if (key == ":status") {
      auto parsed = base::Atoi(text);
      s.status = parsed ? static_cast<int>(*parsed) : 0;
    } else if (!key.starts_with(":")) {
      s.headers.emplace_back(std::string(key), std::string(text));
    }
    return 0;
  }

  static int OnFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& s = Of(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      s.goaway = true;
      return 0;
    }
    if (frame->hd.stream_id != s.stream_id || s.stream_id == 0) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !s.head_done && s.status >= 200) s.head_done = true;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      s.end_stream = true;
    }
    return 0;
  }

  static int OnData(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                    std::size_t length, void* user_data) {
    auto& s = Of(user_data);
    if (stream_id != s.stream_id) {
      nghttp2_session_consume_connection(session, length);
      return 0;
    }
    s.any_frame = true;
    s.data.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
    auto& s = Of(user_data);
    if (stream_id != s.stream_id) return 0;
    s.closed = true;
    s.close_code = error_code;
    if (error_code != NGHTTP2_REFUSED_STREAM) s.any_frame = true;
    s.BodyEnded(ErrRequestBodyNotSent);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    auto& s = Of(user_data);
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(s.body_left, static_cast<std::int64_t>(length)));
    std::size_t got = 0;
    if (want > 0) {
      auto read = s.request.body(std::span(reinterpret_cast<char*>(buffer), want));
      if (!read || *read == 0) {
        s.BodyEnded(read ? base::Error::New("http: ContentLength mismatch: body ended early") : read.error());
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      got = *read;
      s.body_left -= static_cast<std::int64_t>(got);
    }
    if (s.body_left == 0) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      s.BodyEnded(base::kOk);
    }
    return static_cast<ssize_t>(got);
  }
};

Http2Connection::Http2Connection(std::unique_ptr<Conn> conn)
    : conn_(std::move(conn)), session_(std::make_unique<Session>()) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Session::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Session::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Session::OnFrameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Session::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Session::OnStreamClose);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Window updates follow what the caller has read, not what has arrived.
  nghttp2_option_set_no_auto_window_update(option, 1);
  int rv = nghttp2_session_client_new2(&session_->session, callbacks, session_.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_->session = nullptr;
    session_->failure = base::Errorf("http2: %s", nghttp2_strerror(rv));
    return;
  }
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  nghttp2_submit_settings(session_->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_->session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
}

Http2Connection::~Http2Connection() {
  if (session_->session != nullptr) nghttp2_session_del(session_->session);
}

base::Error Http2Connection::Flush(Deadline deadline) {
  auto& s = *session_;
  for (;;) {
    const std::uint8_t* bytes = nullptr;
    ssize_t n = nghttp2_session_mem_send(s.session, &bytes);
    if (n < 0) {
      s.failure = base::Errorf("http2: %s", nghttp2_strerror(static_cast<int>(n)));
      return s.failure;
    }
    if (n == 0) return base::kOk;
    if (auto err = conn_->Write(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n)),
                                deadline)) {
      s.failure = err;
      return err;
    }
  }
}

base::Error Http2Connection::Pump(Deadline deadline) {
  auto& s = *session_;
  if (auto err = Flush(deadline)) return err;
  char chunk[16 * 1024];
  auto got = conn_->Read(chunk, deadline);
  if (!got) {
    s.failure = got.error();
    return s.failure;
  }
  if (*got == 0) {
    s.failure = kUnexpectedEOF;
    return s.failure;
  }
  ssize_t used = nghttp2_session_mem_recv(s.session, reinterpret_cast<const std::uint8_t*>(chunk), *got);
  if (used < 0) {
    s.failure = base::Errorf("http2: %s", nghttp2_strerror(static_cast<int>(used)));
    return s.failure;
  }
  return Flush(deadline);
}

base::Error Http2Connection::Submit(Http2Request request, Deadline deadline) {
  auto& s = *session_;
  if (s.failure) return s.failure;
  if (s.goaway) return base::Error::New("http2: server sent GOAWAY");
  s.ResetStream();
  std::vector<std::pair<std::string, std::string>> fields = {{":method", request.method},
                                                             {":scheme", request.scheme},
                                                             {":authority", request.authority},
                                                             {":path", request.path}};
  for (const auto& [name, value] : request.headers) {
    std::string lower = base::ToLower(name);
    if (!IsConnectionSpecific(lower)) fields.emplace_back(std::move(lower), value);
  }
  if (request.content_length >= 0) fields.emplace_back("content-length", std::to_string(request.content_length));
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) nva.push_back(Field(name, value));
  s.body_left = std::max<std::int64_t>(request.content_length, 0);
  s.body_sent = s.body_left == 0;
  s.request = std::move(request);
  nghttp2_data_provider provider{};
  provider.read_callback = &Session::ReadBody;
  std::int32_t id = nghttp2_submit_request(s.session, nullptr, nva.data(), nva.size(),
                                           s.body_left > 0 ? &provider : nullptr, nullptr);
  if (id < 0) return base::Errorf("http2: %s", nghttp2_strerror(id));
  s.stream_id = id;
  if (s.body_sent && s.request.wrote_request) s.request.wrote_request(base::kOk);
  return Flush(deadline);
}

base::Error Http2Connection::ReadHead(Deadline deadline, const base::Error& closed_idle, int& status,
                                      HeaderList& headers) {
  auto& s = *session_;
  while (!s.head_done) {
    if (s.closed) return s.any_frame ? s.StreamError() : closed_idle;
    if (auto err = Pump(deadline)) return !s.any_frame && err == kUnexpectedEOF ? closed_idle : err;
  }
  status = s.status;
  headers = s.headers;
  return base::kOk;
}

base::Result<std::size_t> Http2Connection::ReadBody(std::span<char> out, Deadline deadline) {
  auto& s = *session_;
  for (;;) {
    if (s.data_pos < s.data.size()) {
      std::size_t n = std::min(out.size(), s.data.size() - s.data_pos);
      std::memcpy(out.data(), s.data.data() + s.data_pos, n);
      s.data_pos += n;
      if (s.data_pos == s.data.size()) {
        s.data.clear();
        s.data_pos = 0;
      }
      nghttp2_session_consume(s.session, s.stream_id, n);
      return n;
    }
    if (s.end_stream) return std::size_t{0};
    if (s.closed) {
      if (s.close_code == NGHTTP2_NO_ERROR) return std::size_t{0};
      return base::Fail(s.StreamError());
    }
    if (auto err = Pump(deadline)) return base::Fail(err);
  }
}

bool Http2Connection::FinishStream(Deadline deadline) {
  auto& s = *session_;
  if (s.stream_id != 0 && !s.closed && !s.failure) {
    if (!s.end_stream || !s.body_sent) {
      nghttp2_submit_rst_stream(s.session, NGHTTP2_FLAG_NONE, s.stream_id, NGHTTP2_CANCEL);
    }
    if (s.data_pos < s.data.size()) nghttp2_session_consume_connection(s.session, s.data.size() - s.data_pos);
    (void)Flush(deadline);
  }
  s.BodyEnded(ErrRequestBodyNotSent);
  s.ResetStream();
  return !s.failure && !s.goaway && s.session != nullptr &&
         (nghttp2_session_want_read(s.session) || nghttp2_session_want_write(s.session));
}

}  // namespace wrenmoor::proxy
