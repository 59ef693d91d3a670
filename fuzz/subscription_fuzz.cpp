// fuzz-deps: proxy
// Subscription bodies and Surge policy sources from strangers. Every node a
// body yields passed validation and is unique by its stored key; a refusal
// carries no content unless it is the no-node error; policy sources are at
// most 100, distinct, HTTP or HTTPS.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "proxy/subscription.h"

namespace {

using namespace wrenmoor;

// Surge lines of the body may chain through this node of another source.
const std::vector<proxy::Node> kExternal = {{"External", "socks5", "192.0.2.1", 1080, "", "", ""}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  proxy::ParsedSubscription parsed = proxy::ParseSubscriptionWithExternalNodes(text, kExternal);
  if (parsed.content) {
    const proxy::SubscriptionContent& content = *parsed.content;
    FUZZ_CHECK(parsed.error.ok() == !content.Nodes.empty(), text);
    std::set<std::string> keys;
    for (const proxy::Node& node : content.Nodes) {
      FUZZ_CHECK(proxy::Validate(node).ok(), proxy::NodeJSON(node));
      FUZZ_CHECK(!node.Name.empty(), proxy::NodeJSON(node));
      FUZZ_CHECK(keys.insert(content.NodeKey(node)).second, proxy::NodeJSON(node));
    }
    FUZZ_CHECK(content.ReferenceNodes.size() >= content.Nodes.size(), text);
  } else {
    FUZZ_CHECK(!parsed.error.ok(), text);
  }
  auto sources = proxy::ParseSurgePolicySources(text);
  if (sources) {
    FUZZ_CHECK(sources->sources.size() <= 100, text);
    std::set<std::string> urls;
    for (const auto& source : sources->sources) {
      FUZZ_CHECK(urls.insert(source.URL).second, source.URL);
      FUZZ_CHECK(source.URL.starts_with("http://") || source.URL.starts_with("https://"), source.URL);
      FUZZ_CHECK(source.RefreshIntervalMinutes >= 0 && source.RefreshIntervalMinutes <= 43200, source.URL);
    }
  }
  return 0;
}
