#include "proxy/engine/outbound/server.h"

#include "base/sprintf.h"
#include "base/strings.h"
#include "proxy/engine/dns/message.h"
#include "proxy/engine/net/tcp.h"
#include "proxy/engine/tls13/browser.h"
#include "proxy/engine/tls13/reality.h"

namespace wrenmoor::proxy::engine::outbound {
namespace {

namespace asio = boost::asio;

// REALITY and ECH run on our own handshake, which the outbounds over a TLS
// stream take: TLS 1.3 only and no client certificate.
base::Error ReadOwnHandshake(ObjectReader& tls, bool tls_enabled, ServerLayers layers,
                             const net::TlsClientOptions& client, ServerOptions& out) {
  WRENMOOR_ASSIGN_OR_RETURN(auto reality, tls.Object("reality"));
  WRENMOOR_ASSIGN_OR_RETURN(bool reality_enabled, reality.Bool("enabled"));
  WRENMOOR_ASSIGN_OR_RETURN(auto public_key, reality.Text("public_key"));
  WRENMOOR_ASSIGN_OR_RETURN(auto short_id, reality.Text("short_id"));
  WRENMOOR_RETURN_IF_ERROR(reality.Finish());
  WRENMOOR_ASSIGN_OR_RETURN(auto ech, tls.Object("ech"));
  WRENMOOR_ASSIGN_OR_RETURN(bool ech_enabled, ech.Bool("enabled"));
  WRENMOOR_ASSIGN_OR_RETURN(auto ech_config, ech.Texts("config"));
  WRENMOOR_ASSIGN_OR_RETURN(auto query_server_name, ech.Text("query_server_name"));
  WRENMOOR_RETURN_IF_ERROR(ech.Finish());
  if (!tls_enabled || (!reality_enabled && !ech_enabled)) return base::kOk;
  std::string feature = reality_enabled ? "tls.reality" : "tls.ech";
  auto refuse = [&out](std::string what) {
    if (out.missing.empty()) out.missing = std::move(what);
    return base::kOk;
  };
  if (!layers.own_handshake) return refuse(feature);
  if (reality_enabled && ech_enabled) return refuse("tls.ech with tls.reality");
  // REALITY takes any browser's hello of ours; ECH's outer and inner
  // hellos are Chrome's.
  bool shaped = reality_enabled ? tls13::ShapeOfFingerprint(client.fingerprint).has_value()
                                : client.fingerprint == "chrome" || client.fingerprint == "edge";
  if (!client.fingerprint.empty() && !shaped) {
    return refuse(base::Sprintf("the fingerprint %q with %s", client.fingerprint, feature));
  }
  if (!client.client_certificate_pem.empty()) return refuse("tls.client_certificate with " + feature);
  if (!client.max_version.empty() && client.max_version != "1.3") return refuse(feature + " below TLS 1.3");
  if (reality_enabled) {
    auto parsed = tls13::ParseRealityOptions(public_key, short_id);
    if (!parsed) return base::Wrap(parsed.error(), reality.Path());
    out.reality = std::move(*parsed);
    return base::kOk;
  }
  if (ech_config.empty()) {
    out.ech_query = query_server_name.empty() ? client.server_name : query_server_name;
    return base::kOk;
  }
  auto list = tls13::DecodeEchConfigText(ech_config);
  if (!list) return base::Wrap(list.error(), ech.Path() + ".config");
  auto parsed = tls13::ParseEchConfigList(*list);
  if (!parsed) return base::Wrap(parsed.error(), ech.Path() + ".config");
  out.ech = std::move(*parsed);
  return base::kOk;
}

base::Error ReadTls(ObjectReader& reader, ServerOptions& out, ServerLayers layers) {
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
  WRENMOOR_ASSIGN_OR_RETURN(client.fragment_fallback_delay, tls.Duration("fragment_fallback_delay", {}));
  WRENMOOR_ASSIGN_OR_RETURN(client.record_fragment, tls.Bool("record_fragment"));
  WRENMOOR_ASSIGN_OR_RETURN(out.handshake_timeout, tls.Duration("handshake_timeout", {}));
  // "go" names the other engines' own TLS, which ours is here; "apple" and
  // "windows" are the systems' TLS of those platforms.
  WRENMOOR_ASSIGN_OR_RETURN(auto engine, tls.Text("engine"));
  if (engine != "" && engine != "go" && engine != "apple" && engine != "windows") {
    return base::Errorf("%s.engine: unknown TLS engine %q", tls.Path(), engine);
  }
  if (enabled && (engine == "apple" || engine == "windows") && out.missing.empty()) {
    out.missing = base::Sprintf("tls.engine %q (the system TLS of %s)", engine,
                                engine == "apple" ? "Apple's systems" : "Windows");
  }
  WRENMOOR_ASSIGN_OR_RETURN(auto utls, tls.Object("utls"));
  WRENMOOR_ASSIGN_OR_RETURN(bool utls_enabled, utls.Bool("enabled"));
  WRENMOOR_ASSIGN_OR_RETURN(auto fingerprint, utls.Text("fingerprint", "chrome"));
  if (utls_enabled) client.fingerprint = fingerprint.empty() ? "chrome" : fingerprint;
  WRENMOOR_RETURN_IF_ERROR(utls.Finish());
  WRENMOOR_RETURN_IF_ERROR(ReadOwnHandshake(tls, enabled, layers, client, out));
  WRENMOOR_RETURN_IF_ERROR(tls.Finish());
  if (!enabled) return base::kOk;
  if (auto err = net::CheckTlsClientOptions(client)) return base::Wrap(err, reader.Path() + ".tls");
  out.tls = std::move(client);
  return base::kOk;
}

// The first usable ECH configuration of the HTTPS records of `name`.
net::Task<base::Result<tls13::EchConfig>> LookUpEchConfig(Services& services, DomainResolverOptions resolver,
                                                          std::string name) {
  auto answer = co_await services.ExchangeDns(dns::BuildQuery(0, name, dns::kTypeHTTPS), resolver);
  if (!answer) co_return base::Fail(base::Errorf("ech: looking up %s: %w", name, answer.error()));
  auto parsed = dns::ParseAnswer(*answer);
  if (!parsed) co_return base::Fail(base::Errorf("ech: looking up %s: %w", name, parsed.error()));
  base::Error last = base::Errorf("ech: %s has no HTTPS record with an ECH configuration", name);
  for (const auto& record : parsed->https) {
    auto list = tls13::EchConfigListOfHttpsRecord(record);
    if (!list) continue;
    auto config = tls13::ParseEchConfigList(*list);
    if (config) co_return std::move(*config);
    last = config.error();
  }
  co_return base::Fail(last);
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
  if (layers.multiplex) {
    WRENMOOR_ASSIGN_OR_RETURN(out.multiplex, mux::ReadMultiplex(reader, out.missing));
  } else {
    WRENMOOR_ASSIGN_OR_RETURN(auto multiplex, reader.Object("multiplex"));
    WRENMOOR_ASSIGN_OR_RETURN(bool multiplex_enabled, multiplex.Bool("enabled"));
    multiplex.TakeAll();
    if (multiplex_enabled) out.missing = "multiplex";
  }
  if (layers.tls) WRENMOOR_RETURN_IF_ERROR(ReadTls(reader, out, layers));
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
  std::optional<tls13::EchConfig> looked_up;
  if (server.tls && !server.ech_query.empty()) {
    auto config = co_await LookUpEchConfig(services, options.domain_resolver, server.ech_query);
    if (!config) co_return base::Fail(config.error());
    looked_up = std::move(*config);
  }
  const tls13::EchConfig* ech = server.ech ? &*server.ech : looked_up ? &*looked_up : nullptr;
  std::unique_ptr<net::Stream> stream;
  net::Stream* outer = nullptr;
  net::Watchdog watchdog(services.Executor(), timeout, [&outer] {
    if (outer) outer->Close();
  });
  std::optional<tls13::EchConfig> retry_config;
  // A browser's hello on our handshake, until a server answers it with
  // TLS 1.2: the next connection is OpenSSL's, TLS 1.2 as the browser would
  // go on.
  std::optional<tls13::HelloShape> shape;
  if (server.tls && !server.reality && !ech) shape = tls13::BrowserShapeFor(*server.tls);
  for (;;) {
    auto dialed = co_await DialThrough(services, options.detour, options.domain_resolver, timeout, server.server,
                                       options.tcp_fast_open);
    if (!dialed) co_return base::Fail(dialed.error());
    stream = std::move(*dialed);
    outer = stream.get();
    if (!server.tls) break;
    std::chrono::steady_clock::duration handshake = timeout;
    if (server.handshake_timeout > std::chrono::nanoseconds::zero()) handshake = server.handshake_timeout;
    net::Stream* raw = stream.get();
    net::Watchdog tls_watchdog(services.Executor(), handshake, [raw] { raw->Close(); });
    base::Result<std::unique_ptr<net::Stream>> secured = base::Fail(base::Error::New("tls: no handshake"));
    std::string retry_configs;
    if (server.reality) {
      secured = co_await tls13::RealityHandshake(std::move(stream), *server.tls, *server.reality);
    } else if (ech) {
      // Retry configurations are taken once, from a server that proved
      // itself the public name.
      std::string* take_retry_configs = nullptr;
      if (!retry_config) take_retry_configs = &retry_configs;
      secured = co_await tls13::EchHandshake(std::move(stream), *server.tls, *ech, take_retry_configs);
    } else if (shape) {
      secured = co_await tls13::BrowserHandshake(std::move(stream), *server.tls, *shape);
    } else {
      net::TlsClientOptions tls = *server.tls;
      if (tls13::BrowserShapeFor(tls)) tls.max_version = "1.2";
      secured = co_await net::TlsHandshake(std::move(stream), tls);
    }
    outer = nullptr;
    if (!secured && (tls_watchdog.Expired() || watchdog.Expired())) {
      co_return base::Fail(base::Error::New("tls handshake timed out"));
    }
    if (!secured && shape && secured.error().Is(tls13::ErrServerBelowTls13) && !watchdog.Expired()) {
      shape.reset();
      continue;
    }
    if (!secured && !retry_configs.empty()) {
      auto parsed = tls13::ParseEchConfigList(retry_configs);
      if (!parsed) {
        co_return base::Fail(
            base::Errorf("%s; its retry configurations: %s", secured.error().message(), parsed.error().message()));
      }
      retry_config = std::move(*parsed);
      ech = &*retry_config;
      continue;
    }
    if (!secured) co_return base::Fail(secured.error());
    stream = std::move(*secured);
    outer = stream.get();
    break;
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
