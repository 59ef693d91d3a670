// An engine under test, UDP peers and a test certificate authority for the
// protocol tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "proxy/engine/engine.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::engine::testing {

// A request for 100,000 bytes from HttpServer, and whether a response
// carried all of them.
inline constexpr char kGet100k[] = "GET /size/100000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
bool CarriedBody(const std::string& response);

// An engine with every built-in type: a mixed inbound on a free loopback
// port and the given outbounds (a JSON array text); the route ends at
// `final_tag`.
class TestEngine {
 public:
  ~TestEngine();
  // The engine's reading, creation or start error.
  base::Error Start(const std::string& outbounds_json, const std::string& final_tag);
  // The same with route rules (a JSON array text) and DNS servers besides
  // "bootstrap" (a JSON array text).
  base::Error Start(const std::string& outbounds_json, const std::string& final_tag, const std::string& rules_json,
                    const std::string& dns_servers_json);
  std::uint16_t socks_port() const { return port_; }
  // The error of a dial (or, with `udp`, of opening datagrams) through the
  // outbound `tag`; none when it opened. Waits at most 30 s.
  base::Error OpenThrough(const std::string& tag, std::uint16_t port, bool udp = false);
  // Keeps the engine's thread busy (not waiting) for `duration`, from now on.
  void BusyFor(std::chrono::milliseconds duration);

 private:
  std::unique_ptr<Engine> engine_;
  std::uint16_t port_ = 0;
};

// Echoes every datagram on 127.0.0.1.
class UdpEchoServer {
 public:
  UdpEchoServer();
  ~UdpEchoServer();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A shadowsocks server of the method "none" that serves only UDP over TCP
// version 2, as its public description has it: the stream's destination is
// "sp.v2.udp-over-tcp.arpa", then a byte "is connect" and the destination,
// then datagrams (SOCKS5 address, two-byte length, payload) both ways, here
// relayed to 127.0.0.1 on their own ports. One client at a time.
class UotServer {
 public:
  UotServer();
  std::uint16_t port() const { return server_.port(); }

 private:
  LoopbackServer server_;
};

// A SOCKS5 UDP association of the proxy on 127.0.0.1:proxy_port.
class Socks5UdpAssociation {
 public:
  // Each answer is waited for at most `wait`.
  explicit Socks5UdpAssociation(std::uint16_t proxy_port, std::chrono::milliseconds wait = std::chrono::seconds(5));
  ~Socks5UdpAssociation();
  Socks5UdpAssociation(const Socks5UdpAssociation&) = delete;
  Socks5UdpAssociation& operator=(const Socks5UdpAssociation&) = delete;
  bool ok() const { return udp_ >= 0; }
  // One datagram to 127.0.0.1:udp_port and the answer ("" when none came,
  // asked up to three times), with the port the answer names as
  // its source in `from_port` when given.
  std::string Exchange(std::uint16_t udp_port, const std::string& payload, std::uint16_t* from_port = nullptr);
  // The same to host:udp_port, the host an IPv4 address or a name.
  std::string Exchange(const std::string& host, std::uint16_t udp_port, const std::string& payload,
                       std::uint16_t* from_port = nullptr);

 private:
  int control_ = -1;
  int udp_ = -1;
  sockaddr_in relay_{};
};

// One datagram to 127.0.0.1:udp_port through a new SOCKS5 UDP association
// of the proxy, and the answer ("" when none came within 5 s).
std::string Socks5UdpExchange(std::uint16_t proxy_port, std::uint16_t udp_port, const std::string& payload);

// A CA made for the test run and a server certificate it signed for
// 127.0.0.1, localhost and public.test (the public name of the ECH tests),
// written to files by the openssl program.
struct TestCertificates {
  std::string ca_pem;
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  std::string cert_pem;
};
// Empty texts when openssl failed.
TestCertificates MakeTestCertificates(const std::filesystem::path& dir);

// v2ray with the given inbound (a JSON object text whose "port" is filled
// in), a freedom outbound and `members` (JSON members, such as a "policy",
// added to the configuration); false with the reason when it did not start.
bool StartV2ray(class Peer& peer, const std::filesystem::path& dir, std::uint16_t port, const std::string& inbound,
                std::string* error, const std::string& members = "");

// stunnel accepting TLS with the test certificate on a free port of
// 127.0.0.1 (its port in `tls_port`) in front of 127.0.0.1:port; its
// configuration and log in `dir`.
bool StartStunnel(Peer& peer, const std::filesystem::path& dir, std::uint16_t port, const TestCertificates& certs,
                  std::uint16_t& tls_port, std::string* error);

// v2ray's "streamSettings" member for a network ("tcp", "ws", "http") with
// or without TLS; websocket on the path "/ws", HTTP/2 (TLS only) on "/h2"
// for the host "localhost".
std::string V2rayStreamSettings(const std::string& network, bool tls, const TestCertificates& certs);

// The outbound members of the same combination for our engine ("" for
// plain TCP).
std::string EngineLayers(const std::string& network, bool tls, const TestCertificates& certs);

// The Base64 SHA-256 of the public key of a PEM certificate.
std::string PublicKeySha256(const std::string& cert_pem);

}  // namespace wrenmoor::proxy::engine::testing
