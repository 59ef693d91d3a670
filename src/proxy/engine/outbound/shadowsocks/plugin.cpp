/*
 * Reads plugin options into settings and wraps a byte stream in an HTTP upgrade, TLS-like records
 * or mux frames. Each codec keeps state for one connection: its first Encode emits an opening
 * message that already carries the first payload, and later calls use the lighter form. Decode
 * buffers input until a header, record or frame is complete, appends the payload it finds, and
 * returns false when the framing is wrong. Since the opening is sent once, a codec object cannot
 * be shared between connections or reused for a new one.
 */
#include "proxy/engine/outbound/shadowsocks/plugin.h"

#include <ctime>

#include "base/base64.h"
#include "base/big_endian.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "proxy/engine/plugin_options.h"

namespace wrenmoor::proxy::engine::outbound::shadowsocks {

// The two plugins report differently: obfs-local only fills the returned options, while
// v2ray-plugin also rewrites the transport of server and, with tls on, its TLS settings.
base::Result<PluginOptions> ReadPlugin(std::string_view plugin, std::string_view text, ServerOptions& server) {
  PluginOptions out;
  auto parsed = ParsePluginOptions(text);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "plugin_opts"));
  if (plugin == "obfs-local") {
    for (const auto& option : *parsed) {
      if (option.key == "obfs") {
        out.obfs = option.value;
      } else if (option.key == "obfs-host") {
        // Options the engine has no use for are accepted and ignored; any other unknown key is an
        // error, so a misspelt option does not pass unnoticed.
        out.obfs_host = option.value;
      } else if (option.key != "obfs-uri" && option.key != "fast-open") {
        return base::Fail(base::Errorf("plugin_opts: unknown obfs-local option %q", option.key));
      }
    }
    if (out.obfs != "http" && out.obfs != "tls") {
      return base::Fail(base::Errorf("plugin_opts: unknown obfs mode %q", out.obfs));
    }
    if (out.obfs_host.empty()) out.obfs_host = "www.bing.com";
    // HttpObfsCodec formats its host straight into a header line, where a line break would begin a
    // new header.
    if (out.obfs_host.find_first_of("\r\n ") != std::string::npos) {
      return base::Fail(base::Error::New("plugin_opts: invalid obfs-host"));
    }
    return out;
  }
  if (plugin != "v2ray-plugin") return base::Fail(base::Errorf("plugin: unknown plugin %q", plugin));
  bool tls = false;
  // Mux is on unless an option turns it off with 0 or false.
  out.mux = true;
  std::string host = "cloudfront.com";
  std::string path = "/";
  std::string certificate;
  for (const auto& option : *parsed) {
    if (option.key == "tls") {
      // The mere presence of the key enables TLS, even with an empty value; only false and 0 turn
      // it off.
      tls = option.value != "false" && option.value != "0";
    } else if (option.key == "host") {
      host = option.value;
    } else if (option.key == "path") {
      path = option.value;
    } else if (option.key == "mode") {
      if (option.value != "websocket") return base::Fail(base::Errorf("plugin_opts: unknown mode %q", option.value));
    } else if (option.key == "certRaw") {
      // The option holds just the Base64 body, so the PEM frame lines are added around it.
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
  // Server is first changed here, after every check, so a refused option list leaves it as it was.
  server.transport.type = "ws";
  server.transport.path = path;
  server.transport.host = {host};
  if (tls) {
    net::TlsClientOptions client;
    // One host serves both as the WebSocket host and as the TLS server name.
    client.server_name = host;
    client.certificate_pem = certificate;
    server.tls = std::move(client);
  }
  return out;
}

void HttpObfsCodec::Encode(std::string_view plain, std::string& out) {
  // Only the first write is dressed as a request; afterwards bytes pass through unframed.
  if (request_sent_) {
    out.append(plain);
    return;
  }
  request_sent_ = true;
  // Sixteen bytes make the WebSocket key, and the last two vary the version in the user agent.
  unsigned char random[18];
  base::RandomBytes(random, sizeof random);
  std::string key =
      base::EncodeBase64(std::string_view(reinterpret_cast<char*>(random), 16), base::Base64Alphabet::kStandard, true);
  // Port 80 is the HTTP default and is left out of the Host value.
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
  // True here means that more input is needed. The 16 KiB limit keeps a peer that never ends its
  // header from growing the buffer without bound.
  if (end == std::string::npos) return head_.size() <= 16 * 1024;
  if (head_.rfind("HTTP/1.1 101", 0) != 0) return false;
  response_read_ = true;
  // Payload may arrive in the same read as the header, so whatever follows the 4-byte blank-line
  // marker is passed on.
  plain.append(head_, end + 4);
  // Swapping with an empty string releases the buffer, which is not used again.
  std::string().swap(head_);
  return true;
}

namespace {

constexpr std::size_t kTlsMaxRecord = 16 * 1024;
constexpr char kTlsChangeCipherSpec = 0x14;
constexpr char kTlsHandshake = 0x16;
constexpr char kTlsApplicationData = 0x17;

// What follows the session ticket in the ClientHello: point formats,
// groups, signature algorithms, encrypt-then-MAC, extended master secret.
constexpr unsigned char kOtherExtensions[] = {
    0x00, 0x0b, 0x00, 0x04, 0x03, 0x00, 0x01, 0x02, 0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00,
    0x17, 0x00, 0x19, 0x00, 0x18, 0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03,
    0x05, 0x01, 0x05, 0x02, 0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03,
    0x03, 0x02, 0x01, 0x02, 0x02, 0x02, 0x03, 0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00};

// 28 suites: the ClientHello's suite list has this fixed size.
constexpr std::uint16_t kCipherSuites[] = {
    0xc02c, 0xc030, 0x009f, 0xcca9, 0xcca8, 0xccaa, 0xc02b, 0xc02f, 0x009e, 0xc024, 0xc028, 0x006b, 0xc023, 0xc027,
    0x0067, 0xc00a, 0xc014, 0x0039, 0xc009, 0xc013, 0x0033, 0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0x00ff};

// The length field has 16 bits, so the body must stay below 65536 bytes.
void PutRecord(std::string& out, char type, std::string_view version, std::string_view body) {
  out.push_back(type);
  out.append(version);
  base::PutUint16(out, static_cast<std::uint16_t>(body.size()));
  out.append(body);
}

}  // namespace

void TlsObfsCodec::Encode(std::string_view plain, std::string& out) {
  if (!hello_sent_) {
    hello_sent_ = true;
    std::string extensions;
    // The first payload travels as the content of the session ticket extension, so it needs no
    // record of its own.
    base::PutUint16(extensions, 0x0023);  // session ticket
    base::PutUint16(extensions, static_cast<std::uint16_t>(plain.size()));
    extensions.append(plain);
    base::PutUint16(extensions, 0x0000);  // server name
    // The three lengths nest: the outer adds list length, type and name length, the next drops the
    // list length. An 11-byte host gives 16, 14 and 11.
    base::PutUint16(extensions, static_cast<std::uint16_t>(host_.size() + 5));
    base::PutUint16(extensions, static_cast<std::uint16_t>(host_.size() + 3));
    extensions.push_back('\0');
    base::PutUint16(extensions, static_cast<std::uint16_t>(host_.size()));
    extensions += host_;
    extensions.append(reinterpret_cast<const char*>(kOtherExtensions), sizeof kOtherExtensions);

    std::string hello("\x03\x03", 2);
    auto now = static_cast<std::uint32_t>(std::time(nullptr));
    base::PutUint32(hello, now);
    // One draw covers 28 bytes that complete the hello's random after the 4-byte time, and 32 for
    // the session id.
    std::string random(28 + 32, '\0');
    base::RandomBytes(random.data(), random.size());
    hello.append(random, 0, 28);
    hello.push_back(32);
    hello.append(random, 28, 32);
    // This is the size in bytes, 28 suites of 2 bytes or 56, not their number.
    base::PutUint16(hello, sizeof kCipherSuites);
    for (std::uint16_t suite : kCipherSuites) base::PutUint16(hello, suite);
    // The explicit length keeps the trailing zero byte, which a plain literal conversion would
    // drop.
    hello += std::string("\x01\x00", 2);  // no compression
    base::PutUint16(hello, static_cast<std::uint16_t>(extensions.size()));
    hello += extensions;

    std::string handshake(1, '\x01');  // ClientHello
    // The handshake length has three bytes; the top one is zero and the other two follow.
    handshake.push_back('\0');
    base::PutUint16(handshake, static_cast<std::uint16_t>(hello.size()));
    handshake += hello;
    PutRecord(out, kTlsHandshake, std::string_view("\x03\x01", 2), handshake);
    return;
  }
  // A write of 40000 bytes becomes records of 16384, 16384 and 7232. An empty write after the
  // hello emits nothing.
  while (!plain.empty()) {
    std::string_view piece = plain.substr(0, kTlsMaxRecord);
    plain.remove_prefix(piece.size());
    PutRecord(out, kTlsApplicationData, std::string_view("\x03\x03", 2), piece);
  }
}

bool TlsObfsCodec::Decode(std::string_view wire, std::string& plain) {
  pending_.append(wire);
  std::size_t at = 0;
  // Five bytes hold the type, the two version bytes and the length.
  while (pending_.size() - at >= 5) {
    char type = pending_[at];
    std::size_t length = base::Uint16At(pending_, at + 3);
    // Tested before waiting for the body, so a bad header fails at once instead of making the
    // buffer fill up to a false length.
    if (length > kTlsMaxRecord + 2048 || pending_[at + 1] != 0x03) return false;
    if (pending_.size() - at < 5 + length) break;
    std::string_view body = std::string_view(pending_).substr(at + 5, length);
    if (type == kTlsChangeCipherSpec) {
      cipher_changed_ = true;
    } else if (type == kTlsApplicationData || (type == kTlsHandshake && cipher_changed_)) {
      plain.append(body);
    } else if (type != kTlsHandshake) {
      return false;
    }
    at += 5 + length;
  }
  pending_.erase(0, at);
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
}  // namespace

void MuxCodec::Encode(std::string_view plain, std::string& out) {
  // The body runs at least once, so even an empty first write opens the session with a zero-length
  // data frame.
  do {
    std::string_view piece = plain.substr(0, kMuxMaxData);
    plain.remove_prefix(piece.size());
    std::string metadata;
    base::PutUint16(metadata, kMuxSession);
    // Only the first frame opens the session and names a destination; the rest refer to it by
    // number.
    metadata.push_back(static_cast<char>(opened_ ? kMuxKeep : kMuxNew));
    metadata.push_back(static_cast<char>(kMuxHasData));
    if (!opened_) {
      // TCP to 127.0.0.1:0: the server relays every session to its own
      // shadowsocks server whatever the destination.
      metadata += std::string("\x01\x00\x00\x01\x7f\x00\x00\x01", 8);
      opened_ = true;
    }
    // Metadata is 4 + 8 = 12 bytes in the opening frame and 4 in later ones.
    base::PutUint16(out, metadata.size());
    out += metadata;
    base::PutUint16(out, piece.size());
    out.append(piece);
  } while (!plain.empty());
}

bool MuxCodec::Decode(std::string_view wire, std::string& plain) {
  // Input after the end of the session is dropped without an error.
  if (ended_) return true;
  pending_.append(wire);
  std::size_t at = 0;
  for (;;) {
    if (pending_.size() - at < 2) break;
    std::size_t metadata = base::Uint16At(pending_, at);
    // Session, status and option take 4 bytes; a smaller value would put the reads below outside
    // the metadata.
    if (metadata < 4) return false;
    if (pending_.size() - at < 2 + metadata) break;
    std::size_t session = base::Uint16At(pending_, at + 2);
    auto status = static_cast<unsigned char>(pending_[at + 4]);
    auto option = static_cast<unsigned char>(pending_[at + 5]);
    if (status < kMuxNew || status > kMuxKeepAlive) return false;
    std::size_t frame = 2 + metadata;
    std::string_view data;
    // Data has a length field of its own after the metadata. With 4 bytes of metadata and 10 of
    // data the frame is 2 + 4 + 2 + 10 = 18 bytes, and nothing is consumed until all of it is
    // there.
    if (option & kMuxHasData) {
      if (pending_.size() - at < frame + 2) break;
      std::size_t length = base::Uint16At(pending_, at + frame);
      if (pending_.size() - at < frame + 2 + length) break;
      data = std::string_view(pending_).substr(at + frame + 2, length);
      frame += 2 + length;
    }
    // Frames of other sessions are still stepped over, so the position stays on a frame boundary.
    if (session == kMuxSession) {
      if (status == kMuxEnd) {
        // Payload from frames before the end is already in plain; anything behind it in the buffer
        // is discarded.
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
