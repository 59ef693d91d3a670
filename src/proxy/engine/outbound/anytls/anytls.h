// The "anytls" outbound: TLS to the server, the password's SHA-256 with a
// padding, then a session of streams (command, stream id, length) reused
// while idle; the first writes of a session split and padded by the
// padding scheme, which the server may replace. TCP, and UDP over TCP
// version 2.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/engine/registry.h"

namespace wrenmoor::proxy::engine::outbound {

void RegisterAnyTls(Registry& registry);

namespace anytls {

// The scheme a client starts with.
extern const std::string_view kDefaultPaddingScheme;

// "stop=N" and, per packet number below it, sizes ("a-b") and checks ("c").
struct PaddingScheme {
  struct Step {
    bool check = false;
    std::uint32_t low = 0;
    std::uint32_t high = 0;
  };
  std::uint32_t stop = 0;
  std::vector<std::vector<Step>> packets;  // indexed by packet number
  std::string text;
};
// Nothing for a malformed scheme.
std::optional<PaddingScheme> ParsePaddingScheme(std::string_view text);

// The sizes packet `number` is written in (a check is 0xFFFFFFFF).
inline constexpr std::uint32_t kCheck = 0xFFFFFFFF;
std::vector<std::uint32_t> PacketSizes(const PaddingScheme& scheme, std::uint32_t number);

// One frame: command, stream id (4 bytes), length (2 bytes), big-endian.
std::string Frame(std::uint8_t command, std::uint32_t stream, std::string_view data);

// What packet `number` puts on the connection for `payload`: the payload
// split by the scheme's sizes, padded with waste frames where it runs out.
std::vector<std::string> PadPacket(const PaddingScheme& scheme, std::uint32_t number, std::string payload);

}  // namespace anytls
}  // namespace wrenmoor::proxy::engine::outbound
