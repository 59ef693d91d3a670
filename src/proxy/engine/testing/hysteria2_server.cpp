#include "proxy/engine/testing/hysteria2_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include "proxy/engine/crypto/blake2b.h"
#include "proxy/engine/quic/quic.h"

namespace wrenmoor::proxy::engine::testing {
namespace {

constexpr std::size_t kPacket = 1452;

// Taken from the steady clock, as ngtcp2 needs timestamps that never run backwards.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Each thread has its own engine, so callers need no lock. One engine step is spent per byte.
void Random(void* out, std::size_t n) {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  auto* p = static_cast<std::uint8_t*>(out);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(engine());
}

// QUIC variable-length integers (RFC 9000, section 16).
void PutVarint(std::string& out, std::uint64_t v) {
  // The top two bits of the first byte give the length. 300 becomes 0x41 0x2c: 0x40 marks two
  // bytes, and 300 is 0x12c. The longest form written here has four bytes, so v must stay below
  // 2^30.
  if (v < 64) {
    out.push_back(static_cast<char>(v));
  } else if (v < 16384) {
    out.push_back(static_cast<char>(0x40 | (v >> 8)));
    out.push_back(static_cast<char>(v & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | (v >> 24)));
    out.push_back(static_cast<char>((v >> 16) & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
  }
}
// Reads a varint at `at`, moving it on; nothing when the input is short.
std::optional<std::uint64_t> GetVarint(std::string_view in, std::size_t& at) {
  if (at >= in.size()) return std::nullopt;
  auto b = static_cast<std::uint8_t>(in[at]);
  // The top two bits 0 to 3 mean 1, 2, 4 or 8 bytes. For 0x44 0x01 they are 1, so two bytes are
  // read: 0x04, then 0x04 << 8 | 0x01 = 0x401.
  std::size_t n = std::size_t(1) << (b >> 6);
  if (at + n > in.size()) return std::nullopt;
  std::uint64_t v = b & 0x3f;
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(in[at + i]);
  at += n;
  return v;
}

// The 32-byte hash of key and salt is repeated over the data. XOR is its own inverse, so the same
// call hides and restores a packet.
std::string Xor(std::string_view key, std::string_view salt, std::string_view data) {
  std::string hash = crypto::Blake2b(std::string(key) + std::string(salt), 32);
  std::string out(data);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= hash[i % 32];
  return out;
}

void NonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One relayed TCP connection. Bytes from the client wait in to_tcp, bytes for the client in out.
struct Stream {
  std::int64_t id = 0;
  std::string request;  // until the TCP request is complete
  bool relaying = false;
  int tcp = -1;
  std::string to_tcp;  // from to_tcp_at on
  std::size_t to_tcp_at = 0;
  bool client_fin = false;
  bool tcp_eof = false;
  std::deque<std::string> out;  // kept until acknowledged
  // Offsets in the stream sent to the client. out_base is the offset of the first byte still held
  // in out, and out_base <= sent <= queued holds. Queued minus acked is what the client has yet to
  // confirm, which Run uses to limit reading from TCP.
  std::uint64_t out_base = 0, queued = 0, sent = 0, acked = 0;
  bool fin_queued = false, fin_sent = false;
  // Set when flow control stops the stream, so that Flush passes over it; cleared when the client
  // grants more room.
  bool blocked = false;
};

// Made on first use of a session id. The packet number is given to each reply and wraps after
// 65535.
struct UdpSession {
  int fd = -1;
  std::uint16_t next_packet = 0;
};

struct Conn {
  Hysteria2Server::Impl* server = nullptr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  // GnuTLS holds a pointer to this member, so a Conn must not move once Accept has set it up; it
  // lives behind a shared_ptr.
  ngtcp2_crypto_conn_ref ref{};
  nghttp3_conn* h3 = nullptr;
  bool authenticated = false;
  // The latest HTTP/3 request stream. It stays with nghttp3 after the login, while other client
  // bidirectional streams become relay requests.
  std::int64_t auth_stream = -1;
  std::map<std::string, std::string> request_headers;
  std::map<std::int64_t, Stream> streams;
  std::map<std::uint32_t, UdpSession> udp;
  std::deque<std::string> datagrams;
  std::map<std::uint64_t, std::vector<std::optional<std::string>>> reassembly;
  std::map<std::string, int> socket_of_peer;  // the port a peer's packets last came to
  int last_socket = -1;
  // The by_cid keys that lead here, kept so that all of them can be removed when the connection
  // ends.
  std::vector<std::string> cids;
  bool dead = false;
  sockaddr_in local{};
};

// Six raw bytes, address then port, both in network order. The argument must be an IPv4 address.
std::string PeerKey(const sockaddr* sa) {
  const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  return std::string(reinterpret_cast<const char*>(&in->sin_addr), 4) +
         std::string(reinterpret_cast<const char*>(&in->sin_port), 2);
}

}  // namespace

struct Hysteria2Server::Impl {
  Hysteria2Server* owner = nullptr;
  Config config;
  std::vector<int> sockets;
  std::vector<std::uint64_t> packets;
  mutable std::mutex packets_mutex;
  int wake[2] = {-1, -1};
  std::atomic<bool> stop{false};
  gnutls_certificate_credentials_t credentials = nullptr;
  std::map<std::string, std::shared_ptr<Conn>> by_cid;
  std::vector<std::shared_ptr<Conn>> conns;
  sockaddr_in local{};

  // Connections go first, because their TLS sessions refer to the credentials freed at the end.
  // The loop thread must have been joined by then.
  ~Impl() {
    for (auto& c : conns) Destroy(*c);
    for (int fd : sockets) ::close(fd);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }

  // The maps are cleared and the pointers nulled, so a second call on the same connection finds
  // nothing left to free.
  static void Destroy(Conn& c) {
    for (auto& [id, s] : c.streams) {
      if (s.tcp >= 0) ::close(s.tcp);
    }
    for (auto& [id, u] : c.udp) ::close(u.fd);
    c.streams.clear();
    c.udp.clear();
    if (c.h3) nghttp3_conn_del(c.h3);
    if (c.conn) ngtcp2_conn_del(c.conn);
    if (c.tls) gnutls_deinit(c.tls);
    c.h3 = nullptr;
    c.conn = nullptr;
    c.tls = nullptr;
  }

  // ---- packets in and out ----
  void SendRaw(int fd, const sockaddr* to, socklen_t to_len, const std::uint8_t* data, std::size_t n) {
    std::string wire;
    // Each packet gets a fresh salt, sent in clear as its first 8 bytes so the receiver can derive
    // the same hash. A 1200-byte packet goes out as 1208 bytes.
    if (!config.salamander.empty()) {
      char salt[8];
      Random(salt, 8);
      wire.assign(salt, 8);
      wire += Xor(config.salamander, {salt, 8}, {reinterpret_cast<const char*>(data), n});
      data = reinterpret_cast<const std::uint8_t*>(wire.data());
      n = wire.size();
    }
    // A full socket buffer is waited out in steps of 10 ms. On any other error the packet is
    // dropped, and QUIC treats it as lost.
    for (;;) {
      if (::sendto(fd, data, n, 0, to, to_len) >= 0) return;
      if (errno != EAGAIN && errno != ENOBUFS) return;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
  }

  // Reads one packet; the connection it went to, to be flushed once the
  // packets that came with it are read too.
  std::shared_ptr<Conn> OnPacket(int socket_index, std::uint8_t* data, std::size_t n, const sockaddr_in& from) {
    {
      std::lock_guard lock(packets_mutex);
      ++packets[socket_index];
    }
    std::string clear;
    if (!config.salamander.empty()) {
      // Needs the 8 bytes of salt and at least one byte after them.
      if (n <= 8) return nullptr;
      clear = Xor(config.salamander, {reinterpret_cast<char*>(data), 8}, {reinterpret_cast<char*>(data) + 8, n - 8});
      data = reinterpret_cast<std::uint8_t*>(clear.data());
      n = clear.size();
    }
    ngtcp2_version_cid vc;
    // Short-header packets do not state the length of their connection id, so 18 must match the
    // length Accept chooses for this server's ids.
    if (ngtcp2_pkt_decode_version_cid(&vc, data, n, 18) != 0) return nullptr;
    std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    std::shared_ptr<Conn> c;
    auto it = by_cid.find(dcid);
    if (it != by_cid.end()) {
      c = it->second;
    } else {
      // An unknown id may open a connection only with a packet that ngtcp2 accepts as a first
      // Initial; anything else is dropped.
      ngtcp2_pkt_hd hd;
      if (ngtcp2_accept(&hd, data, n) != 0) return nullptr;
      c = Accept(hd, from);
      if (!c) return nullptr;
    }
    if (c->dead) return nullptr;
    // Answers must leave from the port the client last sent to, so the socket is remembered for
    // each client address.
    c->socket_of_peer[PeerKey(reinterpret_cast<const sockaddr*>(&from))] = sockets[socket_index];
    c->last_socket = sockets[socket_index];
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), sizeof local},
                     {const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&from)), sizeof from},
                     nullptr};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, n, Now());
    if (rv != 0) {
      // A packet ngtcp2 asks to discard leaves the connection alone; any other error ends it.
      if (rv != NGTCP2_ERR_DISCARD_PKT) Kill(*c);
      return nullptr;
    }
    return c;
  }

  // Only marks the connection. Callers up the stack and the list in Run still hold references to
  // it, so it is freed at the end of the loop pass.
  void Kill(Conn& c) {
    if (c.dead) return;
    c.dead = true;
  }

  std::shared_ptr<Conn> Accept(const ngtcp2_pkt_hd& hd, const sockaddr_in& from) {
    auto c = std::make_shared<Conn>();
    c->server = this;
    ngtcp2_cid scid;
    scid.datalen = 18;
    Random(scid.data, scid.datalen);
    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.handshake_completed = &Impl::OnHandshake;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_stream_data = &Impl::OnStreamData;
    cb.acked_stream_data_offset = &Impl::OnAcked;
    cb.stream_close = &Impl::OnStreamClose;
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); };
    cb.get_new_connection_id = &Impl::OnNewCid;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.extend_max_stream_data = &Impl::OnExtendStreamData;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.recv_datagram = &Impl::OnDatagram;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user, void*) {
      auto& conn = *static_cast<Conn*>(user);
      // The inverse of IsH3: nghttp3 is told only about resets of streams it owns.
      if (conn.h3 && !(conn.authenticated && id != conn.auth_stream && (id & 0x2) == 0)) {
        nghttp3_conn_shutdown_stream_read(conn.h3, id);
      }
      return 0;
    };
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = Now();
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    // These are the limits up to which ngtcp2 may widen the receive windows; the initial sizes are
    // set in the transport parameters below.
    settings.max_window = 128 << 20;
    settings.max_stream_window = 16 << 20;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = 8 << 20;
    params.initial_max_stream_data_bidi_remote = 8 << 20;
    params.initial_max_stream_data_uni = 1 << 20;
    params.initial_max_data = 32 << 20;
    params.initial_max_streams_bidi = config.max_streams;
    params.initial_max_streams_uni = 16;
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    // A nonzero value tells the client it may send DATAGRAM frames, which carry the relayed UDP.
    params.max_datagram_frame_size = 65535;
    // The client compares this with the id it put in its first packet and fails the handshake if
    // they differ.
    params.original_dcid = hd.dcid;
    Random(params.stateless_reset_token, NGTCP2_STATELESS_RESET_TOKENLEN);
    params.stateless_reset_token_present = 1;
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), sizeof local},
                     {const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&from)), sizeof from},
                     nullptr};
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                               c.get()) != 0) {
      return nullptr;
    }
    gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
    gnutls_priority_set_direct(c->tls,
                               "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                               "+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE",
                               nullptr);
    ngtcp2_crypto_gnutls_configure_server_session(c->tls);
    gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, credentials);
    gnutls_datum_t h3{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
    // The handshake fails for a client that does not offer h3.
    gnutls_alpn_set_protocols(c->tls, &h3, 1, GNUTLS_ALPN_MANDATORY);
    // The ngtcp2 crypto helpers have only the GnuTLS session in hand and find the QUIC connection
    // through this reference.
    c->ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; };
    c->ref.user_data = c.get();
    gnutls_session_set_ptr(c->tls, &c->ref);
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    auto key = [](const ngtcp2_cid& cid) { return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen); };
    by_cid[key(scid)] = c;
    // Until it learns the server's id, the client addresses packets to the id it made up itself,
    // so both must lead to this connection.
    by_cid[key(hd.dcid)] = c;
    c->cids = {key(scid), key(hd.dcid)};
    conns.push_back(c);
    return c;
  }

  // Fills packets until ngtcp2 has nothing more to send or may not send now. HTTP/3 data goes
  // first, then relayed streams, then datagrams. With none of them, stream id -1 still lets ngtcp2
  // send acknowledgements and other control frames.
  void Flush(Conn& c) {
    if (c.dead || !c.conn) return;
    std::uint8_t buf[kPacket];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_tstamp ts = Now();
    // The bound keeps one connection from holding the loop thread without end.
    for (int guard = 0; guard < 100000; ++guard) {
      std::int64_t sid = -1;
      int fin = 0;
      ngtcp2_vec vec[16];
      std::size_t count = 0;
      bool h3 = false;
      Stream* s = nullptr;
      if (c.h3) {
        nghttp3_vec hv[16];
        auto n = nghttp3_conn_writev_stream(c.h3, &sid, &fin, hv, 16);
        if (n < 0) {
          Kill(c);
          return;
        }
        if (sid >= 0) {
          h3 = true;
          count = static_cast<std::size_t>(n);
          for (std::size_t i = 0; i < count; ++i) vec[i] = {hv[i].base, hv[i].len};
        }
      }
      if (sid < 0) {
        // Takes the first stream in id order that has bytes or an end to send and is not blocked.
        for (auto& [id, st] : c.streams) {
          if (!st.blocked && (st.sent < st.queued || (st.fin_queued && !st.fin_sent))) {
            s = &st;
            break;
          }
        }
        if (s) {
          sid = s->id;
          // Finds where sending stopped. With out_base 100, sent 120 and chunks of 50 and 30
          // bytes, off is 20, so the vectors cover the last 30 bytes of the first chunk and all 30
          // of the second.
          std::uint64_t off = s->sent - s->out_base;
          for (auto& chunk : s->out) {
            if (count == 16) break;
            if (off >= chunk.size()) {
              off -= chunk.size();
              continue;
            }
            vec[count++] = {reinterpret_cast<std::uint8_t*>(chunk.data()) + off, chunk.size() - off};
            off = 0;
          }
          // With all 16 vectors in use, chunks may remain that are not covered, so the end must
          // wait for a later pass.
          fin = s->fin_queued && count < 16;
        }
      }
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize n;
      if (sid < 0 && !c.datagrams.empty()) {
        int accepted = 0;
        ngtcp2_vec dv{reinterpret_cast<std::uint8_t*>(c.datagrams.front().data()), c.datagrams.front().size()};
        n = ngtcp2_conn_writev_datagram(c.conn, &ps.path, &pi, buf, sizeof buf, &accepted,
                                        NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &dv, 1, ts);
        // A datagram that ngtcp2 rejects as an invalid argument is dropped too, since it would be
        // refused again on every pass.
        if (accepted || n == NGTCP2_ERR_INVALID_ARGUMENT) c.datagrams.pop_front();
        if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_ARGUMENT) continue;
      } else {
        ngtcp2_ssize datalen = -1;
        // The MORE flag keeps the packet open for further frames. ngtcp2 then answers WRITE_MORE,
        // and the loop must come back with the same buffer to fill up or finish the packet.
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
        n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf, sizeof buf, &datalen, flags, sid,
                                      count ? vec : nullptr, count, ts);
        if (s) {
          // A callback during the write may have closed the stream.
          auto still = c.streams.find(sid);
          s = still == c.streams.end() ? nullptr : &still->second;
        }
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          if (h3) {
            nghttp3_conn_block_stream(c.h3, sid);
          } else if (s) {
            s->blocked = true;
          }
          continue;
        }
        // The stream's sending side is closed, so the rest counts as sent; otherwise the search
        // above would pick this stream again and again.
        if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
          if (h3) {
            nghttp3_conn_shutdown_stream_write(c.h3, sid);
          } else if (s) {
            s->fin_sent = true;
            s->sent = s->queued;
          }
          continue;
        }
        // Stays -1 when no stream frame was written. Zero is a valid result: a frame that carries
        // only the end of the stream.
        if (datalen >= 0) {
          if (h3) {
            nghttp3_conn_add_write_offset(c.h3, sid, static_cast<std::size_t>(datalen));
          } else if (s) {
            s->sent += static_cast<std::uint64_t>(datalen);
            // ngtcp2 may take only part of the bytes and then leaves the end out, so it counts as
            // sent only when nothing is left.
            if (fin && s->sent == s->queued) s->fin_sent = true;
          }
        }
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
      }
      if (n < 0) {
        Kill(c);
        return;
      }
      // Zero means nothing to send or no room in the congestion window; a later packet or timer
      // brings Flush back.
      if (n == 0) break;
      int fd = c.last_socket;
      auto peer = c.socket_of_peer.find(PeerKey(ps.path.remote.addr));
      if (peer != c.socket_of_peer.end()) fd = peer->second;
      SendRaw(fd, ps.path.remote.addr, ps.path.remote.addrlen, buf, static_cast<std::size_t>(n));
    }
    // Lets ngtcp2 pace the next burst from the time of this one.
    ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  }

  // ---- the proxy requests ----
  static bool IsH3(Conn& c, std::int64_t id) {
    // Bit 0x2 marks unidirectional streams, which HTTP/3 uses for control and QPACK. After a login
    // on stream 0, for example, streams 2 and 6 still go to nghttp3 but stream 4 is a relay
    // request.
    if ((id & 0x2) != 0) return true;
    return !c.authenticated || id == c.auth_stream;
  }

  // Gives the client new credit on the stream and on the connection. It is called for relayed
  // bytes only once TCP has taken them, so a slow backend slows the client instead of filling
  // memory.
  static void Consume(Conn& c, std::int64_t id, std::size_t n) {
    ngtcp2_conn_extend_max_stream_offset(c.conn, id, n);
    ngtcp2_conn_extend_max_offset(c.conn, n);
  }

  static void Queue(Stream& s, std::string data) {
    if (data.empty()) return;
    if (s.out.empty()) s.out_base = s.queued;
    s.queued += data.size();
    // A deque leaves its other elements in place when one is added or removed at an end. That
    // matters because ngtcp2 keeps pointers into chunks it has sent.
    s.out.push_back(std::move(data));
  }

  // Parses from the start each time more bytes arrive and returns until the request is whole: the
  // type, the address length and address, the padding length and padding. Nothing is consumed
  // before that.
  void OnRequestBytes(Conn& c, Stream& s) {
    std::size_t at = 0;
    auto id = GetVarint(s.request, at);
    auto len = id ? GetVarint(s.request, at) : std::nullopt;
    if (!len || s.request.size() < at + *len) return;
    std::string address = s.request.substr(at, *len);
    at += *len;
    auto pad = GetVarint(s.request, at);
    if (!pad || s.request.size() < at + *pad) return;
    at += *pad;
    // Payload may follow the request at once. It is copied before the buffer is cleared and goes
    // to the backend after the connect.
    std::string rest = s.request.substr(at);
    s.request.clear();
    s.relaying = true;
    // Credits the request only; ToTcp and Run credit the payload as it leaves.
    Consume(c, s.id, at);
    std::string answer;
    auto colon = address.rfind(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    bool ok = *id == 0x401 && colon != std::string::npos &&
              ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr) == 1;
    if (ok) {
      to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1)));
      s.tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The socket is still blocking here, so the result is known before the answer is written; it
      // becomes non-blocking right after.
      ok = ::connect(s.tcp, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
      if (ok) {
        NonBlocking(s.tcp);
      } else {
        ::close(s.tcp);
        s.tcp = -1;
      }
    }
    // The answer is a status byte, 0 for success and 1 for failure, then a message and padding,
    // each preceded by its length.
    answer.push_back(ok ? 0 : 1);
    std::string message = ok ? "" : "connect failed";
    PutVarint(answer, message.size());
    answer += message;
    PutVarint(answer, 16);
    answer += std::string(16, 'p');
    Queue(s, std::move(answer));
    if (!ok) {
      // The end goes out after the answer, as Flush sends it only with the last queued byte.
      s.fin_queued = true;
      return;
    }
    ToTcp(c, s, rest.data(), rest.size());
  }

  // Stream bytes for the TCP connection: straight into it while nothing
  // waits before them, the rest kept until it can take more.
  static void ToTcp(Conn& c, Stream& s, const char* data, std::size_t n) {
    if (n == 0) return;
    std::size_t sent = 0;
    if (s.to_tcp_at == s.to_tcp.size() && s.tcp >= 0) {
      ssize_t written = ::send(s.tcp, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (written > 0) {
        sent = static_cast<std::size_t>(written);
        Consume(c, s.id, sent);
      }
    }
    if (sent == n) return;
    // What went out is dropped once it is the larger part, so that moving
    // the rest costs no more than the bytes were worth.
    if (s.to_tcp_at * 2 >= s.to_tcp.size()) {
      // With 600 of 1000 bytes sent, the remaining 400 move to the front; with 400 sent, nothing
      // moves yet.
      s.to_tcp.erase(0, s.to_tcp_at);
      s.to_tcp_at = 0;
    }
    s.to_tcp.append(data + sent, n - sent);
  }

  static bool TcpPending(const Stream& s) { return s.to_tcp_at < s.to_tcp.size(); }

  static int OnStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                          std::size_t len, void* user, void*) {
    auto& c = *static_cast<Conn*>(user);
    bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
    if (IsH3(c, id)) {
      auto n = nghttp3_conn_read_stream(c.h3, id, data, len, fin);
      if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      // The count leaves out request body bytes, which nghttp3 reports through callbacks.
      Consume(c, id, static_cast<std::size_t>(n));
      return 0;
    }
    auto& s = c.streams[id];
    s.id = id;
    // Only noted here: the TCP side is shut down in Run once the bytes before the end have gone
    // out.
    if (fin) s.client_fin = true;
    if (!s.relaying) {
      s.request.append(reinterpret_cast<const char*>(data), len);
      c.server->OnRequestBytes(c, s);
    } else {
      ToTcp(c, s, reinterpret_cast<const char*>(data), len);
    }
    return 0;
  }

  static int OnAcked(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t len, void* user, void*) {
    auto& c = *static_cast<Conn*>(user);
    if (IsH3(c, id)) return nghttp3_conn_add_ack_offset(c.h3, id, len) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    auto it = c.streams.find(id);
    if (it == c.streams.end()) return 0;
    auto& s = it->second;
    s.acked += len;
    // ngtcp2 does not copy stream data and may send it again, so a chunk is freed only when
    // acknowledged to its last byte. With chunks of 100 and 50 bytes and 120 acknowledged, the
    // first goes and out_base becomes 100.
    while (!s.out.empty() && s.out_base + s.out.front().size() <= s.acked) {
      s.out_base += s.out.front().size();
      s.out.pop_front();
    }
    return 0;
  }

  static int OnStreamClose(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user, void*) {
    auto& c = *static_cast<Conn*>(user);
    // Low bits 00 mark a bidirectional stream opened by the client. Granting a new one for each
    // closed one makes max_streams a limit on streams open at once, not on their total.
    if ((id & 0x3) == 0) ngtcp2_conn_extend_max_streams_bidi(c.conn, 1);
    if (IsH3(c, id)) {
      // Without the flag the code was not set by an application, so nghttp3 gets its own no-error
      // code instead.
      if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
      nghttp3_conn_close_stream(c.h3, id, code);
      return 0;
    }
    auto it = c.streams.find(id);
    if (it != c.streams.end()) {
      if (it->second.tcp >= 0) ::close(it->second.tcp);
      c.streams.erase(it);
    }
    return 0;
  }

  static int OnExtendStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    auto& c = *static_cast<Conn*>(user);
    if (IsH3(c, id)) {
      nghttp3_conn_unblock_stream(c.h3, id);
      return 0;
    }
    auto it = c.streams.find(id);
    if (it != c.streams.end()) it->second.blocked = false;
    return 0;
  }

  static int OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user) {
    auto& c = *static_cast<Conn*>(user);
    Random(cid->data, len);
    cid->datalen = len;
    Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    std::string key(reinterpret_cast<const char*>(cid->data), len);
    // The callback has a plain reference, but the map needs the shared owner, so it is looked up
    // among the connections.
    for (auto& conn : c.server->conns) {
      if (conn.get() == &c) c.server->by_cid[key] = conn;
    }
    c.cids.push_back(key);
    return 0;
  }

  // Layout: session id in 4 bytes, packet number in 2, fragment index and fragment count in 1
  // each, then the address with its length, then the payload. Malformed datagrams are dropped with
  // 0, because a failure code would end the whole connection.
  static int OnDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
    auto& c = *static_cast<Conn*>(user);
    if (!c.authenticated || !c.server->config.udp) return 0;
    std::string_view in(reinterpret_cast<const char*>(data), len);
    if (in.size() < 8) return 0;
    std::uint32_t session =
        std::uint32_t(data[0]) << 24 | std::uint32_t(data[1]) << 16 | std::uint32_t(data[2]) << 8 | data[3];
    std::uint32_t packet = std::uint32_t(data[4]) << 8 | data[5];
    std::uint8_t fragment = data[6], fragments = data[7];
    std::size_t at = 8;
    auto len_addr = GetVarint(in, at);
    if (!len_addr || in.size() < at + *len_addr || fragments == 0 || fragment >= fragments) return 0;
    std::string address(in.substr(at, *len_addr));
    std::string payload(in.substr(at + *len_addr));
    if (fragments > 1) {
      // Fragments are grouped by session and packet number: session 1, packet 2 gives the key
      // 65536 + 2 = 65538.
      auto& parts = c.reassembly[std::uint64_t(session) << 16 | packet];
      parts.resize(fragments);
      parts[fragment] = std::move(payload);
      payload.clear();
      // Joins by index, so the order of arrival does not matter. The first gap ends the attempt
      // until another fragment comes.
      for (auto& part : parts) {
        if (!part) return 0;
        payload += *part;
      }
      c.reassembly.erase(std::uint64_t(session) << 16 | packet);
    }
    auto colon = address.rfind(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (colon == std::string::npos || ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr) != 1) {
      return 0;
    }
    to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1)));
    // A new entry starts with fd -1, so the session's first datagram opens its socket and later
    // ones, to whatever address, share it.
    auto& u = c.udp[session];
    if (u.fd < 0) {
      u.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    ::sendto(u.fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return 0;
  }

  // Sets up HTTP/3 once the handshake is complete; until then c.h3 is null and Flush skips it.
  static int OnHandshake(ngtcp2_conn*, void* user) {
    auto& c = *static_cast<Conn*>(user);
    nghttp3_callbacks cb{};
    cb.acked_stream_data = [](nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; };
    cb.deferred_consume = [](nghttp3_conn*, std::int64_t id, std::size_t n, void* user, void*) {
      Consume(*static_cast<Conn*>(user), id, n);
      return 0;
    };
    cb.begin_headers = [](nghttp3_conn*, std::int64_t id, void* user, void*) {
      auto& conn = *static_cast<Conn*>(user);
      conn.request_headers.clear();
      conn.auth_stream = id;
      return 0;
    };
    cb.recv_header = [](nghttp3_conn*, std::int64_t, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                        std::uint8_t, void* user, void*) {
      auto n = nghttp3_rcbuf_get_buf(name);
      auto v = nghttp3_rcbuf_get_buf(value);
      // A header that occurs twice keeps its last value.
      static_cast<Conn*>(user)->request_headers[std::string(reinterpret_cast<const char*>(n.base), n.len)] =
          std::string(reinterpret_cast<const char*>(v.base), v.len);
      return 0;
    };
    // The login is judged when the request has ended, so all its headers are in. Method, path and
    // password must all match; otherwise the answer is 404 and the client may try again on the
    // same connection.
    cb.end_stream = [](nghttp3_conn* h3, std::int64_t id, void* user, void*) {
      auto& conn = *static_cast<Conn*>(user);
      auto& headers = conn.request_headers;
      bool ok = headers[":method"] == "POST" && headers[":path"] == "/auth" &&
                headers["hysteria-auth"] == conn.server->config.password;
      std::string status = ok ? "233" : "404";
      std::string udp = conn.server->config.udp ? "true" : "false";
      std::string rx = conn.server->config.rx;
      std::vector<std::pair<std::string, std::string>> fields = {{":status", status}};
      if (ok) {
        fields.emplace_back("hysteria-udp", udp);
        fields.emplace_back("hysteria-cc-rx", rx);
        fields.emplace_back("hysteria-padding", "xyz");
      }
      std::vector<nghttp3_nv> nva;
      for (auto& [k, v] : fields) {
        nva.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()), k.size(),
                       v.size(), NGHTTP3_NV_FLAG_NONE});
      }
      // Without no-copy flags nghttp3 copies names and values, so the local strings may go out of
      // scope. The null reader means a response without a body.
      nghttp3_conn_submit_response(h3, id, nva.data(), nva.size(), nullptr);
      ++(ok ? conn.server->owner->authentications_ : conn.server->owner->refusals_);
      // From here on IsH3 sends new client bidirectional streams to the relay.
      if (ok) conn.authenticated = true;
      return 0;
    };
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    if (nghttp3_conn_server_new(&c.h3, &cb, &settings, nghttp3_mem_default(), &c) != 0) return -1;
    nghttp3_conn_set_max_client_streams_bidi(c.h3, 1000);
    std::int64_t control, enc, dec;
    // HTTP/3 needs a control stream and the two QPACK streams from the server, and nghttp3 must be
    // given all three before it can write. A failure here fails the handshake callback.
    if (ngtcp2_conn_open_uni_stream(c.conn, &control, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(c.conn, &enc, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(c.conn, &dec, nullptr) != 0) {
      return -1;
    }
    nghttp3_conn_bind_control_stream(c.h3, control);
    nghttp3_conn_bind_qpack_streams(c.h3, enc, dec);
    return 0;
  }

  // One datagram, or several of `segment` bytes (the last may be shorter)
  // that the kernel joined.
  static ssize_t ReceiveSegments(int fd, std::vector<std::uint8_t>& buf, sockaddr_in& from, std::size_t& segment) {
    iovec io{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    // Stays 0 when the kernel attached no segment size, which the caller takes as a single
    // datagram.
    segment = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); n > 0 && c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        segment = static_cast<std::size_t>(size);
      }
    }
    return n;
  }

  // ---- the loop ----
  void Run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop) {
      std::vector<pollfd> fds;
      for (int fd : sockets) fds.push_back({fd, POLLIN, 0});
      fds.push_back({wake[0], POLLIN, 0});
      struct Ref {
        Conn* c;
        std::int64_t id;
        std::uint32_t session;
      };
      std::vector<Ref> refs;
      ngtcp2_tstamp next = UINT64_MAX;
      for (auto& c : conns) {
        if (c->dead) continue;
        next = std::min(next, ngtcp2_conn_get_expiry(c->conn));
        for (auto& [id, s] : c->streams) {
          if (s.tcp < 0) continue;
          short events = 0;
          if (!s.tcp_eof && s.queued - s.acked < (4 << 20)) events |= POLLIN;
          if (TcpPending(s)) events |= POLLOUT;
          if (events) {
            fds.push_back({s.tcp, events, 0});
            refs.push_back({c.get(), id, 0});
          }
        }
        for (auto& [session, u] : c->udp) {
          fds.push_back({u.fd, POLLIN, 0});
          refs.push_back({c.get(), -1, session});
        }
      }
      ngtcp2_tstamp now = Now();
      int timeout = 50;
      if (next != UINT64_MAX)
        timeout = next <= now ? 0 : static_cast<int>(std::min<ngtcp2_tstamp>((next - now) / 1000000 + 1, 50));
      ::poll(fds.data(), fds.size(), timeout);
      for (std::size_t i = 0; i < sockets.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        for (int k = 0; k < 256; ++k) {
          sockaddr_in from{};
          std::size_t segment = 0;
          ssize_t n = ReceiveSegments(sockets[i], buf, from, segment);
          if (n <= 0) break;
          // Datagrams the kernel joined (UDP GRO) come apart again here.
          auto size = static_cast<std::size_t>(n);
          if (segment == 0) segment = size;
          // One flush for the lot: one acknowledgement for all of them.
          std::shared_ptr<Conn> read;
          for (std::size_t at = 0; at < size; at += segment) {
            auto c = OnPacket(static_cast<int>(i), buf.data() + at, std::min(segment, size - at), from);
            if (read && c != read) Flush(*read);
            if (c) read = c;
          }
          if (read) Flush(*read);
        }
      }
      std::size_t base = sockets.size() + 1;
      for (std::size_t i = 0; i < refs.size(); ++i) {
        auto& ref = refs[i];
        short revents = fds[base + i].revents;
        if (!revents || ref.c->dead) continue;
        if (ref.id < 0) {
          auto it = ref.c->udp.find(ref.session);
          if (it == ref.c->udp.end()) continue;
          sockaddr_in from{};
          socklen_t from_len = sizeof from;
          ssize_t n = ::recvfrom(it->second.fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
          if (n < 0) continue;
          char ip[INET_ADDRSTRLEN];
          ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
          std::string address = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
          std::uint16_t packet = it->second.next_packet++;
          std::string_view payload(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n));
          constexpr std::size_t kRoom = 1000;
          std::size_t count = std::max<std::size_t>(1, (payload.size() + kRoom - 1) / kRoom);
          for (std::size_t f = 0; f < count; ++f) {
            std::string msg;
            for (int shift = 24; shift >= 0; shift -= 8) msg.push_back(static_cast<char>(ref.session >> shift));
            msg.push_back(static_cast<char>(packet >> 8));
            msg.push_back(static_cast<char>(packet));
            msg.push_back(static_cast<char>(f));
            msg.push_back(static_cast<char>(count));
            PutVarint(msg, address.size());
            msg += address;
            msg += payload.substr(f * kRoom, kRoom);
            ref.c->datagrams.push_back(std::move(msg));
          }
          continue;
        }
        auto it = ref.c->streams.find(ref.id);
        if (it == ref.c->streams.end()) continue;
        auto& s = it->second;
        if (revents & POLLOUT) {
          ssize_t n =
              ::send(s.tcp, s.to_tcp.data() + s.to_tcp_at, s.to_tcp.size() - s.to_tcp_at, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) {
            Consume(*ref.c, s.id, static_cast<std::size_t>(n));
            s.to_tcp_at += static_cast<std::size_t>(n);
            if (!TcpPending(s)) {
              s.to_tcp.clear();
              s.to_tcp_at = 0;
            }
          }
        }
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = ::recv(s.tcp, buf.data(), buf.size(), MSG_DONTWAIT);
          if (n > 0) {
            Queue(s, std::string(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n)));
          } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            s.tcp_eof = true;
            s.fin_queued = true;
          }
        }
      }
      for (auto& c : conns) {
        if (c->dead) continue;
        for (auto& [id, s] : c->streams) {
          if (s.tcp >= 0 && s.client_fin && !TcpPending(s) && s.relaying) ::shutdown(s.tcp, SHUT_WR);
        }
        if (ngtcp2_conn_get_expiry(c->conn) <= Now()) {
          if (ngtcp2_conn_handle_expiry(c->conn, Now()) != 0) {
            Kill(*c);
            continue;
          }
        }
        Flush(*c);
      }
      // Forget connections that ended.
      for (auto it = conns.begin(); it != conns.end();) {
        auto& c = **it;
        if (c.dead || ngtcp2_conn_is_in_draining_period(c.conn) || ngtcp2_conn_is_in_closing_period(c.conn)) {
          for (auto& cid : c.cids) by_cid.erase(cid);
          Destroy(c);
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
};

Hysteria2Server::Hysteria2Server() : impl_(std::make_unique<Impl>()) { impl_->owner = this; }

Hysteria2Server::~Hysteria2Server() { Stop(); }

// On failure it returns false with a message and starts no thread; what was opened and stored so
// far is released by the Impl destructor.
bool Hysteria2Server::Start(Config config, std::string* error) {
  auto& impl = *impl_;
  impl.config = std::move(config);
  if (auto err = quic::InitTlsLibrary()) {
    *error = "hysteria2 server: " + err.message();
    return false;
  }
  gnutls_certificate_allocate_credentials(&impl.credentials);
  if (gnutls_certificate_set_x509_key_file(impl.credentials, impl.config.cert_file.c_str(),
                                           impl.config.key_file.c_str(), GNUTLS_X509_FMT_PEM) != 0) {
    *error = "hysteria2 server: cannot load the certificate";
    return false;
  }
  for (int i = 0; i < impl.config.ports; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // If the kernel does not know this option, no segment size arrives and every datagram is
    // handled on its own.
    int one = 1;
    ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back for ports_.
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(fd);
      *error = "hysteria2 server: cannot bind";
      return false;
    }
    if (i == 0) impl.local = address;
    impl.sockets.push_back(fd);
    ports_.push_back(ntohs(address.sin_port));
  }
  // Sized before the thread starts, because OnPacket indexes it by socket.
  impl.packets.assign(impl.sockets.size(), 0);
  if (::pipe2(impl.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = "hysteria2 server: pipe";
    return false;
  }
  thread_ = std::thread([this] { impl_->Run(); });
  return true;
}

void Hysteria2Server::Stop() {
  // Makes a second call, or one without a successful Start, do nothing; the destructor relies on
  // this.
  if (!thread_.joinable()) return;
  // Set before the write, so the loop sees it when the byte ends its poll. The byte itself is not
  // read.
  impl_->stop = true;
  char byte = 0;
  (void)!::write(impl_->wake[1], &byte, 1);
  thread_.join();
}

std::vector<std::uint64_t> Hysteria2Server::PacketsPerPort() const {
  // Returns a copy made under the lock, as the loop thread may be counting meanwhile.
  std::lock_guard lock(impl_->packets_mutex);
  return impl_->packets;
}

}  // namespace wrenmoor::proxy::engine::testing
