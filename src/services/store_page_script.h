// The body of the store page script (store_page.js, embedded at build time).
#pragma once

#include <string_view>

namespace wrenmoor::services {

std::string_view StorePageScriptBody();

}  // namespace wrenmoor::services
