#include "proxy/node.h"

#include <openssl/sha.h>

#include "base/base64.h"
#include "base/strconv.h"
#include "proxy/options.h"
#include "proxy/outbound.h"

namespace wrenmoor::proxy {

std::string NodeEndpoint(const Node& node) {
  std::string out;
  const bool bracket = node.Host.find(':') != std::string::npos;
  if (bracket) out.push_back('[');
  out += node.Host;
  if (bracket) out.push_back(']');
  out.push_back(':');
  out += base::FormatInt(node.Port);
  return out;
}

std::string SHA256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string Key(const Node& node) { return SHA256Hex(NodeJSON(CanonicalKeyNode(node))); }

std::string InternalURL(const Node& node) {
  return "wrenproxy://" + base::EncodeBase64(NodeJSON(node), base::Base64Alphabet::kURLSafe, false);
}

}  // namespace wrenmoor::proxy
