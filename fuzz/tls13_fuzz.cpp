// fuzz-deps: proxy_engine
// What a TLS 1.3 server sends our own client handshake, from strangers.
// The first byte picks the hello's shape and whether the server's records
// come from the input as they are (records: type, two bytes of length,
// body), reaching the ServerHello, HelloRetryRequest and record readers, or
// from a server of this harness: it answers the client's X25519 key share
// with a ServerHello of the cipher suite the second byte picks, then seals
// the input's pieces (a kind byte, two bytes of length, the bytes) with
// that handshake's keys, so that EncryptedExtensions, Certificate,
// CompressedCertificate, CertificateVerify and the records around them are
// read as the client reads them; the kind "finished" stands for a Finished
// that verifies. The handshake must end, with a session or an error.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "base/big_endian.h"
#include "fuzz/fuzz_check.h"
#include "proxy/engine/tls13/client.h"
#include "proxy/engine/tls13/hello.h"
#include "proxy/engine/tls13/keys.h"
#include "proxy/engine/tls13/wire.h"

namespace {

using namespace wrenmoor;
using namespace wrenmoor::proxy::engine;
namespace asio = boost::asio;

enum Kind : std::uint8_t { kSealedHandshake, kFinished, kPlainRecord, kSealedRecord };

// A piece of the input: a kind byte, two bytes of length and the bytes;
// std::nullopt once the input runs out.
std::optional<std::pair<std::uint8_t, std::string_view>> NextPiece(std::string_view& rest) {
  constexpr std::size_t head = 3;
  if (rest.size() < head) return std::nullopt;
  auto kind = static_cast<std::uint8_t>(rest[0]);
  std::size_t length = std::min<std::size_t>(base::Uint16At(rest, 1), rest.size() - head);
  auto bytes = rest.substr(head, length);
  rest.remove_prefix(head + length);
  return std::make_pair(kind, bytes);
}

class FuzzServer final : public tls13::RecordIo {
 public:
  FuzzServer(std::string_view input, bool raw, std::uint8_t suite) : input_(input), raw_(raw), suite_pick_(suite) {}

  tls13::Task<base::Result<tls13::Record>> ReadRecord() override {
    if (queue_.empty()) co_return base::Fail(base::Error::New("tls: the server closed the connection"));
    tls13::Record record = std::move(queue_.front());
    queue_.pop_front();
    co_return record;
  }

  tls13::Task<base::Error> Write(std::string bytes) override {
    if (!answered_) {
      answered_ = true;
      Answer(bytes);
    }
    co_return base::kOk;
  }

 private:
  void Answer(const std::string& first_flight) {
    std::string_view rest = input_;
    FUZZ_CHECK(first_flight.size() > 5 && first_flight[0] == tls13::kHandshake, "the client's first record");
    std::string hello = first_flight.substr(5);
    std::string session_id = hello.substr(tls13::kHelloSessionIdOffset, 32);
    if (raw_) {
      // A ServerHello's 32-byte session id becomes the client's, so that
      // the rest of it is read.
      while (auto piece = NextPiece(rest)) {
        std::string body(piece->second);
        if (piece->first == tls13::kHandshake && body.size() >= 71 && body[0] == 2 && body[38] == 32) {
          body.replace(39, 32, session_id);
        }
        queue_.push_back({piece->first, std::move(body)});
      }
      return;
    }
    std::size_t at = tls13::ExtensionBodyAt(hello, tls13::kKeyShareExtension);
    FUZZ_CHECK(at != 0, "a key share");
    tls13::Cursor shares(std::string_view(hello).substr(at));
    tls13::Cursor list(shares.Block(2));
    std::string client_key;
    while (list.ok() && !list.empty()) {
      auto group = list.Number(2);
      auto key = list.Block(2);
      if (group == tls13::kX25519) client_key = std::string(key);
    }
    FUZZ_CHECK(client_key.size() == 32, "an X25519 key share");
    auto key = tls13::KeyShare::Generate(tls13::kX25519);
    FUZZ_CHECK(key, "a server key");
    auto shared = key->Agree(client_key);
    FUZZ_CHECK(shared, "the shared secret");
    constexpr std::uint16_t kSuites[] = {0x1301, 0x1302, 0x1303};
    auto suite = *tls13::SuiteOf(kSuites[suite_pick_ % 3]);
    std::string extensions = tls13::Extension(0x002b, "\x03\x04");
    std::string share;
    base::PutUint16(share, tls13::kX25519);
    share += tls13::Prefixed(2, key->PublicKey());
    extensions += tls13::Extension(tls13::kKeyShareExtension, share);
    std::string body("\x03\x03", 2);
    body += std::string(32, 'r');
    body += tls13::Prefixed(1, session_id);
    base::PutUint16(body, suite.id);
    body.push_back('\0');
    body += tls13::Prefixed(2, extensions);
    std::string server_hello = tls13::HandshakeMessage(2, body);
    queue_.push_back({tls13::kHandshake, server_hello});
    std::string transcript = hello + server_hello;
    auto secrets = tls13::HandshakeSecrets(suite, *shared, tls13::Digest(suite.sha384, transcript));
    auto keys = tls13::KeysOf(suite, secrets.server_handshake);
    while (auto piece = NextPiece(rest)) {
      auto [kind, bytes] = *piece;
      switch (kind % 4) {
        case kSealedHandshake:
          transcript += bytes;
          queue_.push_back(Opened(tls13::SealRecord(keys, tls13::kHandshake, bytes)));
          break;
        case kFinished: {
          std::string finished = tls13::HandshakeMessage(
              20, tls13::FinishedMac(suite, secrets.server_handshake, tls13::Digest(suite.sha384, transcript)));
          transcript += finished;
          queue_.push_back(Opened(tls13::SealRecord(keys, tls13::kHandshake, finished)));
          break;
        }
        case kPlainRecord:
          if (!bytes.empty()) queue_.push_back({static_cast<std::uint8_t>(bytes[0]), std::string(bytes.substr(1))});
          break;
        case kSealedRecord:
          if (!bytes.empty()) {
            queue_.push_back(Opened(tls13::SealRecord(keys, static_cast<std::uint8_t>(bytes[0]), bytes.substr(1))));
          }
          break;
      }
    }
  }

  // A sealed record as the reader hands it out: its type and body.
  static tls13::Record Opened(const std::string& record) {
    return {static_cast<std::uint8_t>(record[0]), record.substr(5)};
  }

  std::string_view input_;
  bool raw_;
  std::uint8_t suite_pick_;
  bool answered_ = false;
  std::deque<tls13::Record> queue_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  constexpr tls13::HelloShape kShapes[] = {tls13::HelloShape::kMinimal, tls13::HelloShape::kChrome,
                                           tls13::HelloShape::kFirefox, tls13::HelloShape::kSafari};
  std::uint8_t flags = data[0];
  FuzzServer server(fuzz::Text(data + 2, size - 2), flags & 1, data[1]);
  net::TlsClientOptions options;
  options.server_name = "fuzz.example";
  // The certificate goes unchecked; the signature is still read.
  options.insecure = true;
  tls13::ClientSetup setup;
  setup.shape = kShapes[(flags >> 1) % 4];
  asio::io_context context;
  bool ended = false;
  asio::co_spawn(context, tls13::ClientHandshake(server, options, setup),
                 [&ended](std::exception_ptr failure, base::Result<tls13::Session> session) {
                   FUZZ_CHECK(!failure, "no exception");
                   ended = true;
                   if (session) FUZZ_CHECK(!session->client_secret.empty(), "the session's secrets");
                 });
  context.run();
  FUZZ_CHECK(ended, "the handshake ended");
  return 0;
}
