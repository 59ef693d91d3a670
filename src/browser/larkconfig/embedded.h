// Data compiled into the configuration build: the font-list document, the
// speech voices, the icon theme pictures and the icon font.
#pragma once

#include <span>
#include <string_view>

namespace wrenmoor::browser::larkconfig {

struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

// "fonts.json", "voices.json".
std::span<const EmbeddedFile> EmbeddedDocuments();
// The theme pictures by file name, "custom-icon-template.png" and
// "DejaVuSans-Bold.ttf".
std::span<const EmbeddedFile> EmbeddedImages();

}  // namespace wrenmoor::browser::larkconfig
