// Texts compiled into the API page: the snippets of the automation guide and
// the Chinese REST API guide it embeds.
#pragma once

#include <string_view>

namespace wrenmoor::gui::apipage {

std::string_view LlmsTextsJson();
std::string_view RestAPIGuide();

}  // namespace wrenmoor::gui::apipage
