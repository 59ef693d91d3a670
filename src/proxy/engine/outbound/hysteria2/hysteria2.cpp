/*
 * Turns the configuration of a "hysteria2" outbound into checked, typed options and registers the
 * factory that uses them. Decoding runs top to bottom and stops at the first bad value, so the
 * outbound is not created from half-read options. Port texts become numeric ranges and megabit
 * rates become bytes per second on the way. Creation is handed to ModuleOutbound, which gets the
 * weakly linked entry along with a library name and a symbol name.
 */
#include "proxy/engine/outbound/hysteria2/hysteria2.h"

#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "proxy/engine/outbound/hysteria2/options.h"
#include "proxy/engine/outbound/module.h"

// The implementation's entry (outbound.cpp) when the program links it; null
// otherwise.
extern "C" [[gnu::weak]] const wrenmoor::proxy::engine::outbound::OutboundModule* wrenmoor_outbound_hysteria2();

namespace wrenmoor::proxy::engine::outbound {
namespace hysteria2 {

// Keeps the order of the items and does not merge duplicates or overlaps; one bad item fails the
// whole list, and an empty list gives an empty result.
base::Result<std::vector<std::pair<std::uint16_t, std::uint16_t>>> ParsePortRanges(
    const std::vector<std::string>& items) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
  auto port = [](std::string_view text) -> std::optional<std::uint16_t> {
    // The 16-bit limit turns away 65536; zero parses as a number, so it needs its own check.
    auto n = base::ParseUint(base::TrimSpace(text), 10, 16);
    if (!n || *n == 0) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
  };
  for (const auto& item : items) {
    std::string_view text = item;
    auto cut = text.find_first_of(":-");
    auto first = port(text.substr(0, cut));
    // A lone "443" becomes {443, 443}. Only the first separator cuts, so "1:2:3" leaves "2:3" as
    // the second port, which does not parse.
    auto last = cut == std::string_view::npos ? first : port(text.substr(cut + 1));
    if (!first || !last || *last < *first) return base::Fail(base::Errorf("invalid port range %q", item));
    out.emplace_back(*first, *last);
  }
  return out;
}

}  // namespace hysteria2

namespace {

// One megabit is 1,000,000 bits, or 125,000 bytes, so 16 Mbps becomes 2,000,000 bytes per second.
constexpr std::uint64_t kBytesPerMbps = 125000;

}  // namespace

void RegisterHysteria2(Registry& registry) {
  OutboundFactory factory;
  factory.decode = [](ObjectReader& reader, OutboundOptions&) -> base::Result<std::shared_ptr<const TypedOptions>> {
    auto options = std::make_shared<Hysteria2Options>();
    WRENMOOR_ASSIGN_OR_RETURN(auto ports, reader.Texts("server_ports"));
    WRENMOOR_ASSIGN_OR_RETURN(options->ports, hysteria2::ParsePortRanges(ports));
    WRENMOOR_ASSIGN_OR_RETURN(options->server, ReadServerOptions(reader, {.tls = true}));
    WRENMOOR_ASSIGN_OR_RETURN(options->password, reader.Text("password"));
    if (options->password.empty()) return base::Fail(base::Errorf("%s.password: required", reader.Path()));
    WRENMOOR_ASSIGN_OR_RETURN(options->hop_interval, reader.Duration("hop_interval", std::chrono::seconds(30)));
    WRENMOOR_ASSIGN_OR_RETURN(options->hop_interval_max, reader.Duration("hop_interval_max", {}));
    if (options->hop_interval <= std::chrono::nanoseconds::zero()) {
      return base::Fail(base::Errorf("%s.hop_interval: must be positive", reader.Path()));
    }
    WRENMOOR_ASSIGN_OR_RETURN(auto up, reader.Integer("up_mbps"));
    WRENMOOR_ASSIGN_OR_RETURN(auto down, reader.Integer("down_mbps"));
    // This must come before the casts below, since -1 would wrap to a huge unsigned rate.
    if (up < 0 || down < 0)
      return base::Fail(base::Errorf("%s: up_mbps and down_mbps cannot be negative", reader.Path()));
    options->up_bytes = static_cast<std::uint64_t>(up) * kBytesPerMbps;
    options->down_bytes = static_cast<std::uint64_t>(down) * kBytesPerMbps;
    WRENMOOR_ASSIGN_OR_RETURN(auto obfs, reader.Object("obfs"));
    WRENMOOR_ASSIGN_OR_RETURN(auto obfs_type, obfs.Text("type"));
    WRENMOOR_ASSIGN_OR_RETURN(auto obfs_password, obfs.Text("password"));
    WRENMOOR_ASSIGN_OR_RETURN(auto min_packet, obfs.Integer("min_packet_size"));
    WRENMOOR_ASSIGN_OR_RETURN(auto max_packet, obfs.Integer("max_packet_size"));
    (void)min_packet;
    (void)max_packet;
    WRENMOOR_RETURN_IF_ERROR(obfs.Finish());
    // With no type the key stays empty and any password given is dropped.
    if (!obfs_type.empty() && obfs_type != "salamander") {
      return base::Fail(base::Errorf("%s.obfs.type: unknown obfuscation %q", reader.Path(), obfs_type));
    }
    if (obfs_type == "salamander") {
      // The length is counted in bytes, not characters.
      if (obfs_password.size() < 4) {
        return base::Fail(base::Errorf("%s.obfs.password: salamander needs at least 4 bytes", reader.Path()));
      }
      options->salamander = obfs_password;
    }
    WRENMOOR_ASSIGN_OR_RETURN(auto bbr_profile, reader.Text("bbr_profile"));
    WRENMOOR_ASSIGN_OR_RETURN(auto brutal_debug, reader.Bool("brutal_debug"));
    (void)bbr_profile;
    (void)brutal_debug;
    return std::shared_ptr<const TypedOptions>(std::move(options));
  };
  // The entry may be null here, because the symbol is weak.
  factory.create =
      ModuleOutbound(wrenmoor_outbound_hysteria2, "libwrenmoor_outbound_hysteria2.so", "wrenmoor_outbound_hysteria2");
  registry.RegisterOutbound("hysteria2", std::move(factory));
}

}  // namespace wrenmoor::proxy::engine::outbound
