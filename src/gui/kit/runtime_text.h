// Back-end texts and errors shown in the interface language.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wrenmoor::gui {

// The interface locale in effect ("en", "zh-Hans", ...).
std::string AppLocale();

// The language back-end messages are shown in: "en" or "zh-cn".
std::string BackendLanguage();

// A back-end text in the interface language, the kernel product named as
// "Chromium".
std::string RuntimeText(std::string_view text);

// The display text of an error: empty for no error, the generic
// "operation failed" text for a blank message.
std::string RuntimeError(const base::Error& err);

}  // namespace wrenmoor::gui
