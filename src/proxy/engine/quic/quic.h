// QUIC client connections on ngtcp2 with GnuTLS: streams as engine streams,
// unreliable datagrams, one HTTP/3 request through nghttp3, and an optional
// fixed send rate. Everything runs on one executor; the UDP datagrams go
// through a DatagramPath, so callers decide where they travel (a local
// socket, a detour, an obfuscation layer, changing ports).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/result.h"
#include "proxy/engine/net/stream.h"

namespace wrenmoor::proxy::engine::quic {

// Initializes GnuTLS once for the process (the library does not do it when
// it is loaded); every user of GnuTLS calls it first.
base::Error InitTlsLibrary();

// Where a connection's UDP datagrams go and come from.
class DatagramPath {
 public:
  virtual ~DatagramPath() = default;
  // Sends one datagram; false when the path cannot take it now (the caller
  // waits for WaitWritable and tries again).
  virtual bool Send(std::span<const std::uint8_t> datagram) = 0;
  // Datagrams of `segment` bytes each (the last one may be shorter), back
  // to back in `data`: the bytes of those it took, all unless the path
  // cannot take more now. One by one through Send unless the path can do
  // better.
  virtual std::size_t SendSegments(std::span<const std::uint8_t> data, std::size_t segment);
  virtual net::Task<void> WaitWritable() = 0;
  // The largest datagram that reaches the peer whole, where the path knows
  // it for certain (a peer on this machine); 0 when it does not, and QUIC
  // keeps to the sizes that cross any network.
  virtual std::size_t KnownMaxDatagram() const { return 0; }
  // Hands every datagram received to `sink` until Close.
  virtual void Start(std::function<void(std::span<const std::uint8_t>)> sink) = 0;
  virtual void Close() = 0;
};

// Datagrams through a datagram connection to one peer (a detour's UDP).
std::shared_ptr<DatagramPath> PacketConnPath(std::unique_ptr<net::PacketConn> conn, net::Destination peer);
// Datagrams from a connected local UDP socket.
base::Result<std::shared_ptr<DatagramPath>> UdpSocketPath(net::Executor executor,
                                                          const boost::asio::ip::address& address, std::uint16_t port);

struct ClientConfig {
  std::string server_name;
  bool disable_sni = false;
  bool insecure = false;
  std::vector<std::string> alpn;
  std::string certificate_pem;  // trusted roots; empty: the system's
  std::vector<std::string> certificate_public_key_sha256;
  std::string client_certificate_pem;
  std::string client_key_pem;
  bool datagrams = false;
  std::chrono::steady_clock::duration handshake_timeout{std::chrono::seconds(10)};
  std::chrono::steady_clock::duration idle_timeout{std::chrono::seconds(30)};
};

struct Http3Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The handshake over `path`, bounded by the configuration's timeout.
  static net::Task<base::Result<std::shared_ptr<Connection>>> Connect(net::Executor executor,
                                                                      std::shared_ptr<DatagramPath> path,
                                                                      ClientConfig config);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One HTTP/3 request without a body, and its response headers.
  net::Task<base::Result<Http3Response>> Request(std::vector<std::pair<std::string, std::string>> headers);

  // A new bidirectional stream. While the peer allows no more, waits for it
  // to allow one, at most until `deadline`, until the connection closes or
  // until the caller's coroutine is cancelled; each ends it with an error.
  net::Task<base::Result<std::unique_ptr<net::Stream>>> OpenStream(std::chrono::steady_clock::time_point deadline);

  // Unreliable datagrams: queued and sent with the next packets; dropped
  // when they do not fit or the peer does not take them.
  void SendDatagram(std::string payload);
  void SetDatagramSink(std::function<void(std::string_view)> sink);
  // The largest payload one datagram can carry now.
  std::size_t MaxDatagramPayload() const;

  // Sends at most this many bytes per second (0: only the congestion
  // window limits the rate).
  void SetSendRate(std::uint64_t bytes_per_second);

  bool Closed() const;
  base::Error CloseReason() const;
  void Close();

  struct State;

 private:
  explicit Connection(net::Executor executor);
  std::unique_ptr<State> state_;
};

}  // namespace wrenmoor::proxy::engine::quic
