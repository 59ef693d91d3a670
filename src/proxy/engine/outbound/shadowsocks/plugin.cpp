#include "proxy/engine/outbound/shadowsocks/plugin.h"

#include "base/base64.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "proxy/engine/plugin_options.h"

namespace wrenmoor::proxy::engine::outbound::shadowsocks {

base::Result<PluginOptions> ReadPlugin(std::string_view plugin, std::string_view text, ServerOptions& server) {
  PluginOptions out;
  auto parsed = ParsePluginOptions(text);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "plugin_opts"));
  if (plugin == "obfs-local") {
    for (const auto& option : *parsed) {
      if (option.key == "obfs") {
        out.obfs = option.value;
      } else if (option.key == "obfs-host") {
        out.obfs_host = option.value;
      } else if (option.key != "obfs-uri" && option.key != "fast-open") {
        return base::Fail(base::Errorf("plugin_opts: unknown obfs-local option %q", option.key));
      }
    }
    if (out.obfs == "tls" && server.missing.empty()) server.missing = "obfs-local's tls mode";
    if (out.obfs != "http" && out.obfs != "tls") {
      return base::Fail(base::Errorf("plugin_opts: unknown obfs mode %q", out.obfs));
    }
    if (out.obfs_host.empty()) out.obfs_host = "www.bing.com";
    if (out.obfs_host.find_first_of("\r\n ") != std::string::npos) {
      return base::Fail(base::Error::New("plugin_opts: invalid obfs-host"));
    }
    return out;
  }
  if (plugin != "v2ray-plugin") return base::Fail(base::Errorf("plugin: unknown plugin %q", plugin));
  bool tls = false;
  out.mux = true;
  std::string host = "cloudfront.com";
  std::string path = "/";
  std::string certificate;
  for (const auto& option : *parsed) {
    if (option.key == "tls") {
      tls = option.value != "false" && option.value != "0";
    } else if (option.key == "host") {
      host = option.value;
    } else if (option.key == "path") {
      path = option.value;
    } else if (option.key == "mode") {
      if (option.value != "websocket") return base::Fail(base::Errorf("plugin_opts: unknown mode %q", option.value));
    } else if (option.key == "certRaw") {
      certificate = "-----BEGIN CERTIFICATE-----\n" + option.value + "\n-----END CERTIFICATE-----\n";
    } else if (option.key == "cert") {
      // A file name: plugin options come from links and subscriptions, so
      // they never make the engine read a local file.
      return base::Fail(base::Error::New("plugin_opts: cert names a local file, which is never opened"));
    } else if (option.key == "mux") {
      out.mux = option.value != "0" && option.value != "false";
    } else if (option.key != "loglevel") {
      return base::Fail(base::Errorf("plugin_opts: unknown v2ray-plugin option %q", option.key));
    }
  }
  if (host.find_first_of("\r\n ") != std::string::npos || path.find_first_of("\r\n ") != std::string::npos) {
    return base::Fail(base::Error::New("plugin_opts: invalid host or path"));
  }
  server.transport.type = "ws";
  server.transport.path = path;
  server.transport.host = {host};
  if (tls) {
    net::TlsClientOptions client;
    client.server_name = host;
    client.certificate_pem = certificate;
    server.tls = std::move(client);
  }
  return out;
}

void HttpObfsCodec::Encode(std::string_view plain, std::string& out) {
  if (request_sent_) {
    out.append(plain);
    return;
  }
  request_sent_ = true;
  unsigned char random[18];
  base::RandomBytes(random, sizeof random);
  std::string key =
      base::EncodeBase64(std::string_view(reinterpret_cast<char*>(random), 16), base::Base64Alphabet::kStandard, true);
  std::string host = port_ == 80 ? host_ : base::Sprintf("%s:%d", host_, port_);
  out += base::Sprintf(
      "GET / HTTP/1.1\r\nHost: %s\r\nUser-Agent: curl/7.%d.%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: %s\r\nContent-Length: %d\r\n\r\n",
      host, int(random[16] % 54), int(random[17] % 2), key, plain.size());
  out.append(plain);
}

bool HttpObfsCodec::Decode(std::string_view wire, std::string& plain) {
  if (response_read_) {
    plain.append(wire);
    return true;
  }
  head_.append(wire);
  auto end = head_.find("\r\n\r\n");
  if (end == std::string::npos) return head_.size() <= 16 * 1024;
  if (head_.rfind("HTTP/1.1 101", 0) != 0) return false;
  response_read_ = true;
  plain.append(head_, end + 4);
  std::string().swap(head_);
  return true;
}

namespace {

constexpr std::uint16_t kMuxSession = 1;
constexpr unsigned char kMuxNew = 0x01;
constexpr unsigned char kMuxKeep = 0x02;
constexpr unsigned char kMuxEnd = 0x03;
constexpr unsigned char kMuxKeepAlive = 0x04;
constexpr unsigned char kMuxHasData = 0x01;
constexpr std::size_t kMuxMaxData = 0xFFFF;

void PutUint16(std::string& out, std::size_t value) {
  out.push_back(static_cast<char>((value >> 8) & 0xff));
  out.push_back(static_cast<char>(value & 0xff));
}

std::size_t Uint16At(std::string_view bytes, std::size_t at) {
  return std::size_t(static_cast<unsigned char>(bytes[at])) << 8 | static_cast<unsigned char>(bytes[at + 1]);
}

}  // namespace

void MuxCodec::Encode(std::string_view plain, std::string& out) {
  do {
    std::string_view piece = plain.substr(0, kMuxMaxData);
    plain.remove_prefix(piece.size());
    std::string metadata;
    PutUint16(metadata, kMuxSession);
    metadata.push_back(static_cast<char>(opened_ ? kMuxKeep : kMuxNew));
    metadata.push_back(static_cast<char>(kMuxHasData));
    if (!opened_) {
      // TCP to 127.0.0.1:0: the server relays every session to its own
      // shadowsocks server whatever the destination.
      metadata += std::string("\x01\x00\x00\x01\x7f\x00\x00\x01", 8);
      opened_ = true;
    }
    PutUint16(out, metadata.size());
    out += metadata;
    PutUint16(out, piece.size());
    out.append(piece);
  } while (!plain.empty());
}

bool MuxCodec::Decode(std::string_view wire, std::string& plain) {
  if (ended_) return true;
  pending_.append(wire);
  std::size_t at = 0;
  for (;;) {
    if (pending_.size() - at < 2) break;
    std::size_t metadata = Uint16At(pending_, at);
    if (metadata < 4) return false;
    if (pending_.size() - at < 2 + metadata) break;
    std::size_t session = Uint16At(pending_, at + 2);
    auto status = static_cast<unsigned char>(pending_[at + 4]);
    auto option = static_cast<unsigned char>(pending_[at + 5]);
    if (status < kMuxNew || status > kMuxKeepAlive) return false;
    std::size_t frame = 2 + metadata;
    std::string_view data;
    if (option & kMuxHasData) {
      if (pending_.size() - at < frame + 2) break;
      std::size_t length = Uint16At(pending_, at + frame);
      if (pending_.size() - at < frame + 2 + length) break;
      data = std::string_view(pending_).substr(at + frame + 2, length);
      frame += 2 + length;
    }
    if (session == kMuxSession) {
      if (status == kMuxEnd) {
        ended_ = true;
        pending_.clear();
        return true;
      }
      if (status == kMuxKeep || status == kMuxNew) plain.append(data);
    }
    at += frame;
  }
  pending_.erase(0, at);
  return true;
}

}  // namespace wrenmoor::proxy::engine::outbound::shadowsocks
