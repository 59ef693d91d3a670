// The options of the "hysteria2" outbound, read by the engine and used by
// the outbound's module.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "proxy/engine/options.h"
#include "proxy/engine/outbound/server.h"

namespace wrenmoor::proxy::engine::outbound {

struct Hysteria2Options : TypedOptions {
  ServerOptions server;
  std::string password;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ports;
  std::chrono::nanoseconds hop_interval{std::chrono::seconds(30)};
  std::chrono::nanoseconds hop_interval_max{0};
  std::uint64_t up_bytes = 0;
  std::uint64_t down_bytes = 0;
  std::string salamander;  // the obfuscation key, when on
};

}  // namespace wrenmoor::proxy::engine::outbound
