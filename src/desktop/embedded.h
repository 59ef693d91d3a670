// The files compiled into the desktop shell.
#pragma once

#include <span>
#include <string_view>

namespace wrenmoor::desktop {

struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

// "app-icon.png", "tray-icon.png", "logo.png", "CHANGELOG.md",
// "CHANGELOG.zh-Hans.md".
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace wrenmoor::desktop
