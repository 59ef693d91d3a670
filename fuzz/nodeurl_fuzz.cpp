// fuzz-deps: proxy
// Share links, node URLs and bulk lists from strangers. Whatever ParseNodeURL
// accepts must travel through its internal node URL unchanged, and its share
// link must read back to a node with the same link, unless the link form
// itself cannot carry the node (the losses listed in LinkLoses).
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.h"
#include "fuzz/fuzz_check.h"
#include "proxy/bulk.h"
#include "proxy/links.h"
#include "proxy/options.h"

namespace {

using namespace wrenmoor;
using proxy::Node;

// JSON carries text only as valid UTF-8.
Node AsJSONCarriesIt(Node n) {
  for (std::string* field : {&n.Name, &n.Protocol, &n.Host, &n.Username, &n.Password, &n.ConfigJSON}) {
    *field = base::utf8::ToValid(*field);
  }
  return n;
}

// Nodes whose share link cannot read back to the same link.
bool LinkLoses(const Node& n) {
  if (n.Protocol == "ssh" && n.Username.empty()) return true;  // read back as root
  // Host and port are written "host:port", bracketed only around a colon.
  if (n.Host.find_first_of("[]") != std::string::npos) return true;
  auto options = proxy::Options(n);
  if (!options) return true;
  // "wren-options" holds at most 64 KiB of compact options.
  if (jsonutil::Compact(*options).size() > proxy::kMaxOptionsBytes) return true;
  // Shadowsocks credentials are split at the method's first colon.
  const jsonutil::Json* inner = proxy::Member(*options, "shadowsocks");
  const std::string_view method = n.Protocol == "shadowtls" && inner != nullptr ? proxy::TextMember(*inner, "method")
                                                                                : proxy::TextMember(*options, "method");
  return (n.Protocol == "shadowsocks" || n.Protocol == "shadowtls") && method.find(':') != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  if (auto node = proxy::ParseNodeURL(text)) {
    FUZZ_CHECK(proxy::Validate(*node).ok(), text);
    auto internal = proxy::ParseNodeURL(proxy::InternalURL(*node));
    FUZZ_CHECK(internal.has_value(), proxy::InternalURL(*node));
    FUZZ_CHECK(*internal == AsJSONCarriesIt(*node), proxy::InternalURL(*node));
    const std::string link = proxy::ShareURI(*node);
    FUZZ_CHECK(!link.empty(), text);
    if (auto back = proxy::ParseNodeURL(link); back && !LinkLoses(*node)) {
      FUZZ_CHECK(proxy::ShareURI(*back) == link, link + " -> " + proxy::ShareURI(*back));
    }
    FUZZ_CHECK(proxy::Key(*node).size() == 64, text);
  }
  proxy::BulkResult bulk = proxy::ParseBulk(text);
  for (const auto& p : bulk.proxies) FUZZ_CHECK(proxy::ValidateProxy(p.Protocol, p.Host, p.Port).ok(), p.Host);
  return 0;
}
