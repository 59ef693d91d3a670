#include "proxy/engine/net/tls13.h"

#include "base/error.h"
#include "proxy/engine/tls13/keys.h"

namespace wrenmoor::proxy::engine::net::tls13 {

Task<base::Result<HandshakeResult>> ClientHandshake(RecordIo& io, const TlsClientOptions& options,
                                                    const std::function<void(std::string&)>& seal_hello) {
  engine::tls13::ClientSetup setup;
  if (seal_hello) {
    setup.seal_hello = [&seal_hello](std::string& hello, const engine::tls13::KeyShare&) {
      seal_hello(hello);
      return base::kOk;
    };
  }
  auto session = co_await engine::tls13::ClientHandshake(io, options, setup);
  if (!session) co_return base::Fail(session.error());
  co_return HandshakeResult{std::move(session->server_random), std::move(session->alpn), session->suite.id,
                            std::move(session->client_secret), std::move(session->server_secret)};
}

struct ApplicationRecords::Keys {
  engine::tls13::TrafficKeys client;
  engine::tls13::TrafficKeys server;
};

ApplicationRecords::ApplicationRecords(const HandshakeResult& handshake) : keys_(std::make_unique<Keys>()) {
  const engine::tls13::Suite suite = engine::tls13::SuiteOf(handshake.cipher_suite).value_or(engine::tls13::Suite{});
  keys_->client = engine::tls13::KeysOf(suite, handshake.client_application_secret);
  keys_->server = engine::tls13::KeysOf(suite, handshake.server_application_secret);
}

ApplicationRecords::~ApplicationRecords() = default;

std::string ApplicationRecords::Seal(std::string_view plain, std::uint8_t type) {
  return engine::tls13::SealRecord(keys_->client, type, plain);
}

base::Result<Record> ApplicationRecords::Open(const Record& record) {
  if (record.type != kApplicationData) return record;
  auto opened = engine::tls13::OpenRecord(keys_->server, record.payload);
  if (!opened) return base::Fail(base::Error::New("tls: a record from the server does not authenticate"));
  return Record{opened->first, std::move(opened->second)};
}

}  // namespace wrenmoor::proxy::engine::net::tls13
