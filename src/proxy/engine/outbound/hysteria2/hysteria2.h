// The "hysteria2" outbound: QUIC with an HTTP/3 authentication request,
// TCP as QUIC streams, UDP as QUIC datagrams, port hopping, a fixed send
// rate and the "salamander" obfuscation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "proxy/engine/registry.h"

namespace wrenmoor::proxy::engine::outbound {

void RegisterHysteria2(Registry& registry);

namespace hysteria2 {

// QUIC's variable-length integers.
void AppendVarint(std::string& out, std::uint64_t value);
// The value and its length, or nothing when `in` is too short.
std::optional<std::pair<std::uint64_t, std::size_t>> ReadVarint(std::string_view in);

// The request that opens a TCP stream to "host:port".
std::string TcpRequest(std::string_view address, std::size_t padding);

struct UdpMessage {
  std::uint32_t session = 0;
  std::uint16_t packet = 0;
  std::uint8_t fragment = 0;
  std::uint8_t fragments = 1;
  std::string address;  // host:port
  std::string payload;
};
std::string EncodeUdpMessage(const UdpMessage& message);
std::optional<UdpMessage> ParseUdpMessage(std::string_view datagram);
// `message` cut into fragments whose encodings fit in `limit` bytes each;
// empty when even one byte of payload does not fit or it takes more than
// 255 fragments.
std::vector<std::string> Fragment(const UdpMessage& message, std::size_t limit);

// The "salamander" obfuscation of one packet: the 8-byte salt, then the
// packet XORed with BLAKE2b-256(key + salt).
std::string Obfuscate(std::string_view key, std::string_view salt, std::string_view packet);
// The packet back; nothing when it is too short to carry a salt.
std::optional<std::string> Deobfuscate(std::string_view key, std::string_view datagram);

// "443", "20000:30000" or "20000-30000" into inclusive ranges.
base::Result<std::vector<std::pair<std::uint16_t, std::uint16_t>>> ParsePortRanges(
    const std::vector<std::string>& items);

}  // namespace hysteria2
}  // namespace wrenmoor::proxy::engine::outbound
