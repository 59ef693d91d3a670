// The DNS transports: "local" (the system resolver), "udp", "tcp", "tls"
// (DNS over TLS) and "https" (DNS over HTTPS, RFC 8484 POST).
#include <netdb.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/random.h"
#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "proxy/engine/dns/message.h"
#include "proxy/engine/dns/system_lookup.h"
#include "proxy/engine/dns/transport.h"
#include "proxy/engine/net/tcp.h"
#include "proxy/engine/net/tls.h"
#include "proxy/engine/registry.h"
#include "proxy/engine/services.h"

namespace wrenmoor::proxy::engine::dns {
namespace {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct TlsOptions : TypedOptions {
  bool enabled = false;
  net::TlsClientOptions client;
  std::string path;  // https only
};

base::Result<net::TlsClientOptions> ReadTlsClient(ObjectReader& tls, std::string_view default_server_name) {
  net::TlsClientOptions client;
  WRENMOOR_ASSIGN_OR_RETURN(client.server_name, tls.Text("server_name", std::string(default_server_name)));
  WRENMOOR_ASSIGN_OR_RETURN(client.insecure, tls.Bool("insecure"));
  WRENMOOR_ASSIGN_OR_RETURN(client.disable_sni, tls.Bool("disable_sni"));
  WRENMOOR_ASSIGN_OR_RETURN(client.alpn, tls.Texts("alpn"));
  WRENMOOR_ASSIGN_OR_RETURN(auto certificate, tls.Texts("certificate"));
  client.certificate_pem = base::Join(certificate, "\n");
  WRENMOOR_ASSIGN_OR_RETURN(client.min_version, tls.Text("min_version"));
  WRENMOOR_ASSIGN_OR_RETURN(client.max_version, tls.Text("max_version"));
  return client;
}

std::chrono::steady_clock::duration TimeLeft(Deadline deadline) {
  if (deadline == kNoDeadline) return kExchangeTimeout;
  auto left = deadline - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

const base::Error ErrTimeout = base::Error::New("dns: exchange timed out");

class BaseTransport : public Transport {
 public:
  BaseTransport(Services& services, const DnsServerOptions& options) : services_(services), options_(options) {}
  const std::string& Type() const override { return options_.type; }
  const std::string& Tag() const override { return options_.tag; }

 protected:
  net::Destination Server(std::uint16_t default_port) const {
    return {options_.server, options_.server_port ? options_.server_port : default_port};
  }
  Services& services_;
  DnsServerOptions options_;
};

// The system resolver: questions for A and AAAA are answered from
// getaddrinfo; other questions are refused.
class LocalTransport final : public BaseTransport {
 public:
  using BaseTransport::BaseTransport;
  void Close() override { lookup_.Close(); }
  net::Task<base::Result<std::string>> Exchange(std::string query, Deadline deadline) override {
    auto question = ParseQuestion(query);
    if (!question) co_return base::Fail(question.error());
    if (question->type != kTypeA && question->type != kTypeAAAA) {
      co_return BuildAnswer(query, kRcodeRefused, {}, 0);
    }
    const int family = question->type == kTypeA ? AF_INET : AF_INET6;
    auto answer = co_await lookup_.Resolve(question->name, family, deadline);
    switch (answer.status) {
      case 0:
        co_return BuildAnswer(query, kRcodeNoError, answer.addresses, 60);
      case EAI_NONAME:
        co_return BuildAnswer(query, kRcodeNameError, {}, 0);
#ifdef EAI_NODATA
      case EAI_NODATA:
      case EAI_ADDRFAMILY:
#endif
        co_return BuildAnswer(query, kRcodeNoError, {}, 0);
      default:
        co_return BuildAnswer(query, kRcodeServFail, {}, 0);
    }
  }

 private:
  SystemLookup lookup_;
};

class UdpTransport final : public BaseTransport {
 public:
  using BaseTransport::BaseTransport;
  net::Task<base::Result<std::string>> Exchange(std::string query, Deadline deadline) override {
    auto timeout = TimeLeft(deadline);
    net::Destination server = Server(53);
    std::uint16_t id = 0;
    base::RandomBytes(&id, sizeof id);
    std::uint16_t original = MessageId(query);
    SetMessageId(query, id);
    base::Result<std::string> answer = base::Fail(ErrTimeout);
    if (options_.detour.empty()) {
      answer = co_await Direct(query, server, timeout);
    } else {
      answer = co_await Through(query, server, timeout);
    }
    if (answer) SetMessageId(*answer, original);
    co_return answer;
  }

 private:
  net::Task<base::Result<std::string>> Direct(const std::string& query, net::Destination server,
                                              Clock::duration timeout) {
    auto addresses = co_await services_.Lookup(server.host, options_.domain_resolver);
    if (!addresses) co_return base::Fail(addresses.error());
    if (addresses->empty()) co_return base::Fail(base::Errorf("dns: no address for %s", server.host));
    asio::ip::udp::endpoint endpoint(addresses->front(), server.port);
    auto socket = std::make_shared<asio::ip::udp::socket>(services_.Executor());
    boost::system::error_code ec;
    socket->open(endpoint.protocol(), ec);
    if (ec) co_return base::Fail(net::NetError("dns: udp", ec));
    net::Watchdog watchdog(services_.Executor(), timeout, [socket] {
      boost::system::error_code ignored;
      socket->close(ignored);
    });
    auto [send_ec, sent] = co_await socket->async_send_to(asio::buffer(query), endpoint, kTuple);
    if (send_ec) co_return base::Fail(watchdog.Expired() ? ErrTimeout : net::NetError("dns: udp", send_ec));
    std::string buffer(65535, '\0');
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [recv_ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, kTuple);
      if (recv_ec) co_return base::Fail(watchdog.Expired() ? ErrTimeout : net::NetError("dns: udp", recv_ec));
      if (n >= 2 && MessageId(std::string_view(buffer.data(), n)) == MessageId(query)) {
        buffer.resize(n);
        co_return buffer;
      }
    }
  }

  net::Task<base::Result<std::string>> Through(const std::string& query, net::Destination server,
                                               Clock::duration timeout) {
    net::Outbound* outbound = services_.FindOutbound(options_.detour);
    if (!outbound) co_return base::Fail(base::Errorf("dns: detour %q not found", options_.detour));
    auto conn = co_await outbound->ListenPacket(server);
    if (!conn) co_return base::Fail(conn.error());
    std::shared_ptr<net::PacketConn> packet(std::move(*conn));
    net::Watchdog watchdog(services_.Executor(), timeout, [packet] { packet->Close(); });
    auto sent = co_await packet->SendTo(asio::buffer(query), server);
    if (sent.ec) {
      packet->Close();
      co_return base::Fail(watchdog.Expired() ? ErrTimeout : net::NetError("dns: udp", sent.ec));
    }
    std::string buffer(65535, '\0');
    for (;;) {
      net::Destination from;
      auto received = co_await packet->ReceiveFrom(asio::buffer(buffer), from);
      if (received.ec) {
        packet->Close();
        co_return base::Fail(watchdog.Expired() ? ErrTimeout : net::NetError("dns: udp", received.ec));
      }
      if (received.bytes >= 2 && MessageId(std::string_view(buffer.data(), received.bytes)) == MessageId(query)) {
        buffer.resize(received.bytes);
        packet->Close();
        co_return buffer;
      }
    }
  }
};

// "tcp", "tls" and "https": one stream per exchange.
class StreamTransport final : public BaseTransport {
 public:
  StreamTransport(Services& services, const DnsServerOptions& options, std::shared_ptr<const TlsOptions> tls)
      : BaseTransport(services, options), tls_(std::move(tls)) {}

  net::Task<base::Result<std::string>> Exchange(std::string query, Deadline deadline) override {
    auto timeout = TimeLeft(deadline);
    bool https = options_.type == "https";
    std::uint16_t default_port = https ? 443 : options_.type == "tls" ? 853 : 53;
    net::Destination server = Server(default_port);
    auto dialed = co_await DialThrough(services_, options_.detour, options_.domain_resolver, timeout, server);
    if (!dialed) co_return base::Fail(dialed.error());
    std::unique_ptr<net::Stream> stream = std::move(*dialed);
    // The exchange's time covers the TLS handshake too: the watchdog closes
    // whichever stream is current.
    auto current = std::make_shared<net::Stream*>(stream.get());
    net::Watchdog watchdog(services_.Executor(), timeout, [current] {
      if (*current) (*current)->Close();
    });
    if (tls_ && tls_->enabled) {
      auto secured = co_await net::TlsHandshake(std::move(stream), tls_->client);
      *current = nullptr;
      if (!secured) co_return base::Fail(watchdog.Expired() ? ErrTimeout : secured.error());
      stream = std::move(*secured);
    }
    std::shared_ptr<net::Stream> shared(std::move(stream));
    *current = shared.get();
    std::uint16_t original = MessageId(query);
    // Two co_awaits in one conditional expression destroy the result twice
    // with GCC 12.
    base::Result<std::string> answer = base::Fail(ErrTimeout);
    if (https) {
      answer = co_await OverHttp(*shared, query);
    } else {
      answer = co_await OverTcp(*shared, query);
    }
    shared->Close();
    if (!answer && watchdog.Expired()) co_return base::Fail(ErrTimeout);
    if (answer) SetMessageId(*answer, original);
    co_return answer;
  }

 private:
  static net::Task<base::Result<std::string>> OverTcp(net::Stream& stream, std::string query) {
    std::string framed;
    framed.push_back(static_cast<char>(query.size() >> 8));
    framed.push_back(static_cast<char>(query.size() & 0xff));
    framed += query;
    auto written = co_await stream.Write(asio::buffer(framed));
    if (written.ec) co_return base::Fail(net::NetError("dns: tcp", written.ec));
    std::string received;
    char buffer[4096];
    for (;;) {
      if (received.size() >= 2) {
        std::size_t length = (static_cast<unsigned char>(received[0]) << 8) | static_cast<unsigned char>(received[1]);
        if (received.size() >= 2 + length) co_return received.substr(2, length);
      }
      auto read = co_await stream.ReadSome(asio::buffer(buffer));
      received.append(buffer, read.bytes);
      if (read.ec && read.bytes == 0) co_return base::Fail(net::NetError("dns: tcp", read.ec));
    }
  }

  net::Task<base::Result<std::string>> OverHttp(net::Stream& stream, std::string query) {
    // The message id is 0 in DoH so that answers can be cached.
    SetMessageId(query, 0);
    std::string host = tls_->client.server_name.empty() ? options_.server : tls_->client.server_name;
    std::uint16_t port = options_.server_port ? options_.server_port : 443;
    std::string authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != 443) authority += ":" + std::to_string(port);
    std::string path = tls_->path.empty() ? "/dns-query" : tls_->path;
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + authority +
                          "\r\nAccept: application/dns-message\r\nContent-Type: application/dns-message\r\n"
                          "Content-Length: " +
                          std::to_string(query.size()) + "\r\nConnection: close\r\n\r\n" + query;
    auto written = co_await stream.Write(asio::buffer(request));
    if (written.ec) co_return base::Fail(net::NetError("dns: https", written.ec));
    std::string received;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    std::size_t content_length = std::string::npos;
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = received.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::string_view head(received.data(), head_end);
          if (head.substr(0, 9) != "HTTP/1.1 " && head.substr(0, 9) != "HTTP/1.0 ") {
            co_return base::Fail(base::Error::New("dns: https: malformed response"));
          }
          if (head.substr(9, 3) != "200") {
            co_return base::Fail(base::Errorf("dns: https: status %s", std::string(head.substr(9, 3))));
          }
          std::string lower = base::ToLower(head);
          auto at = lower.find("\r\ncontent-length:");
          if (at != std::string::npos) {
            auto value = base::TrimSpace(std::string_view(lower).substr(at + 17, lower.find("\r\n", at + 2) - at - 17));
            auto parsed = base::ParseUint(value);
            if (!parsed || *parsed > 65535) co_return base::Fail(base::Error::New("dns: https: bad length"));
            content_length = *parsed;
          }
        }
      }
      if (head_end != std::string::npos && content_length != std::string::npos &&
          received.size() >= head_end + 4 + content_length) {
        co_return received.substr(head_end + 4, content_length);
      }
      if (received.size() > 70000) co_return base::Fail(base::Error::New("dns: https: response too long"));
      auto read = co_await stream.ReadSome(asio::buffer(buffer));
      received.append(buffer, read.bytes);
      if (read.ec && read.bytes == 0) {
        if (head_end != std::string::npos && content_length == std::string::npos) {
          co_return received.substr(head_end + 4);
        }
        co_return base::Fail(net::NetError("dns: https", read.ec));
      }
    }
  }

  std::shared_ptr<const TlsOptions> tls_;
};

base::Error ReadServerAddress(ObjectReader& reader, DnsServerOptions& options) {
  WRENMOOR_ASSIGN_OR_RETURN(options.server, reader.Text("server"));
  WRENMOOR_ASSIGN_OR_RETURN(options.server_port, reader.Port("server_port"));
  WRENMOOR_ASSIGN_OR_RETURN(options.detour, reader.Text("detour"));
  WRENMOOR_ASSIGN_OR_RETURN(auto resolver, reader.Object("domain_resolver"));
  WRENMOOR_ASSIGN_OR_RETURN(options.domain_resolver, ReadDomainResolver(resolver));
  if (options.server.empty()) return base::Errorf("%s.server: required", reader.Path());
  return base::kOk;
}

base::Result<std::shared_ptr<const TypedOptions>> DecodeStreamServer(ObjectReader& reader, DnsServerOptions& options) {
  WRENMOOR_RETURN_IF_ERROR(ReadServerAddress(reader, options));
  auto typed = std::make_shared<TlsOptions>();
  bool secure = options.type == "tls" || options.type == "https";
  if (secure) {
    WRENMOOR_ASSIGN_OR_RETURN(auto tls, reader.Object("tls"));
    WRENMOOR_ASSIGN_OR_RETURN(typed->enabled, tls.Bool("enabled", true));
    WRENMOOR_ASSIGN_OR_RETURN(typed->client, ReadTlsClient(tls, options.server));
    WRENMOOR_RETURN_IF_ERROR(tls.Finish());
  }
  if (options.type == "https") {
    WRENMOOR_ASSIGN_OR_RETURN(typed->path, reader.Text("path", "/dns-query"));
  }
  return std::shared_ptr<const TypedOptions>(std::move(typed));
}

}  // namespace

base::Result<std::shared_ptr<Transport>> NewUdpTransport(Services& services, const DnsServerOptions& options) {
  return std::shared_ptr<Transport>(std::make_shared<UdpTransport>(services, options));
}

base::Result<std::shared_ptr<Transport>> NewTcpTransport(Services& services, const DnsServerOptions& options) {
  DnsServerOptions tcp = options;
  tcp.type = "tcp";
  return std::shared_ptr<Transport>(std::make_shared<StreamTransport>(services, tcp, nullptr));
}

void RegisterDnsTransports(Registry& registry) {
  registry.RegisterDnsTransport(
      "local", {[](ObjectReader&, DnsServerOptions&) { return base::Result<std::shared_ptr<const TypedOptions>>(); },
                [](Services& services, const DnsServerOptions& options) -> base::Result<std::shared_ptr<Transport>> {
                  return std::shared_ptr<Transport>(std::make_shared<LocalTransport>(services, options));
                }});
  registry.RegisterDnsTransport(
      "udp", {[](ObjectReader& reader, DnsServerOptions& options) -> base::Result<std::shared_ptr<const TypedOptions>> {
                WRENMOOR_RETURN_IF_ERROR(ReadServerAddress(reader, options));
                return std::shared_ptr<const TypedOptions>();
              },
              NewUdpTransport});
  for (std::string type : {"tcp", "tls", "https"}) {
    registry.RegisterDnsTransport(
        type, {DecodeStreamServer,
               [](Services& services, const DnsServerOptions& options) -> base::Result<std::shared_ptr<Transport>> {
                 auto tls = std::static_pointer_cast<const TlsOptions>(options.typed);
                 return std::shared_ptr<Transport>(std::make_shared<StreamTransport>(services, options, tls));
               }});
  }
}

}  // namespace wrenmoor::proxy::engine::dns
