#include "proxy/engine/outbound/snell/snell.h"

#include "base/sprintf.h"
#include "base/strconv.h"
#include "proxy/engine/outbound/server.h"

namespace wrenmoor::proxy::engine::outbound {
namespace {

struct SnellOptions : TypedOptions {
  ServerOptions server;
  std::string psk;
  std::int64_t version = 4;
  std::string obfs_mode;
  std::string obfs_host;
};

}  // namespace

void RegisterSnell(Registry& registry) {
  OutboundFactory factory;
  factory.decode = [](ObjectReader& reader, OutboundOptions&) -> base::Result<std::shared_ptr<const TypedOptions>> {
    auto options = std::make_shared<SnellOptions>();
    WRENMOOR_ASSIGN_OR_RETURN(options->server, ReadServerOptions(reader, {}));
    WRENMOOR_ASSIGN_OR_RETURN(options->psk, reader.Text("psk"));
    if (options->psk.empty()) return base::Fail(base::Errorf("%s.psk: required", reader.Path()));
    // A node may give the version as a number or as its decimal text.
    const Json* version = reader.Has("version") ? reader.Raw("version") : nullptr;
    if (version && version->is_string()) {
      auto parsed = base::ParseInt(version->get<std::string>());
      if (!parsed) return base::Fail(base::Errorf("%s.version: not a number", reader.Path()));
      options->version = *parsed;
    } else if (version) {
      WRENMOOR_ASSIGN_OR_RETURN(options->version, reader.Integer("version", 4));
    }
    if (options->version != 4 && options->version != 6) {
      return base::Fail(base::Errorf("%s.version: unknown snell version %d", reader.Path(), options->version));
    }
    WRENMOOR_ASSIGN_OR_RETURN(options->obfs_mode, reader.Text("obfs_mode"));
    if (options->obfs_mode != "" && options->obfs_mode != "http" && options->obfs_mode != "tls") {
      return base::Fail(base::Errorf("%s.obfs_mode: unknown mode %q", reader.Path(), options->obfs_mode));
    }
    WRENMOOR_ASSIGN_OR_RETURN(options->obfs_host, reader.Text("obfs_host"));
    for (std::string_view member : {"userkey", "mode"}) {
      WRENMOOR_ASSIGN_OR_RETURN(auto text, reader.Text(member));
      (void)text;
    }
    WRENMOOR_ASSIGN_OR_RETURN(auto reuse, reader.Bool("reuse"));
    (void)reuse;
    return std::shared_ptr<const TypedOptions>(std::move(options));
  };
  factory.create = [](Services&, const OutboundOptions& options) -> base::Result<std::shared_ptr<net::Outbound>> {
    auto typed = std::static_pointer_cast<const SnellOptions>(options.typed);
    return base::Fail(
        base::Errorf("snell: version %d is not available in this build: %w", typed->version, ErrUnpublishedWireFormat));
  };
  registry.RegisterOutbound("snell", std::move(factory));
}

}  // namespace wrenmoor::proxy::engine::outbound
