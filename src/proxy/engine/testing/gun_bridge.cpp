/*
 * Ends HTTP/2 connections from gun clients and relays one stream of each to a TCP backend on
 * loopback. An acceptor thread gives every connection its own thread running Serve, and nghttp2
 * calls the callbacks from within Serve's calls on that thread, so a Connection needs no lock.
 * Client data is decoded and written to the backend as it arrives; backend data is encoded into a
 * buffer that nghttp2 draws from when Flush runs. Callbacks report failure by marking the
 * connection broken, which ends Serve's loop.
 */
#include "proxy/engine/testing/gun_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "proxy/engine/testing/peers.h"
#include "proxy/engine/transport/http2/http2.h"

namespace wrenmoor::proxy::engine::testing {
namespace {

// One client connection: its HTTP/2 session and the backend of its stream.
struct Connection {
  std::string expected_path;
  std::uint16_t backend_port = 0;
  // Points at the bridge's counter, which all connection threads share, hence the atomic.
  std::atomic<int>* wrong_paths = nullptr;
  nghttp2_session* session = nullptr;
  // -1 until a request for the expected path is taken; further requests on the connection are then
  // refused.
  std::int32_t stream_id = -1;
  std::string path;
  int backend = -1;
  // Becomes the end of the HTTP/2 stream only after `to_client` has drained.
  bool backend_ended = false;
  std::string to_client;  // gun messages not yet taken by nghttp2
  transport::http2::GunDecoder decoder;
  bool broken = false;
};

// Without the no-copy flags nghttp2 copies name and value, so the casts never lead to a write into
// the literals.
nghttp2_nv Header(const char* name, const char* value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)), std::strlen(name), std::strlen(value),
          NGHTTP2_NV_FLAG_NONE};
}

ssize_t ReadToClient(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                     nghttp2_data_source* source, void*) {
  auto* c = static_cast<Connection*>(source->ptr);
  if (c->to_client.empty()) {
    if (c->backend_ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    // Puts the stream to sleep until Serve calls nghttp2_session_resume_data; without that call
    // nghttp2 would not ask again.
    return NGHTTP2_ERR_DEFERRED;
  }
  // What doesn't fit stays for the next call: 10,000 bytes at a `length` of 4,096 go out as 4,096,
  // 4,096 and 1,808.
  std::size_t n = std::min(length, c->to_client.size());
  std::memcpy(buf, c->to_client.data(), n);
  c->to_client.erase(0, n);
  return static_cast<ssize_t>(n);
}

// Runs per header field, before the frame callback of the same request, so OnFrame finds the path
// complete.
int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
             const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS &&
      std::string_view(reinterpret_cast<const char*>(name), name_length) == ":path") {
    c->path.assign(reinterpret_cast<const char*>(value), value_length);
  }
  return 0;
}

int OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  // A second request is refused and counted here even when its path is right.
  if (c->stream_id >= 0 || c->path != c->expected_path) {
    ++*c->wrong_paths;
    nghttp2_nv headers[] = {Header(":status", "404")};
    nghttp2_submit_response(session, frame->hd.stream_id, headers, 1, nullptr);
    return 0;
  }
  c->stream_id = frame->hd.stream_id;
  c->backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto to = Loopback(c->backend_port);
  // No response is submitted without a backend; the connection ends instead.
  if (::connect(c->backend, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    c->broken = true;
    return 0;
  }
  nghttp2_nv headers[] = {Header(":status", "200"), Header("content-type", "application/grpc")};
  // With a provider the response stays open after its headers, until ReadToClient reports the end.
  // `c` lives in Serve's frame, which outlasts the session.
  nghttp2_data_provider provider{};
  provider.source.ptr = c;
  provider.read_callback = ReadToClient;
  nghttp2_submit_response(session, c->stream_id, headers, 2, &provider);
  return 0;
}

int OnData(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t length,
           void* user) {
  auto* c = static_cast<Connection*>(user);
  if (stream_id != c->stream_id || c->backend < 0) return 0;
  std::string plain;
  // A chunk may end in the middle of a gun message, which is why the decoder belongs to the
  // connection and not to this call.
  if (!c->decoder.Feed(std::string_view(reinterpret_cast<const char*>(data), length), plain) ||
      !SendAll(c->backend, plain)) {
    c->broken = true;
  }
  return 0;
}

int OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
  auto* c = static_cast<Connection*>(user);
  // The closing of a refused stream leaves the connection running.
  if (stream_id == c->stream_id) c->broken = true;
  return 0;
}

// Sends until nghttp2 has nothing more to give. The returned bytes are valid only until the next
// call, so each piece is sent whole first.
bool Flush(nghttp2_session* session, int fd) {
  for (;;) {
    const std::uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(session, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!SendAll(fd, std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)))) return false;
  }
}

}  // namespace

GunBridge::GunBridge(std::string service_name, std::uint16_t backend_port)
    : path_("/" + service_name + "/Tun"), backend_port_(backend_port) {
  listener_ = ListenLoopback(port_);
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The timeout lets the loop notice `stop_` within about 50 ms when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = AcceptLoopback(listener_);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, fd] {
        Serve(fd);
        ::close(fd);
      });
    }
  });
}

// The acceptor is joined first, so that no thread is added to `connections_` during the walk; the
// listener it polls is closed last.
GunBridge::~GunBridge() {
  stop_ = true;
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
  ::close(listener_);
}

void GunBridge::Serve(int fd) {
  Connection c;
  c.expected_path = path_;
  c.backend_port = backend_port_;
  c.wrong_paths = &wrong_paths_;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, [](nghttp2_session* session,
                                                                     const nghttp2_frame* frame, void* user) {
    auto* conn = static_cast<Connection*>(user);
    // Comes before the end-of-stream check, so that a request ending with its headers already has
    // a backend to half-close. The backend can still answer after the shutdown.
    OnFrame(session, frame, user);
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && frame->hd.stream_id == conn->stream_id && conn->backend >= 0) {
      ::shutdown(conn->backend, SHUT_WR);
    }
    return 0;
  });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
  nghttp2_session_server_new(&c.session, callbacks, &c);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 8}};
  // Only queued here; the first Flush sends it, as the server's side must open with SETTINGS.
  nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, 1);
  char buffer[65536];
  // Flushing at the top of each round sends what the last round's callbacks queued before poll
  // waits again.
  while (!stop_ && !c.broken && Flush(c.session, fd)) {
    // poll skips negative descriptors, which covers both a backend not yet opened and one that has
    // ended.
    pollfd fds[2] = {{fd, POLLIN, 0}, {c.backend_ended ? -1 : c.backend, POLLIN, 0}};
    if (::poll(fds, 2, 50) <= 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0 || nghttp2_session_mem_recv(c.session, reinterpret_cast<std::uint8_t*>(buffer),
                                             static_cast<std::size_t>(n)) < 0) {
        break;
      }
    }
    // A backend opened by the receive above was still -1 for poll, so its revents are 0 and it
    // waits for the next round.
    if (c.backend >= 0 && !c.backend_ended && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::recv(c.backend, buffer, sizeof buffer, 0);
      if (n <= 0) {
        c.backend_ended = true;
      } else {
        transport::http2::EncodeGun(std::string_view(buffer, static_cast<std::size_t>(n)), c.to_client);
      }
      // Needed for the end as well as for data, or a sleeping stream would never send its end.
      nghttp2_session_resume_data(c.session, c.stream_id);
    }
  }
  // A last try for frames still queued; its result no longer matters.
  Flush(c.session, fd);
  nghttp2_session_del(c.session);
  if (c.backend >= 0) ::close(c.backend);
}

}  // namespace wrenmoor::proxy::engine::testing
