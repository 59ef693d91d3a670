// Which network a profile of the list uses and what is known of it: the
// saved proxy, the profile's own inline proxy, or the direct connection
// with the machine's public network, and the last check of the one in use.
#pragma once

#include <optional>
#include <string>

#include "db/profile.h"
#include "db/proxy.h"
#include "gui/kit/prefs.h"

namespace wrenmoor::services {
struct NetworkCheckResult;
}  // namespace wrenmoor::services

namespace wrenmoor::gui::profiles {

class ProfilesPage;

// A profile's inline proxy: set only for a profile with a kernel family, no
// saved proxy reference and a scheme other than "direct" or "noproxy".
struct InlineProxy {
  std::string scheme;    // lower case
  std::string endpoint;  // "host:port"; empty for a blank host or no port
  bool ok = false;
};
InlineProxy CustomLarkProxy(const db::Profile& profile);

// A saved proxy reference (even an empty one), an inline proxy or a proxy
// chain.
bool ProfileHasProxy(const db::Profile& profile);

struct ProxySource {
  const db::Proxy* proxy = nullptr;  // the saved proxy, when the reference names one
  std::optional<ProxyTestResult> result;
  InlineProxy inline_proxy;
};

// The last check of the profile's proxy: the remembered check of its saved
// proxy reference, else the check of its inline proxy while that is
// unchanged since.
std::optional<ProxyTestResult> ProfileProxyResult(const ProfilesPage& page, const db::Profile& profile);
// With neither a saved proxy nor an inline one, the machine's own network
// (`direct`, when checked) stands in for the result.
ProxySource ProfileProxySource(const ProfilesPage& page, const db::Profile& profile,
                               const services::NetworkCheckResult* direct);

}  // namespace wrenmoor::gui::profiles
