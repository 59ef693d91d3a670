#include "proxy/engine/testing/ss2022_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>

#include "base/base64.h"
#include "base/big_endian.h"
#include "base/blake3.h"
#include "base/random.h"
#include "proxy/engine/crypto/aead.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::engine::testing {
namespace {

using crypto::Aead;
using crypto::AeadKind;

struct Suite {
  AeadKind kind;
  std::size_t key_size;
  // Selects the UDP packet layout as well as the cipher.
  bool chacha;
};

Suite SuiteOf(const std::string& method) {
  if (method == "2022-blake3-aes-128-gcm") return {AeadKind::kAes128Gcm, 16, false};
  if (method == "2022-blake3-aes-256-gcm") return {AeadKind::kAes256Gcm, 32, false};
  // Any other method name ends up here.
  return {AeadKind::kChacha20Poly1305, 32, true};
}

// The result is as long as `key`, so a 16-byte key gives a 16-byte subkey. The salt is the
// stream's salt for TCP and the 8-byte session id for UDP.
std::string Subkey(std::string_view key, std::string_view salt) {
  return base::Blake3DeriveKey("shadowsocks 2022 session subkey", std::string(key) + std::string(salt), key.size());
}

std::uint64_t Now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

bool Fresh(std::string_view bytes, std::size_t at) {
  std::uint64_t t = std::uint64_t(base::Uint32At(bytes, at)) << 32 | base::Uint32At(bytes, at + 4);
  std::uint64_t now = Now();
  // The smaller value is subtracted from the larger because the type is unsigned. With now at
  // 1000, times from 970 to 1030 pass.
  return (t > now ? t - now : now - t) <= 30;
}

void PutTime(std::string& out) {
  std::uint64_t now = Now();
  base::PutUint32(out, static_cast<std::uint32_t>(now >> 32));
  base::PutUint32(out, static_cast<std::uint32_t>(now));
}

std::string Random(std::size_t n) {
  std::string out(n, '\0');
  base::RandomBytes(out.data(), n);
  return out;
}

// An AEAD with its counting nonce, for one direction of a stream.
struct Direction {
  std::unique_ptr<Aead> aead;
  std::string nonce;
  // Starts at zero, which is sound only because each stream direction has its own salt and so its
  // own key.
  Direction(AeadKind kind, const std::string& key) : aead(std::make_unique<Aead>(kind, key)), nonce(12, '\0') {}
  std::optional<std::string> Open(std::string_view sealed) {
    if (sealed.size() < crypto::kAeadTag) return std::nullopt;
    std::string plain(sealed.size() - crypto::kAeadTag, '\0');
    // A failed open leaves the nonce where it was.
    if (!aead->Open(nonce, sealed, plain.data())) return std::nullopt;
    crypto::IncrementNonce(nonce);
    return plain;
  }
  // Appends to `out`, so a salt and several chunks can be built up in one buffer.
  void Seal(std::string_view plain, std::string& out) {
    aead->Seal(nonce, plain, out);
    crypto::IncrementNonce(nonce);
  }
  // `size` counts the plaintext; the tag is read on top of it.
  std::optional<std::string> ReadChunk(int fd, std::size_t size) {
    std::string sealed(size + crypto::kAeadTag, '\0');
    if (!RecvExactly(fd, sealed.data(), sealed.size())) return std::nullopt;
    return Open(sealed);
  }
};

// The port of a SOCKS address at `at`, and where the address ends.
std::optional<std::pair<std::uint16_t, std::size_t>> AddressEnd(std::string_view bytes, std::size_t at) {
  if (bytes.size() <= at) return std::nullopt;
  std::size_t host = 0;
  switch (bytes[at]) {
    case 1:
      host = 4;
      break;
    case 4:
      host = 16;
      break;
    case 3:
      if (bytes.size() <= at + 1) return std::nullopt;
      host = 1 + static_cast<unsigned char>(bytes[at + 1]);
      break;
    default:
      return std::nullopt;
  }
  // Counted from the start of `bytes`, not from `at`. An IPv4 address at 0 ends at 1 + 4 + 2 = 7
  // with its port at 5; for a name, `host` includes the length byte.
  std::size_t end = at + 1 + host + 2;
  if (bytes.size() < end) return std::nullopt;
  return std::make_pair(base::Uint16At(bytes, end - 2), end);
}

}  // namespace

Shadowsocks2022Server::Shadowsocks2022Server(std::string method, const std::string& key_base64)
    : method_(std::move(method)),
      key_(base::DecodeBase64(key_base64, base::Base64Alphabet::kStandard, true).value_or("")) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The UDP socket takes the TCP port; another try when that one is taken.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto address = Loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    // `address` now holds the port the kernel picked for the listener.
    if (::bind(udp_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      port_ = ntohs(address.sin_port);
      break;
    }
    ::close(listener_);
    // A bound socket cannot be bound again, so each new attempt needs a fresh one.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  ::listen(listener_, 64);
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = AcceptLoopback(listener_);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, fd] {
        ServeTcp(fd);
        ::close(fd);
      });
    }
  });
  udp_thread_ = std::thread([this] { ServeUdp(); });
}

Shadowsocks2022Server::~Shadowsocks2022Server() {
  stop_ = true;
  // Joined first, so that `connections_` is complete before it is walked. The descriptors are
  // closed last, after the threads that poll them.
  acceptor_.join();
  udp_thread_.join();
  for (auto& connection : connections_) connection.join();
  ::close(listener_);
  ::close(udp_);
}

void Shadowsocks2022Server::ServeTcp(int fd) {
  Suite suite = SuiteOf(method_);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  auto refuse = [this] { ++refused_; };
  std::string salt(suite.key_size, '\0');
  if (!RecvExactly(fd, salt.data(), salt.size())) return;
  Direction in(suite.kind, Subkey(key_, salt));
  // Type (1 byte), timestamp (8) and the length of the next header (2), which is read at offset 9.
  auto fixed = in.ReadChunk(fd, 11);
  if (!fixed || (*fixed)[0] != 0 || !Fresh(*fixed, 1)) return refuse();
  auto variable = in.ReadChunk(fd, base::Uint16At(*fixed, 9));
  if (!variable) return refuse();
  {
    std::lock_guard lock(mutex_);
    // Recorded only after both headers have opened, so bytes sealed with another key do not fill
    // the set.
    if (!salts_.insert(salt).second) return refuse();
  }
  auto address = AddressEnd(*variable, 0);
  if (!address || variable->size() < address->second + 2) return refuse();
  std::size_t padding = base::Uint16At(*variable, address->second);
  // An IPv4 address ends at 7, so with 100 bytes of padding the payload starts at 7 + 2 + 100 =
  // 109.
  std::size_t payload_at = address->second + 2 + padding;
  // A request must bring padding or a first payload; one with neither is refused.
  if (variable->size() < payload_at || (padding == 0 && payload_at == variable->size())) return refuse();

  int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto to = Loopback(address->first);
  if (::connect(target, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      !SendAll(target, std::string_view(*variable).substr(payload_at))) {
    ::close(target);
    return;
  }
  // From here on `in` belongs to this thread and `out` to the outer one, so the nonces need no
  // lock. The captured locals outlive the thread because it is joined below.
  std::thread upstream([&] {
    for (;;) {
      auto length = in.ReadChunk(fd, 2);
      if (!length) break;
      auto payload = in.ReadChunk(fd, base::Uint16At(*length, 0));
      if (!payload || !SendAll(target, *payload)) break;
    }
    ::shutdown(target, SHUT_WR);
  });
  std::string server_salt = Random(suite.key_size);
  Direction out(suite.kind, Subkey(key_, server_salt));
  bool first = true;
  // No read exceeds 16384 bytes, so the size fits the 16-bit length field.
  char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(target, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    std::string wire;
    std::string_view data(buffer, static_cast<std::size_t>(n));
    if (first) {
      // The first answer carries the bare salt and a header that repeats the request's salt, tying
      // the answer to it, and holds the length of the first data. Later data has a sealed length
      // chunk of its own. If the target ends without sending, none of this goes out.
      first = false;
      wire = server_salt;
      std::string header(1, 1);
      PutTime(header);
      header += salt;
      base::PutUint16(header, static_cast<std::uint16_t>(data.size()));
      out.Seal(header, wire);
    } else {
      std::string length;
      base::PutUint16(length, static_cast<std::uint16_t>(data.size()));
      out.Seal(length, wire);
    }
    out.Seal(data, wire);
    if (!SendAll(fd, wire)) break;
  }
  ::shutdown(fd, SHUT_WR);
  // The client may go on sending after the answer has ended, so its side is waited for before the
  // target is closed.
  upstream.join();
  ::close(target);
}

void Shadowsocks2022Server::ServeUdp() {
  Suite suite = SuiteOf(method_);
  struct Session {
    sockaddr_in client{};
    int upstream = -1;
    // The server's own id for this session, used in the answers; the map is keyed by the client's.
    std::string server_session = Random(8);
    std::uint64_t packet_id = 0;
  };
  std::map<std::string, Session> sessions;
  char buffer[65536];
  while (!stop_) {
    std::vector<pollfd> fds{{udp_, POLLIN, 0}};
    // Runs parallel to `fds`; the first entry only fills the place of `udp_`. Both are rebuilt on
    // each pass, as a packet can add a session.
    std::vector<std::string> ids{""};
    for (auto& [id, session] : sessions) {
      fds.push_back({session.upstream, POLLIN, 0});
      ids.push_back(id);
    }
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      std::string_view packet(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
      std::string header;
      std::string body;
      // Here the main key seals header and body together under the 24-byte nonce in front.
      if (suite.chacha && packet.size() >= 24 + 16 + crypto::kAeadTag) {
        std::string plain(packet.size() - 24 - crypto::kAeadTag, '\0');
        if (Aead(AeadKind::kXChacha20Poly1305, key_).Open(packet.substr(0, 24), packet.substr(24), plain.data())) {
          header = plain.substr(0, 16);
          body = plain.substr(16);
        }
      } else if (!suite.chacha && packet.size() >= 16 + crypto::kAeadTag) {
        // The AES layout encrypts the 16-byte header as a single block with the main key. The
        // body's subkey comes from the session id in its first 8 bytes, and its nonce is the
        // header's last 12.
        header = crypto::AesDecryptBlock(key_, packet.substr(0, 16)).value_or("");
        body.assign(packet.size() - 16 - crypto::kAeadTag, '\0');
        if (header.empty() || !Aead(suite.kind, Subkey(key_, header.substr(0, 8)))
                                   .Open(std::string_view(header).substr(4), packet.substr(16), body.data())) {
          header.clear();
        }
      }
      // type, timestamp, padding length, padding, address, payload.
      if (header.empty() || body.size() < 11 || body[0] != 0 || !Fresh(body, 1)) {
        ++refused_;
        // Skips the answers for this pass; sockets that are still readable are reported by the
        // next poll.
        continue;
      }
      // The padding follows the 11 fixed bytes, so 20 bytes of it put the address at 31.
      std::size_t at = 11 + base::Uint16At(body, 9);
      auto address = AddressEnd(body, at);
      if (!address) {
        ++refused_;
        continue;
      }
      auto& session = sessions[header.substr(0, 8)];
      // Refreshed by every accepted packet, so answers follow a client whose address changes.
      session.client = from;
      if (session.upstream < 0) session.upstream = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      auto to = Loopback(address->first);
      ::sendto(session.upstream, body.data() + address->second, body.size() - address->second, 0,
               reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // Covers only the sessions known when poll was called; a new one is watched from the next
    // pass.
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      auto& session = sessions[ids[i]];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(session.upstream, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) continue;
      std::string header = session.server_session;
      base::PutUint32(header, static_cast<std::uint32_t>(session.packet_id >> 32));
      // The increment comes in the second half, after the upper word is written, so both words
      // belong to one id; ids start at 0.
      base::PutUint32(header, static_cast<std::uint32_t>(session.packet_id++));
      std::string body(1, 1);
      PutTime(body);
      // The answer repeats the client's session id after type and time, then has zero padding and
      // the target's loopback address as the source.
      body += ids[i];
      base::PutUint16(body, 0);
      body += std::string("\x01\x7f\x00\x00\x01", 5);
      base::PutUint16(body, ntohs(from.sin_port));
      body.append(buffer, static_cast<std::size_t>(n));
      std::string packet;
      if (suite.chacha) {
        std::string nonce = Random(24);
        packet = nonce;
        Aead(AeadKind::kXChacha20Poly1305, key_).Seal(nonce, header + body, packet);
      } else {
        // The reverse of the opening above: the header block under the main key, the body under
        // the subkey of the server's session id.
        packet = crypto::AesEncryptBlock(key_, header);
        Aead(suite.kind, Subkey(key_, session.server_session)).Seal(std::string_view(header).substr(4), body, packet);
      }
      ::sendto(udp_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&session.client),
               sizeof session.client);
    }
  }
  // Sessions are kept for the life of the thread, so their sockets are closed only here.
  for (auto& [id, session] : sessions) ::close(session.upstream);
}

}  // namespace wrenmoor::proxy::engine::testing
