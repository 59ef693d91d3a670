#include "proxy/engine/transport/websocket/websocket.h"

#include <cstdint>
#include <cstring>

#include "base/base64.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "proxy/engine/crypto/aead.h"
#include "proxy/engine/net/prefixed.h"
#include "proxy/engine/net/reader.h"

namespace wrenmoor::proxy::engine::transport::websocket {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kMaxFrame = 1 << 24;

std::string HeaderValue(std::string_view head, std::string_view name) {
  for (const auto& line : base::Split(head, "\r\n")) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (base::EqualFold(base::TrimSpace(std::string_view(line).substr(0, colon)), name)) {
      return std::string(base::TrimSpace(std::string_view(line).substr(colon + 1)));
    }
  }
  return "";
}

// Writes `size` bytes of `from` XORed with the four mask bytes over and
// over to `to` (which may be `from`), eight bytes at a time.
void MaskInto(char* to, const char* from, std::size_t size, const unsigned char* mask) {
  std::uint64_t word = 0;
  for (int i = 0; i < 8; ++i) word |= std::uint64_t{mask[i & 3]} << (8 * i);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, from + i, 8);
    chunk ^= word;
    std::memcpy(to + i, &chunk, 8);
  }
  for (; i < size; ++i) to[i] = static_cast<char>(from[i] ^ mask[i & 3]);
}

void Mask(char* data, std::size_t size, const unsigned char* mask) { MaskInto(data, data, size, mask); }

}  // namespace

void FrameCodec::Encode(std::string_view plain, std::string& out) {
  out.push_back(static_cast<char>(0x82));
  if (plain.size() < 126) {
    out.push_back(static_cast<char>(0x80 | plain.size()));
  } else if (plain.size() <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(plain.size() >> 8));
    out.push_back(static_cast<char>(plain.size() & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(std::uint64_t(plain.size()) >> shift));
  }
  unsigned char mask[4];
  base::RandomBytes(mask, sizeof mask);
  out.append(reinterpret_cast<char*>(mask), 4);
  // Masked as it is copied: one pass over the payload.
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + plain.size(), [&](char* data, std::size_t) {
    MaskInto(data + at, plain.data(), plain.size(), mask);
    return at + plain.size();
  });
}

bool FrameCodec::Decode(std::string_view wire, std::string& plain) {
  if (closed_) return true;
  pending_.append(wire);
  std::size_t at = 0;
  while (pending_.size() - at >= 2) {
    auto b0 = static_cast<unsigned char>(pending_[at]);
    auto b1 = static_cast<unsigned char>(pending_[at + 1]);
    if (b0 & 0x70) return false;  // no extension was agreed
    std::size_t header = 2;
    std::uint64_t length = b1 & 0x7f;
    if (length == 126) {
      if (pending_.size() - at < 4) break;
      length = std::uint64_t(static_cast<unsigned char>(pending_[at + 2])) << 8 |
               static_cast<unsigned char>(pending_[at + 3]);
      header = 4;
    } else if (length == 127) {
      if (pending_.size() - at < 10) break;
      length = 0;
      for (int i = 0; i < 8; ++i) length = length << 8 | static_cast<unsigned char>(pending_[at + 2 + i]);
      header = 10;
    }
    if (length > kMaxFrame) return false;
    bool masked = b1 & 0x80;
    std::size_t mask_at = at + header;
    if (masked) header += 4;
    if (pending_.size() - at < header + length) break;
    unsigned opcode = b0 & 0x0f;
    std::string_view payload(pending_.data() + at + header, static_cast<std::size_t>(length));
    if (opcode <= 0x2) {
      std::size_t start = plain.size();
      plain.append(payload);
      if (masked) {
        Mask(plain.data() + start, payload.size(), reinterpret_cast<const unsigned char*>(pending_.data() + mask_at));
      }
    } else if (opcode == 0x8) {
      closed_ = true;
      pending_.clear();
      return true;
    } else if (opcode != 0x9 && opcode != 0xA) {
      return false;
    }
    at += header + static_cast<std::size_t>(length);
  }
  pending_.erase(0, at);
  return true;
}

net::Task<base::Result<std::unique_ptr<net::Stream>>> Open(std::unique_ptr<net::Stream> inner,
                                                           const TransportOptions& options, std::string server,
                                                           std::string early, bool frames) {
  std::string kind = frames ? "websocket" : "httpupgrade";
  std::string path = options.path.empty() ? "/" : options.path;
  if (path.front() != '/') path.insert(0, "/");
  std::string host = options.host.empty() ? server : options.host.front();
  std::string early_header;
  if (frames && options.max_early_data > 0 && !early.empty()) {
    std::size_t n = std::min<std::size_t>(early.size(), options.max_early_data);
    std::string encoded =
        base::EncodeBase64(std::string_view(early).substr(0, n), base::Base64Alphabet::kURLSafe, false);
    early.erase(0, n);
    if (options.early_data_header_name.empty()) {
      path += encoded;
    } else {
      early_header = options.early_data_header_name + ": " + encoded + "\r\n";
    }
  }
  std::string key_bytes(16, '\0');
  base::RandomBytes(key_bytes.data(), key_bytes.size());
  std::string key = base::EncodeBase64(key_bytes, base::Base64Alphabet::kStandard, true);
  std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
  if (frames) request += "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n";
  bool agent = false;
  for (const auto& [name, value] : options.headers) {
    if (base::EqualFold(name, "Host")) continue;
    if (base::EqualFold(name, "User-Agent")) agent = true;
    request += name + ": " + value + "\r\n";
  }
  if (!agent) request += "User-Agent: Mozilla/5.0\r\n";
  request += early_header + "\r\n";
  std::shared_ptr<net::Stream> stream(std::move(inner));
  if ((co_await stream->Write(asio::buffer(request))).ec) {
    stream->Close();
    co_return base::Fail(base::Errorf("%s: write failed", kind));
  }
  net::HandshakeReader reader(*stream);
  auto head = co_await reader.ReadUntil("\r\n\r\n", 16 * 1024);
  if (!head) {
    stream->Close();
    co_return base::Fail(base::Wrap(head.error(), kind));
  }
  std::string_view status(head->data(), head->find("\r\n"));
  if (status.substr(0, 5) != "HTTP/" || status.find(" 101") == std::string_view::npos) {
    stream->Close();
    co_return base::Fail(base::Errorf("%s: unexpected response %q", kind, std::string(status)));
  }
  if (frames) {
    std::string expected =
        base::EncodeBase64(crypto::Sha1(key + std::string(kAcceptGuid)), base::Base64Alphabet::kStandard, true);
    if (HeaderValue(*head, "Sec-WebSocket-Accept") != expected) {
      stream->Close();
      co_return base::Fail(base::Errorf("%s: wrong accept key", kind));
    }
  }
  std::unique_ptr<net::Stream> out = std::make_unique<net::PrefixedStream>(stream, reader.TakeRest());
  if (frames) out = std::make_unique<net::FramedStream>(std::move(out), std::make_unique<FrameCodec>());
  if (!early.empty()) {
    auto written = co_await out->Write(asio::buffer(early));
    if (written.ec) {
      out->Close();
      co_return base::Fail(base::Errorf("%s: write failed", kind));
    }
  }
  co_return out;
}

}  // namespace wrenmoor::proxy::engine::transport::websocket
