#include "proxy/engine/transport/transport.h"

#include "base/sprintf.h"
#include "base/strings.h"
#include "proxy/engine/transport/http2/http2.h"
#include "proxy/engine/transport/websocket/websocket.h"

namespace wrenmoor::proxy::engine::transport {

base::Result<std::vector<std::pair<std::string, std::string>>> ReadHeaders(ObjectReader& reader, std::string_view key) {
  std::vector<std::pair<std::string, std::string>> out;
  const Json* headers = reader.Raw(key);
  if (!headers) return out;
  if (!headers->is_object()) return base::Fail(base::Errorf("%s.%s: must be an object", reader.Path(), key));
  for (const auto& [name, value] : headers->items()) {
    std::vector<std::string> values;
    if (value.is_string()) {
      values.push_back(value.get<std::string>());
    } else if (value.is_array()) {
      for (const auto& v : value) {
        if (!v.is_string()) return base::Fail(base::Errorf("%s.%s: texts only", reader.Path(), key));
        values.push_back(v.get<std::string>());
      }
    } else {
      return base::Fail(base::Errorf("%s.%s: texts only", reader.Path(), key));
    }
    for (auto& v : values) {
      if (name.empty() || name.find_first_of("\r\n: ") != std::string::npos ||
          v.find_first_of("\r\n") != std::string::npos) {
        return base::Fail(base::Errorf("%s.%s: invalid header", reader.Path(), key));
      }
      out.emplace_back(name, std::move(v));
    }
  }
  return out;
}

base::Result<TransportOptions> ReadTransport(ObjectReader& owner) {
  TransportOptions out;
  if (!owner.Has("transport")) return out;
  WRENMOOR_ASSIGN_OR_RETURN(auto reader, owner.Object("transport"));
  WRENMOOR_ASSIGN_OR_RETURN(out.type, reader.Text("type"));
  if (out.type != "ws" && out.type != "http" && out.type != "httpupgrade" && out.type != "grpc" && out.type != "quic") {
    return base::Fail(base::Errorf("%s.type: unknown transport %q", reader.Path(), out.type));
  }
  WRENMOOR_ASSIGN_OR_RETURN(out.path, reader.Text("path"));
  WRENMOOR_ASSIGN_OR_RETURN(out.host, reader.Texts("host"));
  WRENMOOR_ASSIGN_OR_RETURN(out.method, reader.Text("method"));
  WRENMOOR_ASSIGN_OR_RETURN(auto early, reader.Integer("max_early_data"));
  if (early < 0 || early > 0xFFFFFFFF)
    return base::Fail(base::Errorf("%s.max_early_data: out of range", reader.Path()));
  out.max_early_data = static_cast<std::uint32_t>(early);
  WRENMOOR_ASSIGN_OR_RETURN(out.early_data_header_name, reader.Text("early_data_header_name"));
  WRENMOOR_ASSIGN_OR_RETURN(out.service_name, reader.Text("service_name"));
  WRENMOOR_ASSIGN_OR_RETURN(out.idle_timeout, reader.Duration("idle_timeout", {}));
  WRENMOOR_ASSIGN_OR_RETURN(out.ping_timeout, reader.Duration("ping_timeout", {}));
  WRENMOOR_ASSIGN_OR_RETURN(out.permit_without_stream, reader.Bool("permit_without_stream"));
  WRENMOOR_ASSIGN_OR_RETURN(auto headers, ReadHeaders(reader, "headers"));
  for (auto& [name, value] : headers) {
    if (base::EqualFold(name, "Host")) {
      if (out.host.empty()) out.host.push_back(value);
      continue;
    }
    out.headers.emplace_back(std::move(name), std::move(value));
  }
  for (const auto& host : out.host) {
    if (host.find_first_of("\r\n ") != std::string::npos) {
      return base::Fail(base::Errorf("%s.host: invalid host", reader.Path()));
    }
  }
  if (out.path.find_first_of("\r\n ") != std::string::npos) {
    return base::Fail(base::Errorf("%s.path: invalid path", reader.Path()));
  }
  WRENMOOR_RETURN_IF_ERROR(reader.Finish());
  return out;
}

bool IsBuilt(std::string_view type) {
  return type.empty() || type == "ws" || type == "httpupgrade" || type == "http" || type == "grpc";
}

net::Task<base::Result<std::unique_ptr<net::Stream>>> OpenTransport(std::unique_ptr<net::Stream> inner,
                                                                    const TransportOptions& options, std::string server,
                                                                    std::string early) {
  if (options.type == "ws" || options.type == "httpupgrade") {
    co_return co_await websocket::Open(std::move(inner), options, std::move(server), std::move(early),
                                       options.type == "ws");
  }
  if (options.type == "http" || options.type == "grpc") {
    co_return co_await http2::Open(std::move(inner), options, std::move(server), std::move(early),
                                   options.type == "grpc");
  }
  inner->Close();
  co_return base::Fail(base::Errorf("transport %q is not available in this build", options.type));
}

}  // namespace wrenmoor::proxy::engine::transport
