#include "proxy/engine/testing/tls13_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/big_endian.h"
#include "base/random.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::engine::testing {
namespace {

namespace k = engine::tls13;

// In milliseconds, for poll. The wait starts afresh at each poll, so it limits silence and not the
// length of a connection.
constexpr int kIdleMs = 20000;

std::string Uint16Text(std::uint16_t v) {
  std::string out;
  base::PutUint16(out, v);
  return out;
}

// Puts a big-endian length of `width` bytes (1 to 3) before the body, which has to fit it: 300
// bytes at width 2 give 01 2C and then the body.
std::string WithLength(int width, std::string_view body) {
  std::string out;
  if (width == 3) out.push_back(static_cast<char>(body.size() >> 16));
  if (width >= 2) out.push_back(static_cast<char>((body.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(body.size() & 0xff));
  out.append(body);
  return out;
}

// The type byte and a 3-byte length make up the handshake header: type 20 with a 32-byte MAC
// becomes 14 00 00 20 and the MAC, 36 bytes.
std::string Message(char type, std::string_view body) { return std::string(1, type) + WithLength(3, body); }

// A bounds-checked walk over a message's fields.
struct Reader {
  std::string_view data;
  // Stays false after the first read past the end, and later reads then give empty views or 0, so
  // a caller can read several fields and check once.
  bool ok = true;
  std::string_view Bytes(std::size_t n) {
    if (!ok || data.size() < n) {
      ok = false;
      return {};
    }
    auto out = data.substr(0, n);
    data.remove_prefix(n);
    return out;
  }
  // Big-endian; a failed read gives 0, so callers tell that from a real zero by `ok`.
  std::size_t Int(std::size_t width) {
    std::size_t v = 0;
    for (char c : Bytes(width)) v = v << 8 | static_cast<unsigned char>(c);
    return v;
  }
  std::string_view Vector(std::size_t width) { return Bytes(Int(width)); }
};

bool Sign(EVP_PKEY* key, std::uint16_t scheme, std::string_view content, std::string& signature) {
  const EVP_MD* md = scheme == 0x0807 ? nullptr : EVP_sha256();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t size = 0;
  bool ok =
      EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(content.data()), content.size()) == 1;
  if (ok) {
    signature.resize(size);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                        reinterpret_cast<const unsigned char*>(content.data()), content.size()) == 1;
    signature.resize(size);
  }
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

// Walks the hello in wire order, so even the fields that are not kept have to be read to reach the
// next one. The result hangs on the outer fields and the extension list; a list inside an
// extension that is cut short just ends its own loop.
std::optional<ClientHelloInfo> ParseClientHello(std::string_view message) {
  ClientHelloInfo hello;
  hello.message = std::string(message);
  Reader r{message};
  if (r.Int(1) != 1) return std::nullopt;
  // The message length and the legacy version are stepped over, not compared with anything.
  r.Int(3);
  r.Int(2);
  hello.random = std::string(r.Bytes(32));
  hello.session_id = std::string(r.Vector(1));
  Reader suites{r.Vector(2)};
  while (suites.ok && !suites.data.empty()) {
    if (suites.Int(2) == 0x1301) hello.offers_aes128 = true;
  }
  // The compression methods, skipped.
  r.Vector(1);
  Reader extensions{r.Vector(2)};
  while (r.ok && extensions.ok && !extensions.data.empty()) {
    auto type = static_cast<std::uint16_t>(extensions.Int(2));
    auto data = extensions.Vector(2);
    // Kept before the type is looked at, so that types not decoded below are in the list too.
    hello.extensions.emplace_back(type, std::string(data));
    Reader body{data};
    if (type == 0x0000) {
      Reader list{body.Vector(2)};
      if (list.Int(1) == 0) hello.server_name = std::string(list.Vector(2));
    } else if (type == 0x0033) {
      Reader shares{body.Vector(2)};
      while (shares.ok && !shares.data.empty()) {
        auto group = shares.Int(2);
        auto key = shares.Vector(2);
        if (group == 0x001d) hello.x25519_share = std::string(key);
        hello.key_shares.emplace_back(static_cast<std::uint16_t>(group), std::string(key));
      }
    } else if (type == 0x002c) {
      hello.cookie = std::string(body.Vector(2));
    } else if (type == 0x002b) {
      Reader versions{body.Vector(1)};
      while (versions.ok && !versions.data.empty()) {
        if (versions.Int(2) == 0x0304) hello.offers_tls13 = true;
      }
    }
  }
  if (!r.ok || !extensions.ok || hello.random.size() != 32) return std::nullopt;
  return hello;
}

// Reads exactly one record, leaving what follows it in the socket for the session that takes over.
// The length is at offset 3: a header of 16 03 01 02 00 announces 512 bytes, and 517 are returned.
std::optional<std::string> ReadHelloRecord(int fd) {
  char header[5];
  if (!RecvExactly(fd, header, 5) || header[0] != 0x16) return std::nullopt;
  std::string record(header, 5);
  record.resize(5 + base::Uint16At(record, 3));
  if (!RecvExactly(fd, record.data() + 5, record.size() - 5)) return std::nullopt;
  return record;
}

bool Tls13ServerSession::SendRetryRequest(const ClientHelloInfo& hello, std::uint16_t group, const std::string& cookie,
                                          bool confirm_ech) {
  // SHA-256 of "HelloRetryRequest".
  static constexpr unsigned char kRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                                     0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                                     0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
  std::string extensions = Uint16Text(0x002b) + WithLength(2, Uint16Text(0x0304));
  if (group != 0) extensions += Uint16Text(0x0033) + WithLength(2, Uint16Text(group));
  if (!cookie.empty()) extensions += Uint16Text(0x002c) + WithLength(2, WithLength(2, cookie));
  // The confirmation is the last extension, so the message's last bytes.
  if (confirm_ech) extensions += Uint16Text(0xfe0d) + WithLength(2, std::string(8, '\0'));
  std::string retry = Message(
      2, std::string("\x03\x03", 2) + std::string(reinterpret_cast<const char*>(kRetryRandom), 32) +
             WithLength(1, hello.session_id) + Uint16Text(0x1301) + std::string(1, '\0') + WithLength(2, extensions));
  // After a retry the first hello counts in the transcript as its hash.
  std::string first = transcript_.empty() ? k::MessageHash(false, hello.message) : transcript_ + hello.message;
  if (confirm_ech) {
    std::string secret = k::HkdfExtract(false, std::string(32, '\0'), hello.random);
    retry.replace(retry.size() - 8, 8,
                  k::ExpandLabel(false, secret, "hrr ech accept confirmation", k::Digest(false, first + retry), 8));
  }
  transcript_ = first + retry;
  group_ = group;
  cookie_ = cookie;
  return SendAll(client_, std::string("\x16\x03\x03", 3) + WithLength(2, retry));
}

// Gives the record's body without the 5-byte record header, which is the form ParseClientHello
// takes.
std::optional<std::string> Tls13ServerSession::ReadHello() {
  for (;;) {
    auto record = NextRecord();
    if (!record) return std::nullopt;
    if (record->first == k::kChangeCipherSpec) continue;
    if (record->first != k::kHandshake) return std::nullopt;
    return record->second;
  }
}

bool Tls13ServerSession::Handshake(const ClientHelloInfo& hello, const ServerIdentity& identity,
                                   const HandshakeOptions& options) {
  bool confirm_ech = options.confirm_ech;
  std::uint16_t group = group_ != 0 ? group_ : 0x001d;
  const std::string* client_share = nullptr;
  for (const auto& [offered, share] : hello.key_shares) {
    if (offered == group) client_share = &share;
  }
  if (!client_share || hello.cookie != cookie_) return false;
  auto key = k::KeyShare::Generate(group);
  if (!key || !hello.offers_aes128 || !hello.offers_tls13) return false;
  auto shared = key->Agree(*client_share);
  if (!shared) return false;
  suite_ = *k::SuiteOf(0x1301);
  std::string random(32, '\0');
  base::RandomBytes(random.data(), confirm_ech ? 24 : 32);
  std::string extensions = Uint16Text(0x002b) + WithLength(2, Uint16Text(0x0304));
  extensions += Uint16Text(0x0033) + WithLength(2, Uint16Text(group) + WithLength(2, key->PublicKey()));
  auto server_hello_with = [&](const std::string& server_random) {
    return Message(2, std::string("\x03\x03", 2) + server_random + WithLength(1, hello.session_id) +
                          Uint16Text(0x1301) + std::string(1, '\0') + WithLength(2, extensions));
  };
  std::string server_hello = server_hello_with(random);
  std::string transcript = transcript_ + hello.message;
  if (confirm_ech) {
    // The last 8 bytes of the random: HKDF-Expand-Label of the inner
    // random's extract, over the transcript with those bytes zero.
    std::string secret = k::HkdfExtract(false, std::string(32, '\0'), hello.random);
    std::string confirmation =
        k::ExpandLabel(false, secret, "ech accept confirmation", k::Digest(false, transcript + server_hello), 8);
    random.replace(24, 8, confirmation);
    server_hello = server_hello_with(random);
  }
  transcript += server_hello;
  auto secrets = k::HandshakeSecrets(suite_, *shared, k::Digest(false, transcript));
  auto server_keys = k::KeysOf(suite_, secrets.server_handshake);

  std::string encrypted_extensions = Message(
      8, WithLength(2, options.retry_configs.empty() ? "" : Uint16Text(0xfe0d) + WithLength(2, options.retry_configs)));
  std::string entries;
  for (const auto& der : identity.chain) entries += WithLength(3, der) + WithLength(2, "");
  std::string certificate = Message(11, std::string(1, '\0') + WithLength(3, entries));
  transcript += encrypted_extensions + certificate;
  std::string content(64, ' ');
  content += "TLS 1.3, server CertificateVerify";
  content.push_back('\0');
  content += k::Digest(false, transcript);
  std::string signature;
  if (!Sign(identity.key, identity.scheme, content, signature)) return false;
  std::string verify = Message(15, Uint16Text(identity.scheme) + WithLength(2, signature));
  transcript += verify;
  std::string finished = Message(20, k::FinishedMac(suite_, secrets.server_handshake, k::Digest(false, transcript)));
  transcript += finished;
  auto application = k::ApplicationSecrets(suite_, secrets.handshake, k::Digest(false, transcript));

  std::string flight = std::string("\x16\x03\x03", 3) + WithLength(2, server_hello);
  flight += std::string("\x14\x03\x03\x00\x01\x01", 6);
  flight += k::SealRecord(server_keys, k::kHandshake, encrypted_extensions + certificate + verify + finished);
  if (!SendAll(client_, flight)) return false;

  // The client's Finished, after an optional ChangeCipherSpec.
  auto client_keys = k::KeysOf(suite_, secrets.client_handshake);
  for (;;) {
    auto record = NextRecord();
    if (!record) return false;
    if (record->first == k::kChangeCipherSpec) continue;
    if (record->first != k::kApplicationData) return false;
    auto opened = k::OpenRecord(client_keys, record->second);
    if (!opened || opened->first != k::kHandshake) return false;
    std::string expected = Message(20, k::FinishedMac(suite_, secrets.client_handshake, k::Digest(false, transcript)));
    if (opened->second != expected) return false;
    break;
  }
  read_keys_ = k::KeysOf(suite_, application.first);
  write_keys_ = k::KeysOf(suite_, application.second);
  return true;
}

void Tls13ServerSession::Relay(int forward) {
  pollfd fds[2] = {{client_, POLLIN, 0}, {forward, POLLIN, 0}};
  char buffer[16 * 1024];
  // Records that arrived together with the client's Finished are already in in_, where poll cannot
  // see them.
  if (!ForwardRecords(forward)) return;
  while (::poll(fds, 2, kIdleMs) > 0) {
    if (fds[0].fd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ::shutdown(forward, SHUT_WR);
        // poll ignores a negative descriptor. The other direction goes on until `forward` ends.
        fds[0].fd = -1;
      } else {
        in_.append(buffer, static_cast<std::size_t>(n));
        if (!ForwardRecords(forward)) return;
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(forward, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      // The buffer is 16 KiB, TLS's limit for one record's plaintext, so one read always fits one
      // record.
      if (!SendAll(client_, k::SealRecord(write_keys_, k::kApplicationData,
                                          std::string_view(buffer, static_cast<std::size_t>(n))))) {
        return;
      }
    }
  }
}

// Serves buffered records first and blocks in recv only when no whole one is left. Nothing comes
// back when the client closed, failed or timed out.
std::optional<std::pair<std::uint8_t, std::string>> Tls13ServerSession::NextRecord() {
  for (;;) {
    if (auto record = TakeRecord()) return record;
    char buffer[16 * 1024];
    ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    in_.append(buffer, static_cast<std::size_t>(n));
  }
}

// Takes nothing until the record is complete: with a length of 16 it waits for 21 bytes. The type
// and the body are returned, the version bytes dropped.
std::optional<std::pair<std::uint8_t, std::string>> Tls13ServerSession::TakeRecord() {
  if (in_.size() < 5) return std::nullopt;
  std::size_t length = base::Uint16At(in_, 3);
  if (in_.size() < 5 + length) return std::nullopt;
  auto record = std::make_pair(static_cast<std::uint8_t>(in_[0]), in_.substr(5, length));
  in_.erase(0, 5 + length);
  return record;
}

// Drains the whole records in in_ and leaves a partial one for the next call. False means the
// relay must stop.
bool Tls13ServerSession::ForwardRecords(int forward) {
  while (auto record = TakeRecord()) {
    if (record->first == k::kChangeCipherSpec) continue;
    if (record->first != k::kApplicationData) return false;
    auto opened = k::OpenRecord(read_keys_, record->second);
    if (!opened) return false;
    // An alert is taken as the end of the client's data and passed on as a half-close.
    if (opened->first == k::kAlert) {
      ::shutdown(forward, SHUT_WR);
      continue;
    }
    if (opened->first == k::kApplicationData && !SendAll(forward, opened->second)) return false;
  }
  return true;
}

// Returns 0 for the end, an alert or a record that does not open. Records without application data
// are passed over, so 0 never means "try again" unless `size` is 0.
std::size_t Tls13ServerSession::Read(char* buffer, std::size_t size) {
  while (plain_.empty()) {
    auto record = NextRecord();
    if (!record || (record->first != k::kApplicationData && record->first != k::kChangeCipherSpec)) return 0;
    if (record->first == k::kChangeCipherSpec) continue;
    auto opened = k::OpenRecord(read_keys_, record->second);
    if (!opened || opened->first == k::kAlert) return 0;
    if (opened->first == k::kApplicationData) plain_ = std::move(opened->second);
  }
  std::size_t n = std::min(size, plain_.size());
  std::memcpy(buffer, plain_.data(), n);
  plain_.erase(0, n);
  return n;
}

bool Tls13ServerSession::Write(std::string_view plain) {
  std::string out;
  // Cuts the data into records of at most kMaxPlaintext bytes. They must go out in the order they
  // were sealed, since TLS counts records for its nonces.
  for (std::size_t at = 0; at < plain.size(); at += k::kMaxPlaintext) {
    out += k::SealRecord(write_keys_, k::kApplicationData, plain.substr(at, k::kMaxPlaintext));
  }
  return SendAll(client_, out);
}

// Lets a caller that polls the socket know that opened data or a whole record is already here, for
// which poll would not wake.
bool Tls13ServerSession::Pending() {
  return !plain_.empty() || (in_.size() >= 5 && in_.size() >= std::size_t{5} + base::Uint16At(in_, 3));
}

// Opened data comes first, then the raw bytes received after it, which are not opened. The clears
// are needed because a moved-from string has no promised content.
std::string Tls13ServerSession::TakeRest() {
  std::string rest = std::move(plain_) + std::move(in_);
  plain_.clear();
  in_.clear();
  return rest;
}

void Tls13ServerSession::Shutdown() {
  // Warning level, close_notify. The socket itself stays open.
  SendAll(client_, k::SealRecord(write_keys_, k::kAlert, std::string("\x01\x00", 2)));
}

void RelayPlain(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  // The directions still running; each one's end is passed on as a half-close and lowers it.
  int open = 2;
  char buffer[32 * 1024];
  while (open > 0 && ::poll(fds, 2, kIdleMs) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      int other = i == 0 ? b : a;
      if (n <= 0) {
        ::shutdown(other, SHUT_WR);
        fds[i].fd = -1;
        --open;
      } else if (!SendAll(other, std::string_view(buffer, static_cast<std::size_t>(n)))) {
        return;
      }
    }
  }
}

// A file that cannot be opened gives an empty string.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace wrenmoor::proxy::engine::testing
