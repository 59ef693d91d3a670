// The plugins built into the shadowsocks outbound. Their options come as
// SIP003 text; none of them opens a file an option names.
#pragma once

#include <string>

#include "base/result.h"
#include "proxy/engine/net/framed.h"
#include "proxy/engine/outbound/server.h"

namespace wrenmoor::proxy::engine::outbound::shadowsocks {

struct PluginOptions {
  std::string obfs;  // obfs-local: "http" or "tls" (empty when no obfs-local)
  std::string obfs_host;
  bool mux = false;  // v2ray-plugin: the stream rides one Mux.Cool session
};

// Reads `plugin` and `plugin_opts` into the plugin's own options, or, for
// v2ray-plugin, into the websocket transport and TLS of `server`.
base::Result<PluginOptions> ReadPlugin(std::string_view plugin, std::string_view text, ServerOptions& server);

// obfs-local's http mode: the first bytes ride in a websocket-like upgrade
// request, the server's first bytes after its response head.
class HttpObfsCodec final : public net::Codec {
 public:
  HttpObfsCodec(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}
  void Encode(std::string_view plain, std::string& out) override;
  bool Decode(std::string_view wire, std::string& plain) override;

 private:
  std::string host_;
  std::uint16_t port_;
  bool request_sent_ = false;
  bool response_read_ = false;
  std::string head_;
};

// obfs-local's tls mode: the first bytes ride as the session ticket of a
// TLS 1.2 ClientHello, the rest in application-data records; of the
// server's records, the ServerHello and ChangeCipherSpec are skipped and
// the handshake record after them and application data carry its bytes.
class TlsObfsCodec final : public net::Codec {
 public:
  explicit TlsObfsCodec(std::string host) : host_(std::move(host)) {}
  void Encode(std::string_view plain, std::string& out) override;
  bool Decode(std::string_view wire, std::string& plain) override;

 private:
  std::string host_;
  bool hello_sent_ = false;
  bool cipher_changed_ = false;
  std::string pending_;
};

// One Mux.Cool session (v2ray's multiplexing frames) over the stream, as
// v2ray-plugin's server expects by default: a "new" frame to a placeholder
// destination, then "keep" frames with data; the server's frames of the
// session are read back, an "end" frame ends the stream.
class MuxCodec final : public net::Codec {
 public:
  void Encode(std::string_view plain, std::string& out) override;
  bool Decode(std::string_view wire, std::string& plain) override;
  bool Ended() const override { return ended_; }

 private:
  bool opened_ = false;
  bool ended_ = false;
  std::string pending_;
};

}  // namespace wrenmoor::proxy::engine::outbound::shadowsocks
