// The "http" outbound: HTTP CONNECT, over TLS when `tls.enabled`, with
// basic authentication.
#include "base/base64.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "proxy/engine/net/prefixed.h"
#include "proxy/engine/net/reader.h"
#include "proxy/engine/net/tcp.h"
#include "proxy/engine/net/tls.h"
#include "proxy/engine/outbound/builtin.h"
#include "proxy/engine/outbound/server.h"
#include "proxy/engine/services.h"

namespace wrenmoor::proxy::engine::outbound {
namespace {

namespace asio = boost::asio;
using net::Task;

struct HttpOptions : TypedOptions {
  ServerOptions server;
  std::string username;
  std::string password;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
};

class Http final : public net::Outbound {
 public:
  Http(Services& services, const OutboundOptions& options, std::shared_ptr<const HttpOptions> http)
      : services_(services), options_(options), http_(std::move(http)) {}
  const std::string& Tag() const override { return options_.tag; }
  const std::string& Type() const override { return options_.type; }
  std::vector<std::string> Networks() const override { return {"tcp"}; }

  Task<base::Result<std::unique_ptr<net::Stream>>> Dial(net::Destination destination) override {
    if (!http_->server.tcp) co_return base::Fail(NetworkRefusal("http", net::kNetworkTCP));
    auto timeout = ConnectTimeout(options_);
    auto dialed = co_await DialServer(services_, options_, http_->server, "");
    if (!dialed) co_return base::Fail(dialed.error());
    std::unique_ptr<net::Stream> stream = std::move(*dialed);
    std::shared_ptr<net::Stream> shared(std::move(stream));
    net::Watchdog watchdog(services_.Executor(), timeout, [shared] { shared->Close(); });
    std::string target = destination.ToString();
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!http_->username.empty()) {
      request += "Proxy-Authorization: Basic " +
                 base::EncodeBase64(http_->username + ":" + http_->password, base::Base64Alphabet::kStandard, true) +
                 "\r\n";
    }
    for (const auto& [name, value] : http_->headers) request += name + ": " + value + "\r\n";
    request += "\r\n";
    if ((co_await shared->Write(asio::buffer(request))).ec) {
      shared->Close();
      co_return base::Fail(base::Error::New("http proxy: write failed"));
    }
    net::HandshakeReader reader(*shared);
    auto head = co_await reader.ReadUntil("\r\n\r\n", 16 * 1024);
    if (!head) {
      shared->Close();
      co_return base::Fail(watchdog.Expired() ? base::Error::New("http proxy: handshake timed out")
                                              : base::Wrap(head.error(), "http proxy"));
    }
    watchdog.Disarm();
    std::string_view line(head->data(), head->find("\r\n"));
    auto parts = base::Split(line, " ");
    if (parts.size() < 2 || parts[0].substr(0, 5) != "HTTP/" || parts[1].size() != 3) {
      shared->Close();
      co_return base::Fail(base::Error::New("http proxy: malformed response"));
    }
    if (parts[1] != "200") {
      shared->Close();
      co_return base::Fail(base::Errorf("http proxy: unexpected status %s", std::string(line.substr(9))));
    }
    co_return std::unique_ptr<net::Stream>(std::make_unique<net::PrefixedStream>(shared, reader.TakeRest()));
  }

  Task<base::Result<std::unique_ptr<net::PacketConn>>> ListenPacket(net::Destination) override {
    co_return base::Fail(net::ErrUDPNotSupported);
  }

 private:
  Services& services_;
  OutboundOptions options_;
  std::shared_ptr<const HttpOptions> http_;
};

}  // namespace

void RegisterHttp(Registry& registry) {
  OutboundFactory factory;
  factory.decode = [](ObjectReader& reader, OutboundOptions&) -> base::Result<std::shared_ptr<const TypedOptions>> {
    auto options = std::make_shared<HttpOptions>();
    WRENMOOR_ASSIGN_OR_RETURN(options->server, ReadServerOptions(reader, {.tls = true, .own_handshake = true}));
    // Behind an https proxy the tunnel carries each direction on its own.
    if (options->server.tls) options->server.tls->half_close = true;
    WRENMOOR_ASSIGN_OR_RETURN(options->username, reader.Text("username"));
    WRENMOOR_ASSIGN_OR_RETURN(options->password, reader.Text("password"));
    WRENMOOR_ASSIGN_OR_RETURN(options->path, reader.Text("path"));
    WRENMOOR_ASSIGN_OR_RETURN(options->headers, transport::ReadHeaders(reader, "headers"));
    return std::shared_ptr<const TypedOptions>(std::move(options));
  };
  factory.create = [](Services& services,
                      const OutboundOptions& options) -> base::Result<std::shared_ptr<net::Outbound>> {
    auto typed = std::static_pointer_cast<const HttpOptions>(options.typed);
    if (auto err = CheckFeatures(typed->server, "http")) return base::Fail(err);
    return std::shared_ptr<net::Outbound>(std::make_shared<Http>(services, options, typed));
  };
  registry.RegisterOutbound("http", std::move(factory));
}

}  // namespace wrenmoor::proxy::engine::outbound
