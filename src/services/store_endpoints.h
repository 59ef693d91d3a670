// The public endpoints of the Chrome Web Store that the back end talks to,
// as built-in defaults of the settings that name them (tests point them at
// loopback servers).
#pragma once

#include <string_view>

namespace wrenmoor::services {

// The store's front page is this origin with the path "/".
inline constexpr std::string_view kDefaultChromeWebStoreOrigin = "https://chromewebstore.google.com";
// The browser update service's CRX download endpoint.
inline constexpr std::string_view kDefaultChromeExtensionCRXEndpoint =
    "https://clients2.google.com/service/update2/crx";

}  // namespace wrenmoor::services
