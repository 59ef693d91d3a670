/*
 * Runs a proxy engine inside the test process and sets up the peers it talks to. A test usually
 * makes certificates in a directory, starts an external server on configurations written there,
 * builds the matching engine JSON and starts the engine; datagrams then go through a SOCKS5
 * association to an echoing or relaying server on loopback. Work inside the engine is spawned as a
 * coroutine and reports back to the blocked test thread through a shared promise. Start must
 * therefore come before OpenThrough and BusyFor, which use the engine without checking that there
 * is one.
 */
#include "proxy/engine/testing/engine_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/sprintf.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::engine::testing {
namespace {

// A file that can't be read gives the same empty text as an empty one.
std::string ReadFile(const std::filesystem::path& path) {
  auto text = base::ReadFile(path);
  return text ? *text : "";
}

}  // namespace

// The status line must open the response, while the 100,000 letters may stand anywhere but in one
// unbroken run, so a body with chunk sizes in between doesn't count.
bool CarriedBody(const std::string& response) {
  return response.rfind("HTTP/1.1 200 OK", 0) == 0 && response.find(std::string(100000, 'x')) != std::string::npos;
}

// There is no engine when Start was not called or failed before creating one.
TestEngine::~TestEngine() {
  if (engine_) engine_->Close();
}

// "[]" stands for no rules and no further DNS servers.
base::Error TestEngine::Start(const std::string& outbounds_json, const std::string& final_tag) {
  return Start(outbounds_json, final_tag, "[]", "[]");
}

base::Error TestEngine::Start(const std::string& outbounds_json, const std::string& final_tag,
                              const std::string& rules_json, const std::string& dns_servers_json) {
  // Picked here rather than by the engine, because the number has to be written into the
  // configuration; socks_port() is 0 until then.
  port_ = FreePort();
  // Takes the brackets off so that the elements can follow the bootstrap server in its own array:
  // `[{"tag":"a"}]` becomes `,{"tag":"a"}`, and `[]` adds nothing, not even the comma. The
  // brackets must be the first and last characters of the text.
  std::string more_servers = dns_servers_json.substr(1, dns_servers_json.size() - 2);
  if (!more_servers.empty()) more_servers.insert(0, ",");
  std::string document = base::Sprintf(
      R"({"log":{"disabled":true},"dns":{"servers":[{"type":"local","tag":"bootstrap"}%s]},)"
      R"("inbounds":[{"type":"mixed","tag":"in","listen":"127.0.0.1","listen_port":%d}],)"
      R"("outbounds":%s,"route":{"final":%q,"default_domain_resolver":{"server":"bootstrap"},"rules":%s}})",
      more_servers, port_, outbounds_json, final_tag, rules_json);
  // Built on the first Start of the process and shared by the later ones.
  static const Registry registry = [] {
    Registry r;
    RegisterBuiltins(r);
    return r;
  }();
  auto options = ReadOptions(document, registry);
  if (!options) return base::Error::New("read: " + options.error().message());
  auto created = Engine::Create(*options, registry, nullptr);
  if (!created) return base::Error::New("create: " + created.error().message());
  // Stored before it is started, so that the destructor also closes an engine whose start failed.
  engine_ = std::move(*created);
  if (auto err = engine_->Start()) return base::Error::New("start: " + err.message());
  return base::kOk;
}

// Blocks the calling thread until the spawned coroutine has an answer, so a call from the engine's
// own thread would hold up the very coroutine it waits for.
base::Error TestEngine::OpenThrough(const std::string& tag, std::uint16_t port, bool udp) {
  // Shared with the coroutine, which may still be dialing, and set the promise later, after the
  // wait below has given up and this function has returned.
  auto done = std::make_shared<std::promise<base::Error>>();
  auto result = done->get_future();
  net::Outbound* outbound = engine_->FindOutbound(tag);
  if (!outbound) return base::Errorf("no outbound %q", tag);
  bool spawned = engine_->Spawn([outbound, port, udp, done]() -> net::Task<void> {
    net::Destination destination{"127.0.0.1", port};
    // Stays without an error when the opening succeeds; what was opened is closed at once, since
    // only the opening counts.
    base::Error err;
    if (udp) {
      auto conn = co_await outbound->ListenPacket(destination);
      if (conn) {
        (*conn)->Close();
      } else {
        err = conn.error();
      }
    } else {
      auto stream = co_await outbound->Dial(destination);
      if (stream) {
        (*stream)->Close();
      } else {
        err = stream.error();
      }
    }
    done->set_value(err);
  });
  if (!spawned) return base::Error::New("engine closed");
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    return base::Error::New("no answer in 30 s");
  return result.get();
}

// The sleep blocks the engine's thread instead of suspending the coroutine, so nothing else runs
// on that thread meanwhile.
void TestEngine::BusyFor(std::chrono::milliseconds duration) {
  auto started = std::make_shared<std::promise<void>>();
  auto running = started->get_future();
  bool spawned = engine_->Spawn([started, duration]() -> net::Task<void> {
    started->set_value();
    std::this_thread::sleep_for(duration);
    co_return;
  });
  // Returns once the sleep is about to begin, not when it ends. A task that was not spawned would
  // never set the promise, and waiting for it would hang.
  if (spawned) running.wait();
}

UdpEchoServer::UdpEchoServer() {
  // Bound before the thread starts, so port() is valid after construction and early datagrams wait
  // in the socket.
  fd_ = BindUdpLoopback(port_);
  thread_ = std::thread([this] {
    char buffer[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n < 0) return;
      // The destructor's signal; a test payload of exactly these four bytes would end the server
      // instead of being echoed.
      if (n == 4 && std::string_view(buffer, 4) == "stop") return;
      ::sendto(fd_, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
  });
}

// The thread sits in a recvfrom without a timeout, so a datagram has to wake it. The socket is
// closed only after the join, while no thread can still be using its descriptor.
UdpEchoServer::~UdpEchoServer() {
  int stopper = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SendToLoopback(stopper, port_, "stop");
  ::close(stopper);
  thread_.join();
  ::close(fd_);
}

namespace {

// A SOCKS5-style address (type, address, port) off the stream, raw.
bool ReadAddress(int fd, std::string& raw, std::string& host, std::uint16_t& port) {
  // `raw` gathers the exact bytes read, so that a caller can send the address back unchanged.
  // `host` is filled for names (type 3) only and is empty for IP addresses.
  char type = 0;
  if (!RecvExactly(fd, &type, 1)) return false;
  raw.assign(1, type);
  // Type 1 is IPv4 and type 4 is IPv6; 0 leaves type 3, whose length comes as a byte of its own,
  // and unknown types, which are refused.
  std::size_t length = type == 1 ? 4 : type == 4 ? 16 : 0;
  if (type == 3) {
    char n = 0;
    if (!RecvExactly(fd, &n, 1)) return false;
    raw.push_back(n);
    length = static_cast<unsigned char>(n);
  } else if (length == 0) {
    return false;
  }
  std::string rest(length + 2, '\0');
  if (!RecvExactly(fd, rest.data(), rest.size())) return false;
  raw += rest;
  host = type == 3 ? rest.substr(0, length) : "";
  // High byte first: 0x1F 0x90 gives 8080. The casts keep bytes from 0x80 up from turning negative
  // where char is signed.
  port = static_cast<std::uint16_t>(static_cast<unsigned char>(rest[length]) << 8 |
                                    static_cast<unsigned char>(rest[length + 1]));
  return true;
}

// Works in lockstep: a datagram is relayed and its answer awaited before the next one is read from
// the stream. A client silent for 10 s ends the session.
void ServeUot(int fd) {
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string raw;
  std::string host;
  std::uint16_t port = 0;
  char connect = 0;
  // The order of the operands is the order of the bytes on the stream. The second ReadAddress
  // replaces the marker name in `raw`, `host` and `port` with the real destination.
  if (!ReadAddress(fd, raw, host, port) || host != "sp.v2.udp-over-tcp.arpa" || !RecvExactly(fd, &connect, 1) ||
      !ReadAddress(fd, raw, host, port)) {
    return;
  }
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  for (;;) {
    // When `connect` is set, the destination from the header holds for all datagrams; otherwise
    // each one brings its own address. Only the port matters for sending, as everything goes to
    // loopback.
    std::uint16_t to_port = port;
    std::string address = raw;
    if (!connect && !ReadAddress(fd, address, host, to_port)) break;
    char length[2];
    if (!RecvExactly(fd, length, 2)) break;
    // Two bytes, high one first: 0x01 0x2C announces 300 bytes of payload.
    std::string payload(
        static_cast<std::size_t>(static_cast<unsigned char>(length[0]) << 8 | static_cast<unsigned char>(length[1])),
        '\0');
    if (!RecvExactly(fd, payload.data(), payload.size())) break;
    SendToLoopback(udp, to_port, payload);
    char answer[65536];
    ssize_t n = ::recv(udp, answer, sizeof answer, 0);
    // An unanswered datagram is dropped like a lost one, and the stream goes on with the next.
    if (n < 0) continue;
    // The answer is framed like the request: without an address when `connect` is set, otherwise
    // under the address the client sent to.
    std::string frame = connect ? "" : address;
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xff));
    frame.append(answer, static_cast<std::size_t>(n));
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) break;
  }
  ::close(udp);
}

}  // namespace

UotServer::UotServer()
    : server_([](int fd) {
        // Returns from several places without closing the socket, so that is left to this caller.
        ServeUot(fd);
        ::close(fd);
      }) {}

// `udp_` is opened last and stays -1 when an earlier step fails, which makes ok() false and
// Exchange return "". The control connection stays open as long as the object, because a SOCKS5
// association ends with it.
Socks5UdpAssociation::Socks5UdpAssociation(std::uint16_t proxy_port, std::chrono::milliseconds wait) {
  control_ = ConnectLoopback(proxy_port);
  if (control_ < 0) return;
  timeval timeout{5, 0};
  ::setsockopt(control_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Gives the reply only when all `expect` bytes came, otherwise an empty string.
  auto exchange = [&](std::string_view out, std::size_t expect) {
    if (::send(control_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
      return std::string();
    }
    std::string in(expect, '\0');
    return RecvExactly(control_, in.data(), expect) ? in : std::string();
  };
  std::string reply;
  // Offers "no authentication" only, then asks for a UDP association. The explicit lengths keep
  // the zero bytes in the literals. The reply must report success (0) and an IPv4 address (type
  // 1), which makes it 4 + 4 + 2 = 10 bytes long.
  if (exchange(std::string("\x05\x01\x00", 3), 2).empty() ||
      (reply = exchange(std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10), 10)).size() != 10 ||
      reply[1] != 0 || reply[3] != 1) {
    return;
  }
  relay_.sin_family = AF_INET;
  // Address and port arrive in network byte order, just as sockaddr_in holds them, so they are
  // copied without conversion.
  std::memcpy(&relay_.sin_addr, reply.data() + 4, 4);
  std::memcpy(&relay_.sin_port, reply.data() + 8, 2);
  udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Split into seconds and microseconds: 1500 ms gives 1 and 500000. A `wait` of 0 would mean no
  // limit.
  timeval answer_wait{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(udp_, SOL_SOCKET, SO_RCVTIMEO, &answer_wait, sizeof answer_wait);
}

Socks5UdpAssociation::~Socks5UdpAssociation() {
  if (udp_ >= 0) ::close(udp_);
  if (control_ >= 0) ::close(control_);
}

std::string Socks5UdpAssociation::Exchange(std::uint16_t udp_port, const std::string& payload,
                                           std::uint16_t* from_port) {
  return Exchange("127.0.0.1", udp_port, payload, from_port);
}

std::string Socks5UdpAssociation::Exchange(const std::string& host, std::uint16_t udp_port, const std::string& payload,
                                           std::uint16_t* from_port) {
  if (udp_ < 0) return "";
  // Two reserved bytes and fragment number 0, the start of a SOCKS5 datagram header.
  std::string datagram("\x00\x00\x00", 3);
  in_addr ip{};
  // Whatever isn't a dotted IPv4 address goes out as a name, whose single length byte allows at
  // most 255 characters.
  if (::inet_pton(AF_INET, host.c_str(), &ip) == 1) {
    datagram.push_back('\x01');
    datagram.append(reinterpret_cast<const char*>(&ip), 4);
  } else {
    datagram.push_back('\x03');
    datagram.push_back(static_cast<char>(host.size()));
    datagram += host;
  }
  datagram.push_back(static_cast<char>(udp_port >> 8));
  datagram.push_back(static_cast<char>(udp_port & 0xff));
  datagram += payload;
  std::string answer;
  // A datagram may be lost on its way: ask up to three times.
  for (int attempt = 0; attempt < 3 && answer.empty(); ++attempt) {
    ::sendto(udp_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay_), sizeof relay_);
    char buffer[65536];
    ssize_t n = ::recv(udp_, buffer, sizeof buffer, 0);
    // An answer is expected to have an IPv4 source, so its header takes 3 + 1 + 4 + 2 = 10 bytes
    // with the port in the last two. An answer without payload counts as none and is asked for
    // again, so the destination may see the same datagram three times.
    if (n > 10) {
      answer.assign(buffer + 10, static_cast<std::size_t>(n) - 10);
      if (from_port)
        *from_port = static_cast<std::uint16_t>(static_cast<unsigned char>(buffer[8]) << 8 |
                                                static_cast<unsigned char>(buffer[9]));
    }
  }
  return answer;
}

std::string Socks5UdpExchange(std::uint16_t proxy_port, std::uint16_t udp_port, const std::string& payload) {
  Socks5UdpAssociation association(proxy_port);
  return association.Exchange(udp_port, payload);
}

TestCertificates MakeTestCertificates(const std::filesystem::path& dir) {
  TestCertificates out;
  auto ca_key = dir / "ca.key";
  out.ca_file = dir / "ca.pem";
  out.key_file = dir / "server.key";
  out.cert_file = dir / "server.pem";
  auto csr = dir / "server.csr";
  auto ext = dir / "server.ext";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:public.test\nbasicConstraints=CA:FALSE\n";
  std::string quiet = " >/dev/null 2>&1";
  std::string commands[] = {
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=wrenmoor-test-ca"
      " -keyout " +
          ca_key.string() + " -out " + out.ca_file.string(),
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost -keyout " +
          out.key_file.string() + " -out " + csr.string(),
      "openssl x509 -req -in " + csr.string() + " -CA " + out.ca_file.string() + " -CAkey " + ca_key.string() +
          " -CAcreateserial -days 2 -extfile " + ext.string() + " -out " + out.cert_file.string(),
  };
  // The order matters: the last command signs the request made by the second with the CA made by
  // the first. Any failure gives a result whose paths are empty too.
  for (const auto& command : commands) {
    if (std::system((command + quiet).c_str()) != 0) return {};
  }
  out.ca_pem = ReadFile(out.ca_file);
  out.cert_pem = ReadFile(out.cert_file);
  return out;
}

bool StartV2ray(Peer& peer, const std::filesystem::path& dir, std::uint16_t port, const std::string& inbound,
                std::string* error, const std::string& members) {
  auto config = dir / ("v2ray-" + std::to_string(port) + ".json");
  std::string with_port = "{\"listen\":\"127.0.0.1\",\"port\":" + std::to_string(port) + "," + inbound.substr(1);
  std::ofstream(config) << R"({"log":{"loglevel":"none"},"inbounds":[)" << with_port
                        << R"(],"outbounds":[{"protocol":"freedom"}])" << (members.empty() ? "" : ",") << members
                        << "}";
  return peer.Start({"v2ray", "-config", config.string()}, port, error);
}

bool StartStunnel(Peer& peer, const std::filesystem::path& dir, std::uint16_t port, const TestCertificates& certs,
                  std::uint16_t& tls_port, std::string* error) {
  tls_port = FreePort();
  auto name = "stunnel-" + std::to_string(tls_port);
  auto conf = dir / (name + ".conf");
  // Staying in the foreground keeps stunnel the very process that `peer` started; the empty pid
  // turns its pid file off. The TLS port in the names keeps several instances apart in one
  // directory.
  std::ofstream(conf) << "foreground = quiet\npid =\noutput = " << (dir / (name + ".log")).string() << "\n[" << name
                      << "]\naccept = 127.0.0.1:" << tls_port << "\nconnect = 127.0.0.1:" << port
                      << "\ncert = " << certs.cert_file.string() << "\nkey = " << certs.key_file.string() << "\n";
  return peer.Start({"stunnel4", conf.string()}, tls_port, error);
}

// The settings of both websocket and HTTP/2 are written whatever the network; v2ray reads those
// that `network` selects. The object stays open until the return, so that the TLS members can
// still join it.
std::string V2rayStreamSettings(const std::string& network, bool tls, const TestCertificates& certs) {
  std::string out = base::Sprintf(
      R"("streamSettings":{"network":%q,"wsSettings":{"path":"/ws"},"httpSettings":{"path":"/h2","host":["localhost"]})",
      network);
  if (tls) {
    out += base::Sprintf(R"(,"security":"tls","tlsSettings":{"certificates":[{"certificateFile":%q,"keyFile":%q}]})",
                         certs.cert_file.string(), certs.key_file.string());
  }
  return out + "}";
}

// Each part begins with a comma, to be appended after another member of an outbound. Paths, host
// and server name have to agree with V2rayStreamSettings and the names in the test certificate.
std::string EngineLayers(const std::string& network, bool tls, const TestCertificates& certs) {
  std::string out;
  if (tls) {
    out += base::Sprintf(R"(,"tls":{"enabled":true,"server_name":"localhost","certificate":%q})", certs.ca_pem);
  }
  if (network == "ws") out += R"(,"transport":{"type":"ws","path":"/ws"})";
  if (network == "http") out += R"(,"transport":{"type":"http","path":"/h2","host":["localhost"]})";
  return out;
}

std::string PublicKeySha256(const std::string& cert_pem) {
  TempDir dir;
  auto cert = dir.path() / "cert.pem";
  auto digest = dir.path() / "digest";
  std::ofstream(cert) << cert_pem;
  // Hashes the DER form of the public key, not the whole certificate, so a renewed certificate
  // with the same key gives the same value. The -A option keeps the Base64 on one line without a
  // newline.
  std::string command = "openssl x509 -in " + cert.string() +
                        " -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary |"
                        " openssl base64 -A > " +
                        digest.string();
  if (std::system(command.c_str()) != 0) return "";
  return ReadFile(digest);
}

}  // namespace wrenmoor::proxy::engine::testing
