#include "proxy/node.h"

#include "base/base64.h"
#include "base/sha256.h"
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

std::string Key(const Node& node) { return base::Sha256Hex(NodeJSON(CanonicalKeyNode(node))); }

std::string InternalURL(const Node& node) {
  return "wrenproxy://" + base::EncodeBase64(NodeJSON(node), base::Base64Alphabet::kURLSafe, false);
}

}  // namespace wrenmoor::proxy
