#include "proxy/engine/outbound/server.h"

#include "base/sprintf.h"
#include "base/strings.h"
#include "proxy/engine/net/tcp.h"

namespace wrenmoor::proxy::engine::outbound {
namespace {

namespace asio = boost::asio;

base::Error ReadTls(ObjectReader& reader, ServerOptions& out) {
  WRENMOOR_ASSIGN_OR_RETURN(auto tls, reader.Object("tls"));
  WRENMOOR_ASSIGN_OR_RETURN(bool enabled, tls.Bool("enabled"));
  net::TlsClientOptions client;
  WRENMOOR_ASSIGN_OR_RETURN(client.server_name, tls.Text("server_name", out.server.host));
  WRENMOOR_ASSIGN_OR_RETURN(client.insecure, tls.Bool("insecure"));
  WRENMOOR_ASSIGN_OR_RETURN(client.disable_sni, tls.Bool("disable_sni"));
  WRENMOOR_ASSIGN_OR_RETURN(client.alpn, tls.Texts("alpn"));
  WRENMOOR_ASSIGN_OR_RETURN(client.min_version, tls.Text("min_version"));
  WRENMOOR_ASSIGN_OR_RETURN(client.max_version, tls.Text("max_version"));
  WRENMOOR_ASSIGN_OR_RETURN(auto certificate, tls.Texts("certificate"));
  client.certificate_pem = base::Join(certificate, "\n");
  WRENMOOR_ASSIGN_OR_RETURN(client.certificate_public_key_sha256, tls.Texts("certificate_public_key_sha256"));
  WRENMOOR_ASSIGN_OR_RETURN(client.cipher_suites, tls.Texts("cipher_suites"));
  WRENMOOR_ASSIGN_OR_RETURN(client.curve_preferences, tls.Texts("curve_preferences"));
  WRENMOOR_ASSIGN_OR_RETURN(auto client_certificate, tls.Texts("client_certificate"));
  client.client_certificate_pem = base::Join(client_certificate, "\n");
  WRENMOOR_ASSIGN_OR_RETURN(auto client_key, tls.Texts("client_key"));
  client.client_key_pem = base::Join(client_key, "\n");
  WRENMOOR_ASSIGN_OR_RETURN(client.fragment, tls.Bool("fragment"));
  WRENMOOR_ASSIGN_OR_RETURN(auto fallback_delay, tls.Duration("fragment_fallback_delay", {}));
  (void)fallback_delay;
  WRENMOOR_ASSIGN_OR_RETURN(client.record_fragment, tls.Bool("record_fragment"));
  WRENMOOR_ASSIGN_OR_RETURN(out.handshake_timeout, tls.Duration("handshake_timeout", {}));
  WRENMOOR_ASSIGN_OR_RETURN(auto engine, tls.Text("engine"));
  (void)engine;
  WRENMOOR_ASSIGN_OR_RETURN(auto utls, tls.Object("utls"));
  WRENMOOR_ASSIGN_OR_RETURN(bool utls_enabled, utls.Bool("enabled"));
  WRENMOOR_ASSIGN_OR_RETURN(auto fingerprint, utls.Text("fingerprint", "chrome"));
  if (utls_enabled) client.fingerprint = fingerprint.empty() ? "chrome" : fingerprint;
  WRENMOOR_RETURN_IF_ERROR(utls.Finish());
  for (std::string_view feature : {"reality", "ech"}) {
    if (!tls.Has(feature)) continue;
    const Json* member = tls.Raw(feature);
    if (!member->is_object()) return base::Errorf("%s.tls.%s: must be an object", reader.Path(), feature);
    auto feature_enabled = member->find("enabled");
    if (feature_enabled != member->end() && feature_enabled->is_boolean() && feature_enabled->get<bool>() && enabled &&
        out.missing.empty()) {
      out.missing = base::Sprintf("tls.%s", feature);
    }
  }
  WRENMOOR_RETURN_IF_ERROR(tls.Finish());
  if (!enabled) return base::kOk;
  if (auto err = net::CheckTlsClientOptions(client)) return base::Wrap(err, reader.Path() + ".tls");
  out.tls = std::move(client);
  return base::kOk;
}

}  // namespace

base::Result<ServerOptions> ReadServerOptions(ObjectReader& reader, ServerLayers layers) {
  ServerOptions out;
  WRENMOOR_ASSIGN_OR_RETURN(out.server.host, reader.Text("server"));
  WRENMOOR_ASSIGN_OR_RETURN(out.server.port, reader.Port("server_port"));
  if (out.server.host.empty() || out.server.port == 0) {
    return base::Fail(base::Errorf("%s: server and server_port are required", reader.Path()));
  }
  WRENMOOR_ASSIGN_OR_RETURN(auto network, reader.Text("network"));
  if (network != "" && network != "tcp" && network != "udp") {
    return base::Fail(base::Errorf("%s.network: unknown network %q", reader.Path(), network));
  }
  out.tcp = network != "udp";
  out.udp = network != "tcp";
  WRENMOOR_ASSIGN_OR_RETURN(auto fast_open, reader.Bool("tcp_fast_open"));
  (void)fast_open;
  if (layers.multiplex) {
    WRENMOOR_ASSIGN_OR_RETURN(out.multiplex, mux::ReadMultiplex(reader, out.missing));
  } else {
    WRENMOOR_ASSIGN_OR_RETURN(auto multiplex, reader.Object("multiplex"));
    WRENMOOR_ASSIGN_OR_RETURN(bool multiplex_enabled, multiplex.Bool("enabled"));
    multiplex.TakeAll();
    if (multiplex_enabled) out.missing = "multiplex";
  }
  if (layers.tls) WRENMOOR_RETURN_IF_ERROR(ReadTls(reader, out));
  if (layers.transport) {
    WRENMOOR_ASSIGN_OR_RETURN(out.transport, transport::ReadTransport(reader));
    if (!transport::IsBuilt(out.transport.type) && out.missing.empty()) {
      out.missing = base::Sprintf("the %s transport", out.transport.type);
    }
    // HTTP/2 is agreed in the TLS handshake.
    bool http2 = out.transport.type == "http" || out.transport.type == "grpc";
    if (http2 && out.tls && out.tls->alpn.empty()) out.tls->alpn = {"h2"};
  }
  return out;
}

std::shared_ptr<net::Outbound> WithMultiplex(std::shared_ptr<net::Outbound> outbound, const ServerOptions& server) {
  if (!server.multiplex) return outbound;
  return mux::WithMultiplex(std::move(outbound), *server.multiplex);
}

base::Error CheckFeatures(const ServerOptions& server, std::string_view type) {
  if (server.missing.empty()) return base::kOk;
  return base::Errorf("%s: %s is not available in this build", type, server.missing);
}

base::Error NetworkRefusal(std::string_view type, std::string_view network) {
  return base::Errorf("%s: network %s is not enabled for this outbound", type, network);
}

net::Task<base::Result<std::unique_ptr<net::Stream>>> DialServer(Services& services, const OutboundOptions& options,
                                                                 const ServerOptions& server, std::string early) {
  auto timeout = ConnectTimeout(options);
  auto dialed = co_await DialThrough(services, options.detour, options.domain_resolver, timeout, server.server);
  if (!dialed) co_return base::Fail(dialed.error());
  std::unique_ptr<net::Stream> stream = std::move(*dialed);
  net::Stream* outer = stream.get();
  net::Watchdog watchdog(services.Executor(), timeout, [&outer] { outer->Close(); });
  if (server.tls) {
    std::chrono::steady_clock::duration handshake = timeout;
    if (server.handshake_timeout > std::chrono::nanoseconds::zero()) handshake = server.handshake_timeout;
    net::Stream* raw = stream.get();
    net::Watchdog tls_watchdog(services.Executor(), handshake, [raw] { raw->Close(); });
    auto secured = co_await net::TlsHandshake(std::move(stream), *server.tls);
    if (!secured) {
      co_return base::Fail(tls_watchdog.Expired() || watchdog.Expired() ? base::Error::New("tls handshake timed out")
                                                                        : secured.error());
    }
    stream = std::move(*secured);
    outer = stream.get();
  }
  if (!server.transport.type.empty()) {
    auto opened =
        co_await transport::OpenTransport(std::move(stream), server.transport, server.server.host, std::move(early));
    if (!opened) {
      co_return base::Fail(watchdog.Expired() ? base::Errorf("%s transport: timed out", server.transport.type)
                                              : opened.error());
    }
    stream = std::move(*opened);
    early.clear();
  }
  watchdog.Disarm();
  if (!early.empty()) {
    auto written = co_await stream->Write(asio::buffer(early));
    if (written.ec) {
      stream->Close();
      co_return base::Fail(net::NetError("write", written.ec));
    }
  }
  co_return stream;
}

}  // namespace wrenmoor::proxy::engine::outbound
