/*
 * Relays one client connection to a camouflage server until a version-specific condition is met,
 * then to the data server. A single poll loop per connection moves the bytes: one handler for each
 * source rewrites, checks or forwards them, and a false result ends the connection. Keyed running
 * HMACs tie the phases together, so records must be handled in exact wire order. The first client
 * record is read whole before the loop, since version 3 decides from it whether the connection is
 * merely passed through.
 */
#include "proxy/engine/testing/shadowtls_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "proxy/engine/crypto/aead.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::engine::testing {
namespace {

constexpr char kChangeCipherSpec = 20;
constexpr char kHandshake = 22;
constexpr char kApplicationData = 23;
constexpr std::size_t kTag = 4;
// Leaves room for the tag, so that a tagged record carries at most 16384 bytes.
constexpr std::size_t kMaxData = 16384 - kTag;

// The payload length alone, without the 5 header bytes, which must be present.
std::size_t Length(std::string_view header) {
  return static_cast<std::size_t>(static_cast<unsigned char>(header[3])) << 8 | static_cast<unsigned char>(header[4]);
}

std::string Record(char type, std::string_view payload) {
  std::string out{type, 0x03, 0x03, static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xff)};
  out.append(payload);
  return out;
}

// The complete records at the front of `buffer`, taken out of it.
std::vector<std::string> TakeRecords(std::string& buffer) {
  std::vector<std::string> records;
  std::size_t at = 0;
  // The length is looked at only when a whole header is there. An unfinished record stays: from 20
  // bytes holding a 15-byte record, 5 are kept for the next call.
  while (buffer.size() - at >= 5 && buffer.size() - at - 5 >= Length(std::string_view(buffer).substr(at))) {
    std::size_t size = 5 + Length(std::string_view(buffer).substr(at));
    records.push_back(buffer.substr(at, size));
    at += size;
  }
  buffer.erase(0, at);
  return records;
}

// Compares with the digest of everything hashed so far; the running HMAC can be fed further.
bool Tagged(const crypto::HmacSha1Stream& hmac, std::string_view tag) { return hmac.Sum().substr(0, kTag) == tag; }

// Owns the two upstream sockets it opens, but not the client's, which the listener's thread
// closes.
class Connection {
 public:
  Connection(const ShadowTlsServer::Options& options, std::atomic<int>& switched, int client)
      : options_(options), switched_count_(switched), client_(client), hmac_v2_(options.password) {}
  ~Connection() {
    if (camouflage_ >= 0) ::close(camouflage_);
    if (data_ >= 0) ::close(data_);
  }

  void Run() {
    camouflage_ = ConnectLoopback(options_.handshake_port);
    if (camouflage_ < 0) return;
    char header[5];
    if (!RecvExactly(client_, header, 5) || header[0] != kHandshake) return;
    std::string hello(header, 5);
    hello.resize(5 + Length(hello));
    if (!RecvExactly(client_, hello.data() + 5, hello.size() - 5)) return;
    // Decided on the whole hello before any of it is relayed; the hello then goes out unchanged in
    // either case.
    passthrough_ = options_.version == 3 && !HelloAuthenticated(hello);
    if (!SendAll(camouflage_, hello)) return;
    Loop();
  }

 private:
  // Takes a copy, because the tag is zeroed for the HMAC while the caller still relays the
  // original.
  bool HelloAuthenticated(std::string hello) {
    // Record header, handshake header, version, random, session id length.
    constexpr std::size_t kSessionId = 5 + 4 + 2 + 32 + 1;
    // The session id starts at byte 44, so its tag is bytes 72 to 75 and the hello needs at least
    // 76. The HMAC starts at byte 5, leaving out the record header.
    if (hello.size() < kSessionId + 32 || hello[kSessionId - 1] != 32) return false;
    std::string tag = hello.substr(kSessionId + 32 - kTag, kTag);
    std::memset(hello.data() + kSessionId + 32 - kTag, 0, kTag);
    crypto::HmacSha1Stream hmac(options_.password);
    hmac.Update(std::string_view(hello).substr(5));
    return Tagged(hmac, tag);
  }

  void Loop() {
    char buffer[65536];
    for (;;) {
      pollfd fds[2] = {{client_, POLLIN, 0}, {switched_ ? data_ : camouflage_, POLLIN, 0}};
      // poll skips negative descriptors, so a finished side is no longer watched while the other
      // drains.
      if (client_done_) fds[0].fd = -1;
      if (other_done_) fds[1].fd = -1;
      if (fds[0].fd < 0 && fds[1].fd < 0) return;
      if (::poll(fds, 2, 20000) <= 0) return;
      if (fds[0].revents) {
        ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
        if (n <= 0) {
          // During the handshake the end of either side ends the connection; after the switch, or
          // in passthrough, it is handed on as a half-close.
          if (!switched_ && !passthrough_) return;
          client_done_ = true;
          ::shutdown(switched_ ? data_ : camouflage_, SHUT_WR);
        } else if (!FromClient(std::string_view(buffer, static_cast<std::size_t>(n)))) {
          return;
        }
      }
      if (fds[1].revents) {
        int from = fds[1].fd;
        ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n <= 0) {
          if (!switched_ && !passthrough_) return;
          other_done_ = true;
          ::shutdown(client_, SHUT_WR);
        } else if (!(from == data_ ? FromData(std::string_view(buffer, static_cast<std::size_t>(n)))
                                   : FromCamouflage(std::string_view(buffer, static_cast<std::size_t>(n))))) {
          return;
        }
      }
    }
  }

  bool Switch() {
    // Connected before the camouflage socket is closed; a failure leaves the state unswitched and
    // ends the connection.
    data_ = ConnectLoopback(options_.data_port);
    if (data_ < 0) return false;
    switched_ = true;
    ++switched_count_;
    ::close(camouflage_);
    // Keeps the destructor from closing it again.
    camouflage_ = -1;
    return true;
  }

  bool FromCamouflage(std::string_view bytes) {
    if (passthrough_) return SendAll(client_, bytes);
    if (options_.version == 2) {
      // Hashes the raw stream, record headers included, in the order it is relayed.
      hmac_v2_.Update(bytes);
      return SendAll(client_, bytes);
    }
    from_camouflage_.append(bytes);
    for (auto& record : TakeRecords(from_camouflage_)) {
      if (options_.version == 1) {
        if (!SendAll(client_, record)) return false;
        // Tested before the flag is updated, so the switch follows the record after the
        // ChangeCipherSpec: of types 22, 20, 22, the last is sent and then triggers it.
        if (after_change_cipher_spec_) return Switch();
        after_change_cipher_spec_ = record[0] == kChangeCipherSpec;
        continue;
      }
      // Takes the first ServerHello only. Its random begins at 5 + 4 + 2 = 11 and ends at 43, the
      // minimum size asked for here.
      if (record[0] == kHandshake && !server_random_ && record.size() >= 5 + 38 && record[5] == 2) {
        server_random_ = record.substr(5 + 6, 32);
        key_ = crypto::Sha256(options_.password + *server_random_);
        handshake_hmac_.emplace(options_.password);
        handshake_hmac_->Update(*server_random_);
        client_hmac_.emplace(options_.password);
        // The "C" and "S" suffixes make the two directions' tags differ even for equal data.
        client_hmac_->Update(*server_random_ + "C");
        server_hmac_.emplace(options_.password);
        server_hmac_->Update(*server_random_ + "S");
      } else if (record[0] == kApplicationData && handshake_hmac_) {
        std::string data = record.substr(5);
        // The key stream starts over with each record and repeats every 32 bytes.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] ^= key_[i % key_.size()];
        // The HMAC covers the data after the XOR and runs on over all such records, but the tags
        // themselves are not fed in. Each record grows by 4 bytes.
        handshake_hmac_->Update(data);
        record = Record(kApplicationData, handshake_hmac_->Sum().substr(0, kTag) + data);
      }
      if (!SendAll(client_, record)) return false;
    }
    return true;
  }

  bool FromClient(std::string_view bytes) {
    if (passthrough_) return SendAll(camouflage_, bytes);
    // Version 1 switches on the camouflage side only, so client bytes need no parsing.
    if (options_.version == 1) return SendAll(switched_ ? data_ : camouflage_, bytes);
    from_client_.append(bytes);
    for (auto& record : TakeRecords(from_client_)) {
      std::string_view payload = std::string_view(record).substr(5);
      if (!switched_) {
        if (record[0] == kApplicationData && Switches(payload)) {
          if (!Switch()) return false;
          // The tag that triggered the switch is not data; what follows it in the same record
          // already is.
          std::size_t skip = options_.version == 2 ? 8 : kTag;
          if (!SendAll(data_, payload.substr(skip))) return false;
        } else if (!SendAll(camouflage_, record)) {
          return false;
        }
        continue;
      }
      if (record[0] != kApplicationData) return false;
      if (options_.version == 3) {
        if (payload.size() < kTag) return false;
        // Data first, then the comparison, then the tag: the next tag depends on this one, so both
        // ends must keep this order.
        client_hmac_->Update(payload.substr(kTag));
        if (!Tagged(*client_hmac_, payload.substr(0, kTag))) {
          SendAll(client_, Record(21, std::string("\x02\x14", 2)));  // fatal bad_record_mac
          return false;
        }
        client_hmac_->Update(payload.substr(0, kTag));
        payload.remove_prefix(kTag);
      }
      if (!SendAll(data_, payload)) return false;
    }
    return true;
  }

  bool Switches(std::string_view payload) {
    if (options_.version == 2) return payload.size() >= 8 && hmac_v2_.Sum().substr(0, 8) == payload.substr(0, 8);
    if (!client_hmac_ || payload.size() < kTag) return false;
    // Tries the record on a copy: the client's ordinary handshake records fail the check, and must
    // leave the HMAC as it was for the next try.
    crypto::HmacSha1Stream next = *client_hmac_;
    next.Update(payload.substr(kTag));
    if (!Tagged(next, payload.substr(0, kTag))) return false;
    next.Update(payload.substr(0, kTag));
    client_hmac_ = std::move(next);
    return true;
  }

  bool FromData(std::string_view bytes) {
    if (options_.version == 1) return SendAll(client_, bytes);
    std::string out;
    // 20000 bytes become records of 16380 and 3620 data bytes, each with its own tag in version 3.
    for (std::size_t at = 0; at < bytes.size(); at += kMaxData) {
      std::string_view chunk = bytes.substr(at, kMaxData);
      if (options_.version == 2) {
        out += Record(kApplicationData, chunk);
        continue;
      }
      server_hmac_->Update(chunk);
      std::string tag = server_hmac_->Sum().substr(0, kTag);
      out += Record(kApplicationData, tag + std::string(chunk));
      // Fed in after the tag is taken, mirroring what is done for client records.
      server_hmac_->Update(tag);
    }
    return SendAll(client_, out);
  }

  const ShadowTlsServer::Options& options_;
  std::atomic<int>& switched_count_;
  int client_;
  int camouflage_ = -1;
  int data_ = -1;
  bool passthrough_ = false;
  bool switched_ = false;
  bool client_done_ = false;
  bool other_done_ = false;
  bool after_change_cipher_spec_ = false;
  std::string from_camouflage_;
  std::string from_client_;
  crypto::HmacSha1Stream hmac_v2_;
  std::optional<std::string> server_random_;
  std::string key_;
  std::optional<crypto::HmacSha1Stream> handshake_hmac_;
  std::optional<crypto::HmacSha1Stream> client_hmac_;
  std::optional<crypto::HmacSha1Stream> server_hmac_;
};

}  // namespace

// `server_` is the last member: it starts accepting after the options are set, and is destroyed
// first, joining the threads that refer to them.
ShadowTlsServer::ShadowTlsServer(Options options)
    : options_(std::move(options)), server_([this](int fd) { Serve(fd); }) {}

void ShadowTlsServer::Serve(int fd) {
  // Bounds the blocking reads of the hello; the loop has its own poll timeout.
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  Connection(options_, switched_, fd).Run();
}

}  // namespace wrenmoor::proxy::engine::testing
