/*
 * Opens a sealed request header, answers with a sealed response header, then relays the body both
 * ways between the client and a loopback port. Two Body objects hold the cipher, counters and mask
 * stream of one direction each, so chunks must pass through them in stream order. The serving
 * thread reads from the client while a second thread carries the answers back, and is joined
 * before the peer socket closes.
 */
#include "proxy/engine/testing/vmess_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "proxy/engine/crypto/aead.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::engine::testing {
namespace {

constexpr std::string_view kPacketAddr = "sp.packet-addr.v2fly.arpa";
constexpr std::size_t kTag = crypto::kAeadTag;

std::size_t Big16(std::string_view bytes, std::size_t at) {
  return std::size_t(static_cast<unsigned char>(bytes[at])) << 8 | static_cast<unsigned char>(bytes[at + 1]);
}

void Put16(std::string& out, std::size_t value) {
  out.push_back(static_cast<char>((value >> 8) & 0xff));
  out.push_back(static_cast<char>(value & 0xff));
}

// The derivation's hash at `depth`: HMAC-SHA256 keyed with "VMess AEAD KDF"
// at the bottom, then HMACs over it keyed with each step of the path.
std::string Derive(const std::vector<std::string>& path, std::size_t depth, std::string_view message) {
  if (depth == 0) return crypto::HmacSha256("VMess AEAD KDF", message);
  std::string key = path[depth - 1];
  if (key.size() > 64) key = Derive(path, depth - 1, key);
  key.resize(64, '\0');
  std::string inner(64, '\0');
  std::string outer(64, '\0');
  for (std::size_t i = 0; i < 64; ++i) {
    inner[i] = static_cast<char>(key[i] ^ 0x36);
    outer[i] = static_cast<char>(key[i] ^ 0x5c);
  }
  inner.append(message);
  // Each level calls the one below twice, for the inner and the outer hash, so the three-step
  // paths of the request header's keys run the bottom HMAC eight times.
  return Derive(path, depth - 1, outer + Derive(path, depth - 1, inner));
}

// The secret goes in as the message; path[0] keys the lowest HMAC above the bottom and the last
// element the outermost. AES keys take 16 bytes of the result, nonces 12.
std::string Kdf(std::string_view key, std::vector<std::string> path, std::size_t size = 32) {
  return Derive(path, path.size(), key).substr(0, size);
}

// Stretches a key to the 32 bytes ChaCha20 needs: its MD5, then the MD5 of that.
std::string ChachaKey(std::string_view key) {
  std::string first = crypto::Md5(key);
  return first + crypto::Md5(first);
}

// One direction's body.
class Body {
 public:
  // A security other than 3 or 4 leaves aead_ null and the data in plain. length_ exists only
  // beside aead_, so option 0x10 changes nothing for an unencrypted body.
  Body(int security, int option, std::string_view key, std::string_view iv) : option_(option), iv_(iv) {
    if (security == 3) {
      aead_ = std::make_unique<crypto::Aead>(crypto::AeadKind::kAes128Gcm, key);
      if (option & 0x10)
        length_ = std::make_unique<crypto::Aead>(crypto::AeadKind::kAes128Gcm, Kdf(key, {"auth_len"}, 16));
    } else if (security == 4) {
      aead_ = std::make_unique<crypto::Aead>(crypto::AeadKind::kChacha20Poly1305, ChachaKey(key));
      if (option & 0x10) {
        length_ =
            std::make_unique<crypto::Aead>(crypto::AeadKind::kChacha20Poly1305, ChachaKey(Kdf(key, {"auth_len"}, 16)));
      }
    }
    if (option & 0x04) shake_ = std::make_unique<crypto::Shake128Stream>(iv);
  }

  std::string Seal(std::string_view data) {
    if (!(option_ & 0x01)) return std::string(data);
    // The padding is drawn before the length mask, and Read draws in the same order; both ends
    // follow one SHAKE128 sequence, so a swapped or skipped draw would garble the later lengths.
    std::size_t padding = (option_ & 0x08) ? shake_->NextUint16() % 64 : 0;
    std::size_t size = data.size() + (aead_ ? kTag : 0) + padding;
    std::string out;
    if (length_) {
      std::string plain;
      // The sealed length leaves out the data's tag, and Read adds it back. With 100 bytes of data
      // and 20 of padding, size is 136 and 120 is written; a masked length carries the full 136.
      Put16(plain, size - kTag);
      length_->Seal(Nonce(length_count_), plain, out);
    } else {
      Put16(out, shake_ ? size ^ shake_->NextUint16() : size);
    }
    if (aead_) {
      aead_->Seal(Nonce(count_), data, out);
    } else {
      out.append(data);
    }
    out.append(padding, '\x33');
    return out;
  }

  // The next chunk; false at the end of the body or on a failure.
  bool Read(int fd, std::string& chunk) {
    chunk.clear();
    if (!(option_ & 0x01)) {
      char buffer[16384];
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      chunk.assign(buffer, static_cast<std::size_t>(got));
      return true;
    }
    std::size_t padding = (option_ & 0x08) ? shake_->NextUint16() % 64 : 0;
    std::string field(length_ ? 2 + kTag : 2, '\0');
    if (!RecvExactly(fd, field.data(), field.size())) return false;
    std::size_t size = 0;
    if (length_) {
      char plain[2];
      if (!length_->Open(Nonce(length_count_), field, plain)) return false;
      size = Big16(std::string_view(plain, 2), 0) + kTag;
    } else {
      size = Big16(field, 0);
      if (shake_) size ^= shake_->NextUint16();
    }
    std::size_t overhead = (aead_ ? kTag : 0) + padding;
    // Sealing empty data gives exactly the overhead: with a 16-byte tag and 20 bytes of padding, a
    // size of 36 ends the body before those bytes are read.
    if (size <= overhead) return false;  // the end, or nonsense
    std::string sealed(size, '\0');
    if (!RecvExactly(fd, sealed.data(), sealed.size())) return false;
    sealed.resize(size - padding);
    if (!aead_) {
      chunk = std::move(sealed);
      return true;
    }
    chunk.resize(sealed.size() - kTag);
    return aead_->Open(Nonce(count_), sealed, chunk.data());
  }

 private:
  // Puts the chunk counter, high byte first, over the first two of twelve IV bytes: count 299
  // gives 0x01 0x2b. The caller's counter then moves on, so lengths and data each keep their own.
  std::string Nonce(std::uint16_t& count) {
    std::string nonce = iv_.substr(0, 12);
    nonce[0] = static_cast<char>(count >> 8);
    nonce[1] = static_cast<char>(count & 0xff);
    ++count;
    return nonce;
  }

  int option_;
  std::string iv_;
  std::unique_ptr<crypto::Aead> aead_;
  std::unique_ptr<crypto::Aead> length_;
  std::unique_ptr<crypto::Shake128Stream> shake_;
  std::uint16_t count_ = 0;
  std::uint16_t length_count_ = 0;
};

}  // namespace

// server_ is the last member, so the key and the counters are ready before Serve can run and are
// destroyed after the server.
VmessServer::VmessServer(std::string uuid)
    : command_key_(crypto::Md5(uuid + "c48619fe-8f02-49e0-b9e9-edf763e17e21")),
      server_([this](int fd) { Serve(fd); }) {}

void VmessServer::Serve(int fd) {
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // 16 bytes of authentication id, the 2-byte length with its 16-byte tag, and 8 bytes of nonce,
  // which therefore starts at 34.
  std::string front(16 + 18 + 8, '\0');
  if (!RecvExactly(fd, front.data(), front.size())) return;
  std::string auth_id = front.substr(0, 16);
  std::string nonce = front.substr(34, 8);
  crypto::Aead length_aead(crypto::AeadKind::kAes128Gcm,
                           Kdf(command_key_, {"VMess Header AEAD Key_Length", auth_id, nonce}, 16));
  char length[2];
  if (!length_aead.Open(Kdf(command_key_, {"VMess Header AEAD Nonce_Length", auth_id, nonce}, 12),
                        std::string_view(front).substr(16, 18), length, auth_id)) {
    ++refused_;
    return;
  }
  std::string sealed(Big16(std::string_view(length, 2), 0) + kTag, '\0');
  if (!RecvExactly(fd, sealed.data(), sealed.size())) return;
  std::string header(sealed.size() - kTag, '\0');
  crypto::Aead header_aead(crypto::AeadKind::kAes128Gcm,
                           Kdf(command_key_, {"VMess Header AEAD Key", auth_id, nonce}, 16));
  if (header.size() < 41 || !header_aead.Open(Kdf(command_key_, {"VMess Header AEAD Nonce", auth_id, nonce}, 12),
                                              sealed, header.data(), auth_id)) {
    ++refused_;
    return;
  }
  std::string iv = header.substr(1, 16);
  std::string key = header.substr(17, 16);
  char check = header[33];
  int option = static_cast<unsigned char>(header[34]);
  int security = header[35] & 0x0f;
  char command = header[37];
  std::uint16_t port = static_cast<std::uint16_t>(Big16(header, 38));
  std::string host;
  if (header[40] == 2 && header.size() > 41) host = header.substr(42, static_cast<unsigned char>(header[41]));
  if (option & 0x10) ++authenticated_length_;

  // The client can compute these from the key and IV it sent, so the response needs to carry
  // neither.
  std::string response_key = crypto::Sha256(key).substr(0, 16);
  std::string response_iv = crypto::Sha256(iv).substr(0, 16);
  std::string response_header{check, '\0', '\0', '\0'};
  std::string response_length;
  Put16(response_length, response_header.size());
  std::string response;
  crypto::Aead(crypto::AeadKind::kAes128Gcm, Kdf(response_key, {"AEAD Resp Header Len Key"}, 16))
      .Seal(Kdf(response_iv, {"AEAD Resp Header Len IV"}, 12), response_length, response);
  crypto::Aead(crypto::AeadKind::kAes128Gcm, Kdf(response_key, {"AEAD Resp Header Key"}, 16))
      .Seal(Kdf(response_iv, {"AEAD Resp Header IV"}, 12), response_header, response);
  // Sent before the answers thread exists, so the header comes ahead of the first body chunk.
  if (!SendAll(fd, response)) return;

  Body reader(security, option, key, iv);
  Body writer(security, option, response_key, response_iv);
  std::mutex write;
  std::atomic<bool> done{false};
  bool udp = command == 2;
  bool addressed = udp && host == kPacketAddr;
  int peer = udp ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : ConnectLoopback(port);
  if (peer < 0) return;
  std::thread answers([&] {
    char buffer[16384];
    while (!done) {
      pollfd p{peer, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t size = sizeof from;
      ssize_t n = ::recvfrom(peer, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n <= 0 && !udp) break;
      if (n < 0) continue;
      std::string data;
      if (addressed) {
        data.push_back('\x01');
        data.append(reinterpret_cast<const char*>(&from.sin_addr), 4);
        data.append(reinterpret_cast<const char*>(&from.sin_port), 2);
      }
      data.append(buffer, static_cast<std::size_t>(n));
      std::lock_guard lock(write);
      SendAll(fd, writer.Seal(data));
    }
    if (!udp) {
      std::lock_guard lock(write);
      // A chunked body ends with an empty chunk; without option 0x01 only the shutdown marks the
      // end.
      if (option & 0x01) SendAll(fd, writer.Seal({}));
      ::shutdown(fd, SHUT_WR);
    }
  });
  std::string chunk;
  while (reader.Read(fd, chunk)) {
    if (!udp) {
      if (!SendAll(peer, chunk)) break;
      continue;
    }
    if (!addressed) {
      SendToLoopback(peer, port, chunk);
      continue;
    }
    // For IPv4 the prefix is 1 + 4 + 2 = 7 bytes with the port at offset 5. An unknown type or a
    // chunk shorter than its prefix ends the upload.
    std::size_t address = chunk.empty() ? 0 : chunk[0] == 1 ? 4 : chunk[0] == 2 ? 16 : 0;
    if (address == 0 || chunk.size() < 1 + address + 2) break;
    ++addressed_datagrams_;
    SendToLoopback(peer, static_cast<std::uint16_t>(Big16(chunk, 1 + address)),
                   std::string_view(chunk).substr(1 + address + 2));
  }
  // For TCP the half-close tells the destination that the request is over, while the thread goes
  // on relaying the response until the destination closes. UDP has no such end, so done stops the
  // thread instead.
  if (!udp) ::shutdown(peer, SHUT_WR);
  if (udp) done = true;
  answers.join();
  ::close(peer);
}

}  // namespace wrenmoor::proxy::engine::testing
