// The STUN messages of the NAT diagnostic (RFC 5389 with the RFC 5780
// attributes): Binding requests with an optional CHANGE-REQUEST, and the
// addresses a Binding answer carries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "proxy/engine/net/stream.h"

namespace wrenmoor::proxy::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kAttrMappedAddress = 0x0001;
inline constexpr std::uint16_t kAttrChangeRequest = 0x0003;
inline constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kAttrResponseOrigin = 0x802B;
inline constexpr std::uint16_t kAttrOtherAddress = 0x802C;
inline constexpr std::uint8_t kChangeIP = 0x04;
inline constexpr std::uint8_t kChangePort = 0x02;

using TransactionID = std::array<std::uint8_t, 12>;

// A Binding request; with change flags other than 0 a CHANGE-REQUEST.
std::string BindingRequest(const TransactionID& id, std::uint8_t change_flags);

struct Message {
  std::uint16_t type = 0;
  TransactionID id{};
  std::optional<engine::net::Destination> xor_mapped;
  std::optional<engine::net::Destination> mapped;
  std::optional<engine::net::Destination> other;
  std::optional<engine::net::Destination> response_origin;
};

// Reads a STUN message; unknown attributes are skipped, malformed ones and
// anything that is not STUN (no magic cookie, bad lengths) are refused.
base::Result<Message> Parse(std::string_view datagram);

// The encoding of an answer, for test responders.
std::string BindingAnswer(std::uint16_t type, const TransactionID& id,
                          const std::optional<engine::net::Destination>& xor_mapped,
                          const std::optional<engine::net::Destination>& other,
                          const std::optional<engine::net::Destination>& response_origin);

}  // namespace wrenmoor::proxy::stun
