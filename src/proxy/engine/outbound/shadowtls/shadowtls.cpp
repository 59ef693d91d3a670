/*
 * Performs a TLS handshake with a server, then takes the bare connection back and carries another
 * protocol's bytes over it. Decode settles the version and its rules, and Dial runs Handshake
 * under a time limit. Version 1 returns the bare connection, version 2 frames it with V2Codec
 * after sending a hash of the handshake, and version 3 uses V3Codec, which tags each record. For
 * version 3, V3HandshakeIo checks the server's proof during the handshake and then hands its
 * server random, HMAC state and unread bytes to the data phase; without that proof DecoyRequest
 * runs and the dial fails.
 */
#include "proxy/engine/outbound/shadowtls/shadowtls.h"

#include <cstring>

#include "base/big_endian.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "proxy/engine/net/framed.h"
#include "proxy/engine/net/prefixed.h"
#include "proxy/engine/net/reader.h"
#include "proxy/engine/net/tcp.h"
#include "proxy/engine/net/tls13.h"
#include "proxy/engine/outbound/server.h"
#include "proxy/engine/services.h"

namespace wrenmoor::proxy::engine::outbound {

namespace shadowtls {

// Writes the password's proof into the last kTagSize bytes of the 32-byte session ID: with a
// 4-byte tag, its bytes 28 to 31. The hello must be complete by then, since the HMAC covers all of
// it and a later change would break the proof.
void SealClientHello(std::string_view password, std::string& hello) {
  std::size_t tag_at = net::tls13::kHelloSessionIdOffset + 32 - kTagSize;
  // A hello too short to hold the field is left as it is.
  if (hello.size() < tag_at + kTagSize) return;
  // The tag cannot cover itself, so its place counts as zeros; the server has to clear the same
  // bytes before it recomputes the HMAC.
  std::memset(hello.data() + tag_at, 0, kTagSize);
  crypto::HmacSha1Stream hmac(password);
  hmac.Update(hello);
  std::memcpy(hello.data() + tag_at, hmac.Sum().data(), kTagSize);
}

// Gives 32 bytes that differ for each server random. The caller repeats them over longer data.
std::string XorKey(std::string_view password, std::string_view server_random) {
  return crypto::Sha256(std::string(password) + std::string(server_random));
}

// `side` gives each direction its own HMAC chain, so a record sent back to its sender does not
// verify.
crypto::HmacSha1Stream DataHmac(std::string_view password, std::string_view server_random, std::string_view side) {
  crypto::HmacSha1Stream hmac(password);
  hmac.Update(server_random);
  hmac.Update(side);
  return hmac;
}

}  // namespace shadowtls

namespace {

namespace asio = boost::asio;
using net::Task;

// The TLS limit for a record's plaintext, kept to by the records sent here. kMaxRecord is the
// wider limit TLS 1.2 sets for encrypted records, applied to those received.
constexpr std::size_t kMaxRecordData = 16384;
constexpr std::size_t kMaxRecord = 16384 + 2048;
constexpr std::size_t kV2HmacSize = 8;

struct ShadowTlsOptions : TypedOptions {
  ServerOptions server;  // without TLS: the handshake is the protocol's own
  // Moved here out of `server`, so DialServer returns a connection without TLS and Handshake can
  // run it itself.
  net::TlsClientOptions tls;
  int version = 1;
  std::string password;
};

// Builds the five header bytes: type, 0x03 0x03, and the length in big-endian order. Type 23 and
// length 300 give 17 03 03 01 2c. The length is cut to 16 bits; callers here pass at most 16384.
std::string RecordHeader(std::uint8_t type, std::size_t length) {
  std::string out{static_cast<char>(type), 0x03, 0x03};
  base::PutUint16(out, static_cast<std::uint16_t>(length));
  return out;
}

// `tag` must be exactly kTagSize bytes, because compare also takes its length into account. The
// hash is only read and can go on being updated afterwards.
bool TagMatches(const crypto::HmacSha1Stream& hmac, std::string_view tag) {
  return hmac.Sum().compare(0, shadowtls::kTagSize, tag) == 0;
}

// The connection as a TLS library borrows it for the handshake: closing it
// leaves the connection open, and what the server sends may be hashed.
class BorrowedStream final : public net::Stream {
 public:
  // `hash` may be null, and then nothing is hashed. Both the connection and the hash are borrowed
  // and must outlive this object.
  BorrowedStream(net::Stream& inner, crypto::HmacSha1Stream* hash) : inner_(inner), hash_(hash) {}
  net::Executor GetExecutor() override { return inner_.GetExecutor(); }
  Task<net::IoResult> ReadSome(asio::mutable_buffer buffer) override {
    auto read = co_await inner_.ReadSome(buffer);
    // Hashes the raw bytes in the order the TLS library reads them, and just the part of the
    // buffer that was filled.
    if (hash_ && read.bytes > 0) hash_->Update(std::string_view(static_cast<const char*>(buffer.data()), read.bytes));
    co_return read;
  }
  Task<net::IoResult> Write(asio::const_buffer buffer) override { co_return co_await inner_.Write(buffer); }
  // Ending TLS must not half-close a connection that still has the real traffic to carry.
  Task<bool> ShutdownWrite() override { co_return false; }
  void Close() override {}

 private:
  net::Stream& inner_;
  crypto::HmacSha1Stream* hash_;
};

// Application-data records: splits what is written, joins what is read.
class RecordCodec : public net::Codec {
 public:
  // Takes wire bytes cut at any point and handles each complete record in turn. A record of length
  // 100 waits until 105 bytes are there; an incomplete one stays in buffer_ for the next call.
  bool Decode(std::string_view wire, std::string& plain) override {
    buffer_.append(wire);
    std::size_t at = 0;
    bool ok = true;
    while (buffer_.size() - at >= 5) {
      std::size_t length = base::Uint16At(buffer_, at + 3);
      // Another record type, such as an alert, ends the stream, and so does a length above the
      // limit, before its content is waited for.
      if (static_cast<unsigned char>(buffer_[at]) != net::tls13::kApplicationData || length > kMaxRecord) {
        ok = false;
        break;
      }
      if (buffer_.size() - at - 5 < length) break;
      if (!Take(std::string_view(buffer_).substr(at + 5, length), plain)) {
        ok = false;
        break;
      }
      at += 5 + length;
    }
    // Consumed records are erased once, after the loop, because Take receives views into buffer_
    // that an earlier erase would invalidate. What earlier records added to `plain` stays there
    // even when a later one fails.
    buffer_.erase(0, at);
    return ok;
  }

 protected:
  // The content of one record; false when it must end the stream.
  virtual bool Take(std::string_view content, std::string& plain) = 0;

 private:
  std::string buffer_;
};

// Version 2: the HMAC of the handshake in front of the first record.
class V2Codec final : public RecordCodec {
 public:
  explicit V2Codec(std::string prefix) : prefix_(std::move(prefix)) {}
  void Encode(std::string_view plain, std::string& out) override {
    // std::exchange empties prefix_, so the hash goes out ahead of the first write and not again.
    // A first write of 16384 bytes becomes 16392 with the 8-byte prefix and leaves as two records,
    // of 16384 and 8 bytes.
    std::string data = std::exchange(prefix_, {}) + std::string(plain);
    for (std::size_t at = 0; at < data.size(); at += kMaxRecordData) {
      std::size_t n = std::min(kMaxRecordData, data.size() - at);
      out += RecordHeader(net::tls13::kApplicationData, n);
      out.append(data, at, n);
    }
  }

 private:
  // The server's records carry no tag in this version, so their content is passed on whole.
  bool Take(std::string_view content, std::string& plain) override {
    plain.append(content);
    return true;
  }
  std::string prefix_;
};

// Version 3: every record carries the 4-byte HMAC of its direction's stream
// so far, which then takes in the HMAC too; records the camouflage server
// still sends after the handshake carry the handshake's HMAC and are
// dropped until the first of ours arrives.
class V3Codec final : public RecordCodec {
 public:
  V3Codec(std::string_view password, std::string_view server_random, crypto::HmacSha1Stream handshake)
      : client_(shadowtls::DataHmac(password, server_random, "C")),
        server_(shadowtls::DataHmac(password, server_random, "S")),
        handshake_(std::move(handshake)) {}

  void Encode(std::string_view plain, std::string& out) override {
    // Leaves room for the tag within the record limit: 16384 - 4 = 16380. A write of 20000 bytes
    // becomes chunks of 16380 and 3620, in records of 16384 and 3624.
    constexpr std::size_t kChunk = kMaxRecordData - shadowtls::kTagSize;
    for (std::size_t at = 0; at < plain.size(); at += kChunk) {
      std::string_view chunk = plain.substr(at, kChunk);
      // The order is part of the protocol: hash the data, take the tag, then hash the tag too. The
      // next tag thus depends on all records before it, and the server's chain must take the same
      // steps or its next check fails.
      client_.Update(chunk);
      std::string tag = client_.Sum().substr(0, shadowtls::kTagSize);
      out += RecordHeader(net::tls13::kApplicationData, shadowtls::kTagSize + chunk.size());
      out += tag;
      out.append(chunk);
      client_.Update(tag);
    }
  }

 private:
  bool Take(std::string_view content, std::string& plain) override {
    // A record without room for a tag ends the stream.
    if (content.size() < shadowtls::kTagSize) return false;
    std::string_view tag = content.substr(0, shadowtls::kTagSize);
    std::string_view data = content.substr(shadowtls::kTagSize);
    // Works on a copy, so a record that does not match leaves server_ unchanged and can still be
    // tried against the handshake's chain.
    crypto::HmacSha1Stream next_server = server_;
    next_server.Update(data);
    if (TagMatches(next_server, tag)) {
      server_ = std::move(next_server);
      server_.Update(tag);
      // From the first record that matches, the fallback below is closed: a later mismatch ends
      // the stream instead of being taken for leftover handshake traffic.
      switched_ = true;
      plain.append(data);
      return true;
    }
    if (switched_) return false;
    // A leftover record of the TLS server advances this chain and adds nothing to `plain`;
    // returning true drops it without ending the stream. Unlike server_, this chain takes in the
    // data but not the tag, just as ReadRecord does during the handshake.
    crypto::HmacSha1Stream next_handshake = handshake_;
    next_handshake.Update(data);
    if (!TagMatches(next_handshake, tag)) return false;
    handshake_ = std::move(next_handshake);
    return true;
  }

  crypto::HmacSha1Stream client_;
  crypto::HmacSha1Stream server_;
  crypto::HmacSha1Stream handshake_;
  bool switched_ = false;
};

const base::Error kNotProven =
    base::Error::New("the server did not prove the password (a wrong password, or no ShadowTLS v3 server)");

// The records of a version 3 handshake: the server random taken from the
// ServerHello, and application data proven by the handshake's HMAC and
// XORed back before the TLS handshake sees it.
class V3HandshakeIo final : public net::tls13::RecordIo {
 public:
  V3HandshakeIo(net::Stream& conn, std::string password) : conn_(conn), reader_(conn), password_(std::move(password)) {}

  Task<base::Result<net::tls13::Record>> ReadRecord() override {
    auto header = co_await reader_.ReadExactly(5);
    if (!header) co_return base::Fail(header.error());
    std::size_t length = base::Uint16At(*header, 3);
    if (length > kMaxRecord) co_return base::Fail(base::Error::New("tls: record too large"));
    auto payload = co_await reader_.ReadExactly(length);
    if (!payload) co_return base::Fail(payload.error());
    net::tls13::Record record{static_cast<std::uint8_t>((*header)[0]), std::move(*payload)};
    // Looks for the first ServerHello, message type 2. Its random follows a 4-byte message header
    // and a 2-byte version, so it occupies bytes 6 to 37 and the payload needs at least 38.
    if (record.type == net::tls13::kHandshake && !hmac_ && record.payload.size() >= 38 && record.payload[0] == 2) {
      server_random_ = record.payload.substr(6, 32);
      hmac_.emplace(password_);
      hmac_->Update(server_random_);
      key_ = shadowtls::XorKey(password_, server_random_);
    } else if (record.type == net::tls13::kApplicationData && !hijacked_) {
      // A record the server did not prove: whoever answers is not the
      // ShadowTLS server, and the handshake goes on with it as it is.
      if (!hmac_ || record.payload.size() < shadowtls::kTagSize) {
        // Once set, this stays set, and later records are returned unchanged. Application data
        // that arrives before a ServerHello, or is too short for a tag, counts as unproven too.
        hijacked_ = true;
        co_return record;
      }
      std::string_view data = std::string_view(record.payload).substr(shadowtls::kTagSize);
      // The tag is checked on a copy and over the data as it arrived, before the XOR is undone.
      // The shared chain moves forward after a match alone.
      crypto::HmacSha1Stream next = *hmac_;
      next.Update(data);
      if (!TagMatches(next, std::string_view(record.payload).substr(0, shadowtls::kTagSize))) {
        hijacked_ = true;
        co_return record;
      }
      *hmac_ = std::move(next);
      std::string plain(data);
      // The 32-byte key repeats, so byte 32 of the data is combined with key_[0] again. The tag is
      // already cut off, and TLS gets back the record the server's TLS side produced.
      for (std::size_t i = 0; i < plain.size(); ++i) plain[i] ^= key_[i % key_.size()];
      record.payload = std::move(plain);
    }
    co_return record;
  }

  Task<base::Error> Write(std::string bytes) override {
    auto written = co_await conn_.Write(asio::buffer(bytes));
    if (written.ec) co_return net::NetError("write", written.ec);
    co_return base::kOk;
  }

  // Whether a record from the server failed the proof.
  bool hijacked() const { return hijacked_; }
  const std::string& server_random() const { return server_random_; }
  // Needs a ServerHello to have been read, because hmac_ is empty before that, and it moves the
  // state out, so call it once. V3Codec continues this chain for handshake records still on their
  // way.
  crypto::HmacSha1Stream TakeHandshakeHmac() { return std::move(*hmac_); }
  // Bytes the reader fetched beyond the last record. They already left the connection, so the data
  // phase has to read them first.
  std::string TakeRest() { return reader_.TakeRest(); }

 private:
  net::Stream& conn_;
  net::HandshakeReader reader_;
  std::string password_;
  std::string server_random_;
  std::string key_;
  std::optional<crypto::HmacSha1Stream> hmac_;
  bool hijacked_ = false;
};

// What a version 3 client does when the server proved nothing: as any TLS
// client would, it asks for a page (a path of random length), reads the
// answer to its end and closes with close_notify.
Task<void> DecoyRequest(V3HandshakeIo& io, const net::tls13::HandshakeResult& handshake,
                        const net::TlsClientOptions& tls) {
  net::tls13::ApplicationRecords records(handshake);
  std::uint32_t random = 0;
  base::RandomBytes(&random, sizeof random);
  // The argument runs from 4 to 32: a random value of 30 gives 4 + 30 % 29 = 5.
  std::string path = base::RandomHex(4 + random % 29);
  std::string host = tls.server_name.empty() ? "localhost" : tls.server_name;
  std::string request = "GET /" + path + " HTTP/1.1\r\nHost: " + host +
                        "\r\nUser-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                        "Gecko) Chrome/131.0.0.0 Safari/537.36\r\nAccept: text/html,application/xhtml+xml,"
                        "application/xml;q=0.9,*/*;q=0.8\r\nAccept-Language: en-US,en;q=0.9\r\n"
                        "Connection: close\r\n\r\n";
  // Write returns an error that tests true on failure; with the connection broken there is nothing
  // left to read or close.
  if (co_await io.Write(records.Seal(request))) co_return;
  // The answer ends with the server's close_notify or its closing.
  for (;;) {
    // The records arrive unchanged, because this runs after hijacked_ was set.
    auto record = co_await io.ReadRecord();
    if (!record) break;
    auto opened = records.Open(*record);
    if (!opened || opened->type == net::tls13::kAlert) break;
  }
  // An alert of level 1 (warning) and code 0 (close_notify). The explicit length of 2 is needed
  // because the second byte is zero, where a plain C string would end.
  co_await io.Write(records.Seal(std::string("\x01\x00", 2), net::tls13::kAlert));
}

class ShadowTls final : public net::Outbound {
 public:
  ShadowTls(Services& services, const OutboundOptions& options, std::shared_ptr<const ShadowTlsOptions> shadowtls)
      : services_(services), options_(options), shadowtls_(std::move(shadowtls)) {}
  const std::string& Tag() const override { return options_.tag; }
  const std::string& Type() const override { return options_.type; }
  std::vector<std::string> Networks() const override { return {std::string(net::kNetworkTCP)}; }

  // Whatever the destination, the stream goes to the server: the protocol
  // riding on it names its own.
  Task<base::Result<std::unique_ptr<net::Stream>>> Dial(net::Destination) override {
    auto dialed = co_await DialServer(services_, options_, shadowtls_->server, "");
    if (!dialed) co_return base::Fail(base::Wrap(dialed.error(), "shadowtls"));
    std::shared_ptr<net::Stream> conn(std::move(*dialed));
    std::chrono::steady_clock::duration timeout = ConnectTimeout(options_);
    // A handshake timeout above zero replaces the connect timeout; zero keeps the latter.
    if (shadowtls_->server.handshake_timeout > std::chrono::nanoseconds::zero()) {
      timeout = shadowtls_->server.handshake_timeout;
    }
    net::Stream* raw = conn.get();
    // On expiry the connection is closed, which makes the pending read or write fail and Handshake
    // return. `conn` is declared before the watchdog and so outlives it, which keeps `raw` valid.
    net::Watchdog watchdog(services_.Executor(), timeout, [raw] { raw->Close(); });
    auto stream = co_await Handshake(conn);
    if (!stream) {
      conn->Close();
      // After a timeout, the handshake's own error is merely the result of the closing, so the
      // timeout is reported in its place.
      auto err = watchdog.Expired() ? base::Error::New("handshake timed out") : stream.error();
      co_return base::Fail(base::Wrap(err, "shadowtls"));
    }
    co_return std::move(*stream);
  }

  Task<base::Result<std::unique_ptr<net::PacketConn>>> ListenPacket(net::Destination) override {
    co_return base::Fail(net::ErrUDPNotSupported);
  }

 private:
  Task<base::Result<std::unique_ptr<net::Stream>>> Handshake(std::shared_ptr<net::Stream> conn) {
    const auto& password = shadowtls_->password;
    if (shadowtls_->version == 3) {
      V3HandshakeIo io(*conn, password);
      // The callback changes the hello in place, adding the tag to its session ID.
      auto sealed = [&password](std::string& hello) { shadowtls::SealClientHello(password, hello); };
      auto done = co_await net::tls13::ClientHandshake(io, shadowtls_->tls, sealed);
      if (!done) co_return base::Fail(done.error());
      // Checked after ClientHandshake has returned success: a TLS server that does not know the
      // password can still complete the handshake, so success alone does not prove the server.
      if (io.hijacked()) {
        co_await DecoyRequest(io, *done, shadowtls_->tls);
        co_return base::Fail(kNotProven);
      }
      // Puts the reader's leftover bytes in front of the connection; without them the first data
      // records could be lost or start in the middle.
      auto rest = std::make_shared<net::PrefixedStream>(conn, io.TakeRest());
      auto codec = std::make_unique<V3Codec>(password, io.server_random(), io.TakeHandshakeHmac());
      co_return std::unique_ptr<net::Stream>(std::make_unique<net::FramedStream>(rest, std::move(codec)));
    }
    std::optional<crypto::HmacSha1Stream> hash;
    // Version 2 hashes what the server sends during the handshake, keyed with the password.
    // Version 1 has no hash and passes a null pointer.
    if (shadowtls_->version == 2) hash.emplace(password);
    auto borrowed = std::make_unique<BorrowedStream>(*conn, hash ? &*hash : nullptr);
    auto secured = co_await net::TlsHandshake(std::move(borrowed), shadowtls_->tls);
    if (!secured) co_return base::Fail(secured.error());
    // Closing the TLS stream reaches BorrowedStream, whose Close does nothing, so `conn` stays
    // open. The borrowed stream points to `conn` and `hash` and is dropped before either is used
    // further.
    secured->reset();  // the TLS session has done its part
    if (!hash) co_return std::unique_ptr<net::Stream>(std::make_unique<net::PrefixedStream>(conn, ""));
    // Takes the first 8 of the 20 SHA-1 bytes. This must come after the handshake, since its bytes
    // are what the hash proves.
    auto codec = std::make_unique<V2Codec>(hash->Sum().substr(0, kV2HmacSize));
    co_return std::unique_ptr<net::Stream>(std::make_unique<net::FramedStream>(conn, std::move(codec)));
  }

  Services& services_;
  OutboundOptions options_;
  std::shared_ptr<const ShadowTlsOptions> shadowtls_;
};

base::Result<std::shared_ptr<const TypedOptions>> Decode(ObjectReader& reader, OutboundOptions&) {
  auto options = std::make_shared<ShadowTlsOptions>();
  WRENMOOR_ASSIGN_OR_RETURN(options->server, ReadServerOptions(reader, {.tls = true}));
  if (!options->server.tls) return base::Fail(base::Errorf("%s.tls: shadowtls needs TLS enabled", reader.Path()));
  options->tls = std::move(*options->server.tls);
  // With the TLS options moved away, the entry is cleared; otherwise DialServer would see TLS as
  // enabled and the handshake would run inside another one.
  options->server.tls.reset();
  WRENMOOR_ASSIGN_OR_RETURN(auto version, reader.Integer("version", 1));
  // The range is checked on the wide integer, before the cast to int could change the value.
  if (version < 1 || version > 3) {
    return base::Fail(base::Errorf("%s.version: unknown version %d", reader.Path(), version));
  }
  options->version = static_cast<int>(version);
  WRENMOOR_ASSIGN_OR_RETURN(options->password, reader.Text("password"));
  // Version 1 proves nothing with a password and can go without one; the HMACs of versions 2 and 3
  // are keyed with it.
  if (options->version > 1 && options->password.empty()) {
    return base::Fail(base::Errorf("%s.password: required", reader.Path()));
  }
  if (options->version == 1) {
    // The server learns the end of the handshake from TLS 1.2's messages.
    options->tls.min_version = "1.2";
    options->tls.max_version = "1.2";
  }
  bool client_certificate = !options->tls.client_certificate_pem.empty() || !options->tls.client_key_pem.empty();
  // Recorded in `missing` rather than refused here, and a reason already noted there is kept. The
  // certificate or its key alone is enough to trigger it.
  if (options->version == 3 && client_certificate && options->server.missing.empty()) {
    options->server.missing = "tls.client_certificate with version 3";
  }
  return std::shared_ptr<const TypedOptions>(std::move(options));
}

}  // namespace

void RegisterShadowTls(Registry& registry) {
  OutboundFactory factory;
  factory.decode = Decode;
  factory.create = [](Services& services,
                      const OutboundOptions& options) -> base::Result<std::shared_ptr<net::Outbound>> {
    // The cast holds because this factory's `decode` makes a ShadowTlsOptions.
    auto typed = std::static_pointer_cast<const ShadowTlsOptions>(options.typed);
    if (auto err = CheckFeatures(typed->server, "shadowtls")) return base::Fail(err);
    return std::shared_ptr<net::Outbound>(std::make_shared<ShadowTls>(services, options, typed));
  };
  registry.RegisterOutbound("shadowtls", std::move(factory));
}

}  // namespace wrenmoor::proxy::engine::outbound
