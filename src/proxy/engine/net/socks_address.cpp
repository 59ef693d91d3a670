/*
 * Converts destinations to and from the SOCKS5 wire form: a type byte, the address, then a
 * big-endian port. Reading from a stream and parsing a buffer each work out the address length
 * from the type byte, then share one helper that builds the destination. The datagram functions
 * put a three-byte header in front of the same address form.
 */
#include "proxy/engine/net/socks_address.h"

#include "base/sprintf.h"

#include <boost/asio/ip/address.hpp>

namespace wrenmoor::proxy::engine::net {

// The host text picks the type: an IPv4 or IPv6 literal goes out as 4 or 16 raw bytes, anything
// else as a name.
std::string EncodeSocksAddress(const Destination& destination) {
  std::string out;
  ErrorCode ec;
  auto ip = asio::ip::make_address(destination.host, ec);
  if (!ec && ip.is_v4()) {
    out.push_back(0x01);
    for (auto b : ip.to_v4().to_bytes()) out.push_back(static_cast<char>(b));
  } else if (!ec) {
    out.push_back(0x04);
    for (auto b : ip.to_v6().to_bytes()) out.push_back(static_cast<char>(b));
  } else {
    out.push_back(0x03);
    // The length prefix is a single byte, so prefix and name are both capped at 255 to stay in
    // agreement.
    out.push_back(static_cast<char>(std::min<std::size_t>(destination.host.size(), 255)));
    out.append(destination.host.substr(0, 255));
  }
  // High byte first: port 443 (0x01BB) goes out as 0x01, 0xBB.
  out.push_back(static_cast<char>(destination.port >> 8));
  out.push_back(static_cast<char>(destination.port & 0xff));
  return out;
}

namespace {

// Callers must pass 4 or 16 address bytes for the IP types and two port bytes, as nothing is
// checked here.
Destination FromBytes(unsigned char type, std::string_view address, std::string_view port) {
  Destination out;
  if (type == 0x01) {
    asio::ip::address_v4::bytes_type bytes;
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(address[i]);
    out.host = asio::ip::address_v4(bytes).to_string();
  } else if (type == 0x04) {
    asio::ip::address_v6::bytes_type bytes;
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(address[i]);
    out.host = asio::ip::address_v6(bytes).to_string();
  } else {
    out.host = std::string(address);
  }
  // The casts keep a byte such as 0xBB from being sign-extended where char is signed.
  out.port =
      static_cast<std::uint16_t>((static_cast<unsigned char>(port[0]) << 8) | static_cast<unsigned char>(port[1]));
  return out;
}

}  // namespace

Task<base::Result<Destination>> ReadSocksAddress(HandshakeReader& reader) {
  auto type = co_await reader.ReadByte();
  if (!type) co_return base::Fail(type.error());
  std::size_t length = 0;
  if (*type == 0x01) {
    length = 4;
  } else if (*type == 0x04) {
    length = 16;
  } else if (*type == 0x03) {
    auto n = co_await reader.ReadByte();
    if (!n) co_return base::Fail(n.error());
    length = *n;
  } else {
    co_return base::Fail(base::Error::New("socks: unknown address type"));
  }
  // Address and port come in one read: an 11-byte name asks for 13 bytes.
  auto rest = co_await reader.ReadExactly(length + 2);
  if (!rest) co_return base::Fail(rest.error());
  std::string_view bytes(*rest);
  co_return FromBytes(*type, bytes.substr(0, length), bytes.substr(length));
}

std::string EncodeSocksDatagram(const Destination& destination, std::string_view payload) {
  // The explicit count is needed, as the literal alone would end at its first zero.
  std::string out("\0\0\0", 3);
  out += EncodeSocksAddress(destination);
  out.append(payload);
  return out;
}

base::Result<std::optional<ParsedAddress>> ParseSocksAddress(std::string_view d) {
  if (d.empty()) return std::nullopt;
  auto type = static_cast<unsigned char>(d[0]);
  std::size_t at = 1;
  std::size_t length = 0;
  if (type == 0x01) {
    length = 4;
  } else if (type == 0x04) {
    length = 16;
  } else if (type == 0x03) {
    if (d.size() < 2) return std::nullopt;
    length = static_cast<unsigned char>(d[1]);
    at = 2;
  } else {
    return base::Fail(base::Errorf("unknown address type %d", type));
  }
  // Guards the slices below. An 11-byte name needs 2 + 11 + 2 = 15 bytes, which is also the size
  // returned.
  if (d.size() < at + length + 2) return std::nullopt;
  return ParsedAddress{FromBytes(type, d.substr(at, length), d.substr(at + length, 2)), at + length + 2};
}

std::optional<std::pair<Destination, std::size_t>> ParseSocksDatagram(std::string_view d) {
  if (d.size() < 4 || d[2] != 0) return std::nullopt;
  auto parsed = ParseSocksAddress(d.substr(3));
  // An incomplete address fails like a malformed one, since a datagram gets no further bytes.
  if (!parsed || !*parsed) return std::nullopt;
  // Counted from the datagram's start: after an IPv4 address the payload begins at 3 + 7 = 10.
  return std::pair{(*parsed)->destination, 3 + (*parsed)->size};
}

std::string_view SocksReplyText(unsigned char code) {
  static constexpr std::string_view kTexts[] = {"succeeded",
                                                "general SOCKS server failure",
                                                "connection not allowed by ruleset",
                                                "network unreachable",
                                                "host unreachable",
                                                "connection refused",
                                                "TTL expired",
                                                "command not supported",
                                                "address type not supported"};
  return code < std::size(kTexts) ? kTexts[code] : "unknown error";
}

}  // namespace wrenmoor::proxy::engine::net
