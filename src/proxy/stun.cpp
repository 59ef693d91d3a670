#include "proxy/stun.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/big_endian.h"

namespace wrenmoor::proxy::stun {
namespace {

std::string Header(std::uint16_t type, std::size_t length, const TransactionID& id) {
  std::string out;
  base::PutUint16(out, type);
  base::PutUint16(out, static_cast<std::uint16_t>(length));
  base::PutUint32(out, kMagicCookie);
  out.append(reinterpret_cast<const char*>(id.data()), id.size());
  return out;
}

// The XOR pad of an address: the cookie, then the transaction id.
std::array<std::uint8_t, 16> Pad(const TransactionID& id) {
  std::array<std::uint8_t, 16> pad{};
  pad[0] = static_cast<std::uint8_t>(kMagicCookie >> 24);
  pad[1] = static_cast<std::uint8_t>(kMagicCookie >> 16);
  pad[2] = static_cast<std::uint8_t>(kMagicCookie >> 8);
  pad[3] = static_cast<std::uint8_t>(kMagicCookie);
  std::memcpy(pad.data() + 4, id.data(), id.size());
  return pad;
}

base::Result<engine::net::Destination> ReadAddress(std::string_view value, bool xored, const TransactionID& id) {
  if (value.size() < 4) return base::Fail(base::Error::New("stun: short address attribute"));
  auto family = static_cast<unsigned char>(value[1]);
  std::size_t size = family == 1 ? 4 : family == 2 ? 16 : 0;
  if (size == 0 || value.size() != 4 + size) return base::Fail(base::Error::New("stun: malformed address attribute"));
  std::uint16_t port = base::Uint16At(value, 2);
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), value.data() + 4, size);
  if (xored) {
    port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
    auto pad = Pad(id);
    for (std::size_t i = 0; i < size; ++i) bytes[i] ^= pad[i];
  }
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family == 1 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
  return engine::net::Destination{text, port};
}

void PutAddress(std::string& out, std::uint16_t type, const engine::net::Destination& address, bool xored,
                const TransactionID& id) {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = ::inet_pton(AF_INET, address.host.c_str(), bytes.data()) == 1;
  if (!v4) ::inet_pton(AF_INET6, address.host.c_str(), bytes.data());
  std::size_t size = v4 ? 4 : 16;
  std::uint16_t port = address.port;
  if (xored) {
    port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
    auto pad = Pad(id);
    for (std::size_t i = 0; i < size; ++i) bytes[i] ^= pad[i];
  }
  base::PutUint16(out, type);
  base::PutUint16(out, static_cast<std::uint16_t>(4 + size));
  out.push_back(0);
  out.push_back(v4 ? 1 : 2);
  base::PutUint16(out, port);
  out.append(reinterpret_cast<const char*>(bytes.data()), size);
}

}  // namespace

std::string BindingRequest(const TransactionID& id, std::uint8_t change_flags) {
  if (change_flags == 0) return Header(kBindingRequest, 0, id);
  std::string out = Header(kBindingRequest, 8, id);
  base::PutUint16(out, kAttrChangeRequest);
  base::PutUint16(out, 4);
  base::PutUint32(out, change_flags);
  return out;
}

base::Result<Message> Parse(std::string_view datagram) {
  if (datagram.size() < 20) return base::Fail(base::Error::New("stun: short message"));
  if ((static_cast<unsigned char>(datagram[0]) & 0xc0) != 0) return base::Fail(base::Error::New("stun: not STUN"));
  std::uint32_t cookie = (static_cast<std::uint32_t>(base::Uint16At(datagram, 4)) << 16) | base::Uint16At(datagram, 6);
  if (cookie != kMagicCookie) return base::Fail(base::Error::New("stun: no magic cookie"));
  std::size_t length = base::Uint16At(datagram, 2);
  if (length % 4 != 0 || 20 + length != datagram.size()) return base::Fail(base::Error::New("stun: bad length"));
  Message message;
  message.type = base::Uint16At(datagram, 0);
  std::memcpy(message.id.data(), datagram.data() + 8, message.id.size());
  std::string_view rest = datagram.substr(20);
  while (!rest.empty()) {
    if (rest.size() < 4) return base::Fail(base::Error::New("stun: truncated attribute"));
    std::uint16_t type = base::Uint16At(rest, 0);
    std::size_t size = base::Uint16At(rest, 2);
    std::size_t padded = (size + 3) & ~std::size_t{3};
    if (4 + padded > rest.size()) return base::Fail(base::Error::New("stun: truncated attribute"));
    std::string_view value = rest.substr(4, size);
    std::optional<engine::net::Destination>* slot = nullptr;
    bool xored = false;
    switch (type) {
      case kAttrXorMappedAddress:
        slot = &message.xor_mapped;
        xored = true;
        break;
      case kAttrMappedAddress:
        slot = &message.mapped;
        break;
      case kAttrOtherAddress:
        slot = &message.other;
        break;
      case kAttrResponseOrigin:
        slot = &message.response_origin;
        break;
      default:
        break;
    }
    if (slot && !*slot) {
      auto address = ReadAddress(value, xored, message.id);
      if (!address) return base::Fail(address.error());
      *slot = *address;
    }
    rest.remove_prefix(4 + padded);
  }
  return message;
}

std::string BindingAnswer(std::uint16_t type, const TransactionID& id,
                          const std::optional<engine::net::Destination>& xor_mapped,
                          const std::optional<engine::net::Destination>& other,
                          const std::optional<engine::net::Destination>& response_origin) {
  std::string attributes;
  if (xor_mapped) PutAddress(attributes, kAttrXorMappedAddress, *xor_mapped, true, id);
  if (other) PutAddress(attributes, kAttrOtherAddress, *other, false, id);
  if (response_origin) PutAddress(attributes, kAttrResponseOrigin, *response_origin, false, id);
  return Header(type, attributes.size(), id) + attributes;
}

}  // namespace wrenmoor::proxy::stun
