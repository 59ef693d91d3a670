#include "proxy/engine/net/tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/sprintf.h"
#include "proxy/engine/net/framed.h"
#include "proxy/engine/net/prefixed.h"
#include "proxy/engine/net/tcp.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/engine/testing/session_server.h"
#include "proxy/engine/testing/tls_context.h"
#include "proxy/engine/transport/websocket/websocket.h"

namespace wrenmoor::proxy::engine::net {
namespace {

namespace t = engine::testing;

// stunnel (TLS 1.3) in front of a second engine's mixed inbound, reached
// by the "http" outbound over TLS of a first engine.
class TlsHop : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = t::MakeTestCertificates(dir_.path());
    ASSERT_FALSE(certs_.ca_pem.empty());
    ASSERT_FALSE(far_.Start(R"([{"type":"direct","tag":"direct"}])", "direct"));
    std::uint16_t tls_port = 0;
    std::string error;
    ASSERT_TRUE(t::StartStunnel(stunnel_, dir_.path(), far_.socks_port(), certs_, tls_port, &error)) << error;
    ASSERT_FALSE(near_->Start(base::Sprintf(R"([{"type":"http","tag":"https","server":"127.0.0.1","server_port":%d,)"
                                            R"("tls":{"enabled":true,"server_name":"localhost","certificate":%q}}])",
                                            tls_port, certs_.ca_pem),
                              "https"));
  }

  t::TempDir dir_;
  t::TestCertificates certs_;
  t::TestEngine far_;
  t::Peer stunnel_;
  std::unique_ptr<t::TestEngine> near_ = std::make_unique<t::TestEngine>();
};

// A client's half-close crosses the TLS hop, the far server's answer still
// comes back, and stunnel's close_notify after it ends the stream.
TEST_F(TlsHop, HalfCloseCrossesTheTlsHopAndTheAnswerStillComes) {
  t::EchoAtEndServer echo;
  const std::string request(100000, 'q');
  auto answer = t::Socks5HalfCloseFetch(near_->socks_port(), "127.0.0.1", echo.port(), request);
  EXPECT_EQ(answer.size(), request.size());
  EXPECT_TRUE(answer == request);
  EXPECT_EQ(echo.ended(), 1);
}

// Streams over TLS are copied on the engine's relay threads: closing the
// engine while many of them carry bytes ends every one (the client sees
// its connection end) and leaves nothing running.
TEST_F(TlsHop, ClosingTheEngineEndsRelaysOnRelayThreads) {
  t::ConcurrentLoopbackServer sink([](int fd) {
    char buffer[1 << 16];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  });
  constexpr int kStreams = 8;
  std::vector<int> clients;
  for (int i = 0; i < kStreams; ++i) {
    int fd = t::Socks5Open(near_->socks_port(), "127.0.0.1", sink.port());
    ASSERT_GE(fd, 0);
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    clients.push_back(fd);
  }
  std::atomic<int> carrying{0};
  std::atomic<int> ended{0};
  std::vector<std::thread> senders;
  for (int fd : clients) {
    senders.emplace_back([&, fd] {
      const std::string chunk(64 << 10, 'c');
      bool counted = false;
      for (;;) {
        ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK) ++ended;  // not the timeout
          return;
        }
        if (!counted) {
          counted = true;
          ++carrying;
        }
      }
    });
  }
  while (carrying < kStreams) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  near_.reset();
  for (auto& sender : senders) sender.join();
  for (int fd : clients) ::close(fd);
  EXPECT_EQ(ended, kStreams);
}

// A TLS server on loopback that answers each connection with one byte and
// notes whether its session was resumed.
class OneByteServer {
 public:
  explicit OneByteServer(std::shared_ptr<SSL_CTX> ctx) : ctx_(std::move(ctx)) {}
  std::uint16_t port() const { return server_.port(); }
  std::vector<bool> resumed() {
    std::lock_guard lock(mutex_);
    return resumed_;
  }

 private:
  std::shared_ptr<SSL_CTX> ctx_;
  std::mutex mutex_;
  std::vector<bool> resumed_;
  t::LoopbackServer server_{[this](int fd) {
    t::ServeTls(ctx_.get(), fd, [this](SSL* ssl) {
      {
        std::lock_guard lock(mutex_);
        resumed_.push_back(SSL_session_reused(ssl) == 1);
      }
      SSL_write(ssl, "x", 1);
      char byte;
      while (SSL_read(ssl, &byte, 1) > 0) {
      }
    });
    ::close(fd);
  }};
};

// The byte a OneByteServer sends over a TLS connection made with
// `options`, or the connection's error.
std::string FetchByte(std::uint16_t port, const TlsClientOptions& options) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  auto work = [&]() -> Task<std::string> {
    auto tls = co_await TlsHandshake(std::make_unique<TcpStream>(std::move(socket)), options);
    if (!tls) co_return tls.error().message();
    char byte = 0;
    auto read = co_await (*tls)->ReadSome(asio::buffer(&byte, 1));  // after the server's tickets
    (*tls)->Close();
    co_return read.ec ? read.ec.message() : std::string(1, byte);
  };
  auto done = asio::co_spawn(io, work(), asio::use_future);
  io.run();
  return done.get();
}

// A connection to a server it reached before with the same options resumes
// the session that server gave (no certificate to check again); another
// server gets a whole handshake.
TEST(TlsStream, LaterConnectionsToAServerResumeItsSession) {
  t::TempDir dir;
  auto certs = t::MakeTestCertificates(dir.path());
  ASSERT_FALSE(certs.ca_pem.empty());
  auto key = base::ReadFile(certs.key_file);
  ASSERT_TRUE(key);
  OneByteServer first(t::TlsServerContext(certs.cert_pem, *key));
  OneByteServer second(t::TlsServerContext(certs.cert_pem, *key));
  TlsClientOptions options;
  options.server_name = "localhost";
  options.certificate_pem = certs.ca_pem;
  for (OneByteServer* server : {&first, &first, &first, &second, &first}) {
    EXPECT_EQ(FetchByte(server->port(), options), "x");
  }
  // A server notes a connection before it answers.
  EXPECT_EQ(first.resumed(), std::vector<bool>({false, true, true, true}));
  EXPECT_EQ(second.resumed(), std::vector<bool>({false}));
}

// The key exchange group and the cipher suite a server negotiates with our
// client: the client's own defaults (X25519 and AES-128-GCM first, whatever
// order the host's OpenSSL configuration gives) unless the options name
// curves or suites. The server puts P-384 first, as this host's
// configuration may, takes the first group of the client's key share that
// it supports, and follows the client's order of suites.
TEST(TlsStream, TheClientOffersItsOwnGroupsAndSuitesBeforeTheHostDefaults) {
  t::TempDir dir;
  auto certs = t::MakeTestCertificates(dir.path());
  ASSERT_FALSE(certs.ca_pem.empty());
  auto key = base::ReadFile(certs.key_file);
  ASSERT_TRUE(key);
  struct Case {
    std::vector<std::string> curves;
    std::vector<std::string> suites;
    std::string group;
    std::string suite;
  };
  for (const Case& c : std::vector<Case>{
           {{}, {}, "X25519", "TLS_AES_128_GCM_SHA256"},
           {{"P384"}, {}, "secp384r1", "TLS_AES_128_GCM_SHA256"},
           {{"P256", "X25519"}, {"TLS_AES_256_GCM_SHA384"}, "prime256v1", "TLS_AES_256_GCM_SHA384"},
       }) {
    auto ctx = t::TlsServerContext(certs.cert_pem, *key);
    ASSERT_EQ(SSL_CTX_set1_groups_list(ctx.get(), "P-384:P-521:P-256:X25519"), 1);
    ASSERT_EQ(SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256"), 1);
    std::mutex mutex;
    std::string negotiated;
    std::string suite;
    t::LoopbackServer server([&](int fd) {
      t::ServeTls(ctx.get(), fd, [&](SSL* ssl) {
        {
          std::lock_guard lock(mutex);
          negotiated = OBJ_nid2sn(SSL_get_negotiated_group(ssl));
          suite = SSL_CIPHER_standard_name(SSL_get_current_cipher(ssl));
        }
        SSL_write(ssl, "x", 1);
        char byte;
        while (SSL_read(ssl, &byte, 1) > 0) {
        }
      });
      ::close(fd);
    });
    TlsClientOptions options;
    options.server_name = "localhost";
    options.certificate_pem = certs.ca_pem;
    options.curve_preferences = c.curves;
    options.cipher_suites = c.suites;
    EXPECT_EQ(FetchByte(server.port(), options), "x");
    std::lock_guard lock(mutex);
    EXPECT_EQ(negotiated, c.group) << ::testing::PrintToString(c.curves);
    EXPECT_EQ(suite, c.suite) << ::testing::PrintToString(c.suites);
  }
}

struct PemDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* certificate) const { X509_free(certificate); }
};

std::unique_ptr<EVP_PKEY, PemDeleter> ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::unique_ptr<EVP_PKEY, PemDeleter> key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

std::unique_ptr<X509, PemDeleter> ReadCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::unique_ptr<X509, PemDeleter> certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return certificate;
}

// A certificate for localhost with `key`, signed by `issuer` (a self-signed
// one when null), valid from a minute ago for `seconds`; as PEM.
std::string LocalhostCertificate(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long seconds) {
  std::unique_ptr<X509, PemDeleter> certificate(X509_new());
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), static_cast<long>(std::time(nullptr)));
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), seconds);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(certificate.get(), key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : certificate.get(), certificate.get(), nullptr, nullptr, 0);
  X509_EXTENSION* names = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost");
  X509_add_ext(certificate.get(), names, -1);
  X509_EXTENSION_free(names);
  X509_sign(certificate.get(), issuer_key ? issuer_key : key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate.get());
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

// How long a handshake with `options` takes against a server that reads
// the whole ClientHello record and then closes; over the TCP stream itself
// or over a stream that hides its socket.
std::chrono::milliseconds HelloTime(const TlsClientOptions& options, bool hide_socket) {
  t::LoopbackServer server([](int fd) {
    std::string hello;
    char buffer[4096];
    while (hello.size() < 5 || hello.size() < 5 + (std::size_t(static_cast<unsigned char>(hello[3])) << 8 |
                                                   static_cast<unsigned char>(hello[4]))) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      hello.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  auto work = [&]() -> Task<void> {
    std::unique_ptr<Stream> stream = std::make_unique<TcpStream>(std::move(socket));
    if (hide_socket) stream = std::make_unique<PrefixedStream>(std::move(stream), "");
    auto tls = co_await TlsHandshake(std::move(stream), options);
    if (tls) (*tls)->Close();
  };
  auto start = std::chrono::steady_clock::now();
  auto done = asio::co_spawn(io, work(), asio::use_future);
  io.run();
  done.get();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// The pieces of a split hello wait for the peer's acknowledgement of what
// went before; where the stream cannot tell, or the acknowledgement comes
// from near by, the fallback delay (500 ms unless set) stands in. A hello
// split into records only goes at once.
TEST(TlsStream, FragmentedHelloIsPacedByAcknowledgementsOrTheFallbackDelay) {
  TlsClientOptions options;
  options.server_name = "localhost";
  options.fragment = true;
  options.fragment_fallback_delay = std::chrono::milliseconds(400);
  EXPECT_GE(HelloTime(options, true), std::chrono::milliseconds(400));
  // On loopback the acknowledgement comes too soon to tell the far end's
  // pace: the fallback delay stands in.
  EXPECT_GE(HelloTime(options, false), std::chrono::milliseconds(400));
  options.fragment_fallback_delay = {};
  EXPECT_GE(HelloTime(options, false), std::chrono::milliseconds(500));
  options.fragment = false;
  options.record_fragment = true;
  EXPECT_LT(HelloTime(options, true), std::chrono::milliseconds(1500));
}

// Chains the context has verified stand for a whole check only for the
// same certificates and name, while they are valid: another name, a
// certificate of the same key and name by an issuer not trusted, and a
// certificate that has expired since are each still refused.
TEST(TlsStream, KeptVerificationsStillRefuseWhatTheCheckRefuses) {
  t::TempDir dir;
  auto certs = t::MakeTestCertificates(dir.path());
  ASSERT_FALSE(certs.ca_pem.empty());
  auto key_pem = base::ReadFile(certs.key_file);
  auto ca_key_pem = base::ReadFile(std::filesystem::path(dir.path()) / "ca.key");
  ASSERT_TRUE(key_pem && ca_key_pem);
  auto key = ReadKey(*key_pem);
  auto ca_key = ReadKey(*ca_key_pem);
  auto ca = ReadCertificate(certs.ca_pem);
  ASSERT_TRUE(key && ca_key && ca);
  auto server = [&](const std::string& certificate) {
    auto ctx = t::TlsServerContext(certificate, *key_pem);
    SSL_CTX_set_num_tickets(ctx.get(), 0);  // a whole handshake each time
    return std::make_unique<OneByteServer>(ctx);
  };
  constexpr long kExpiresIn = 3;
  auto expiring = server(LocalhostCertificate(key.get(), ca.get(), ca_key.get(), kExpiresIn));
  std::time_t expiry = std::time(nullptr) + kExpiresIn;
  auto trusted = server(certs.cert_pem);
  auto self_signed = server(LocalhostCertificate(key.get(), nullptr, nullptr, 3600));
  struct Step {
    OneByteServer* server;
    const char* name;
    bool after_expiry;
    const char* answer;  // the byte, or a part of the error
  };
  const Step steps[] = {
      {expiring.get(), "localhost", false, "x"},
      {trusted.get(), "localhost", false, "x"},
      {trusted.get(), "localhost", false, "x"},
      {trusted.get(), "public.test", false, "x"},
      {trusted.get(), "other.test", false, "certificate: hostname mismatch"},
      {self_signed.get(), "localhost", false, "certificate: self-signed certificate"},
      {trusted.get(), "localhost", false, "x"},
      {expiring.get(), "localhost", false, "x"},
      {expiring.get(), "localhost", true, "certificate: certificate has expired"},
  };
  TlsClientOptions options;
  options.certificate_pem = certs.ca_pem;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.name) + (step.after_expiry ? " after the expiry" : ""));
    while (step.after_expiry && std::time(nullptr) <= expiry) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    options.server_name = step.name;
    std::string answer = FetchByte(step.server->port(), options);
    EXPECT_NE(answer.find(step.answer), std::string::npos) << answer;
  }
}

// Without certificates of its own a client trusts the file SSL_CERT_FILE
// names as it is when the connection is made, not the one it named when an
// earlier connection with the same options was made.
TEST(TlsStream, DefaultTrustIsTheCertificateFileNamedNow) {
  t::TempDir first_dir, second_dir;
  auto first = t::MakeTestCertificates(first_dir.path());
  auto second = t::MakeTestCertificates(second_dir.path());
  ASSERT_FALSE(first.ca_pem.empty() || second.ca_pem.empty());
  auto first_key = base::ReadFile(first.key_file);
  auto second_key = base::ReadFile(second.key_file);
  ASSERT_TRUE(first_key && second_key);
  OneByteServer first_server(t::TlsServerContext(first.cert_pem, *first_key));
  OneByteServer second_server(t::TlsServerContext(second.cert_pem, *second_key));
  const char* before = std::getenv("SSL_CERT_FILE");
  std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  struct Step {
    const t::TestCertificates* trusted;
    OneByteServer* server;
    const char* answer;  // the byte, or a part of the error
  };
  const Step steps[] = {
      {&first, &first_server, "x"},   {&first, &second_server, "certificate:"},
      {&second, &second_server, "x"}, {&second, &first_server, "certificate:"},
      {&first, &first_server, "x"},
  };
  TlsClientOptions options;
  options.server_name = "localhost";
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.trusted == &first ? "first" : "second") + " CA trusted");
    ::setenv("SSL_CERT_FILE", step.trusted->ca_file.c_str(), 1);
    std::string answer = FetchByte(step.server->port(), options);
    EXPECT_NE(answer.find(step.answer), std::string::npos) << answer;
  }
  if (saved) {
    ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

struct HeldCase {
  const char* name;
  bool websocket;  // each record carries one websocket frame
};

class TlsStreamHeld : public ::testing::TestWithParam<HeldCase> {};

// A server that sends many small records at once (as Go servers do at the
// start of a transfer): one read returns all that arrived whole, through
// the framing above the TLS stream too, not one record's worth.
TEST_P(TlsStreamHeld, OneReadReturnsEveryRecordThatArrived) {
  constexpr int kRecords = 100;
  constexpr std::size_t kPayload = 1000;
  t::TempDir dir;
  auto certs = t::MakeTestCertificates(dir.path());
  ASSERT_FALSE(certs.ca_pem.empty());
  auto key = base::ReadFile(certs.key_file);
  ASSERT_TRUE(key);
  auto ctx = t::TlsServerContext(certs.cert_pem, *key);
  std::promise<void> all_sent;
  bool websocket = GetParam().websocket;
  t::LoopbackServer server([&](int fd) {
    t::ServeTls(ctx.get(), fd, [&](SSL* ssl) {
      std::string record;
      if (websocket) record = {'\x82', 126, static_cast<char>(kPayload >> 8), static_cast<char>(kPayload & 0xff)};
      record += std::string(kPayload, 'r');
      for (int i = 0; i < kRecords; ++i) SSL_write(ssl, record.data(), static_cast<int>(record.size()));
      all_sent.set_value();
      char byte;
      while (SSL_read(ssl, &byte, 1) > 0) {
      }
    });
    ::close(fd);
  });

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.open(asio::ip::tcp::v4());
  // Room for everything the server sends before anything is read.
  socket.set_option(asio::socket_base::receive_buffer_size(1 << 20));
  socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  int fd = socket.native_handle();
  TlsClientOptions options;
  options.server_name = "localhost";
  options.certificate_pem = certs.ca_pem;
  auto handshake =
      asio::co_spawn(io, TlsHandshake(std::make_unique<TcpStream>(std::move(socket)), options), asio::use_future);
  io.run();
  auto tls = handshake.get();
  ASSERT_TRUE(tls) << tls.error().message();
  std::shared_ptr<Stream> stream = std::move(*tls);
  if (websocket) stream = std::make_shared<FramedStream>(stream, std::make_unique<transport::websocket::FrameCodec>());
  ASSERT_EQ(all_sent.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Every record waits in the socket (TLS 1.3 adds 22 bytes to each), more
  // than one read of it takes.
  const int sent = kRecords * (static_cast<int>(kPayload) + (websocket ? 4 : 0) + 22);
  int queued = 0;
  for (int round = 0; round < 30000 && queued < sent; ++round) {
    ASSERT_EQ(::ioctl(fd, FIONREAD, &queued), 0);
    if (queued < sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(queued, sent);

  std::string buffer(1 << 20, '\0');
  auto read = asio::co_spawn(io, stream->ReadSome(asio::buffer(buffer)), asio::use_future);
  io.restart();
  io.run();
  auto got = read.get();
  ASSERT_FALSE(got.ec) << got.ec.message();
  // One read of the socket (64 KiB) holds 63 whole records and more.
  EXPECT_GE(got.bytes, 63 * kPayload);
  EXPECT_EQ(got.bytes % kPayload, 0u);
  EXPECT_EQ(buffer.substr(0, got.bytes), std::string(got.bytes, 'r'));
  stream->Close();
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsStreamHeld,
                         ::testing::Values(HeldCase{"Records", false}, HeldCase{"WebsocketFrames", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wrenmoor::proxy::engine::net
