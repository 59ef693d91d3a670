// VMess with the AEAD header: the sealed request, the response header and
// the chunked body of both directions (aes-128-gcm, chacha20-poly1305,
// none, and the legacy aes-128-cfb: the whole body one AES-128-CFB stream,
// each chunk behind the FNV-1a hash of its content), with length masking
// and global padding.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "proxy/engine/crypto/aead.h"
#include "proxy/engine/net/stream.h"

namespace wrenmoor::proxy::engine::outbound::vmess {

enum class Security : std::uint8_t { kAes128Cfb = 1, kAes128Gcm = 3, kChacha20Poly1305 = 4, kNone = 5 };

struct RequestOptions {
  Security security = Security::kAes128Gcm;
  bool chunk_stream = true;  // false: "zero", the body goes as it is
  bool global_padding = false;
  // Chunk lengths sealed by an AEAD of their own (aes-128-gcm and
  // chacha20-poly1305) instead of masked.
  bool authenticated_length = false;
  bool udp = false;
  // Mux.Cool (XUDP here) on the body: the request names no destination.
  bool mux = false;
};

// The nested HMAC-SHA256 key derivation of the AEAD header.
std::string Kdf(std::string_view key, std::initializer_list<std::string_view> path);

// The key every request of a user is sealed with: MD5 of the UUID and a
// fixed text.
std::string CommandKey(const base::UUID& uuid);

// Body chunks of one direction.
class BodyCodec {
 public:
  BodyCodec(const RequestOptions& options, std::string_view key, std::string_view iv);
  ~BodyCodec();
  void Seal(std::string_view plain, std::string& out);
  // The empty chunk that ends a chunked body; false for a body without
  // chunks, which only the connection's end ends.
  bool SealEnd(std::string& out);
  // Every chunk that `wire` completes, in order; false when malformed.
  bool Open(std::string_view wire, std::deque<std::string>& chunks);
  bool Ended() const { return ended_; }

 private:
  std::size_t Overhead() const;
  std::uint16_t NextMask();
  std::string Nonce(std::uint16_t& count);

  RequestOptions options_;
  std::unique_ptr<crypto::Aead> aead_;
  std::unique_ptr<crypto::Aead> length_aead_;
  // aes-128-cfb: a codec is used one way only, but either way may be asked.
  std::unique_ptr<crypto::Aes128CfbStream> sealing_cfb_;
  std::unique_ptr<crypto::Aes128CfbStream> opening_cfb_;
  std::string iv_;
  std::uint16_t count_ = 0;
  std::uint16_t length_count_ = 0;
  std::unique_ptr<crypto::Shake128Stream> shake_;
  std::string pending_;
  std::optional<std::size_t> chunk_size_;
  std::size_t padding_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

// One connection's keys and both directions.
class ClientSession {
 public:
  ClientSession(const base::UUID& uuid, RequestOptions options);
  ~ClientSession();

  // The sealed request header for the destination, then `first` as body.
  std::string Request(const net::Destination& destination, std::int64_t unix_time);
  void Seal(std::string_view plain, std::string& out);
  bool SealEnd(std::string& out);
  // Reads the response header first, then body chunks.
  bool Open(std::string_view wire, std::deque<std::string>& chunks);
  bool Ended() const;

 private:
  RequestOptions options_;
  std::string command_key_;
  std::string request_key_;
  std::string request_iv_;
  std::string response_key_;
  std::string response_iv_;
  char response_check_ = 0;
  std::unique_ptr<BodyCodec> writer_;
  std::unique_ptr<BodyCodec> reader_;
  std::string head_;
  std::optional<std::size_t> head_length_;
  bool head_done_ = false;
  bool failed_ = false;
};

}  // namespace wrenmoor::proxy::engine::outbound::vmess
